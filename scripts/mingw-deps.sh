#!/usr/bin/env bash
# Builds the static libraries of the Windows cross build that Debian packages
# for Linux only: zstd (the codec of delta patches' streams) and
# libdivsufsort (the maker's suffix sort). Each source package is fetched
# with apt-get source into BUILD/third-party, through a private deb-src list
# made from this machine's own apt sources, and compiled with the mingw-w64
# C compiler. The results, BUILD/third-party/{zstd,divsufsort}/{include,lib},
# are what CMake finds for a cross build in BUILD. zstd is built with its
# workers, as Debian's shared library is, so that the Windows maker writes
# the same streams as the Linux one. A library already built with the same
# recipe is kept.
# Usage: bash scripts/mingw-deps.sh build-windows
set -euo pipefail
build=$(mkdir -p "${1:?usage: mingw-deps.sh BUILD_DIR}" && cd "$1" && pwd)
third=$build/third-party
cc=${TESSIVER_MINGW_CC:-x86_64-w64-mingw32-gcc-posix}
# Changing a recipe changes its stamp, which rebuilds that library.
zstd_recipe="zstd 2 $cc multithread"
divsufsort_recipe="divsufsort 1 $cc"
built() { [ -f "$third/$1/recipe" ] && [ "$(cat "$third/$1/recipe")" = "$2" ]; }
built zstd "$zstd_recipe" && built divsufsort "$divsufsort_recipe" && exit 0

apt_dir=$third/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"

# deb-src twins of the binary sources apt uses here, in both of its formats.
sources=$apt_dir/parts/deb-src.sources
: > "$sources"
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ {
         sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$file" >> "$sources"
done
list=$apt_dir/sources.list
: > "$list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >> "$list"
done
if ! grep -q . "$sources" "$list"; then
  echo "mingw-deps.sh: no apt sources found to derive deb-src entries from" >&2
  exit 1
fi

apt_options=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/var/lib/dpkg/status" -o Debug::NoLocking=1 -o APT::Sandbox::User=root
  -o Acquire::Languages=none -q)
# A source that has no deb-src (a third party's) fails its part of the update
# only; apt-get source says whether a package was found.
apt-get "${apt_options[@]}" update >"$apt_dir/update.log" 2>&1 || echo "mingw-deps.sh: apt-get update reported errors; trying the sources anyway" >&2

# Unpacks source package $1 into $third/source/$1 and sets `tree` to the
# folder of its unpacked sources: each version the sources offer, newest
# first, until one downloads (a mirror may carry the index of a suite
# without its pool).
fetch_source() {
  local package=$1 into=$third/source/$1 version fetched='' versions
  rm -rf "$into"
  mkdir -p "$into"
  mapfile -t versions < <(apt-cache "${apt_options[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -urV)
  [ ${#versions[@]} -gt 0 ] || { echo "mingw-deps.sh: no source package $package in the apt sources" >&2; exit 1; }
  for version in "${versions[@]}"; do
    if (cd "$into" && apt-get "${apt_options[@]}" source "$package=$version" >"$apt_dir/source.log" 2>&1); then
      fetched=$version
      break
    fi
    echo "mingw-deps.sh: $package $version could not be fetched ($(grep -m 1 '^E:' "$apt_dir/source.log" || true))" >&2
    find "$into" -mindepth 1 -delete
  done
  [ -n "$fetched" ] || { echo "mingw-deps.sh: no version of $package could be fetched:" >&2; cat "$apt_dir/source.log" >&2; exit 1; }
  tree=$(find "$into" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -n "$tree" ] || { echo "mingw-deps.sh: the $package source package unpacked nothing" >&2; exit 1; }
}

if ! built zstd "$zstd_recipe"; then
  fetch_source libzstd
  [ -d "$tree/lib" ] || { echo "mingw-deps.sh: the zstd source package has no lib/" >&2; exit 1; }
  # The static library only, with its workers: no legacy formats, deprecated
  # functions or dictionary builder, which the programs do not use.
  make -C "$tree/lib" -j "$(nproc)" libzstd.a CC="$cc" AR=x86_64-w64-mingw32-ar CPPFLAGS_STATLIB=-DZSTD_MULTITHREAD \
    ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LIB_DICTBUILDER=0 MOREFLAGS=-O2 >/dev/null
  prefix=$third/zstd
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$tree/lib/zstd.h" "$tree/lib/zstd_errors.h" "$prefix/include/"
  cp "$tree/lib/libzstd.a" "$prefix/lib/"
  echo "$zstd_recipe" > "$prefix/recipe"
  echo "mingw-deps.sh: built $prefix/lib/libzstd.a from $(basename "$tree")"
fi

if ! built divsufsort "$divsufsort_recipe"; then
  fetch_source libdivsufsort
  [ -f "$tree/CMakeLists.txt" ] || { echo "mingw-deps.sh: the libdivsufsort source package has no CMakeLists.txt" >&2; exit 1; }
  # Its own CMake build, for the static 32-bit-index library the Linux build
  # links (Debian's libdivsufsort.so), without OpenMP or the examples.
  prefix=$third/divsufsort
  rm -rf "$prefix" "$tree/build-mingw"
  cmake -S "$tree" -B "$tree/build-mingw" -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=OFF \
    -DUSE_OPENMP=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -Wno-dev -Wno-deprecated >/dev/null
  cmake --build "$tree/build-mingw" -j "$(nproc)" >/dev/null
  cmake --install "$tree/build-mingw" >/dev/null
  if [ ! -f "$prefix/include/divsufsort.h" ] || [ ! -f "$prefix/lib/libdivsufsort.a" ]; then
    echo "mingw-deps.sh: the libdivsufsort build installed no include/divsufsort.h and lib/libdivsufsort.a" >&2
    exit 1
  fi
  echo "$divsufsort_recipe" > "$prefix/recipe"
  echo "mingw-deps.sh: built $prefix/lib/libdivsufsort.a from $(basename "$tree")"
fi
