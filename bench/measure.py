#!/usr/bin/env python3
"""Times fsops against the programs a user would run instead and prints a
Markdown table. Called by bench/run.sh, which builds the binary, mounts the
tmpfs and installs strace and /usr/bin/time; see there.

Each row: RUNS alternating runs (fsops, peer, fsops, peer, ...), the median
wall time of each, and their ratio; system calls counted with strace -c -f;
peak resident memory from /usr/bin/time -f %M (median of three runs). For the
owner-change rows every run starts from a tree owned by root again (reset
outside the timing, and, but for the row that says otherwise, more than two
seconds before the run), so both programs change every owner. Each tree is
compared with two peers: chown -R, which examines nothing it changes, and
systemd-tmpfiles with a recursive owner line in a scratch configuration file.
"""
import os
import pwd
import statistics
import subprocess
import sys
import tempfile
import time

DEVNULL = os.open(os.devnull, os.O_RDWR)


def wall(argv):
    """Seconds from spawning argv to reaping it, output discarded."""
    actions = [(os.POSIX_SPAWN_DUP2, DEVNULL, 1), (os.POSIX_SPAWN_DUP2, DEVNULL, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e9
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed


def syscalls(argv):
    """Total system calls of argv and its children, as strace -c -f counts."""
    with tempfile.NamedTemporaryFile("r") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name] + argv, stdout=DEVNULL, stderr=DEVNULL,
                       check=True)
        for line in out.read().splitlines():
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])
    sys.exit(f"no strace total for {' '.join(argv)}")


def peak_rss_kib(argv, reset=None):
    values = []
    for _ in range(3):
        if reset:
            reset()
        with tempfile.NamedTemporaryFile("r") as out:
            subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%M"] + argv, stdout=DEVNULL,
                           stderr=DEVNULL, check=True)
            values.append(int(out.read().split()[-1]))
    return statistics.median(values)


def which(name):
    for d in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    sys.exit(f"{name} not found")


def resolve(argv):
    return [argv[0] if "/" in argv[0] else which(argv[0])] + argv[1:]


def compare(tool, peer, runs, reset=None):
    tool, peer = resolve(tool), resolve(peer)
    times = {0: [], 1: []}
    for _ in range(runs):
        for side, argv in ((0, tool), (1, peer)):
            if reset:
                reset()
            times[side].append(wall(argv))
    return statistics.median(times[0]), statistics.median(times[1])


def count_entries(top):
    """Entries of the tree, its top included."""
    out = subprocess.run(["find", top, "-printf", "."], stdout=subprocess.PIPE, check=True).stdout
    return len(out)


def ms(seconds):
    return f"{seconds * 1000:.2f} ms" if seconds < 1 else f"{seconds:.3f} s"


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


ACCOUNT = "nobody"


# The owner-change check watches a file whose status changed within the last
# two seconds: a tree is timed as it usually is, changed longer ago than
# that, and the small one also just after its reset.
AGE = 2.1


def chown_root(top, age=0.0):
    def reset():
        subprocess.run(["chown", "-R", "root", top], check=True)
        time.sleep(age)
    return reset


def tree_rows(fsops, mnt, trees, form="", age=AGE):
    """The owner-change rows of `trees`, each against both peers."""
    scratch = tempfile.TemporaryDirectory()
    for tree, runs in trees:
        top = os.path.join(mnt, tree)
        entries = count_entries(top)
        tool = [fsops, "fs.grantWriteAccess", "--recursive", "--username", ACCOUNT, "--path", top]
        # The careful peer: a recursive owner change that examines each entry
        # through a descriptor of its own and refuses hard links where the
        # system allows them. Its configuration is a scratch file.
        conf = os.path.join(scratch.name, f"{tree}.conf")
        with open(conf, "w") as f:
            f.write(f"Z {top} - {ACCOUNT} - -\n")
        peers = ((["chown", "-R", ACCOUNT, top], f"chown -R {ACCOUNT}"),
                 (["systemd-tmpfiles", "--create", conf], f"systemd-tmpfiles --create (Z {tree} - {ACCOUNT} - -)"))
        reset = chown_root(top, age)
        reset()
        st = syscalls(tool)
        rt = peak_rss_kib(tool, reset)
        for peer, name in peers:
            t, p = compare(tool, peer, runs, reset)
            reset()
            sp = syscalls(resolve(peer))
            rp = peak_rss_kib(resolve(peer), reset)
            print(f"| {tree}{form}: grantWriteAccess --recursive, {entries} entries | {ms(t)} | {name} "
                  f"| {ms(p)} | {t / p:.2f} | {st / entries:.2f} : {sp / entries:.2f} | {mib(rt)} : {mib(rp)} |",
                  flush=True)


