#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer, UndefinedBehavior-
# Sanitizer), every fuzz/fuzz_NAME.cpp, and runs each for SECONDS (default
# 20). Fails when a target finds an input that crashes or breaks one of its
# properties; the input is kept as a crash-* file in the artifacts folder,
# and the corpus grows across runs.
#   scripts/fuzz.sh [SECONDS]        build dir: $FSOPS_FUZZ_BUILD or build-fuzz/
# FSOPS_JOBS sets the parallel jobs of the build, and how many targets run at
# once (each takes one CPU); their reports follow in name order.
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

fsops_use_ccache "$root"

# Every target there is, so that a new one is run without being named here;
# one that fuzz/CMakeLists.txt does not declare fails the build.
names=()
for source in "$root"/fuzz/fuzz_*.cpp; do
  name=${source##*/fuzz_}
  names+=("${name%.cpp}")
done
[ "${#names[@]}" -gt 0 ] || { echo "no fuzz/fuzz_*.cpp targets" >&2; exit 1; }

fsops_ccache_for "$dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFSOPS_TESTS=OFF -DFSOPS_FUZZ=ON -DFSOPS_WERROR=ON ${fsops_ccache_cmake[@]+"${fsops_ccache_cmake[@]}"} >/dev/null
cmake --build "$dir" --target "${names[@]/#/fuzz_}" -j "$jobs"

fuzz_one() {  # fuzz_one NAME: runs it; its report goes to $dir/fuzz_NAME.report
  local name=$1
  local corpus="$dir/corpus/$name" artifacts="$dir/artifacts/$name/"
  local log="$dir/fuzz_$name.log" report="$dir/fuzz_$name.report"
  mkdir -p "$corpus" "$artifacts"
  local dict=() seeds=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  [ -d "$root/fuzz/seeds/$name" ] && seeds=("$root/fuzz/seeds/$name")
  {
    echo "== fuzz_$name for ${seconds}s"
    if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        ${dict[@]+"${dict[@]}"} -artifact_prefix="$artifacts" \
        "$corpus" ${seeds[@]+"${seeds[@]}"} >"$log" 2>&1; then
      grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" || true
      echo "corpus: $(ls "$corpus" | wc -l) inputs"
    else
      tail -n 40 "$log"
      echo "fuzz_$name FAILED; the input is in $artifacts, full log in $log"
      return 1
    fi
  } >"$report" 2>&1
}

status=0
pids=()
for name in "${names[@]}"; do
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
  fuzz_one "$name" &
  pids+=($!)
done
for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" || status=1; done
for name in "${names[@]}"; do cat "$dir/fuzz_$name.report"; done
exit $status
