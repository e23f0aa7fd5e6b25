"""Runs scripts/package_check.py on a small package made here, as it is and
changed in each way that must fail, since the scripts trust its verdict to
run the compiler it covers as root.

Usage: package_check_test.py CHECKER
"""
import base64
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

FILES = {"package/zig": b"#!/bin/sh\n", "package/lib/std/a.zig": b"a", "package/lib/include/b.h": b"b"}


def make_tarball(path):
    with tarfile.open(path, "w:gz") as tar:
        for name, data in FILES.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755 if name.endswith("zig") else 0o644
            tar.addfile(info, io.BytesIO(data))
    return "sha512-" + base64.b64encode(hashlib.sha512(open(path, "rb").read()).digest()).decode()


def unpack(tarball, top):
    os.makedirs(top)
    with tarfile.open(tarball) as tar:
        for m in tar:
            out = os.path.join(top, m.name[len("package/"):])
            os.makedirs(os.path.dirname(out), exist_ok=True)
            with open(out, "wb") as f:
                f.write(tar.extractfile(m).read())
            os.chmod(out, m.mode)


def change(top, rel, data):
    with open(os.path.join(top, rel), "wb") as f:
        f.write(data)


CASES = [
    # (what, change to the unpacked tree, integrity override, passes)
    ("the package as fetched", lambda t: None, None, True),
    ("a file's contents changed", lambda t: change(t, "lib/std/a.zig", b"A"), None, False),
    ("a file added, e.g. a header that shadows", lambda t: change(t, "lib/include/c.h", b""), None, False),
    ("a file removed", lambda t: os.remove(os.path.join(t, "lib/include/b.h")), None, False),
    ("the compiler made writable by others", lambda t: os.chmod(os.path.join(t, "zig"), 0o757), None, False),
    ("a directory made writable by its group", lambda t: os.chmod(os.path.join(t, "lib"), 0o775), None, False),
    ("a file replaced by a link to the same contents outside",
     lambda t: (change(os.path.dirname(t), "outside", b"a"), os.remove(os.path.join(t, "lib/std/a.zig")),
                os.symlink(os.path.join(os.path.dirname(t), "outside"), os.path.join(t, "lib/std/a.zig"))),
     None, False),
    ("a file handed to another account (needs root)", lambda t: os.chown(os.path.join(t, "lib/std/a.zig"), 65534, -1),
     None, False),
    ("a tarball other than the recorded one", lambda t: None,
     "sha512-" + base64.b64encode(hashlib.sha512(b"other").digest()).decode(), False),
]


def main():
    checker = sys.argv[1]
    failed = 0
    work = tempfile.mkdtemp()
    try:
        tarball = os.path.join(work, "package.tgz")
        integrity = make_tarball(tarball)
        for i, (what, alter, other_integrity, passes) in enumerate(CASES):
            if "needs root" in what and os.geteuid() != 0:
                print("skipped: %s: not root" % what)
                continue
            top = os.path.join(work, "case%d" % i)
            unpack(tarball, top)
            alter(top)
            run = subprocess.run([sys.executable, checker, tarball, other_integrity or integrity, top],
                                 capture_output=True, text=True)
            if (run.returncode == 0) != passes:
                failed += 1
                print("FAIL: %s: expected %s, got status %d: %s" %
                      (what, "a pass" if passes else "a failure", run.returncode, run.stderr.strip()))
            else:
                print("ok: %s%s" % (what, "" if passes else ": " + run.stderr.strip()))
    finally:
        shutil.rmtree(work)
    if failed:
        sys.exit("%d of %d cases failed" % (failed, len(CASES)))


if __name__ == "__main__":
    main()
