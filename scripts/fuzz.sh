#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer, UndefinedBehavior-
# Sanitizer) and runs each for SECONDS (default 20). Fails when a target finds
# an input that crashes or breaks one of its properties; the input is kept as
# a crash-* file in the artifacts folder, and the corpus grows across runs.
#   scripts/fuzz.sh [SECONDS]        build dir: $FSOPS_FUZZ_BUILD or build-fuzz/
# FSOPS_JOBS sets the parallel jobs of the build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-20}
dir=${FSOPS_FUZZ_BUILD:-$root/build-fuzz}
. "$root/scripts/deps.sh"
fsops_need cmake cmake
fsops_need clang++ clang
fsops_need ninja ninja-build
fsops_install_missing
jobs=$(fsops_jobs)

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFSOPS_TESTS=OFF -DFSOPS_FUZZ=ON -DFSOPS_WERROR=ON >/dev/null
cmake --build "$dir" --target fuzz_flagset fuzz_json fuzz_path fuzz_hostile_tree fuzz_resolution_model -j "$jobs"

status=0
for name in flagset json path hostile_tree resolution_model; do
  corpus="$dir/corpus/$name"
  artifacts="$dir/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzz_$name for ${seconds}s"
  log="$dir/fuzz_$name.log"
  dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      ${dict[@]+"${dict[@]}"} -artifact_prefix="$artifacts" \
      "$corpus" "$root/fuzz/seeds/$name" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" || true
    echo "corpus: $(ls "$corpus" | wc -l) inputs"
  else
    status=1
    tail -n 40 "$log"
    echo "fuzz_$name FAILED; the input is in $artifacts, full log in $log" >&2
  fi
done
exit $status
