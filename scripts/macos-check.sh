#!/usr/bin/env bash
# The macOS build, checked from Linux: compiles and links the tool and its
# unit tests for x86_64 and arm64 macOS against the real SDK headers and the
# system library's link stubs, with -Wall -Wextra -Werror; fuses the two
# installed (stripped) tools into one universal binary; checks the
# Info.plist each carries and the code signature of every arm64 product and
# every slice; and compiles every source compiled for macOS once more at the
# 10.13 deployment target, where using anything newer without a guard is an
# error.
#
# The compiler and its cache are scripts/macos-cross.sh's. Nothing it builds
# can run here: this is a check, not the release, which Apple's compiler
# builds on a Mac (docs/macos.md).
#
# FSOPS_MACOS_BUILD sets BUILD (default: build-macos in the source tree);
# FSOPS_JOBS the parallel jobs; FSOPS_CACHE where the compiler is kept.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FSOPS_MACOS_BUILD:-$root/build-macos}
cross_name=macos-check
. "$root/scripts/deps.sh"
fsops_need /usr/src/googletest/CMakeLists.txt googletest
fsops_need ccache ccache
. "$root/scripts/macos-cross.sh"
fsops_use_ccache "$root"
# ccache tells compilers apart by the wrappers' text, which names the
# compiler, its target and its optimisation, the same in every clone.
export CCACHE_COMPILERCHECK=content

