"""Checks an unpacked npm package against its tarball and the tarball
against the integrity the registry recorded for it.

Usage: package_check.py TARBALL INTEGRITY DIR

Passes when TARBALL's digest is INTEGRITY ("sha512-BASE64") and DIR holds
exactly the tarball's entries under its "package/" folder, with the same
contents and link targets, each owned by the account running the check and
writable by no one else. The scripts run the compiler in DIR as root, so a
file changed, added or made writable by another account fails the check.
"""
import base64
import hashlib
import os
import stat
import sys
import tarfile


def fail(why):
    sys.exit("package_check: %s" % why)


def main():
    if len(sys.argv) != 4:
        fail("usage: package_check.py TARBALL INTEGRITY DIR")
    tarball, integrity, top = sys.argv[1:]
    algorithm, _, want = integrity.partition("-")
    if algorithm not in ("sha512", "sha384", "sha256"):
        fail("unknown integrity %r" % integrity)
    digest = hashlib.new(algorithm)
    with open(tarball, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    if base64.b64encode(digest.digest()).decode() != want:
        fail("%s is not the package the registry recorded (%s)" % (tarball, integrity))

    expected = {}  # relative path -> ("file", sha256) | ("link", target) | ("dir", None)
    with tarfile.open(tarball, "r:gz") as tar:
        for m in tar:
            name = os.path.normpath(m.name)
            if not name.startswith("package/") or ".." in name.split("/"):
                fail("%s holds %r outside package/" % (tarball, m.name))
            rel = name[len("package/"):]
            if m.isfile():
                expected[rel] = ("file", hashlib.sha256(tar.extractfile(m).read()).hexdigest())
            elif m.issym():
                expected[rel] = ("link", m.linkname)
            elif m.isdir():
                expected[rel] = ("dir", None)
            else:
                fail("%s holds %r, neither a file, a directory nor a link" % (tarball, m.name))
            parent = os.path.dirname(rel)
            while parent:
                expected.setdefault(parent, ("dir", None))
                parent = os.path.dirname(parent)

    me = os.geteuid()
    found = set()
    for base, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, top)
            found.add(rel)
            st = os.lstat(path)
            if rel not in expected:
                fail("%s is not in the package" % path)
            kind, value = expected[rel]
            if st.st_uid != me:
                fail("%s belongs to account %d, not %d" % (path, st.st_uid, me))
            if stat.S_ISLNK(st.st_mode):
                if kind != "link" or os.readlink(path) != value:
                    fail("%s is a link the package does not have" % path)
                continue
            if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
                fail("%s is writable by other accounts" % path)
            if kind == "dir":
                if not stat.S_ISDIR(st.st_mode):
                    fail("%s is not a directory" % path)
            elif kind != "file" or not stat.S_ISREG(st.st_mode):
                fail("%s is not the package's %s" % (path, kind))
            else:
                with open(path, "rb") as f:
                    if hashlib.sha256(f.read()).hexdigest() != value:
                        fail("%s differs from the package" % path)
    missing = sorted(set(expected) - found)
    if missing:
        fail("%s lacks %s%s" % (top, missing[0], " and %d more" % (len(missing) - 1) if len(missing) > 1 else ""))
    st = os.lstat(top)
    if st.st_uid != me or st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        fail("%s is not this account's alone" % top)


if __name__ == "__main__":
    main()
