"""Runs the caller's guard (examples/start-as-root.c) against copies of fsops.

Usage: start_as_root_test.py GUARD FSOPS SCRATCH_PARENT [macos-lists]

It must start a copy that stands in a chain of directories only root may
change, passing the arguments and fsops's answer through, and refuse, naming
the element, every copy that another account could replace: in a directory
another account may write or owns, behind a symbolic link, a binary
another account owns or may write, or on a disk image another account may
write. A refusal prints nothing on standard
output and exits with 126.

With macos-lists the guard was built to read access lists as on a Mac, over
the lists the macOS-rules build keeps aside (src/platform/macos_acl_on_linux.h),
which no kernel here enforces: a list it must count refuses the copy, one it
must not count lets it start.

The root-only chain is made in SCRATCH_PARENT (the build tree), since the
scratch space under /tmp is writable by everyone. Exits 77 (skipped), with
the reason last, when not run as root or when that parent's own chain is not
root's alone.
"""
import os
import pwd
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

REFUSED = 126
SKIPPED = 77
# What each kind of refusal says.
WRITABLE = "its group or others may write it"
OWNED = "not root"
LINK = "a symbolic link"
NOT_PLAIN = "not a plain path"
LISTED = "its access list lets others change it"

# macOS's numbers (sys/acl.h, sys/kauth.h) for the lists stored here.
ALLOW, DENY = 1, 2
ONLY_INHERIT, DIRECTORY_INHERIT = 1 << 8, 1 << 6
READ_DATA, ADD_FILE = 1 << 1, 1 << 2
GENERIC_ALL, GENERIC_WRITE, GENERIC_READ = 1 << 21, 1 << 23, 1 << 24


def store_list(path, entries):
    """Stores path's own list as the kernel keeps it: (tag, flags, rights)
    entries, each for the account `nobody` by its UUID on macOS."""
    uid = pwd.getpwnam("nobody").pw_uid
    uuid = bytes.fromhex("FFFFEEEEDDDDCCCCBBBBAAAA") + struct.pack(">I", uid)
    os.setxattr(path, "trusted.macos_acl",
                b"".join(struct.pack("<16sII", uuid, flags | tag, rights) for tag, flags, rights in entries),
                follow_symlinks=False)


def skip(reason):
    print(reason)
    sys.exit(SKIPPED)


def not_root_only(path):
    """(the first element of path's chain that someone but root may change,
    what the guard says of it), or None."""
    parts = os.path.abspath(path).split("/")
    for i in range(1, len(parts) + 1):
        element = "/".join(parts[:i]) or "/"
        st = os.lstat(element)
        if stat.S_ISLNK(st.st_mode):
            return element, LINK
        if st.st_uid != 0:
            return element, OWNED
        if st.st_mode & 0o022:
            return element, WRITABLE
    return None


def make_dir(path, mode=0o755, uid=0):
    os.mkdir(path)
    os.chmod(path, mode)
    os.chown(path, uid, 0)


def place(binary, directory, mode=0o755, uid=0):
    """A copy of binary as directory/fsops."""
    copy = os.path.join(directory, "fsops")
    shutil.copyfile(binary, copy)
    os.chmod(copy, mode)
    os.chown(copy, uid, 0)
    return copy


def run(guard, *args):
    return subprocess.run([guard, *args], capture_output=True, text=True, timeout=60)


IMAGE = "on a disk image"


def tool(name):
    for d in ("/usr/sbin", "/sbin", "/usr/bin", "/bin"):
        if os.access(os.path.join(d, name), os.X_OK):
            return os.path.join(d, name)
    return None


