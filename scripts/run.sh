#!/usr/bin/env bash
# Builds the release binary into build/ when it is missing or stale, then runs
# build/fsops with the given arguments. Build messages go to standard error.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
fsops_need cmake cmake
fsops_need g++ g++
fsops_need ninja ninja-build
fsops_install_missing
if [ ! -f "$root/build/build.ninja" ]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFSOPS_TESTS=OFF >&2
fi
cmake --build "$root/build" --target fsops >&2
exec "$root/build/fsops" "$@"
