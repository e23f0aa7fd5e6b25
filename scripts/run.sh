#!/usr/bin/env bash
# Builds the release binary into build/ when it is missing or stale, then runs
# build/fsops with the given arguments. Build messages go to standard error,
# and only when something was built or the build failed: standard error is
# the tool's own when nothing needed building. FSOPS_JOBS sets the parallel
# jobs of the build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
fsops_need cmake cmake
fsops_need g++ g++
fsops_need ninja ninja-build
fsops_install_missing
jobs=$(fsops_jobs)
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFSOPS_TESTS=OFF >&2
fi
if ! log=$(cmake --build "$root/build" --target fsops -j "$jobs" 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
# Nothing was built when ninja found no work after re-checking the globbed
# source directories.
case "$(printf '%s\n' "$log" | grep -v -E '^\[0/[0-9]+\] Re-checking globbed directories\.\.\.$')" in
  "ninja: no work to do.") ;;
  *) printf '%s\n' "$log" >&2 ;;
esac
exec "$root/build/fsops" "$@"
