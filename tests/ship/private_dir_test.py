"""Runs fsops_private_dir of scripts/deps.sh on cache directories made here,
as they are and changed in each way that must fail, since the scripts run
the compilers and take the objects kept there as root; and fsops_use_ccache
over a cache that fails, which must then leave ccache out.

Usage: private_dir_test.py DEPS_SH
"""
import os
import shutil
import subprocess
import sys
import tempfile

OTHER = 65534  # an account that owns nothing here


def make_cache(top):
    os.makedirs(os.path.join(top, "ccache", "a", "b"))
    os.makedirs(os.path.join(top, "zig-cache", "o"))
    for rel in ("ccache/a/b/result", "zig-cache/o/string.o", "lock"):
        with open(os.path.join(top, rel), "wb") as f:
            f.write(b"x")
        os.chmod(os.path.join(top, rel), 0o644)
    os.chmod(top, 0o700)


def chmod(top, rel, mode):
    os.chmod(os.path.join(top, rel), mode)


CASES = [
    # (what, change to the cache, passes)
    ("the cache as made", lambda t: None, True),
    ("a cache not there yet", lambda t: shutil.rmtree(t), True),
    ("a link in it, whose own mode is all bits",
     lambda t: os.symlink("result", os.path.join(t, "ccache/a/b/link")), True),
    ("the top writable by its group", lambda t: chmod(t, "", 0o770), False),
    ("a deep object writable by others", lambda t: chmod(t, "ccache/a/b/result", 0o646), False),
    ("a directory of the runtime writable by its group", lambda t: chmod(t, "zig-cache/o", 0o775), False),
    ("a deep object handed to another account (needs root)",
     lambda t: os.chown(os.path.join(t, "zig-cache/o/string.o"), OTHER, -1), False),
    ("a link in it that another account placed (needs root)",
     lambda t: (os.symlink("result", os.path.join(t, "ccache/a/b/link")),
                os.lchown(os.path.join(t, "ccache/a/b/link"), OTHER, -1)), False),
    ("the top itself another account's (needs root)", lambda t: os.chown(t, OTHER, -1), False),
]


def bash(deps, script, *args, env=None):
    return subprocess.run(["bash", "-c", ". \"$0\"; " + script, deps, *args],
                          capture_output=True, text=True, env=env)


def main():
    deps = sys.argv[1]
    failed = 0
    work = tempfile.mkdtemp()
    try:
        for i, (what, alter, passes) in enumerate(CASES):
            if "needs root" in what and os.geteuid() != 0:
                print("skipped: %s: not root" % what)
                continue
            top = os.path.join(work, "case%d" % i)
            make_cache(top)
            alter(top)
            run = bash(deps, 'fsops_private_dir "$1"', top)
            if (run.returncode == 0) != passes:
                failed += 1
                print("FAIL: %s: expected %s, got status %d: %s" %
                      (what, "a pass" if passes else "a failure", run.returncode, run.stderr.strip()))
            elif passes and (os.stat(top).st_mode & 0o777) != 0o700:
                failed += 1
                print("FAIL: %s: left the top with mode %o" % (what, os.stat(top).st_mode & 0o777))
            else:
                print("ok: %s%s" % (what, "" if passes else ": " + run.stderr.strip()))

        # Where the cache fails, the builds go without ccache rather than
        # take its objects.
        for what, mode, on in (("a sound cache", 0o700, "1"), ("a cache writable by others", 0o707, "0")):
            top = os.path.join(work, "use-" + on)
            make_cache(top)
            os.chmod(top, mode)
            # Without the ccache settings of a run this test may be part of.
            env = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE_")}
            env.update(FSOPS_CACHE=top, PATH=os.environ.get("PATH", "") + os.pathsep + work)
            with open(os.path.join(work, "ccache"), "w") as f:  # found on PATH when none is installed
                f.write("#!/bin/sh\nexit 1\n")
            os.chmod(os.path.join(work, "ccache"), 0o755)
            run = bash(deps, 'fsops_use_ccache /src; fsops_ccache_for /src/build; '
                       'echo "$fsops_ccache_on ${CCACHE_DIR:-} ${fsops_ccache_cmake[*]:-}"', env=env)
            got = run.stdout.split()
            want_dir = os.path.join(top, "ccache")
            good = got[:1] == [on] and ((want_dir in got and "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache" in got)
                                        if on == "1" else len(got) == 1)
            if run.returncode != 0 or not good:
                failed += 1
                print("FAIL: fsops_use_ccache over %s: status %d, printed %r, %s" %
                      (what, run.returncode, run.stdout.strip(), run.stderr.strip()))
            else:
                print("ok: fsops_use_ccache over %s: %s" % (what, run.stdout.strip() or run.stderr.strip()))
    finally:
        shutil.rmtree(work)
    if failed:
        sys.exit("%d cases failed" % failed)


if __name__ == "__main__":
    main()
