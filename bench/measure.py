#!/usr/bin/env python3
"""Times fsops against the programs a user would run instead and prints
Markdown tables. Called by bench/run.sh, which builds the binaries, mounts the
tmpfs and installs strace and /usr/bin/time; see there.

The owner change is timed on two trees, each in four states (STATES), every
program of a state in the same rounds: each round runs each program once,
in turn (the first one moves by one each round), and every run starts from
the state reset again outside the timing. A row is the median wall time of
its program, its ratio to the median of each peer, and its system calls per
entry: counted with strace -c -f, and untraced with perf stat where perf
can count system calls (a tree changed just now ages past the two seconds
of the check while strace slows the run down). Each tree is compared with
two peers: chown -R, which examines nothing it changes, and
systemd-tmpfiles with a recursive owner line in a scratch configuration
file. bench/walk_calls.c, which makes fsops's calls with as little work in
user space as C allows, runs in the same rounds where it makes the same
calls; its --cost mode then prints what each of a file's calls costs here,
and where valgrind is installed callgrind counts the instructions each
program runs in user space per entry. The other rows (a chain of
directories, memory growth, the disk commands, start-up) pair fsops with
one peer at a time.
"""
import argparse
import os
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

DEVNULL = os.open(os.devnull, os.O_RDWR)
ACCOUNT = "nobody"
# The owner-change check watches a file whose status changed within the last
# two seconds: "long ago" is longer ago than that.
AGE = 2.1


def timed(argv):
    """(seconds from spawning argv to reaping it, its user CPU seconds),
    output discarded."""
    actions = [(os.POSIX_SPAWN_DUP2, DEVNULL, 1), (os.POSIX_SPAWN_DUP2, DEVNULL, 2)]
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    elapsed = (time.perf_counter_ns() - start) / 1e9
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(argv)}")
    return elapsed, usage.ru_utime


def wall(argv):
    return timed(argv)[0]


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


def macos_calls(argv):
    """The calls of the macOS layer that a run of a macOS-rules build made,
    as its shim counts them at the layer's boundary (FSOPS_MACOS_CALLS):
    {name: count}, or None where the build counts none."""
    with tempfile.NamedTemporaryFile("r") as out:
        env = dict(os.environ, FSOPS_MACOS_CALLS=out.name)
        subprocess.run(argv, stdout=DEVNULL, stderr=DEVNULL, check=True, env=env)
        counts = {}
        for line in out.read().splitlines():
            name, count = line.split()
            counts[name] = int(count)
    return counts or None


def macos_cell(argv, entries):
    """The macOS-layer calls per entry of argv, or "" where it counts none."""
    counts = macos_calls(argv)
    return "" if counts is None else f"{sum(counts.values()) / entries:.2f}"


PERF_EVENTS = "raw_syscalls:sys_enter,syscalls:sys_enter_inotify_add_watch"


def perf_counts(argv):
    """(system calls, inotify_add_watch calls) of argv counted by perf stat
    without slowing it down, or None where perf cannot count them."""
    with tempfile.NamedTemporaryFile("r") as out:
        done = subprocess.run(["perf", "stat", "-x,", "-e", PERF_EVENTS, "-o", out.name, "--"] + argv,
                              stdout=DEVNULL, stderr=DEVNULL)
        if done.returncode != 0:
            return None
        counts = {}
        for line in out.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counts[fields[2]] = int(fields[0])
    calls = counts.get("raw_syscalls:sys_enter")
    return None if calls is None else (calls, counts.get("syscalls:sys_enter_inotify_add_watch", 0))


def perf_works():
    try:
        return perf_counts(["/bin/true"]) is not None
    except FileNotFoundError:
        return False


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


def rounds(programs, runs, reset):
    """Wall and user CPU times of each program over `runs` rounds: each round
    runs every program once, from a reset before each run, the first moving
    by one."""
    times = [[] for _ in programs]
    user = [[] for _ in programs]
    n = len(programs)
    for r in range(runs):
        for k in range(n):
            i = (r + k) % n
            reset()
            t, u = timed(programs[i])
            times[i].append(t)
            user[i].append(u)
    return times, user


def count_entries(top):
    """Entries of the tree, its top included."""
    out = subprocess.run(["find", top, "-printf", "."], stdout=subprocess.PIPE, check=True).stdout
    return len(out)


def ms(seconds):
    return f"{seconds * 1000:.2f} ms" if seconds < 1 else f"{seconds:.3f} s"


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def chown_root(top, age=0.0):
    def reset():
        subprocess.run(["chown", "-R", "root", top], check=True)
        time.sleep(age)
    return reset


def load():
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def files_of(top):
    paths = []
    for d, dirs, files in os.walk(top):
        dirs.sort()
        paths.extend(os.path.join(d, f) for f in sorted(files))
    return paths


