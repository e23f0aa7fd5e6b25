#!/usr/bin/env bash
# Builds with -Wall -Wextra -Werror and runs every test through CTest twice,
# in a g++ build and in a clang++ build with AddressSanitizer and
# UndefinedBehaviorSanitizer, and on Linux a third time in a g++ build that
# takes the macOS layer's file-system decisions; then every command under valgrind, each
# libFuzzer target for a short fixed time, and the macOS cross-build check.
# On a Mac the two builds are macOS builds with Apple's compilers, and the
# steps that need Linux (valgrind, libFuzzer, the cross-build) are left out.
# The steps run side by side, as many at once as there are jobs, each with
# its share of them; each step's output is shown whole when it ends, with the
# time it took. Every compile goes through ccache, whose objects are kept
# outside the clone (scripts/deps.sh), so a second clone compiles only what
# changed. A failed test, build or step does not stop the others.
# The end lists the failed steps and tests, says where the tests ran, lists
# the skipped ones with their reasons, and closes with "tests: N passed,
# N failed, N skipped", each test counted once; the status is 1 when
# anything failed.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    the g++ build and its tests only: no
#                              sanitizers, valgrind, fuzzing or cross-build
# FSOPS_JOBS sets the number of parallel jobs (default: every CPU), shared
# out among the steps; FSOPS_CACHE, where the cross-build's compiler and
# the compiler cache are kept (scripts/macos-cross.sh, scripts/deps.sh).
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
  # The image an account makes and root attaches to a loop device, in the
  # tests that run as root (mke2fs, debugfs; losetup; unshare).
  fsops_need /sbin/mke2fs e2fsprogs
  fsops_need /sbin/debugfs e2fsprogs
  fsops_need /sbin/losetup mount
  fsops_need /usr/bin/unshare util-linux
  if [ "$quick" = 0 ]; then
    # The sanitizer and fuzzer runtimes are only recommended by clang's packages.
    fsops_need clang++ clang libclang-rt-dev
    if command -v clang++ >/dev/null 2>&1 &&
        ! { fsops_clang_links address,undefined && fsops_clang_links fuzzer,address,undefined; }; then
      FSOPS_MISSING="${FSOPS_MISSING:-} libclang-rt-dev"
    fi
    fsops_need valgrind valgrind
  fi
  fsops_need ccache ccache
fi
fsops_install_missing
if [ "$system" = Darwin ]; then
  python=$(fsops_python_venv "$root/build-test")
fi

jobs=$(fsops_jobs)
fsops_use_ccache "$root"
mkdir -p "$root/build-test"
if [ "$fsops_ccache_on" = 1 ]; then
  # This run's own hits and misses, whatever other runs share the cache.
  export CCACHE_STATSLOG=$root/build-test/ccache-stats.log
  rm -f "$CCACHE_STATSLOG"
fi

# Each step runs in the background with its output in a log of its own, and
# records what failed in it, one name a line, in its .failed file.
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
step_failed() {  # step_failed WHAT
  echo "$1" >>"$state/$step.failed"
}

build_and_test() {  # build_and_test LABEL DIR CXX [cmake args...]
  local label=$1 dir=$2 cxx=$3; shift 3
  rm -f "$dir/junit.xml"
  fsops_ccache_for "$dir"
  if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DFSOPS_WERROR=ON \
      -DFSOPS_SYSTEM_PYTHON="$python" ${fsops_ccache_cmake[@]+"${fsops_ccache_cmake[@]}"} "$@" >/dev/null ||
      ! cmake --build "$dir" -j "$step_jobs"; then
    step_failed "$label (it did not build)"
    return 1
  fi
  # Failures are read back from the results.
  (cd "$dir" && ctest --output-on-failure -j "$step_jobs" --output-junit "$dir/junit.xml") || true
}

# macOS's AddressSanitizer has no leak checker.
leaks=1
[ "$system" = Darwin ] && leaks=0

