#!/usr/bin/env bash
# Builds with -Wall -Wextra -Werror and runs every test through CTest twice,
# in a g++ build and in a clang++ build with AddressSanitizer and
# UndefinedBehaviorSanitizer; then every command under valgrind, and each
# libFuzzer target for a short fixed time. A failed test or step does not
# stop the later ones (a failed build does). The end lists the failed tests,
# says where the tests ran, lists the skipped ones with their reasons, and
# closes with "tests: N passed, N failed, N skipped", each test counted once.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the g++ build and its tests only: no
#                              sanitizers, valgrind or fuzzing
# FSOPS_JOBS sets the number of parallel jobs (default: every CPU).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

. "$root/scripts/deps.sh"
fsops_need cmake cmake
fsops_need g++ g++
fsops_need ninja ninja-build
fsops_need /usr/include/gtest/gtest.h libgtest-dev
fsops_need groff groff-base
fsops_need /usr/lib/python3/dist-packages/jsonschema/__init__.py python3-jsonschema
if [ "$quick" = 0 ]; then
  # The sanitizer and fuzzer runtimes are only recommended by clang's packages.
  fsops_need clang++ clang libclang-rt-dev
  if command -v clang++ >/dev/null 2>&1 && [ ! -e "$(clang++ -print-file-name=libclang_rt.asan-x86_64.a)" ]; then
    FSOPS_MISSING="${FSOPS_MISSING:-} libclang-rt-dev"
  fi
  fsops_need valgrind valgrind
fi
fsops_install_missing

jobs=${FSOPS_JOBS:-$(nproc 2>/dev/null || echo 2)}

results=()       # LABEL=JUNIT_FILE of each CTest run
failed_steps=()
build_and_test() {  # build_and_test LABEL DIR CXX [cmake args...]
  local label=$1 dir=$2 cxx=$3; shift 3
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DFSOPS_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  rm -f "$dir/junit.xml"
  # Failures are read back from the results; the later steps still run.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --output-junit "$dir/junit.xml") || true
  results+=("$label=$dir/junit.xml")
}

echo "== g++ build"
build_and_test "the g++ build" "$root/build-test/gcc" g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$quick" = 0 ]; then
  echo "== clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test "the clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer" \
    "$root/build-test/asan" clang++ -DCMAKE_BUILD_TYPE=Debug -DFSOPS_SANITIZE=ON
  echo "== every command under valgrind (g++ build)"
  bash "$root/scripts/valgrind.sh" "$root/build-test/gcc/fsops" || failed_steps+=("valgrind")
  echo "== libFuzzer targets, 20 s each"
  FSOPS_FUZZ_BUILD="$root/build-test/fuzz" bash "$root/scripts/fuzz.sh" 20 || failed_steps+=("fuzzing")
fi

echo "== summary"
status=0
for step in ${failed_steps[@]+"${failed_steps[@]}"}; do
  echo "FAILED: $step (see above)"
  status=1
done
/usr/bin/python3 "$root/scripts/ctest_summary.py" "${results[@]}" || status=1
exit $status