class State:
    """A state a tree is timed in. `prepare(top)` sets the tree up once,
    `reset(top)` answers what sets it again before every run; `targets`: the
    most fsops may take against chown -R and systemd-tmpfiles, if any."""

    def __init__(self, key, what, targets, prepare, reset):
        self.key, self.what, self.targets, self.prepare, self.reset = key, what, targets, prepare, reset


def make_states():
    def own(top):
        subprocess.run(["chown", "-R", ACCOUNT, top], check=True)
        time.sleep(AGE)

    def nothing(_top):
        return lambda: None

    def own_dirs(top):
        subprocess.run(["chown", "-R", ACCOUNT, top], check=True)

    def root_files(top):
        files = files_of(top)

        def reset():
            # The directories stay the account's (every program leaves them
            # so); the files turn root's, in the walk's order, just now.
            for p in files:
                os.chown(p, 0, -1)
        return reset

    return [
        State("a", "root's, changed long ago", (1.3, 0.5), lambda top: None, lambda top: chown_root(top, AGE)),
        State("b", "root's, changed just now", (1.3, 0.5), lambda top: None, lambda top: chown_root(top)),
        State("c", "the account's own (a repeated call)", (1.5, 1.1), own, nothing),
        State("d", "root's files changed just now in the account's directories", None, own_dirs, root_files),
    ]


def yardstick(name, state):
    """The walk_calls run whose calls fsops `name` makes in `state`, if any:
    the build before the root's-alone form took the settle on root's tree
    too, and watched its files changed just now."""
    if name == "fsops after":
        return "walk_calls"
    if name == "fsops before":
        return {"a": "walk_calls --settle", "c": "walk_calls"}.get(state)
    return None


