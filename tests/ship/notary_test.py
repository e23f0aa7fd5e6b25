"""Runs the Mac release's notarization checks here, over stand-ins for
Apple's tools.

Usage: notary_test.py SOURCE_TREE

scripts/notary.sh is sourced with fake `security`, `codesign` and `xcrun`
first on PATH, each answering what the case sets, and scripts/release.sh is
run with those and a fake `uname` that says Darwin, far enough to refuse an
identity before it builds anything. What only a Mac can show (Apple's tools
themselves, the notary service) is run by scripts/release.sh there.
"""
import os
import subprocess
import sys
import tempfile

IDENTITIES = """\
  1) 1111111111111111111111111111111111111111 "Apple Development: Jane Roe (AAAAAAAAAA)"
  2) 2222222222222222222222222222222222222222 "Developer ID Application: Jane Roe (BBBBBBBBBB)"
  3) 3333333333333333333333333333333333333333 "Developer ID Installer: Jane Roe (BBBBBBBBBB)"
  4) 4444444444444444444444444444444444444444 "Developer ID Application: Other Corp (CCCCCCCCCC)"
     4 valid identities found
"""
JANE = "Developer ID Application: Jane Roe (BBBBBBBBBB)"

SIGNED = """\
Executable=/x/fsops
Identifier=org.fsops.fsops
Format=Mach-O universal (x86_64 arm64)
CodeDirectory v=20500 size=1234 flags=0x10000(runtime) hashes=27+7 location=embedded
Signature size=9000
Authority=%s
Authority=Developer ID Certification Authority
Authority=Apple Root CA
Timestamp=21 Dec 2026 at 10:00:00
TeamIdentifier=BBBBBBBBBB
""" % JANE

# A stand-in answers from the files the case wrote: NAME.out, NAME.status.
STUB = """#!/bin/sh
dir=$(dirname "$0")
echo "$(basename "$0") $*" >>"$dir/calls"
case "$(basename "$0") $1" in
  "uname -s") echo Darwin; exit 0 ;;
  "xcrun --find") echo "$dir/notarytool"; exit 0 ;;
  "xcrun notarytool") shift; name=notarytool-$1 ;;
  *) name=$(basename "$0") ;;
esac
[ -e "$dir/$name.out" ] && cat "$dir/$name.out"
exit $(cat "$dir/$name.status" 2>/dev/null || echo 0)
"""


class Stubs:
    def __init__(self, scratch):
        self.dir = os.path.join(scratch, "bin")
        os.makedirs(self.dir, exist_ok=True)
        for tool in ("security", "codesign", "xcrun", "uname"):
            path = os.path.join(self.dir, tool)
            with open(path, "w") as f:
                f.write(STUB)
            os.chmod(path, 0o755)

    def answer(self, name, out, status=0):
        with open(os.path.join(self.dir, name + ".out"), "w") as f:
            f.write(out)
        with open(os.path.join(self.dir, name + ".status"), "w") as f:
            f.write(str(status))

    def calls(self):
        path = os.path.join(self.dir, "calls")
        return open(path).read() if os.path.exists(path) else ""

    def env(self, **extra):
        env = dict(os.environ, PATH=self.dir + ":" + os.environ["PATH"])
        env.update(extra)
        return env


def notary(tree, stubs, function, *args):
    script = 'fail() { echo "release: $*" >&2; exit 1; }; . "$0/scripts/notary.sh"; "$@"'
    return subprocess.run(["bash", "-c", script, tree, function, *args], env=stubs.env(),
                          capture_output=True, text=True, timeout=60)


