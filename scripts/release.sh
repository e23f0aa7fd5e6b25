#!/usr/bin/env bash
# Makes the macOS release archive: one universal binary, its manual page and
# the JSON Schemas of its documents, with their SHA-256 sums, in
#   BUILD/dist/fsops-VERSION-macos.tar.gz          (on a Mac)
#   BUILD/dist/fsops-VERSION-macos-check.tar.gz    (on Linux)
# the same tree as a zip beside it (.zip, the form the notary service
# takes), and each archive's own sum (.sha256). Inside, under
# fsops-VERSION-macos[-check]/: bin/fsops, share/man/man1/fsops.1,
# share/fsops/schema/*.json and SHA256SUMS.
#
# On a Mac: Apple's compilers build the universal release binary, which is
# signed with FSOPS_SIGN_IDENTITY (ad hoc when unset) with the hardened
# runtime and checked with codesign --verify --strict. With
# FSOPS_NOTARY_PROFILE, a notarytool keychain profile, the identity must be
# a Developer ID Application one (checked before the build), and the zip is
# submitted to the notary service; the script waits for the answer and
# fails unless it is Accepted (scripts/notary.sh). Without both, the release
# cannot be notarized, and the script says so.
# On Linux: the same layout through the cross-build of scripts/macos-cross.sh,
# from the installed (stripped) copies, each slice's signature checked. Not
# for shipping: its products say macOS 11 and carry the cross-compiler's own
# C++ runtime.
#
# Two runs on the same commit give the same bytes: every build starts from
# an empty directory; compilers see the source tree as "."; the objects
# each link reads and the files archived take the commit's time
# (SOURCE_DATE_EPOCH, when not set already); the archive lists
# its entries in name order, owned by 0:0, and gzip stores no name or time.
# The cross-linker also hashes the debug map's absolute object paths (its
# own C++ runtime's among them) into the UUID, so here the bytes are the
# same for runs in the same build directory: from another one, the 16 bytes
# of each slice's UUID differ. Apple's linker is told to drop the build
# directory from those paths (-oso_prefix).
# A signature made with an identity holds its signing time, so there two
# runs are compared ad hoc, or by the unsigned binary's sum, which is kept
# as well (.unsigned.sha256).
#
# FSOPS_RELEASE_BUILD sets BUILD (default: build-release in the source tree);
# FSOPS_JOBS the parallel jobs; FSOPS_CACHE where the cross-compiler is kept.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${FSOPS_RELEASE_BUILD:-$root/build-release}
system=$(uname -s)
cross_name=release
check=$root/tests/ship/binary_check.py

if [ "$system" = Darwin ]; then
  fail() {
    echo "release: $*" >&2
    exit 1
  }
  . "$root/scripts/deps.sh"
  fsops_need cmake cmake
  fsops_need ninja ninja-build
  fsops_need codesign clang
  fsops_install_missing
  jobs=$(fsops_jobs)
  . "$root/scripts/notary.sh"
  identity=${FSOPS_SIGN_IDENTITY:--}
  profile=${FSOPS_NOTARY_PROFILE:-}
  signer=
  if [ -n "$profile" ]; then
    [ "$identity" != - ] ||
      fail "FSOPS_NOTARY_PROFILE is set: notarization needs FSOPS_SIGN_IDENTITY, a Developer ID Application identity"
    signer=$(notary_identity "$identity") || exit 1
    xcrun --find notarytool >/dev/null 2>&1 || fail "xcrun notarytool is missing (Xcode 13 or later)"
    echo "== notarizing as $signer with the keychain profile $profile"
  fi
else
  . "$root/scripts/macos-cross.sh"
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    fail "not a git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH FSOPS_OBJECT_EPOCH=$SOURCE_DATE_EPOCH
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "release: the tree has changes that are not committed; the archive is not of a commit" >&2
fi
# Apple's archiver and linker store no object times with this set.
export ZERO_AR_DATE=1
prefix_map="-ffile-prefix-map=$build=build -ffile-prefix-map=$root=."

configure() {  # configure DIR [cmake args...]: a build from an empty directory
  local dir=$1; shift
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release -DFSOPS_TESTS=OFF \
    -DFSOPS_WERROR=ON -DCMAKE_CXX_FLAGS="$prefix_map" "$@" >/dev/null
}

rm -rf "$build/stage" "$build/dist"
mkdir -p "$build/stage" "$build/dist"
if [ "$system" = Darwin ]; then
  echo "== the universal release binary"
  configure "$build/universal" -DCMAKE_OSX_ARCHITECTURES="x86_64;arm64" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-oso_prefix,$build/"
  cmake --build "$build/universal" -j "$jobs"
  cmake --install "$build/universal" --prefix "$build/installed" >/dev/null
  config=$build/universal
  flavour=macos
else
  for arch in "${archs[@]}"; do
    echo "== the release binary for macOS $arch (cross-build)"
    mapfile -t cross < <(cross_args "$arch")
    configure "$build/$arch" "${cross[@]}"
    cmake --build "$build/$arch" -j "$jobs"
    cmake --install "$build/$arch" --prefix "$build/$arch-installed" >/dev/null
  done
  cmp -s "$build/x86_64/Info.plist" "$build/arm64/Info.plist" || fail "the two builds wrote different Info.plist files"
  rm -rf "$build/installed"
  cp -R "$build/arm64-installed" "$build/installed"
  "$lipo" -create -output "$build/installed/bin/fsops" \
    "$build/x86_64-installed/bin/fsops" "$build/arm64-installed/bin/fsops"
  config=$build/arm64
  flavour=macos-check
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$config/CMakeCache.txt")
plist=$config/Info.plist
bundle_id=$(sed -n 's/^FSOPS_BUNDLE_ID:STRING=//p' "$config/CMakeCache.txt")
[ -n "$version" ] && [ -n "$bundle_id" ] || fail "no version or identifier in $config/CMakeCache.txt"
name=fsops-$version-$flavour
stage=$build/stage/$name
cp -R "$build/installed" "$stage"
binary=$stage/bin/fsops

