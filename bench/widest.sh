#!/usr/bin/env bash
# What the widest directory costs: peak resident memory of the release binary
# for fs.grantWriteAccess --recursive over one directory of 100,000 and one of
# 500,000 names of 255 bytes, beside chown -R on the same directory, on a tmpfs
# mounted in a private mount namespace (gone when the script ends). Needs
# root. Prints the table (also kept in build-bench/widest.md). A report, not a
# test.
#   bench/widest.sh         FSOPS_JOBS sets the parallel jobs of the build
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "bench/widest.sh needs root (tmpfs mount, owner changes)" >&2
  exit 1
fi
dir="$root/build-bench"
if [ -z "${FSOPS_WIDEST_INSIDE:-}" ]; then
  . "$root/scripts/deps.sh"
  fsops_need cmake cmake
  fsops_need g++ g++
  fsops_need ninja ninja-build
  fsops_need python3 python3
  fsops_need /usr/bin/time time
  fsops_need unshare util-linux
  fsops_install_missing
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFSOPS_TESTS=OFF >/dev/null
  jobs=$(fsops_jobs)
  cmake --build "$dir" --target fsops -j "$jobs" >/dev/null
  exec env FSOPS_WIDEST_INSIDE=1 unshare -m --propagation private "$0" "$@"
fi

mnt=$(mktemp -d /tmp/fsops-widest.XXXXXX)
mount -t tmpfs -o size=64m,nr_inodes=2m fsops-widest "$mnt"
trap 'umount "$mnt"; rmdir "$mnt"' EXIT
python3 "$root/bench/widest.py" "$dir/fsops" "$mnt" | tee "$dir/widest.md"
