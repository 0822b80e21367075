#!/usr/bin/env bash
# Builds the release packages: the Debian packages of the Linux programs
# (tessiver) and of the library (libtessiver1, libtessiver-dev), and a zip of
# the Windows programs and library, with SHA256SUMS beside them.
#
# Usage: package.sh [OUT_DIR [BUILD_DIR]]   (default: dist and build-package)
#
# The packages depend on the sources only: file times come from
# SOURCE_DATE_EPOCH (by default the time of the last commit), and the build
# folders are mapped to "." in everything the compiler writes, so two builds
# of one commit in different folders give the same bytes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/dist}
build=${2:-$root/build-package}
bash "$root/scripts/install-deps.sh" packaging
jobs=$(nproc)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
    echo "package.sh: no git history here; set SOURCE_DATE_EPOCH to the sources' time" >&2
    exit 1
  }
fi
# Zip entries hold local times, and sorting and messages follow the locale.
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022

mkdir -p "$build" "$out"
build=$(cd "$build" && pwd)
out=$(cd "$out" && pwd)

# package_build NAME TARGETS [CMAKE ARGUMENTS...]: a fresh build folder, the
# given targets, then CPack into NAME/packages.
package_build() {
  local name=$1 targets=$2
  shift 2
  local dir=$build/$name
  rm -rf "$dir"
  # RelWithDebInfo is the configuration the tests run; CPack strips the debug
  # information from the packaged programs.
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVER_BUILD_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=. -ffile-prefix-map=$dir=." "$@" >/dev/null
  # shellcheck disable=SC2086  # the targets are separate words
  cmake --build "$dir" -j "$jobs" --target $targets >/dev/null
  (cd "$dir" && cpack -B "$dir/packages" >/dev/null)
}

# The demo patch comes along in build-package/linux/demo for the install check.
# Installed under /usr, so that the library lands in the multiarch folder.
package_build linux "tessiver tessiver-make man_pages demo libtessiver libtessiver_static" \
  -DCMAKE_INSTALL_PREFIX=/usr
# Only the programs and the library: the demo would run the maker under Wine. zstd and
# libdivsufsort for Windows are built beside the build folder, which package_build empties.
bash "$root/scripts/mingw-deps.sh" "$build/windows-deps" >/dev/null
package_build windows "tessiver tessiver-make libtessiver" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DTESSIVER_ZSTD_DIR="$build/windows-deps/third-party/zstd" \
  -DTESSIVER_DIVSUFSORT_DIR="$build/windows-deps/third-party/divsufsort"

rm -f "$out"/tessiver_*.deb "$out"/libtessiver*.deb "$out"/tessiver-*.zip "$out/SHA256SUMS"
cp "$build"/linux/packages/*.deb "$build"/windows/packages/*.zip "$out/"
(cd "$out" && sha256sum -- *.deb *.zip > SHA256SUMS)

echo "Packages in $out:"
ls -l "$out"
cat "$out/SHA256SUMS"
