#!/usr/bin/env bash
# Builds with -Wall -Wextra -Werror and runs every test through CTest twice,
# in a g++ build and in a clang++ build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and on Linux a third time in a g++ build that
# takes the macOS layer's file-system decisions; then every command under valgrind, each
# libFuzzer target for a short fixed time, and the macOS cross-build check.
# On a Mac the two builds are macOS builds with Apple's compilers, and the
# steps that need Linux (valgrind, libFuzzer, the cross-build) are left out.
# A failed test or step does not stop the later ones (a failed build does).
# The end lists the failed tests, says where the tests ran, lists the skipped
# ones with their reasons, and closes with "tests: N passed, N failed,
# N skipped", each test counted once.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the g++ build and its tests only: no
#                              sanitizers, valgrind, fuzzing or cross-build
# FSOPS_JOBS sets the number of parallel jobs (default: every CPU), here and
# in the steps it runs; FSOPS_CACHE, where the cross-build's compiler is
# kept (scripts/macos-cross.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
system=$(uname -s)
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
fsops_need groff groff-base
python=/usr/bin/python3
if [ "$system" = Darwin ]; then
  # Apple's command-line tools bring clang++ and its sanitizers; GoogleTest
  # and jsonschema come from Homebrew and pip.
  fsops_need clang++ clang
  brew_prefix=$(brew --prefix 2>/dev/null || echo /usr/local)
  fsops_need "$brew_prefix/include/gtest/gtest.h" libgtest-dev
  fsops_need python3 python3
  if [ "$quick" = 0 ] && command -v clang++ >/dev/null 2>&1 && ! fsops_clang_links address,undefined; then
    FSOPS_MISSING="${FSOPS_MISSING:-} clang"
  fi
else
  fsops_need /usr/include/gtest/gtest.h libgtest-dev
  fsops_need /usr/lib/python3/dist-packages/jsonschema/__init__.py python3-jsonschema
  if [ "$quick" = 0 ]; then
    # The sanitizer and fuzzer runtimes are only recommended by clang's packages.
    fsops_need clang++ clang libclang-rt-dev
    if command -v clang++ >/dev/null 2>&1 &&
        ! { fsops_clang_links address,undefined && fsops_clang_links fuzzer,address,undefined; }; then
      FSOPS_MISSING="${FSOPS_MISSING:-} libclang-rt-dev"
    fi
    fsops_need valgrind valgrind
  fi
fi
fsops_install_missing
if [ "$system" = Darwin ]; then
  python=$(fsops_python_venv "$root/build-test")
fi

jobs=$(fsops_jobs)

results=()       # LABEL=JUNIT_FILE of each CTest run
failed_steps=()
build_and_test() {  # build_and_test LABEL DIR CXX [cmake args...]
  local label=$1 dir=$2 cxx=$3; shift 3
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DFSOPS_WERROR=ON \
    -DFSOPS_SYSTEM_PYTHON="$python" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  rm -f "$dir/junit.xml"
  # Failures are read back from the results; the later steps still run.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --output-junit "$dir/junit.xml") || true
  results+=("$label=$dir/junit.xml")
}

# macOS's AddressSanitizer has no leak checker.
leaks=1
[ "$system" = Darwin ] && leaks=0

echo "== g++ build"
build_and_test "the g++ build" "$root/build-test/gcc" g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "$quick" = 0 ]; then
  echo "== clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=$leaks UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test "the clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer" \
    "$root/build-test/asan" clang++ -DCMAKE_BUILD_TYPE=Debug -DFSOPS_SANITIZE=ON
  if [ "$system" != Darwin ]; then
    # The macOS layer's own decisions on this kernel, so that every attack
    # the tests make is also tried against the rules macOS ships with.
    echo "== g++ build with the macOS rules (the macOS file-system layer over a Linux shim)"
    build_and_test "the g++ build with the macOS rules" "$root/build-test/macos-rules" g++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSOPS_RULES=macos
  fi
  if [ "$system" = Darwin ]; then
    echo "== valgrind, libFuzzer and the macOS cross-build: left out on a Mac (no valgrind or libFuzzer in Apple's tools; the builds above are the macOS builds)"
  else
    echo "== every command under valgrind (g++ build)"
    bash "$root/scripts/valgrind.sh" "$root/build-test/gcc/fsops" || failed_steps+=("valgrind")
    echo "== libFuzzer targets, 20 s each"
    FSOPS_FUZZ_BUILD="$root/build-test/fuzz" bash "$root/scripts/fuzz.sh" 20 || failed_steps+=("fuzzing")
    echo "== macOS cross-build: x86_64 and arm64, universal binary, availability at 10.13"
    FSOPS_MACOS_BUILD="$root/build-test/macos" bash "$root/scripts/macos-check.sh" || failed_steps+=("the macOS cross-build")
  fi
fi

echo "== summary"
status=0
for step in ${failed_steps[@]+"${failed_steps[@]}"}; do
  echo "FAILED: $step (see above)"
  status=1
done
"$python" "$root/scripts/ctest_summary.py" "${results[@]}" || status=1
exit $status
