#!/usr/bin/env bash
# Builds zstd's static library for the Windows cross build, which Debian does
# not package: the source package is fetched with apt-get source into
# BUILD/third-party, through a private deb-src list made from this machine's
# own apt sources, and lib/ is compiled with the mingw-w64 C compiler. The
# result, BUILD/third-party/zstd/{include,lib}, is what CMake finds for a
# cross build in BUILD. Does nothing when the library is already there.
# Usage: bash scripts/mingw-zstd.sh build-windows
set -euo pipefail
build=$(mkdir -p "${1:?usage: mingw-zstd.sh BUILD_DIR}" && cd "$1" && pwd)
third=$build/third-party
prefix=$third/zstd
[ -f "$prefix/lib/libzstd.a" ] && [ -f "$prefix/include/zstd.h" ] && exit 0

apt_dir=$third/apt
rm -rf "$apt_dir" "$third/source"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$third/source"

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
  echo "mingw-zstd.sh: no apt sources found to derive deb-src entries from" >&2
  exit 1
fi

apt_options=(-o "Dir::Etc::SourceList=$list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=/var/lib/dpkg/status" -o Debug::NoLocking=1 -o APT::Sandbox::User=root
  -o Acquire::Languages=none -q)
# A source that has no deb-src (a third party's) fails its part of the update
# only; apt-get source says whether zstd was found.
apt-get "${apt_options[@]}" update >"$apt_dir/update.log" 2>&1 || echo "mingw-zstd.sh: apt-get update reported errors; trying the source anyway" >&2
# Each version the sources offer, newest first, until one downloads: a
# mirror may carry the index of a suite without its pool.
mapfile -t versions < <(apt-cache "${apt_options[@]}" showsrc libzstd | sed -n 's/^Version: //p' | sort -urV)
[ ${#versions[@]} -gt 0 ] || { echo "mingw-zstd.sh: no source package libzstd in the apt sources" >&2; exit 1; }
fetched=
for version in "${versions[@]}"; do
  if (cd "$third/source" && apt-get "${apt_options[@]}" source "libzstd=$version" >"$apt_dir/source.log" 2>&1); then
    fetched=$version
    break
  fi
  echo "mingw-zstd.sh: libzstd $version could not be fetched ($(grep -m 1 '^E:' "$apt_dir/source.log" || true))" >&2
  find "$third/source" -mindepth 1 -delete
done
[ -n "$fetched" ] || { echo "mingw-zstd.sh: no version of libzstd could be fetched:" >&2; cat "$apt_dir/source.log" >&2; exit 1; }
tree=$(find "$third/source" -mindepth 2 -maxdepth 2 -name lib -type d -printf '%h\n' | head -n 1)
[ -n "$tree" ] || { echo "mingw-zstd.sh: the zstd source package has no lib/" >&2; exit 1; }

# The static library only: no legacy formats, deprecated functions or
# dictionary builder, which the programs do not use.
cc=${TESSIVER_MINGW_CC:-x86_64-w64-mingw32-gcc-posix}
make -C "$tree/lib" -j "$(nproc)" libzstd.a CC="$cc" AR=x86_64-w64-mingw32-ar \
  ZSTD_LEGACY_SUPPORT=0 ZSTD_LIB_DEPRECATED=0 ZSTD_LIB_DICTBUILDER=0 MOREFLAGS=-O2 >/dev/null
mkdir -p "$prefix/include" "$prefix/lib"
cp "$tree/lib/zstd.h" "$tree/lib/zstd_errors.h" "$prefix/include/"
cp "$tree/lib/libzstd.a" "$prefix/lib/"
echo "mingw-zstd.sh: built $prefix/lib/libzstd.a from $(basename "$tree")"