def main():
    tree = sys.argv[1]
    failures = []

    def expect(name, r, status_ok, text):
        said = (r.stdout + r.stderr).strip()
        if (r.returncode == 0) != status_ok or text not in said:
            failures.append("%s: expected %s with %r, got %d: %s" %
                            (name, "success" if status_ok else "a refusal", text, r.returncode, said))
        else:
            print("%s: %s" % (name, said.replace("\n", " | ")))

    with tempfile.TemporaryDirectory(prefix="fsops-notary-") as scratch:
        stubs = Stubs(scratch)
        stubs.answer("security", IDENTITIES)
        # (case, identity given, accepted, what is said)
        for name, identity, ok, text in [
            ("by name", "Developer ID Application: Jane Roe", True, JANE),
            ("by hash", "2222222222222222222222222222222222222222", True, JANE),
            ("by lower-case hash", "2222222222222222222222222222222222222222".lower(), True, JANE),
            ("a development identity", "Apple Development",
             False, "is not a Developer ID Application identity, which notarization needs "
                    "(its kind: Apple Development)"),
            ("an installer identity by hash", "3333333333333333333333333333333333333333",
             False, "(its kind: Developer ID Installer)"),
            ("a name that matches three", "Jane Roe", False, "'Jane Roe' matches 3 identities"),
            ("a kind that matches two", "Developer ID Application", False, "matches 2 identities"),
            ("no such identity", "John Doe", False, "no valid code-signing identity matches 'John Doe'"),
            ("a hash of none", "5" * 40, False, "no valid code-signing identity matches"),
        ]:
            expect("identity, " + name, notary(tree, stubs, "notary_identity", identity), ok, text)
        stubs.answer("security", "", 1)
        expect("identity, keychain unreadable", notary(tree, stubs, "notary_identity", JANE),
               False, "security could not list the code-signing identities")
        stubs.answer("security", IDENTITIES)

        # What codesign shows of the signature it made.
        for name, shown, ok, text in [
            ("as required", SIGNED, True, ""),
            ("another signer", SIGNED.replace("Authority=" + JANE, "Authority=Apple Development: Jane Roe"),
             False, "is not signed by '%s'" % JANE),
            ("the signer only as an issuer",
             SIGNED.replace("Authority=" + JANE + "\n", "Authority=Developer ID Application: Other Corp (CCCCCCCCCC)\n"
                            "Authority=" + JANE + "\n"),
             False, "is not signed by '%s'" % JANE),
            ("no time stamp", SIGNED.replace("Timestamp=", "Signed Time="), False, "has no trusted time stamp"),
            ("no hardened runtime", SIGNED.replace("flags=0x10000(runtime)", "flags=0x0(none)"),
             False, "is not signed with the hardened runtime"),
        ]:
            stubs.answer("codesign", shown)
            expect("signed, " + name, notary(tree, stubs, "notary_check_signed", "/x/fsops", JANE), ok, text)

        # The notary service's answers.
        log = '{"status": "Invalid", "issues": [{"message": "The binary is not signed."}]}'
        stubs.answer("notarytool-log", log)
        for name, answer, status, ok, text in [
            ("accepted", '{"id": "1a2b", "status": "Accepted", "message": "Processing complete"}', 0,
             True, "notarized: /x/fsops.zip (submission 1a2b, Accepted)"),
            ("invalid", '{"id": "3c4d", "status": "Invalid", "message": "Processing complete"}', 1,
             False, "the notary service answered 'Invalid' for /x/fsops.zip (submission 3c4d)"),
            ("no answer", "Error: HTTP status code: 401. Unable to authenticate.", 1,
             False, "notarytool gave no answer for /x/fsops.zip: Error: HTTP status code: 401"),
        ]:
            stubs.answer("notarytool-submit", answer, status)
            r = notary(tree, stubs, "notary_submit", "/x/fsops.zip", "fsops-notary")
            expect("submitted, " + name, r, ok, text)
            if name == "invalid" and "The binary is not signed." not in r.stderr:
                failures.append("submitted, invalid: the service's log was not shown: %r" % r.stderr)
        if "notarytool submit /x/fsops.zip --keychain-profile fsops-notary --wait" not in stubs.calls():
            failures.append("notarytool was not asked to submit with the profile and wait:\n" + stubs.calls())

        # scripts/release.sh itself, on a "Mac": refused before anything is built.
        build = os.path.join(scratch, "release-build")
        for name, env, text in [
            ("a development identity", {"FSOPS_SIGN_IDENTITY": "Apple Development", "FSOPS_NOTARY_PROFILE": "p"},
             "(its kind: Apple Development)"),
            ("ad hoc", {"FSOPS_NOTARY_PROFILE": "p"},
             "notarization needs FSOPS_SIGN_IDENTITY, a Developer ID Application identity"),
        ]:
            r = subprocess.run([os.path.join(tree, "scripts", "release.sh")], capture_output=True, text=True,
                               timeout=120, env=stubs.env(FSOPS_RELEASE_BUILD=build, **env))
            expect("release.sh, " + name, r, False, text)
            if os.path.exists(build):
                failures.append("release.sh, %s: made %s before refusing" % (name, build))
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
