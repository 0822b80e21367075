#!/usr/bin/env bash
# The launcher example as a Windows program under Wine, against tessiver.dll:
# a classic patch made by the Windows maker, from standard input, applied to
# a folder; then a target it was not made for, refused.
# Usage: library_wine_e2e.sh BUILD_DIR WINE
set -euo pipefail
build=$(cd "$1" && pwd)
wine=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
cp "$build/launcher.exe" "$build/tessiver.dll" "$build/tessiver-make.exe" .
fail() {
  echo "library_wine_e2e: $1" >&2
  cat out.txt >&2
  exit 1
}
mkdir game
printf 'health=100;mana=050;gold=0000\n' > save.dat
printf 'health=120;mana=075;gold=0000\n' > save-new.dat
"$wine" tessiver-make.exe create save.dat save-new.dat -o update.patch --version 2.0 > /dev/null
cp save.dat game/save.dat
"$wine" launcher.exe game < update.patch 2>/dev/null | tr -d '\r' > out.txt || fail "the launcher failed"
grep -qxF 'file entry save.dat: applied' out.txt || fail "no applied line"
grep -qxF 'result: ok' out.txt || fail "no ok result"
cmp -s game/save.dat save-new.dat || fail "save.dat was not patched"
cmp -s game/save.dat.bak save.dat || fail "save.dat.bak is not the old file"
printf 'health=999;mana=050;gold=0000\n' > game/save.dat
if "$wine" launcher.exe game < update.patch 2>/dev/null | tr -d '\r' > out.txt; then :; fi
grep -qxF 'result: refused' out.txt || fail "a mismatching target was not refused"
grep -q 'health=999' game/save.dat || fail "a refused target was written"
echo "library_wine_e2e: ok"
