#!/usr/bin/env bash
# libtessiver as a user gets it: installs the build into a scratch prefix,
# checks that the shared library exports the tsv_* functions alone under its
# SONAME, builds examples/launcher.c against the install with pkg-config
# (shared and static) and through the CMake package, and runs it on a
# classic and a delta patch made by tessiver-make; then verify and restore
# through the library, and the calls of library_test.c.
#
# Usage: library_e2e.sh BUILD_DIR SOURCE_DIR LIBRARY_TEST C_COMPILER
set -euo pipefail
build=$1
source=$2
library_test=$3
cc=$4
maker=$build/tessiver-make
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "library_e2e: $*" >&2
  exit 1
}

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tessiver.pc)
[ -n "$pc" ] || fail "no tessiver.pc was installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/include/tessiver.h" ] || fail "tessiver.h was not installed"
for file in libtessiver.a libtessiver.so libtessiver.so.1 cmake/Tessiver/TessiverConfig.cmake; do
  [ -e "$libdir/$file" ] || fail "$file was not installed in $libdir"
done
soname=$(readelf -d "$libdir/libtessiver.so.1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libtessiver.so.1 ] || fail "the SONAME is '$soname'"
others=$(nm -D --defined-only "$libdir/libtessiver.so.1" | awk '{print $3}' | grep -v '^tsv_' || true)
[ -z "$others" ] || fail "the shared library exports more than tsv_*: $others"
# The Debian symbols file lists exactly what the library exports, so that a
# change of the interface is seen there.
exported=$(nm -D --defined-only "$libdir/libtessiver.so.1" | awk '{print $3}' | sort)
listed=$(sed -n 's/^ \(tsv_[a-z_]*\)@Base .*/\1/p' "$source/packaging/libtessiver1.symbols" | sort)
[ "$exported" = "$listed" ] ||
  fail "packaging/libtessiver1.symbols does not list what the library exports:"$'\n'"$(diff <(echo "$listed") <(echo "$exported"))"

export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046  # pkg-config's flags are separate words
"$cc" -std=c99 -Wall -Wextra -Werror "$source/examples/launcher.c" $(pkg-config --cflags --libs tessiver) \
  -o "$scratch/launcher"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -DTESSIVER_STATIC "$source/examples/launcher.c" \
  $(pkg-config --cflags tessiver) "$libdir/libtessiver.a" $(pkg-config --static --libs-only-l tessiver |
  sed 's/-ltessiver//') -o "$scratch/launcher-static"
if ldd "$scratch/launcher-static" | grep -q libtessiver; then fail "the static launcher loads libtessiver"; fi
mkdir "$scratch/consumer"
cat > "$scratch/consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(Tessiver 1 REQUIRED)
add_executable(launcher $source/examples/launcher.c)
target_link_libraries(launcher PRIVATE Tessiver::tessiver)
add_executable(launcher-static $source/examples/launcher.c)
target_link_libraries(launcher-static PRIVATE Tessiver::tessiver_static)
EOF
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" "-DCMAKE_PREFIX_PATH=$prefix" >/dev/null ||
  fail "find_package(Tessiver) failed"
cmake --build "$scratch/consumer/build" >/dev/null || fail "the CMake package does not build the launcher"
export LD_LIBRARY_PATH=$libdir

# expect_line FILE LINE: FILE has LINE as one of its lines.
expect_line() {
  grep -qxF -- "$2" "$1" || {
    cat "$1" >&2
    fail "no line '$2' in $(basename "$1")"
  }
}

# A classic patch: same length, bytes overwritten.
mkdir "$scratch/classic" "$scratch/game"
printf 'health=100;mana=050;gold=0000\n' > "$scratch/classic/save.dat"
printf 'health=120;mana=075;gold=0000\n' > "$scratch/classic/save-new.dat"
"$maker" create "$scratch/classic/save.dat" "$scratch/classic/save-new.dat" -o "$scratch/classic.patch" \
  --version 2.0 --format classic >/dev/null
for launcher in "$scratch/launcher" "$scratch/launcher-static" "$scratch/consumer/build/launcher"; do
  cp "$scratch/classic/save.dat" "$scratch/game/save.dat"
  rm -f "$scratch/game/save.dat.bak"
  "$launcher" "$scratch/game" < "$scratch/classic.patch" > "$scratch/out" 2> "$scratch/progress" ||
    fail "$(basename "$launcher") failed on the classic patch: $(cat "$scratch/out")"
  expect_line "$scratch/out" "updating to 2.0"
  expect_line "$scratch/out" "file entry save.dat: applied"
  expect_line "$scratch/out" "result: ok"
  grep -q "save.dat: 100%" "$scratch/progress" || fail "no progress was shown: $(cat "$scratch/progress")"
  cmp -s "$scratch/game/save.dat" "$scratch/classic/save-new.dat" || fail "save.dat was not patched"
  cmp -s "$scratch/game/save.dat.bak" "$scratch/classic/save.dat" || fail "save.dat.bak is not the old file"
done
# Applied again: nothing to do, still a success.
"$scratch/launcher" "$scratch/game" < "$scratch/classic.patch" > "$scratch/out" 2>&1 || fail "a second apply failed"
expect_line "$scratch/out" "file entry save.dat: already applied"
# A target that is not the one the patch was made for: refused, untouched.
printf 'health=999;mana=050;gold=0000\n' > "$scratch/game/save.dat"
if "$scratch/launcher" "$scratch/game" < "$scratch/classic.patch" > "$scratch/out" 2>&1; then
  fail "a mismatching target was accepted"
fi
expect_line "$scratch/out" "result: refused"
grep -q '^file entry save.dat: mismatch' "$scratch/out" || fail "no mismatch line: $(cat "$scratch/out")"
grep -q 'health=999' "$scratch/game/save.dat" || fail "a refused target was written"
# A patch cut short on standard input.
head -c 40 "$scratch/classic.patch" > "$scratch/cut.patch"
if "$scratch/launcher" "$scratch/game" < "$scratch/cut.patch" > "$scratch/out" 2>&1; then
  fail "a damaged patch was accepted"
fi
expect_line "$scratch/out" "result: damaged"

# A delta patch: files that grow, appear, vanish and move, a new folder.
mkdir -p "$scratch/old/maps" "$scratch/new/maps" "$scratch/new/sounds"
for i in $(seq 1 300); do echo "level line $i"; done > "$scratch/old/maps/level1.map"
{ head -n 150 "$scratch/old/maps/level1.map"; echo "a new cave"; tail -n 150 "$scratch/old/maps/level1.map"; } \
  > "$scratch/new/maps/level1.map"
printf 'old intro\n' > "$scratch/old/intro.txt"
printf 'moved content, long enough to be moved and not added again\n' > "$scratch/old/readme.txt"
cp "$scratch/old/readme.txt" "$scratch/new/README.txt"
printf 'boom\n' > "$scratch/new/sounds/boom.wav"
"$maker" create "$scratch/old" "$scratch/new" -o "$scratch/delta.patch" --version 2.1 --format delta >/dev/null
cp -a "$scratch/old" "$scratch/tree"
"$scratch/launcher" "$scratch/tree" < "$scratch/delta.patch" > "$scratch/out" 2> "$scratch/progress" ||
  fail "the launcher failed on the delta patch: $(cat "$scratch/out")"
grep -q "sounds/boom.wav: 100%" "$scratch/progress" || fail "no operation was shown done: $(cat "$scratch/progress")"
expect_line "$scratch/out" "updating to 2.1"
expect_line "$scratch/out" "update file maps/level1.map: applied"
expect_line "$scratch/out" "add file sounds/boom.wav: applied"
expect_line "$scratch/out" "result: ok"
for name in maps/level1.map README.txt sounds/boom.wav; do
  cmp -s "$scratch/tree/$name" "$scratch/new/$name" || fail "$name is not the new one"
done
[ ! -e "$scratch/tree/intro.txt" ] || fail "intro.txt is still there"

# Verify and restore through the library.
"$library_test" run verify "$scratch/delta.patch" "$scratch/tree" > "$scratch/out" || fail "verify failed"
expect_line "$scratch/out" "result: already applied"
"$library_test" run restore "$scratch/delta.patch" "$scratch/tree" > "$scratch/out" ||
  fail "restore failed: $(cat "$scratch/out")"
expect_line "$scratch/out" "result: ok"
expect_line "$scratch/out" "add file: sounds/boom.wav: restored"
diff -r "$scratch/old" "$scratch/tree" > "$scratch/diff" || fail "restore left: $(cat "$scratch/diff")"
"$library_test" run verify "$scratch/delta.patch" "$scratch/tree" > "$scratch/out" || fail "verify failed"
expect_line "$scratch/out" "result: ok"

# The calls one by one, with a key that did not sign the fixture and the
# signer's key as DER.
mkdir "$scratch/calls"
"$maker" keygen -o "$scratch/other" >/dev/null
openssl pkey -pubin -in "$build/test-data/signing.pub" -outform DER -out "$scratch/signing.der"
"$library_test" "$build/test-data/signed.patch" "$build/test-data/signing.pub" "$scratch/calls" \
  "$scratch/other.pub" "$scratch/signing.der" || fail "library_test failed"
echo "library_e2e: ok"