def state_table(builds, walk_calls, mnt, trees, runs, use_perf):
    """The owner change on each tree in each state; returns the figures the
    targets table needs."""
    uid = pwd.getpwnam(ACCOUNT).pw_uid
    scratch = tempfile.TemporaryDirectory()
    print("| tree: state | program | median time | user CPU | ÷ chown -R | ÷ systemd-tmpfiles | ÷ walk_calls "
          "| calls per entry, strace -c -f | calls per entry untraced, files watched "
          "| macOS-layer calls per entry |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    figures = {}
    for tree in trees:
        top = os.path.join(mnt, tree)
        entries = count_entries(top)
        files = len(files_of(top))
        conf = os.path.join(scratch.name, f"{tree}.conf")
        with open(conf, "w") as f:
            f.write(f"Z {top} - {ACCOUNT} - -\n")
        peers = [("chown -R nobody", resolve(["chown", "-R", ACCOUNT, top])),
                 ("systemd-tmpfiles --create", resolve(["systemd-tmpfiles", "--create", conf]))]
        tools = [(f"fsops {label}", [path, "fs.grantWriteAccess", "--recursive", "--username", ACCOUNT,
                                     "--path", top]) for label, path in builds]
        for state in make_states():
            programs = peers + tools
            # walk_calls makes no watch: it runs where fsops watches nothing.
            if state.key in ("a", "b", "c"):
                programs = programs + [("walk_calls", [walk_calls, str(uid), top])]
            if state.key == "a":
                programs = programs + [("walk_calls --settle", [walk_calls, "--settle", str(uid), top])]
            state.prepare(top)
            reset = state.reset(top)
            started = load()
            times, user = rounds([argv for _, argv in programs], runs, reset)
            medians = [statistics.median(t) for t in times]
            chown_t, tmpfiles_t = medians[0], medians[1]
            walk_t = {name: m for (name, _), m in zip(programs, medians) if name.startswith("walk_calls")}
            print(f"| **{tree}: {state.what}** ({entries} entries, {runs} rounds, load {started} -> {load()}) "
                  f"| | | | | | | | | |", flush=True)
            for (name, argv), t, m, u in zip(programs, times, medians, user):
                reset()
                calls = syscalls(argv) / entries
                untraced = ""
                if use_perf:
                    reset()
                    counted = perf_counts(argv)
                    if counted:
                        untraced = f"{counted[0] / entries:.2f}, {counted[1]} of {files}"
                mac = ""
                if "macOS" in name:
                    reset()
                    mac = macos_cell(argv, entries)
                key = yardstick(name, state.key)
                yard = f"{m / walk_t[key]:.2f} ({key})" if key in walk_t else ""
                print(f"| | {name} | {ms(m)} | {ms(statistics.median(u))} | {m / chown_t:.2f} "
                      f"| {m / tmpfiles_t:.2f} | {yard} "
                      f"| {calls:.2f} | {untraced} | {mac} |", flush=True)
                figures[(tree, state.key, name)] = (m, m / chown_t, m / tmpfiles_t, calls,
                                                    [a / b for a, b in zip(t, times[0])],
                                                    [a / b for a, b in zip(t, times[1])])
    return figures


def macos_call_table(builds, mnt, trees):
    """The macOS-layer calls per entry of each macOS-rules build on each
    tree in each state, name by name: what a Mac would be asked for."""
    labels = [label for label, _ in builds if "macOS" in label]
    print("| tree: state | " + " | ".join(f"fsops {label}: macOS-layer calls per entry" for label in labels)
          + " | the calls of the last, per entry |")
    print("|---|" + "---|" * len(labels) + "---|")
    for tree in trees:
        top = os.path.join(mnt, tree)
        entries = count_entries(top)
        for state in make_states():
            state.prepare(top)
            reset = state.reset(top)
            cells, last = [], {}
            for label, path in builds:
                if "macOS" not in label:
                    continue
                reset()
                counts = macos_calls([path, "fs.grantWriteAccess", "--recursive", "--username", ACCOUNT,
                                      "--path", top])
                cells.append("" if counts is None else f"{sum(counts.values()) / entries:.2f}")
                last = counts or {}
            detail = ", ".join(f"{k} {v / entries:.2f}" for k, v in last.items() if v)
            print(f"| {tree}: {state.what} | " + " | ".join(cells) + f" | {detail} |", flush=True)


def targets_table(figures, trees, labels):
    states = {s.key: s for s in make_states()}
    print("| tree: state | target ÷ chown -R, ÷ systemd-tmpfiles | "
          + " | ".join(f"fsops {label}: ÷ chown -R, ÷ systemd-tmpfiles (per-round range)" for label in labels)
          + " | met |")
    print("|---|---|" + "---|" * len(labels) + "---|")
    for tree in trees:
        for key, state in states.items():
            cells = []
            for label in labels:
                f = figures.get((tree, key, f"fsops {label}"))
                if f is None:
                    cells.append("")
                    continue
                cells.append(f"{f[1]:.2f}, {f[2]:.2f} ({min(f[4]):.2f}-{max(f[4]):.2f}, "
                             f"{min(f[5]):.2f}-{max(f[5]):.2f})")
            if state.targets:
                target = f"≤ {state.targets[0]}, ≤ {state.targets[1]}"
                after = figures.get((tree, key, "fsops after"))
                met = ("yes" if after[1] <= state.targets[0] else "no") + ", " + \
                      ("yes" if after[2] <= state.targets[1] else "no")
            else:
                target, met = "reported", ""
            print(f"| {tree}: {state.what} | {target} | " + " | ".join(cells) + f" | {met} |", flush=True)


def call_costs(walk_calls, mnt, tree="flat100k"):
    """What each call of a file costs on this tmpfs, by walk_calls --cost
    (median of three runs per call), against chown -R's change by name."""
    top = os.path.join(mnt, tree)
    uid = str(pwd.getpwnam(ACCOUNT).pw_uid)
    runs = []
    for _ in range(3):
        subprocess.run(["chown", "-R", "root", top], check=True)
        out = subprocess.run([walk_calls, "--cost", uid, top], stdout=subprocess.PIPE, check=True, text=True).stdout
        runs.append({line.rsplit(None, 2)[0]: float(line.split()[-2])
                     for line in out.splitlines() if line.endswith(" ns")})
    cost = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
    print(f"| one call, per file of {tree} (tmpfs), walk_calls --cost | ns |")
    print("|---|---|")
    for k, v in cost.items():
        k = k.replace("|", "\\|")
        print(f"| `{k}` | {v:.0f} |")
    walk = sum(v for k, v in cost.items() if k.startswith(("openat", "fstat(", "fchownat(fd", "close_range")))
    by_name = cost["fchownat(dir, name, AT_SYMLINK_NOFOLLOW)"]
    print(f"| a file of the walk's root's-alone form: open, fstat, change, close_range share | {walk:.0f} |")
    print(f"| a file of chown -R: the change by name | {by_name:.0f} |")
    print(f"| ratio | {walk / by_name:.2f} |", flush=True)


def instructions(argv):
    """Instructions run in user space by argv, as callgrind counts them."""
    with tempfile.TemporaryDirectory() as d:
        done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={d}/out"] + argv,
                              stdout=DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    for line in done.stderr.splitlines():
        if "Collected :" in line:
            return int(line.split()[-1])
    sys.exit(f"no callgrind total for {' '.join(argv)}")


def instruction_rows(builds, walk_calls, mnt, tree="small10k"):
    """User-space instructions per entry on root's tree changed long ago."""
    top = os.path.join(mnt, tree)
    entries = count_entries(top)
    uid = str(pwd.getpwnam(ACCOUNT).pw_uid)
    programs = [(f"fsops {label}", [path, "fs.grantWriteAccess", "--recursive", "--username", ACCOUNT,
                                    "--path", top]) for label, path in builds if "macOS" not in label]
    programs += [("walk_calls", [walk_calls, uid, top]), ("walk_calls --settle", [walk_calls, "--settle", uid, top]),
                 ("chown -R nobody", resolve(["chown", "-R", ACCOUNT, top]))]
    print(f"| {tree} ({entries} entries), root's, changed long ago | instructions in user space per entry (callgrind) |")
    print("|---|---|")
    reset = chown_root(top, AGE)
    for name, argv in programs:
        reset()
        print(f"| {name} | {instructions(argv) / entries:.0f} |", flush=True)


def tree_rows(fsops, mnt, trees, form="", age=AGE):
    """The owner-change rows of `trees`, each against both peers."""
    scratch = tempfile.TemporaryDirectory()
    for tree, runs in trees:
        top = os.path.join(mnt, tree)
        entries = count_entries(top)
        tool = [fsops, "fs.grantWriteAccess", "--recursive", "--username", ACCOUNT, "--path", top]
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


def rss_rows(builds, mnt, trees):
    """Peak RSS of each build and chown -R on root's trees (median of three)."""
    for tree in trees:
        top = os.path.join(mnt, tree)
        reset = chown_root(top)
        cells = []
        for label, path in builds:
            tool = [path, "fs.grantWriteAccess", "--recursive", "--username", ACCOUNT, "--path", top]
            cells.append(f"fsops {label} {mib(peak_rss_kib(tool, reset))}")
        print(f"| {tree}: peak RSS | {', '.join(cells)} | chown -R "
              f"| {mib(peak_rss_kib(resolve(['chown', '-R', ACCOUNT, top]), reset))} | | | |", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fsops", required=True)
    parser.add_argument("--fsops-macos", required=True)
    parser.add_argument("--before")
    parser.add_argument("--before-macos")
    parser.add_argument("--walk-calls", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--macos-calls", action="store_true",
                        help="only the macOS-layer calls of the macOS-rules builds, no timing")
    parser.add_argument("mnt")
    args = parser.parse_args()
    fsops, mnt = args.fsops, args.mnt

    builds = []
    if args.before:
        builds.append(("before", args.before))
    builds.append(("after", fsops))
    if args.before_macos:
        builds.append(("before, macOS rules", args.before_macos))
    builds.append(("after, macOS rules", args.fsops_macos))
    trees = ("small100k", "flat100k")
    if args.macos_calls:
        macos_call_table(builds, mnt, trees)
        return
    use_perf = perf_works()

    print(f"Load average (1/5/15 min) at the start: {load()}."
          + ("" if use_perf else " perf cannot count system calls here: no untraced counts."))
    print()
    figures = state_table(builds, args.walk_calls, mnt, trees, args.rounds, use_perf)
    print()
    targets_table(figures, trees, [label for label, _ in builds if "macOS" not in label])
    print()
    call_costs(args.walk_calls, mnt)
    print()
    if shutil.which("valgrind"):
        instruction_rows(builds, args.walk_calls, mnt)
        print()

    print("| what | fsops | peer | peer time | ratio | system calls fsops : peer (per entry for trees) | peak RSS fsops : peer |")
    print("|---|---|---|---|---|---|---|")
    rss_rows(builds, mnt, trees)
    tree_rows(fsops, mnt, (("chain1000", 21),))

    small = [(tree, os.path.join(mnt, tree)) for tree in ("small10k", "small1m")]
    rss = {}
    for tree, top in small:
        tool = [fsops, "fs.grantWriteAccess", "--recursive", "--username", ACCOUNT, "--path", top]
        rss[tree] = (count_entries(top), peak_rss_kib(tool, chown_root(top)),
                     peak_rss_kib(["/usr/bin/chown", "-R", ACCOUNT, top], chown_root(top)))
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
    for args_, peer in disks:
        tool = [fsops] + args_
        t, p = compare(tool, peer, 101)
        st, sp = syscalls(tool), syscalls(resolve(peer))
        rt, rp = peak_rss_kib(tool), peak_rss_kib(resolve(peer))
        what = " ".join(args_) if args_ else "start-up (help listing)"
        print(f"| {what} | {ms(t)} | {' '.join(peer)} | {ms(p)} | {t / p:.2f} | {st} : {sp} calls "
              f"| {mib(rt)} : {mib(rp)} |", flush=True)
    print()
    print(f"Load average (1/5/15 min) at the end: {load()}.")


if __name__ == "__main__":
    main()
