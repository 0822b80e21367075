#!/usr/bin/env bash
# Delta patches made by the Windows maker under Wine: for trees that Windows
# can hold as Linux does (no links, files 0644 and folders 0755), each patch
# the Windows maker writes is byte for byte the Linux maker's, in both delta
# formats and by auto; the Windows programs apply it and restore the old tree.
# Usage: delta_wine_e2e.sh LINUX_MAKER WINDOWS_BUILD WINE
set -euo pipefail
linux_maker=$(realpath -m "$1")
build=$(cd "$2" && pwd)
wine=$3
[ -x "$linux_maker" ] || { echo "delta_wine_e2e: no Linux maker at $linux_maker (build the Linux tree first, or set TESSIVER_LINUX_MAKER)" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
cp "$build/tessiver-make.exe" .
fail() {
  echo "delta_wine_e2e: $1" >&2
  [ -f out.txt ] && cat out.txt >&2
  exit 1
}
# SIZE bytes of a pattern that SEED varies, as the Linux round trip's.
pattern() { perl -e 'my ($n, $s) = @ARGV; print join "", map { chr(($_ * 131 + $s * 7 + int($_ / 97)) & 0xFF) } 0 .. $n - 1' "$@"; }

umask 022
# One of each change: files that grow and shrink (one of 5 MB, matched in
# more than one segment), a file added in new folders, files and a folder
# removed, a file moved, an empty folder added, a file that stays.
mkdir -p old/going/deeper old/from new/fresh/sub new/from new/to new/empty-added
pattern 200000 1 > body
cp body old/grows.bin
{ head -c 100000 body; pattern 5000 2; tail -c +100001 body; } > new/grows.bin
cp body old/shrinks.bin
{ head -c 60000 body; tail -c +90001 body; } > new/shrinks.bin
pattern 5000000 4 > old/large.bin
{ head -c 2500000 old/large.bin; pattern 20000 5; tail -c +2600001 old/large.bin; } > new/large.bin
printf 'added in a new sub-folder' > new/fresh/sub/added.txt
printf 'removed' > old/removed.txt
printf 'one' > old/going/one.txt
printf 'two' > old/going/deeper/two.txt
pattern 50000 3 > old/from/moved.bin
cp old/from/moved.bin new/to/moved.bin
printf 'stays' > old/from/stays.txt
cp old/from/stays.txt new/from/stays.txt
rm body

# The tree under $1 as "kind name digest" lines, leaving out what a run
# leaves beside it (backups, journal).
listing() {
  (cd "$1" && find . -mindepth 1 ! -name '*.bak' ! -path '*.bak/*' ! -name '.tessiver-*' -printf '%y %p\n' | sort |
    while read -r kind name; do
      if [ "$kind" = f ]; then echo "f $name $(sha256sum < "$name" | cut -c 1-64)"; else echo "$kind $name"; fi
    done)
}
listing old > old.list
listing new > new.list

for options in "--format delta" "--format delta --delta-format 2" "--format auto"; do
  # shellcheck disable=SC2086
  "$linux_maker" create old new -o linux.patch $options > /dev/null || fail "the Linux maker failed ($options)"
  # shellcheck disable=SC2086
  "$wine" tessiver-make.exe create old new -o windows.patch $options > out.txt 2>&1 ||
    fail "the Windows maker failed ($options)"
  grep -q 'a delta patch of' out.txt || fail "the Windows maker wrote no delta patch ($options)"
  cmp linux.patch windows.patch > out.txt 2>&1 || fail "the two makers' patches differ ($options)"

  rm -rf work
  cp -r old work
  "$wine" tessiver-make.exe apply windows.patch --dir work > out.txt 2>&1 || fail "apply failed ($options)"
  listing work > work.list
  cmp -s work.list new.list || { diff new.list work.list > out.txt || true; fail "apply did not make the new tree ($options)"; }
  "$wine" tessiver-make.exe restore windows.patch --dir work > out.txt 2>&1 || fail "restore failed ($options)"
  listing work > work.list
  cmp -s work.list old.list || { diff old.list work.list > out.txt || true; fail "restore did not leave the old tree ($options)"; }
done
echo "delta_wine_e2e: ok"
