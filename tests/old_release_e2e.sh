#!/usr/bin/env bash
# The 1.0.0 release given a delta patch applies nothing and says why. Builds
# the menu program of the commit that released it once, into BUILD_DIR.
# Usage: old_release_e2e.sh BUILD_DIR SOURCE_DIR; exits 77 (skipped) where
# the source is not a git checkout that holds that commit.
set -euo pipefail
release=753c288
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
if ! git -C "$source" rev-parse --git-dir > /dev/null 2>&1 ||
   ! git -C "$source" cat-file -e "$release^{commit}" 2> /dev/null; then
  echo "old_release_e2e: skipped, $source is not a git checkout holding $release"
  exit 77
fi

old=$build/old-release
if [ ! -x "$old/build/tessiver" ]; then
  rm -rf "$old"
  mkdir -p "$old/src"
  git -C "$source" archive "$release" | tar -x -C "$old/src"
  cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DTESSIVER_BUILD_TESTS=OFF > "$old/configure.log" 2>&1
  cmake --build "$old/build" --target tessiver -j "$(nproc)" > "$old/build.log" 2>&1 || {
    tail -20 "$old/build.log"; exit 1; }
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p old/gone new/added
printf 'old contents of a file that grows\n' > old/grows.txt
printf 'old contents of a file that grows, and grew\n' > new/grows.txt
printf 'removed\n' > old/gone/removed.txt
printf 'added\n' > new/added/new.txt
"$build/tessiver-make" create old new -o d.patch > /dev/null
cp -a old work
cd work
printf '1\n3\n' | "$old/build/tessiver" ../d.patch > ../out.txt 2>&1 || true
cd ..
grep -qF 'Skipping This patch needs Tessiver 1.1 or later: SHA-1 mismatch.' out.txt || {
  cat out.txt; exit 1; }
diff -r old work || { echo "old_release_e2e: the 1.0.0 tool changed the tree"; exit 1; }
echo "old_release_e2e: 1.0.0 applied nothing"