step_gcc() {
  echo "== g++ build"
  build_and_test "the g++ build" "$root/build-test/gcc" g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo || return 0
  if [ "$quick" = 0 ] && [ "$system" != Darwin ]; then
    echo "== every command under valgrind (g++ build)"
    bash "$root/scripts/valgrind.sh" "$root/build-test/gcc/fsops" || step_failed "valgrind"
  fi
}
step_asan() {
  echo "== clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=$leaks UBSAN_OPTIONS=print_stacktrace=1 \
    build_and_test "the clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer" \
    "$root/build-test/asan" clang++ -DCMAKE_BUILD_TYPE=Debug -DFSOPS_SANITIZE=ON || true
}
# The macOS layer's own decisions on this kernel, so that every attack the
# tests make is also tried against the rules macOS ships with.
step_macos_rules() {
  echo "== g++ build with the macOS rules (the macOS file-system layer over a Linux shim)"
  build_and_test "the g++ build with the macOS rules" "$root/build-test/macos-rules" g++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFSOPS_RULES=macos || true
}
step_fuzz() {
  echo "== libFuzzer targets, 20 s each"
  FSOPS_JOBS=$step_jobs FSOPS_FUZZ_BUILD="$root/build-test/fuzz" bash "$root/scripts/fuzz.sh" 20 ||
    step_failed "fuzzing"
}
step_cross() {
  echo "== macOS cross-build: x86_64 and arm64, universal binary, availability at 10.13"
  FSOPS_JOBS=$step_jobs FSOPS_MACOS_BUILD="$root/build-test/macos" bash "$root/scripts/macos-check.sh" ||
    step_failed "the macOS cross-build"
}

# The steps in the order they start, the longest first; results, the CTest
# runs in the order the summary names them.
steps=(gcc)
results=("the g++ build=$root/build-test/gcc/junit.xml")
if [ "$quick" = 0 ]; then
  steps+=(asan)
  results+=("the clang++ build with AddressSanitizer and UndefinedBehaviorSanitizer=$root/build-test/asan/junit.xml")
  if [ "$system" = Darwin ]; then
    echo "== valgrind, libFuzzer and the macOS cross-build: left out on a Mac (no valgrind or libFuzzer in Apple's tools; the builds above are the macOS builds)"
  else
    steps=(cross "${steps[@]}" macos_rules fuzz)
    results+=("the g++ build with the macOS rules=$root/build-test/macos-rules/junit.xml")
  fi
fi

# As many steps at once as there are jobs, each with an equal share of twice
# their number: a step's compiles and tests then keep the CPUs busy while its
# neighbour waits (on a test's timer, a fuzzer's one CPU, or nothing at the
# end of the run).
lanes=${#steps[@]}
[ "$lanes" -gt "$jobs" ] && lanes=$jobs
step_jobs=$(( (2 * jobs + lanes - 1) / lanes ))
[ "$step_jobs" -gt "$jobs" ] && step_jobs=$jobs
[ "$lanes" -gt 1 ] && echo "== ${#steps[@]} steps, $lanes at a time, $step_jobs jobs each: ${steps[*]}"

started=()  # NAME:PID:START of the steps running
finish_one() {  # waits until a running step ends, then shows its output
  local i entry name pid begin
  while :; do
    for i in "${!started[@]}"; do
      entry=${started[$i]}
      name=${entry%%:*}; pid=${entry#*:}; begin=${pid#*:}; pid=${pid%%:*}
      if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" || step=$name step_failed "the $name step (status $?)"
        cat "$state/$name.log"
        echo "== $name: $(( $(date +%s) - begin )) s"
        unset "started[$i]"
        started=(${started[@]+"${started[@]}"})
        return 0
      fi
    done
    sleep 1
  done
}
for step in "${steps[@]}"; do
  if [ "$lanes" = 1 ]; then
    # One at a time: the output as it comes. In the background, as the
    # others, so that a command that fails unexpectedly ends the step.
    begin=$(date +%s)
    ("step_$step") </dev/null &
    wait $! || step_failed "the $step step (status $?)"
    echo "== $step: $(( $(date +%s) - begin )) s"
    continue
  fi
  [ "${#started[@]}" -lt "$lanes" ] || finish_one
  ("step_$step") >"$state/$step.log" 2>&1 </dev/null &
  started+=("$step:$!:$(date +%s)")
done
while [ "${#started[@]}" -gt 0 ]; do finish_one; done

echo "== summary"
status=0
for step in "${steps[@]}"; do
  [ -f "$state/$step.failed" ] || continue
  while IFS= read -r what; do
    echo "FAILED: $what (see above)"
  done <"$state/$step.failed"
  status=1
done
if [ -n "${CCACHE_STATSLOG:-}" ] && [ -f "$CCACHE_STATSLOG" ]; then
  awk -v dir="$CCACHE_DIR" '/^# / { n++ } /^(direct|preprocessed)_cache_hit$/ { hits++ }
    END { printf "compiler cache: %d of %d compiles taken from ccache in %s\n", hits, n, dir }' "$CCACHE_STATSLOG"
fi
"$python" "$root/scripts/ctest_summary.py" "${results[@]}" || status=1
exit $status