def images(guard, fsops, scratch, other, failures):
    """A copy on an ext4 image root made, attached to a loop device and
    mounted in a mount namespace of the guard's own: started while only
    root may write the image's file, refused naming the mount point once
    another account owns that file, whose owners it could then have
    rewritten."""
    tools = {name: tool(name) for name in ("mke2fs", "losetup", "unshare")}
    missing = [name for name, path in tools.items() if path is None]
    if not os.path.exists("/dev/loop-control"):
        missing.append("loop devices")
    if missing:
        # Root here, as in CI: a requirement, not a reason to skip.
        failures.append("images: missing %s" % ", ".join(missing))
        return
    d = os.path.join(scratch, "image")
    make_dir(d)
    src = os.path.join(d, "src")
    make_dir(src)
    make_dir(os.path.join(src, "bin"))
    place(fsops, os.path.join(src, "bin"))
    mnt = os.path.join(d, "mnt")
    make_dir(mnt)
    image = os.path.join(d, "image.ext4")
    with open(image, "wb") as f:
        f.truncate(64 << 20)
    os.chmod(image, 0o600)
    made = subprocess.run([tools["mke2fs"], "-q", "-F", "-t", "ext4", "-d", src, image], capture_output=True,
                          text=True)
    if made.returncode != 0:
        failures.append("images: mke2fs: %s" % made.stderr)
        return
    script = ('dev=$("$1" --find --show "$2") || exit 125\n'
              'mount -n -t ext4 "$dev" "$3" || { "$1" -d "$dev"; exit 125; }\n'
              '"$4" "$3/bin/fsops" fs.getDiskUsage --path /; status=$?\n'
              'umount "$3"; "$1" -d "$dev"; exit $status\n')

    def attempt():
        return subprocess.run([tools["unshare"], "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                               tools["losetup"], image, mnt, guard], capture_output=True, text=True, timeout=60)

    r = attempt()
    if r.returncode != 0 or '"success":true' not in r.stdout or r.stderr:
        failures.append("root's image: not started: status %d, out %r, err %r" % (r.returncode, r.stdout, r.stderr))
    else:
        print("root's image: started, %s" % r.stdout.strip())
    os.chown(image, other, 0)
    r = attempt()
    said = r.stderr.strip()
    if r.returncode != REFUSED or r.stdout or not said.startswith("start-as-root: refused: %s: " % mnt) or \
            IMAGE not in said:
        failures.append("the account's image: not refused naming %s (%s): status %d, out %r, err %r" %
                        (mnt, IMAGE, r.returncode, r.stdout, r.stderr))
    else:
        print("the account's image: %s" % said)


def main():
    guard, fsops, parent = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    lists = sys.argv[4:] == ["macos-lists"]
    if os.geteuid() != 0:
        skip("needs root: the copies must belong to root and to another account")
    problem = not_root_only(parent)
    if problem:
        skip("no directory chain only root may change: %s (%s)" % problem)
    other = pwd.getpwnam("nobody").pw_uid
    failures = []

    scratch = os.path.join(parent, "start-as-root-test")
    shutil.rmtree(scratch, ignore_errors=True)
    make_dir(scratch)
    make_dir(os.path.join(scratch, "bin"))
    good = place(fsops, os.path.join(scratch, "bin"))

    # Starts: the arguments reach fsops in order and its answer comes back.
    r = run(guard, good, "-p", "fs.getDiskUsage", "--path", scratch)
    if r.returncode != 0 or not r.stdout.startswith('{\n  "result": {\n    "freeSize": ') or \
            '"success": true' not in r.stdout or r.stderr:
        failures.append("root-only chain: not started as asked: status %d, out %r, err %r" %
                        (r.returncode, r.stdout, r.stderr))
    else:
        print("root-only chain: started, %s" % r.stdout.replace("\n", " "))
    r = run(guard, good, "fs.getDiskUsage", "--path")
    if r.returncode != 2 or r.stdout or "Usage of fs.getDiskUsage:" not in r.stderr:
        failures.append("root-only chain: fsops's status 2 and usage did not come back: %d %r %r" %
                        (r.returncode, r.stdout, r.stderr))

    # Refused: (case, path given, the element the refusal must name, and why).
    cases = []

    def case(name, why, setup):
        directory = os.path.join(scratch, name)
        make_dir(directory)
        given, named = setup(directory)
        cases.append((name, given, named, why))

    def writable_dir(mode):
        def setup(d):
            inner = os.path.join(d, "app")
            make_dir(inner, mode)
            return place(fsops, inner), inner
        return setup

    case("others_write_dir", WRITABLE, writable_dir(0o757))
    case("group_writes_dir", WRITABLE, writable_dir(0o775))
    case("sticky_shared_dir", WRITABLE, writable_dir(0o1777))

    def others_own_dir(d):
        inner = os.path.join(d, "app")
        make_dir(inner, 0o755, other)
        return place(fsops, inner), inner
    case("others_own_dir", OWNED, others_own_dir)

    def others_own_binary(d):
        copy = place(fsops, d, 0o755, other)
        return copy, copy
    case("others_own_binary", OWNED, others_own_binary)

    def group_writes_binary(d):
        copy = place(fsops, d, 0o775)
        return copy, copy
    case("group_writes_binary", WRITABLE, group_writes_binary)

    def linked_dir(d):
        place(fsops, d)
        link = os.path.join(d, "via")
        os.symlink(".", link)
        return os.path.join(link, "fsops"), link
    case("linked_dir", LINK, linked_dir)

    def linked_binary(d):
        link = os.path.join(d, "fsops")
        os.symlink(good, link)
        return link, link
    case("linked_binary", LINK, linked_binary)

    def dotdot(d):
        return os.path.join(d, "..", "bin", "fsops"), os.path.join(d, "..", "bin", "fsops")
    case("dotdot", NOT_PLAIN, dotdot)

    # Access lists read as the kernel evaluates them: (case, list of the
    # directory, list of the binary, refused).
    listed = [
        ("list_generic_write", [(ALLOW, 0, GENERIC_WRITE)], [], True),
        ("list_generic_all_binary", [], [(ALLOW, 0, GENERIC_ALL)], True),
        ("list_unknown_right", [(ALLOW, 0, 1 << 27)], [], True),
        ("list_add_file", [(ALLOW, 0, ADD_FILE)], [], True),
        ("list_inherit_only", [(ALLOW, ONLY_INHERIT | DIRECTORY_INHERIT, GENERIC_ALL)], [], False),
        ("list_deny", [(DENY, 0, GENERIC_ALL)], [(DENY, 0, 1 << 27)], False),
        ("list_generic_read", [(ALLOW, 0, GENERIC_READ | READ_DATA)], [], False),
    ] if lists else []
    for name, dir_list, binary_list, refused in listed:
        directory = os.path.join(scratch, name)
        make_dir(directory)
        copy = place(fsops, directory)
        store_list(directory, dir_list)
        store_list(copy, binary_list)
        if refused:
            cases.append((name, copy, directory if dir_list else copy, LISTED))
            continue
        r = run(guard, copy, "fs.getDiskUsage", "--path", scratch)
        if r.returncode != 0 or '"success":true' not in r.stdout or r.stderr:
            failures.append("%s: not started: status %d, out %r, err %r" % (name, r.returncode, r.stdout, r.stderr))
        else:
            print("%s: started" % name)

    # A copy in the usual scratch space: /tmp itself may be written by all.
    tmp = tempfile.mkdtemp(prefix="fsops-guard-")
    try:
        os.chmod(tmp, 0o755)
        copy = place(fsops, tmp)
        first, why = not_root_only(tmp)
        cases.append(("under_tmp", copy, first, why))

        for name, given, named, why in cases:
            r = run(guard, given, "fs.getDiskUsage", "--path", "/")
            said = r.stderr.strip()
            if r.returncode != REFUSED or r.stdout or not said.startswith("start-as-root: refused: %s: " % named) \
                    or why not in said:
                failures.append("%s: not refused naming %s (%s): status %d, out %r, err %r" %
                                (name, named, why, r.returncode, r.stdout, r.stderr))
            else:
                print("%s: %s" % (name, said))
    finally:
        shutil.rmtree(tmp)

    images(guard, fsops, scratch, other, failures)

    for given in ("fsops", "/", good + "/"):
        r = run(guard, given)
        if r.returncode != REFUSED or r.stdout:
            failures.append("%r: not refused: status %d, out %r" % (given, r.returncode, r.stdout))

    shutil.rmtree(scratch)
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