python3 "$check" identity --plist "$plist" --version "$version" "$binary" ||
  fail "the release binary does not carry the Info.plist of the build"

if [ "$system" = Darwin ]; then
  shasum -a 256 "$binary" | sed "s|  .*|  $name/bin/fsops (unsigned)|" >"$build/dist/$name.unsigned.sha256"
  sign=(codesign --force --sign "$identity" --options runtime)
  # A trusted time stamp, for an identity that notarisation will see.
  [ "$identity" = - ] || sign+=(--timestamp)
  echo "== signing with ${FSOPS_SIGN_IDENTITY:-an ad-hoc signature}, hardened runtime"
  "${sign[@]}" "$binary"
  codesign --verify --strict --verbose=2 "$binary"
  # codesign takes the identifier from the embedded Info.plist.
  signed_as=$(codesign --display --verbose=2 "$binary" 2>&1 | sed -n 's/^Identifier=//p')
  [ "$signed_as" = "$bundle_id" ] || fail "signed as '$signed_as', not '$bundle_id'"
  python3 "$check" signature --require arm64 --require x86_64 --identifier "$bundle_id" "$binary" ||
    fail "a slice of the signed binary does not match its signature"
  [ -z "$signer" ] || notary_check_signed "$binary" "$signer"
else
  # The cross-linker signs the arm64 slice ad hoc under the output's name.
  python3 "$check" signature --require arm64 --identifier fsops "$binary" ||
    fail "the arm64 slice is not validly signed"
fi

# The sums, then every entry's time and the archive itself, in a fixed form.
(cd "$stage" && find . -type f ! -name SHA256SUMS | LC_ALL=C sort | sed 's|^\./||' |
  while IFS= read -r f; do
    if command -v sha256sum >/dev/null 2>&1; then sha256sum "$f"; else shasum -a 256 "$f"; fi
  done >SHA256SUMS)
chmod -R u+rwX,go+rX,go-w "$stage"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} + 2>/dev/null ||
  TZ=UTC find "$stage" -exec touch -h -t "$(date -u -r "$SOURCE_DATE_EPOCH" +%Y%m%d%H%M.%S)" {} +
archive=$build/dist/$name.tar.gz
if tar --version 2>/dev/null | grep -q 'GNU tar'; then
  tar -C "$build/stage" --sort=name --format=ustar --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -cf - "$name" | gzip -n -9 >"$archive"
else
  # BSD tar (macOS): no --sort, so the names are handed over in order.
  (cd "$build/stage" && find "$name" | LC_ALL=C sort >"$build/stage.list")
  tar -C "$build/stage" --format ustar --uid 0 --gid 0 --uname '' --gname '' -n -cf - -T "$build/stage.list" |
    gzip -n -9 >"$archive"
fi
# The same tree as a zip, in name order, every entry with the commit's time
# and its mode, and no owner or extended fields.
zip_archive=$build/dist/$name.zip
python3 - "$build/stage" "$name" "$SOURCE_DATE_EPOCH" "$zip_archive" <<'EOF'
import os, stat, sys, time, zipfile
stage, name, epoch, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
when = time.gmtime(max(epoch, 315532800))[:6]  # a zip's times start in 1980
paths = [os.path.join(stage, name)]
for top, dirs, files in os.walk(paths[0]):
    paths += [os.path.join(top, n) for n in dirs + files]
with zipfile.ZipFile(out, "w") as z:
    for path in sorted(paths, key=lambda p: os.path.relpath(p, stage).encode()):
        st = os.lstat(path)
        is_dir = stat.S_ISDIR(st.st_mode)
        info = zipfile.ZipInfo(os.path.relpath(path, stage) + ("/" if is_dir else ""), when)
        info.create_system = 3  # Unix: the mode below counts
        info.external_attr = (st.st_mode & 0xFFFF) << 16 | (0x10 if is_dir else 0)
        if is_dir:
            z.writestr(info, b"")
        else:
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
EOF
for a in "$name.tar.gz" "$name.zip"; do
  (cd "$build/dist" && if command -v sha256sum >/dev/null 2>&1; then sha256sum "$a"; else shasum -a 256 "$a"; fi) \
    >"$build/dist/$a.sha256"
done
echo "== $archive"
tar -tzvf "$archive"
cat "$archive.sha256" "$zip_archive.sha256"

if [ "$system" != Darwin ]; then
  echo "release: a check artefact of the cross-build (an ad-hoc arm64 slice, an unsigned x86_64 one): it cannot be notarized"
elif [ -n "$profile" ]; then
  echo "== submitting $zip_archive to the notary service"
  notary_submit "$zip_archive" "$profile"
elif [ "$identity" = - ]; then
  echo "release: signed ad hoc: it cannot be notarized (set FSOPS_SIGN_IDENTITY to a Developer ID Application identity and FSOPS_NOTARY_PROFILE to a notarytool keychain profile)"
else
  echo "release: signed, not notarized: FSOPS_NOTARY_PROFILE is not set"
fi
