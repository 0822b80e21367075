#!/usr/bin/env bash
# A file of SIZE_MIB (default 1024) that grows by 1 MiB in the middle:
# the time and peak memory of applying a delta patch of it with
# `tessiver-make apply`, side by side with `xdelta3 -d` of the same change
# (and a rename, as the patch puts its result in place). Prints the median
# of RUNS (default 3). Not part of CI: it needs minutes and a few GiB free.
# xdelta3 runs with -D and -R: an input that happens to start as gzip data
# does is taken as it is, not handed to gzip.
# Usage: bash bench/delta_apply.sh [BUILD_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
size=${SIZE_MIB:-1024}
runs=${RUNS:-3}
for tool in xdelta3 /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "delta_apply.sh: needs $tool (apt-get install xdelta3 time)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tessiver-delta-apply.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

half=$((size / 2))
mkdir -p old new
head -c "$((size * 1048576))" /dev/urandom > old/big.bin
{ head -c "$((half * 1048576))" old/big.bin; head -c 1048576 /dev/urandom
  tail -c "+$((half * 1048576 + 1))" old/big.bin; } > new/big.bin
/usr/bin/time -f "%e %M" -o make.time "$build/tessiver-make" create old new -o d.patch --format delta > /dev/null
xdelta3 -D -e -f -s old/big.bin new/big.bin big.xd3

measure() {  # prints "seconds peak-KiB"
  /usr/bin/time -f "%e %M" -o run.time "$@" > /dev/null 2>&1
  cat run.time
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A secs mem
for contender in tessiver xdelta3; do secs[$contender]="" mem[$contender]=0; done
for _ in $(seq "$runs"); do
  for contender in tessiver xdelta3; do
    rm -rf t && mkdir t && cp old/big.bin t/big.bin && sync
    case $contender in
      tessiver) read -r s m < <(measure "$build/tessiver-make" apply d.patch --dir t) ;;
      xdelta3) read -r s m < <(measure sh -c "xdelta3 -D -R -d -f -s t/big.bin big.xd3 t/big.new && mv t/big.new t/big.bin") ;;
    esac
    cmp -s t/big.bin new/big.bin || { echo "delta_apply.sh: $contender made the wrong file" >&2; exit 1; }
    secs[$contender]+="$s "
    [ "$m" -gt "${mem[$contender]}" ] && mem[$contender]=$m
  done
done
read -r make_s make_m < make.time
printf '%d MiB file, 1 MiB inserted in the middle; delta patch %d bytes (made in %s s, %d MiB), xdelta3 %d bytes\n' \
  "$size" "$(stat -c %s d.patch)" "$make_s" "$((make_m / 1024))" "$(stat -c %s big.xd3)"
ours=$(printf '%s\n' ${secs[tessiver]} | median); xd=$(printf '%s\n' ${secs[xdelta3]} | median)
printf '  tessiver-make apply  %7.2f s  %5d MiB peak\n' "$ours" "$((mem[tessiver] / 1024))"
printf '  xdelta3 -d, mv       %7.2f s  %5d MiB peak   ours/xdelta3 = %s\n' "$xd" "$((mem[xdelta3] / 1024))" \
  "$(awk -v a="$ours" -v b="$xd" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}')"
