#!/usr/bin/env bash
# Builds with -Wall -Wextra -Werror and runs every test through CTest twice,
# in a g++ build and in a clang++ build with AddressSanitizer and
# UndefinedBehaviorSanitizer; then every command under valgrind, and each
# libFuzzer target for a short fixed time.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/deps.sh"
fsops_need cmake cmake
fsops_need g++ g++
# The sanitizer and fuzzer runtimes are only recommended by clang's packages.
fsops_need clang++ clang libclang-rt-dev
if command -v clang++ >/dev/null 2>&1 && [ ! -e "$(clang++ -print-file-name=libclang_rt.asan-x86_64.a)" ]; then
  FSOPS_MISSING="${FSOPS_MISSING:-} libclang-rt-dev"
fi
fsops_need ninja ninja-build
fsops_need /usr/include/gtest/gtest.h libgtest-dev
fsops_need groff groff-base
fsops_need /usr/lib/python3/dist-packages/jsonschema/__init__.py python3-jsonschema
fsops_need valgrind valgrind
fsops_install_missing

jobs=$(nproc 2>/dev/null || echo 2)

passed=0
build_and_test() {  # build_and_test DIR CXX [cmake args...]
  local dir=$1 cxx=$2; shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DFSOPS_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") | tee "$dir/ctest.log"
  # set -o pipefail has ended the script already if a test failed.
  local total
  total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$dir/ctest.log")
  passed=$((passed + ${total:-0}))
}

echo "== g++ build"
build_and_test "$root/build-test/gcc" g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test "$root/build-test/asan" clang++ -DCMAKE_BUILD_TYPE=Debug -DFSOPS_SANITIZE=ON
echo "== every command under valgrind (g++ build)"
bash "$root/scripts/valgrind.sh" "$root/build-test/gcc/fsops"
echo "== libFuzzer targets, 20 s each"
FSOPS_FUZZ_BUILD="$root/build-test/fuzz" bash "$root/scripts/fuzz.sh" 20
echo "tests: $passed passed, 0 failed"