for arch in "${archs[@]}"; do
  dir=$build/$arch
  mapfile -t cross < <(cross_args "$arch")

  # GoogleTest for macOS, from Debian's sources of the same version as the
  # headers the Linux builds use.
  gtest=$dir/googletest
  if [ ! -e "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "== GoogleTest for macOS $arch"
    fsops_ccache_for "$dir/googletest-build"
    cmake -S /usr/src/googletest -B "$dir/googletest-build" -G Ninja "${cross[@]}" "${fsops_ccache_cmake[@]}" \
      -DCMAKE_C_COMPILER="$bin/cc-$arch" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
    cmake --build "$dir/googletest-build" -j "$jobs"
    cmake --install "$dir/googletest-build" >/dev/null
  fi

  echo "== fsops for macOS $arch"
  # Packages come from the macOS GoogleTest only, never from this machine.
  fsops_ccache_for "$dir/fsops"
  cmake -S "$root" -B "$dir/fsops" -G Ninja --no-warn-unused-cli "${cross[@]}" "${fsops_ccache_cmake[@]}" -DFSOPS_WERROR=ON \
    -DCMAKE_FIND_ROOT_PATH="$gtest" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DGTest_DIR="$gtest/lib/cmake/GTest" >/dev/null
  cmake --build "$dir/fsops" -j "$jobs"
  # The shipped layout, stripped as ship.cmake strips it on a Mac.
  cmake --install "$dir/fsops" --prefix "$dir/root" >/dev/null
done

echo "== the binaries"
expect_file() {  # expect_file PATH TEXT: prints what file says of PATH; fails unless it says TEXT
  local line
  line=$(file "$1")
  echo "$line"
  [[ $line == *$2* ]] || fail "$1 is not a $2"
}
for arch in "${archs[@]}"; do
  for target in fsops fsops_tests start-as-root; do
    expect_file "$build/$arch/fsops/$target" "Mach-O 64-bit $arch executable"
  done
done
# From the installed copies: the universal binary is what ships.
mkdir -p "$build/universal"
"$lipo" -create -output "$build/universal/fsops" "$build/x86_64/root/bin/fsops" "$build/arm64/root/bin/fsops"
expect_file "$build/universal/fsops" "Mach-O universal binary with 2 architectures"
fused=$("$lipo" -archs "$build/universal/fsops")
[ "$(echo $fused)" = "x86_64 arm64" ] || fail "the universal binary holds '$fused', not x86_64 and arm64"

echo "== identity and signatures"
check=$root/tests/ship/binary_check.py
plist=$build/arm64/fsops/Info.plist
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/arm64/fsops/CMakeCache.txt")
cmp -s "$plist" "$build/x86_64/fsops/Info.plist" || fail "the two builds wrote different Info.plist files"
python3 "$check" identity --plist "$plist" --version "$version" --show "$build/universal/fsops" ||
  fail "the universal binary does not carry the Info.plist of the build"
python3 "$check" identity --plist "$plist" --version "$version" "$build/x86_64/fsops/fsops" "$build/arm64/fsops/fsops" ||
  fail "a build output does not carry the Info.plist of the build"
# Apple silicon runs no arm64 code whose signature does not match its pages.
# The linker signs ad hoc and names the output file; stripping on install
# must leave a valid signature, and fusing must keep it in its slice.
python3 "$check" signature --require arm64 --identifier fsops \
  "$build/arm64/fsops/fsops" "$build/arm64/root/bin/fsops" "$build/universal/fsops" ||
  fail "an arm64 product of the tool is not validly signed"
python3 "$check" signature --require arm64 --identifier fsops_tests "$build/arm64/fsops/fsops_tests" ||
  fail "the arm64 unit tests are not validly signed"
python3 "$check" signature --require arm64 --identifier start-as-root "$build/arm64/fsops/start-as-root" ||
  fail "the arm64 guard (examples/start-as-root.c) is not validly signed"
# The check itself must fail on a page that does not match, and on an
# unsigned slice that must be signed.
scratch=$build/signature-scratch
mkdir -p "$scratch"
cp "$build/arm64/root/bin/fsops" "$scratch/fsops"
python3 - "$scratch/fsops" <<'EOF'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[5 * 4096 + 100] ^= 0xFF  # a byte of the sixth page, inside the code
open(path, "wb").write(data)
EOF
if python3 "$check" signature --require arm64 "$scratch/fsops" 2>"$scratch/broken.txt"; then
  fail "the signature check passed a binary with a changed page"
fi
grep -q "page 5 .* does not match its hash" "$scratch/broken.txt" ||
  fail "the signature check failed a changed page for another reason: $(cat "$scratch/broken.txt")"
echo "a changed page, as expected: $(cat "$scratch/broken.txt")"
# A code limit that ends a page before the signature, the page count and
# hashes made to agree with it: that page would be covered by nothing.
cp "$build/arm64/root/bin/fsops" "$scratch/short"
short=$(python3 - "$scratch/short" "$root/tests/ship" <<'EOF'
import struct, sys
sys.path.insert(0, sys.argv[2])
import binary_check
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
sigoff, sig = binary_check.signature_blob(bytes(data))
for i in range(struct.unpack_from(">I", sig, 8)[0]):
    slot, offset = struct.unpack_from(">II", sig, 12 + 8 * i)
    if slot == binary_check.CSSLOT_CODEDIRECTORY:
        cd = sigoff + offset
version = struct.unpack_from(">I", data, cd + 8)[0]
n_code = struct.unpack_from(">I", data, cd + 28)[0]
limit = (n_code - 1) << data[cd + 39]
struct.pack_into(">II", data, cd + 28, n_code - 1, limit)
if version >= 0x20300 and struct.unpack_from(">Q", data, cd + 56)[0]:
    struct.pack_into(">Q", data, cd + 56, limit)
open(path, "wb").write(data)
print("the code limit %d does not end at the signature at %d" % (limit, sigoff))
EOF
)
if python3 "$check" signature --require arm64 "$scratch/short" 2>"$scratch/short.txt"; then
  fail "the signature check passed a code limit short of the signature"
fi
grep -qF "$short" "$scratch/short.txt" ||
  fail "the signature check failed a short code limit for another reason: $(cat "$scratch/short.txt")"
echo "a short code limit, as expected: $(cat "$scratch/short.txt")"
if python3 "$check" signature --require x86_64 "$build/x86_64/root/bin/fsops" >/dev/null 2>"$scratch/unsigned.txt"; then
  fail "the signature check passed an unsigned slice that must be signed"
fi
echo "an unsigned slice required signed, as expected: $(cat "$scratch/unsigned.txt")"

# The disk calls must be the 64-bit-inode forms, which fill the record layout
# the decoding reads: statfs$INODE64 on x86_64, the only form on arm64.
for arch in "${archs[@]}"; do
  calls=$("$nm" -u "$build/$arch/fsops/fsops" | grep -E '^ *_(statfs|getfsstat)' | sort | xargs)
  echo "disk calls, $arch: $calls"
  case $arch in
    x86_64) want='_getfsstat$INODE64 _statfs$INODE64' ;;
    arm64) want='_getfsstat _statfs' ;;
  esac
  [ "$calls" = "$want" ] || fail "$arch imports '$calls' for the disk calls, expected '$want'"
