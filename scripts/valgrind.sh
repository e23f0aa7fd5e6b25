#!/usr/bin/env bash
# Runs a built fsops binary under valgrind on real input, each command on a
# scratch tree of its own: the help listing, both disk commands, directory
# creation, a recursive owner change of a small tree (deeper than the walk's
# descriptor bound, with links to a directory and a file outside it and a
# dangling one), account and path failures, option diagnostics and a help
# request. The runs are written out below; the end compares the commands
# they named with those of the binary's help listing, so that a command
# added to the registry without runs here fails.
# Fails when valgrind reports a memory error or a definite or possible leak
# (its --error-exitcode),
# when a descriptor other than the three standard ones is open at exit, when
# the exit status is not the expected one, when anything outside the tree
# changed owner, or when a command of the help listing was not run. Every
# path it hands the tool lies in its own scratch directory.
#   scripts/valgrind.sh [BINARY]       default: build-valgrind/fsops, built here
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
fsops_need valgrind valgrind
fsops_need cmake cmake
fsops_need g++ g++
fsops_need ninja ninja-build
fsops_install_missing

bin=${1:-}
if [ -z "$bin" ]; then
  dir="$root/build-valgrind"
  fsops_use_ccache "$root"
  fsops_ccache_for "$dir"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSOPS_TESTS=OFF -DFSOPS_WERROR=ON \
    ${fsops_ccache_cmake[@]+"${fsops_ccache_cmake[@]}"} >/dev/null
  jobs=$(fsops_jobs)
  cmake --build "$dir" --target fsops -j "$jobs" >/dev/null
  bin="$dir/fsops"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# As root the owner change is a real one, to an account that owns nothing here.
me=$(id -un)
if [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1; then me=nobody; fi
tree="$work/tree"
mkdir -p "$tree/a/b" "$tree/c"
touch "$tree/a/f1" "$tree/a/b/f2" "$tree/c/f3"
# Where the tree's links lead: it stays this script's own.
outside="$work/outside"
mkdir -p "$outside/sub"
touch "$outside/o" "$outside/sub/p"
ln -s "$outside" "$tree/link"
ln -s "$outside/o" "$tree/flink"
# After the two above in the walk's byte order: a walk that followed links
# would change the outside before failing here.
ln -s "$work/nothing" "$tree/nothing"
deep="$tree/deep"
mkdir -p "$deep"
for _ in $(seq 40); do deep="$deep/d"; done
mkdir -p "$deep"
touch "$deep/leaf"

failed=0
ran=" "  # the commands run so far, each between spaces
run() {  # run EXPECTED_STATUS ARGS...
  local want=$1; shift
  # The command is the first argument that does not begin with a dash.
  local arg
  for arg in "$@"; do
    case $arg in -*) ;; *) ran="$ran$arg "; break ;; esac
  done
  local log="$work/valgrind.log" status=0
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,possible \
    --track-fds=yes --log-file="$log" "$bin" "$@" >"$work/out" 2>"$work/err" || status=$?
  # --track-fds lists each descriptor open at exit; those the tool opened
  # carry the stack of their opening, the rest "<inherited from parent>".
  local stray
  stray=$(awk '/Open (file descriptor|AF_)/ { getline next_line; if (next_line !~ /inherited from parent/) n++ }
               END { print n + 0 }' "$log")
  local verdict=ok
  if [ "$status" != "$want" ]; then verdict="exit status $status, expected $want"; fi
  if [ "$stray" -gt 0 ]; then verdict="$verdict; $stray descriptors left open"; fi
  printf '%-60s %s\n' "fsops $*" "$verdict"
  if [ "$verdict" != ok ]; then
    failed=1
    cat "$log" "$work/err"
  fi
}

run 0
run 0 -p fs.getDisksInfo
run 0 fs.getDisksInfo --all
run 0 fs.getDiskUsage --path "$work"
run 0 fs.getDiskUsage --path "$work/missing"
run 0 fs.ensureDirWritable --path "$work/made/x/y" --username "$me"
run 0 fs.ensureDirWritable --path "$tree/a/f1"
run 0 fs.grantWriteAccess --recursive --path "$tree" --username "$me"
if [ -n "$(find "$tree" ! -user "$me")" ] || ! grep -q '"success":true' "$work/out"; then
  echo "the recursive owner change did not reach every entry:"; cat "$work/out"; find "$tree" ! -user "$me"
  failed=1
fi
run 0 -p fs.grantWriteAccess --recursive --path "$tree/" --username nosuchaccount
run 0 fs.grantWriteAccess --recursive --path "$work/missing" --username "$me"
run 2 fs.getDiskUsage --bogus
run 2 fs.getDisksInfo --all=yes
run 2 fs.grantWriteAccess --path
run 0 fs.grantWriteAccess -h
if [ -n "$(find "$outside" ! -user "$(id -u)")" ]; then
  echo "changed owner outside the tree, through its links:"; find "$outside" ! -user "$(id -u)"
  failed=1
fi
listed=$("$bin" | awk '/^Commands:$/ { on = 1; next } on && /^[^ ]/ { print $1 }')
if [ -z "$listed" ]; then
  echo "the help listing names no command"; failed=1
fi
for command in $listed; do
  case $ran in
    *" $command "*) ;;
    *) echo "$command is in the help listing but never run here: add its runs to scripts/valgrind.sh"; failed=1 ;;
  esac
done
exit $failed