def yardstick_row(fsops, walk_calls, mnt, tree, runs):
    """fsops against bench/walk_calls.c, which makes the same system calls on
    a tree changed long ago with as little work in user space as it can: the
    ratio is fsops's own overhead."""
    top = os.path.join(mnt, tree)
    entries = count_entries(top)
    tool = [fsops, "fs.grantWriteAccess", "--recursive", "--username", ACCOUNT, "--path", top]
    peer = [walk_calls, str(pwd.getpwnam(ACCOUNT).pw_uid), top]
    reset = chown_root(top, AGE)
    t, p = compare(tool, peer, runs, reset)
    reset()
    st = syscalls(tool)
    reset()
    sp = syscalls(peer)
    rt, rp = peak_rss_kib(tool, reset), peak_rss_kib(peer, reset)
    print(f"| {tree}: grantWriteAccess --recursive, {entries} entries | {ms(t)} | walk_calls (the same calls, in C) "
          f"| {ms(p)} | {t / p:.2f} | {st / entries:.2f} : {sp / entries:.2f} | {mib(rt)} : {mib(rp)} |", flush=True)


def main():
    fsops, mnt, fsops_macos, walk_calls = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    account = ACCOUNT

    print("| what | fsops | peer | peer time | ratio | system calls fsops : peer (per entry for trees) | peak RSS fsops : peer |")
    print("|---|---|---|---|---|---|---|")
    tree_rows(fsops, mnt, (("small100k", 7), ("flat100k", 7), ("chain1000", 21)))
    yardstick_row(fsops, walk_calls, mnt, "small100k", 7)
    # The same walk with the macOS layer's decisions (its entry calls, its
    # listing and its settle) over this kernel.
    tree_rows(fsops_macos, mnt, (("small100k", 7),), ", macOS rules")
    tree_rows(fsops, mnt, (("small100k", 7),), ", changed just before", age=0.0)

    small = [(tree, os.path.join(mnt, tree)) for tree in ("small10k", "small1m")]
    rss = {}
    for tree, top in small:
        tool = [fsops, "fs.grantWriteAccess", "--recursive", "--username", account, "--path", top]
        rss[tree] = (count_entries(top), peak_rss_kib(tool, chown_root(top)),
                     peak_rss_kib(["/usr/bin/chown", "-R", account, top], chown_root(top)))
    (n1, t1, p1), (n2, t2, p2) = rss["small10k"], rss["small1m"]
    print(f"| peak RSS growth, small directories, {n1} -> {n2} entries | {t2 - t1:+.0f} KiB "
          f"({mib(t1)} -> {mib(t2)}) | chown -R | {p2 - p1:+.0f} KiB ({mib(p1)} -> {mib(p2)}) | | | |",
          flush=True)

    disks = [
        (["fs.getDisksInfo"], ["findmnt", "--json", "-b", "-o", "SOURCE,TARGET,FSTYPE,OPTIONS,SIZE,AVAIL"]),
        (["fs.getDisksInfo"], ["df", "-B1", "-a"]),
        (["fs.getDiskUsage", "--path", "/"], ["stat", "-f", "/"]),
        (["fs.getDiskUsage", "--path", "/"], ["df", "-B1", "/"]),
        ([], ["/bin/true"]),
    ]
    for args, peer in disks:
        tool = [fsops] + args
        t, p = compare(tool, peer, 101)
        st, sp = syscalls(tool), syscalls(resolve(peer))
        rt, rp = peak_rss_kib(tool), peak_rss_kib(resolve(peer))
        what = " ".join(args) if args else "start-up (help listing)"
        print(f"| {what} | {ms(t)} | {' '.join(peer)} | {ms(p)} | {t / p:.2f} | {st} : {sp} calls "
              f"| {mib(rt)} : {mib(rp)} |", flush=True)


if __name__ == "__main__":
    main()