done

# Every source the x86_64 build compiled, at the oldest system the tool ships
# for, with the include paths and definitions CMake gave it. Zig's own build
# of libc++ leaves out Apple's availability markings; this pass keeps them,
# as Apple's compiler does. (arm64 starts at macOS 11, which its build above
# already targets.)
echo "== availability at macOS 10.13"
commands=$build/x86_64/fsops/compile_commands.json
# The check covers whatever is added later, so it must at least see every
# macOS and POSIX unit in the tree.
while IFS= read -r unit; do
  grep -qF "\"file\": \"$unit\"" "$commands" || fail "$unit is not compiled for macOS"
done < <(find "$root/src" -name '*_macos.cpp' -o -name '*_posix.cpp')

# Each source is compiled to an object that is thrown away, through ccache
# when there is one: that costs little more than a syntax-only pass and lets
# a second clone take the results of the sources that did not change.
write_tool c++-availability tool clang --driver-mode=g++
write_tool cc-availability tool clang --driver-mode=gcc
launcher=()
[ "$fsops_ccache_on" = 1 ] && launcher=(ccache)
objects=$build/availability
rm -rf "$objects"
mkdir -p "$objects"
availability=(
  ${launcher[@]+"${launcher[@]}"} "$bin/c++-availability" -target x86_64-apple-macos10.13 -c
  -nostdinc -nostdinc++ -isystem "$zig_lib/libcxx/include" -isystem "$zig_lib/libcxxabi/include"
  -isystem "$zig_lib/include"
)
for d in "${sdk_headers[@]}"; do availability+=(-isystem "$d"); done
availability+=(
  -D_LIBCPP_ABI_VERSION=1 -D_LIBCPP_ABI_NAMESPACE=__1
  -Wall -Wextra -Werror
  -Werror=unguarded-availability -Werror=unguarded-availability-new
  -Werror=deprecated-declarations -Werror=unavailable-declarations
)
python3 - "$commands" "$jobs" "$objects" "${availability[@]}" <<'EOF'
import concurrent.futures, json, shlex, subprocess, sys

commands, jobs, objects, base = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]

def flags(command):
    """The include paths, definitions and language level of one compile."""
    args, kept, i = shlex.split(command), [], 0
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-D"):
            kept += args[i:i + 2]
            i += 1
        elif a.startswith(("-I", "-D", "-std=")):
            kept.append(a)
        i += 1
    return kept

def for_c(args):
    """The same pass for a C source: the C driver, without the C++ runtime's headers."""
    out, i = [], 0
    while i < len(args):
        a = args[i]
        if a == "-isystem" and "/libcxx" in args[i + 1]:
            i += 2
            continue
        if a != "-nostdinc++":
            out.append(a.replace("/c++-availability", "/cc-availability") if a.endswith("/c++-availability") else a)
        i += 1
    return out

def check(numbered):
    number, entry = numbered
    output = "%s/%d.o" % (objects, number)
    c = entry["file"].endswith(".c")
    argv = (for_c(base) if c else base) + flags(entry["command"]) + ["-o", output, entry["file"]]
    run = subprocess.run(argv, cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], run.returncode, run.stdout + run.stderr

entries = json.load(open(commands))
failed = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for name, status, output in pool.map(check, enumerate(entries)):
        if status != 0 or output:
            failed += 1
            print("%s:\n%s" % (name, output), end="" if output.endswith("\n") else "\n")
if failed:
    sys.exit("availability at macOS 10.13: %d of %d sources fail" % (failed, len(entries)))
print("availability at macOS 10.13: %d sources, clean" % len(entries))
EOF
