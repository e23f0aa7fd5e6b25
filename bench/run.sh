#!/usr/bin/env bash
# Benchmarks the release binary against the programs a user would reach for
# instead and prints the table (also kept in build-bench/bench.md). Needs
# root: it mounts a tmpfs for the trees and changes owners. Takes a few
# minutes, most of it making the 1,000,000-entry tree. A report, not a test.
# Each owner-change tree is also timed with a build that takes the macOS
# layer's file-system decisions (-DFSOPS_RULES=macos).
#   bench/run.sh                 this tree's binaries
#   bench/run.sh --before REV    and beside them those of commit REV, built
#                                from `git archive REV` in build-bench-before/
#   bench/run.sh --macos-calls [--before REV]
#                                only the calls the macOS-rules builds make of
#                                the macOS layer, per entry, on small100k and
#                                flat100k in each state: no timing, a minute
# FSOPS_JOBS sets the parallel jobs of the builds; FSOPS_BENCH_ROUNDS the
# rounds of the owner-change states (default 9).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
before=
calls_only=
usage="usage: bench/run.sh [--macos-calls] [--before REV]"
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before=${2:?$usage}; shift 2 ;;
    --macos-calls) calls_only=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" != 0 ]; then
  echo "bench/run.sh needs root (tmpfs mount, owner changes)" >&2
  exit 1
fi
. "$root/scripts/deps.sh"
fsops_need cmake cmake
fsops_need g++ g++
fsops_need gcc gcc
fsops_need ninja ninja-build
fsops_need python3 python3
fsops_need strace strace
fsops_need /usr/bin/time time
fsops_need systemd-tmpfiles systemd
# Counts system calls without slowing the run down; left out where missing.
command -v perf >/dev/null 2>&1 || echo "perf missing: no untraced system-call counts" >&2
command -v valgrind >/dev/null 2>&1 || echo "valgrind missing: no instruction counts" >&2
fsops_install_missing
jobs=$(fsops_jobs)

dir="$root/build-bench"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFSOPS_TESTS=OFF >/dev/null
cmake --build "$dir" --target fsops -j "$jobs" >/dev/null
cmake -S "$root" -B "$root/build-bench-macos" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFSOPS_TESTS=OFF -DFSOPS_RULES=macos >/dev/null
cmake --build "$root/build-bench-macos" --target fsops -j "$jobs" >/dev/null
# The walk's system calls in plain C: what fsops's own work is measured against.
gcc -O2 -Wall -Wextra -o "$dir/walk_calls" "$root/bench/walk_calls.c"
before_args=()
if [ -n "$before" ]; then
  rev=$(git -C "$root" rev-parse --short "$before^{commit}")
  old="$root/build-bench-before"
  rm -rf "$old/src"
  mkdir -p "$old/src"
  git -C "$root" archive "$rev" | tar -x -C "$old/src"
  for rules in linux macos; do
    flag=()
    [ "$rules" = macos ] && flag=(-DFSOPS_RULES=macos)
    cmake -S "$old/src" -B "$old/$rules" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFSOPS_TESTS=OFF "${flag[@]}" >/dev/null
    cmake --build "$old/$rules" --target fsops -j "$jobs" >/dev/null
  done
  before_args=(--before "$old/linux/fsops" --before-macos "$old/macos/fsops")
fi

mnt=$(mktemp -d /tmp/fsops-bench.XXXXXX)
mount -t tmpfs -o size=4g,nr_inodes=4m fsops-bench "$mnt"
trap 'umount "$mnt"; rmdir "$mnt"' EXIT

echo "making the trees on tmpfs at $mnt" >&2
python3 - "$mnt" "${calls_only:-0}" <<'PY'
import os, sys
mnt = sys.argv[1]

def small(top, groups):
    # groups x 100 directories x 9 files, and the group directories
    os.mkdir(top)
    for a in range(groups):
        pa = f"{top}/d{a}"
        os.mkdir(pa)
        for b in range(100):
            pb = f"{pa}/s{b}"
            os.mkdir(pb)
            for c in range(9):
                os.close(os.open(f"{pb}/f{c}", os.O_CREAT | os.O_WRONLY, 0o644))

calls_only = sys.argv[2] == "1"
small(f"{mnt}/small100k", 100)
if not calls_only:
    small(f"{mnt}/small10k", 10)
    small(f"{mnt}/small1m", 1000)
os.mkdir(f"{mnt}/flat100k")
for c in range(100000):
    os.close(os.open(f"{mnt}/flat100k/file{c}", os.O_CREAT | os.O_WRONLY, 0o644))
p = f"{mnt}/chain1000"
if not calls_only:
    os.mkdir(p)
    for _ in range(1000):
        p += "/d"
        os.mkdir(p)
PY

echo "measuring (alternating runs, medians)" >&2
{
  at=$(git -C "$root" describe --always --dirty 2>/dev/null || echo "not a git tree")
  echo "$(uname -srm), $(nproc) CPUs; fsops at $at${before:+, before at $rev}; $(chown --version | head -1); systemd-tmpfiles $(systemd-tmpfiles --version | head -1 | cut -d' ' -f2-); trees on tmpfs"
  echo
  python3 "$root/bench/measure.py" --fsops "$dir/fsops" --fsops-macos "$root/build-bench-macos/fsops" \
    --walk-calls "$dir/walk_calls" ${calls_only:+--macos-calls} --rounds "${FSOPS_BENCH_ROUNDS:-9}" "${before_args[@]}" "$mnt"
} | tee "$dir/$([ -n "$calls_only" ] && echo macos-calls || echo bench).md"
