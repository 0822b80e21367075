#!/usr/bin/env bash
# A release that reads delta format 1 only, given a patch in format 2 (a
# private folder added, a folder's bits changed), applies nothing and says a
# newer version is needed; a patch whose folders have the usual bits is
# still format 1 and applies there; a patch in format 3, read in one
# forward pass, is refused the same way whatever its operations. Builds tessiver-make of the last commit
# that wrote format 1 only, once, into BUILD_DIR.
# Usage: delta_format_e2e.sh BUILD_DIR SOURCE_DIR; exits 77 (skipped) where
# the source is not a git checkout that holds that commit.
set -euo pipefail
release=4ce66ed
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
if ! git -C "$source" rev-parse --git-dir > /dev/null 2>&1 ||
   ! git -C "$source" cat-file -e "$release^{commit}" 2> /dev/null; then
  echo "delta_format_e2e: skipped, $source is not a git checkout holding $release"
  exit 77
fi

old=$build/format1-release
if [ ! -x "$old/build/tessiver-make" ]; then
  rm -rf "$old"
  mkdir -p "$old/src"
  git -C "$source" archive "$release" | tar -x -C "$old/src"
  cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DTESSIVER_BUILD_TESTS=OFF > "$old/configure.log" 2>&1
  cmake --build "$old/build" --target tessiver-make -j "$(nproc)" > "$old/build.log" 2>&1 || {
    tail -20 "$old/build.log"; exit 1; }
fi

scratch=$(mktemp -d)
trap 'chmod -R u+rwx "$scratch"; rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p old/shared new/private new/shared new/lib
printf 'kept\n' > old/shared/kept.txt
cp old/shared/kept.txt new/shared/kept.txt
printf 'secret\n' > new/private/key
printf 'library\n' > new/lib/x.so
chmod 0700 new/private
chmod 0755 new/lib old/shared
chmod 0750 new/shared

"$build/tessiver-make" create old new -o two.patch --format delta --delta-format 2 > /dev/null
cp -a old work
if "$old/build/tessiver-make" apply two.patch --dir work > out.txt 2>&1; then
  cat out.txt; echo "delta_format_e2e: format 1 reader applied a format 2 patch"; exit 1
fi
grep -qF 'Patch file needs a newer version of Tessiver (delta format 2).' out.txt || { cat out.txt; exit 1; }
diff -r old work || { echo "delta_format_e2e: the format 1 reader changed the tree"; exit 1; }
[ "$(stat -c %a work/shared)" = 755 ] || { echo "delta_format_e2e: a folder's bits changed"; exit 1; }

# Without private folders or changed bits: format 1, which it applies.
chmod 0755 new/shared
rm -r new/private
"$build/tessiver-make" create old new -o one.patch --format delta --delta-format 2 > /dev/null
"$build/tessiver-make" create old new -o three.patch --format delta > /dev/null
if "$old/build/tessiver-make" apply three.patch --dir work > out.txt 2>&1; then
  cat out.txt; echo "delta_format_e2e: format 1 reader applied a format 3 patch"; exit 1
fi
grep -qF 'Patch file needs a newer version of Tessiver (delta format 3).' out.txt || { cat out.txt; exit 1; }
diff -r old work || { echo "delta_format_e2e: the format 1 reader changed the tree with format 3"; exit 1; }
"$old/build/tessiver-make" apply one.patch --dir work > out.txt 2>&1 || { cat out.txt; exit 1; }
diff -r new work || { echo "delta_format_e2e: the format 1 reader did not make NEW"; exit 1; }
echo "delta_format_e2e: formats 2 and 3 refused, format 1 applied"
