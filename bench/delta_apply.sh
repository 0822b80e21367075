#!/usr/bin/env bash
# The time and peak memory of applying a delta patch of a file of SIZE_MIB
# (default 1024) with `tessiver-make apply`, all or nothing (the default)
# and --partial, on all cores and on two (taskset -c 0,1), side by side with
# `xdelta3 -d` of the same change (and a rename, as the patch puts its
# result in place) and `openssl dgst -sha256` of the source and the result,
# the hashes a run cannot do without. The scenarios are bench/workloads.py's
# (SCENARIOS, default "insert scattered rebuilt"): 1 MiB inserted in the
# middle, 1,000 scattered edits, the file rebuilt from moved and replaced
# blocks. Prints the median of RUNS (default 3). MAKE_OPTIONS is added to
# create's options ("--memory 3G" keeps create within 4 GB). Not part of CI:
# it needs minutes and a few GiB free. BASELINE, the build folder of
# another version, adds its all-or-nothing apply as "before".
# xdelta3 runs with -D and -R: an input that happens to start as gzip data
# does is taken as it is, not handed to gzip.
# Usage: bash bench/delta_apply.sh [BUILD_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
size=${SIZE_MIB:-1024}
runs=${RUNS:-3}
scenarios=${SCENARIOS:-insert scattered rebuilt}
for tool in xdelta3 /usr/bin/time openssl taskset python3; do
  command -v "$tool" > /dev/null || { echo "delta_apply.sh: needs $tool (apt-get install xdelta3 time openssl util-linux python3)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tessiver-delta-apply.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# shellcheck disable=SC2086  # SCENARIOS is separate words
python3 "$repo/bench/workloads.py" "$work/w" "$size" $scenarios

measure() {  # prints "seconds peak-KiB"
  /usr/bin/time -f "%e %M" -o run.time "$@" > /dev/null 2>&1
  cat run.time
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0) ? a / b : 0}'; }
contenders=(ours ours-partial ours-2cores xdelta3 openssl)
[ -n "${BASELINE:-}" ] && contenders+=(before)
for scenario in $scenarios; do
  rm -rf old new && mkdir old new
  ln "w/$scenario.old" old/big.bin && ln "w/$scenario.new" new/big.bin
  # shellcheck disable=SC2086  # MAKE_OPTIONS is separate words
  /usr/bin/time -f "%e %M" -o make.time "$build/tessiver-make" create old new -o d.patch --format delta \
    ${MAKE_OPTIONS:-} > /dev/null
  xdelta3 -D -e -f -s old/big.bin new/big.bin big.xd3
  declare -A secs=() mem=()
  for contender in "${contenders[@]}"; do secs[$contender]="" mem[$contender]=0; done
  for _ in $(seq "$runs"); do
    for contender in "${contenders[@]}"; do
      rm -rf t && mkdir t && cp old/big.bin t/big.bin && sync
      case $contender in
        ours) read -r s m < <(measure "$build/tessiver-make" apply d.patch --dir t) ;;
        ours-partial) read -r s m < <(measure "$build/tessiver-make" apply d.patch --dir t --partial) ;;
        ours-2cores) read -r s m < <(measure taskset -c 0,1 "$build/tessiver-make" apply d.patch --dir t) ;;
        before) read -r s m < <(measure "$BASELINE/tessiver-make" apply d.patch --dir t) ;;
        xdelta3) read -r s m < <(measure sh -c "xdelta3 -D -R -d -f -s t/big.bin big.xd3 t/big.new && mv t/big.new t/big.bin") ;;
        openssl) read -r s m < <(measure openssl dgst -sha256 old/big.bin new/big.bin) ;;
      esac
      if [ "$contender" != openssl ] && ! cmp -s t/big.bin new/big.bin; then
        echo "delta_apply.sh: $contender made the wrong file ($scenario)" >&2; exit 1
      fi
      secs[$contender]+="$s "
      [ "$m" -gt "${mem[$contender]}" ] && mem[$contender]=$m
    done
  done
  read -r make_s make_m < make.time
  printf '%s: %d MiB file; delta patch %d bytes (made in %s s, %d MiB), xdelta3 %d bytes\n' "$scenario" \
    "$size" "$(stat -c %s d.patch)" "$make_s" "$((make_m / 1024))" "$(stat -c %s big.xd3)"
  declare -A med=()
  for contender in "${contenders[@]}"; do med[$contender]=$(printf '%s\n' ${secs[$contender]} | median); done
  for contender in ours ours-partial ours-2cores ${BASELINE:+before}; do
    printf '  %-28s %7.2f s  %5d MiB peak   /xdelta3 = %s   /openssl = %s\n' "tessiver-make $contender" \
      "${med[$contender]}" "$((mem[$contender] / 1024))" "$(ratio "${med[$contender]}" "${med[xdelta3]}")" \
      "$(ratio "${med[$contender]}" "${med[openssl]}")"
  done
  printf '  %-28s %7.2f s  %5d MiB peak\n' "xdelta3 -d, mv" "${med[xdelta3]}" "$((mem[xdelta3] / 1024))"
  printf '  %-28s %7.2f s  %5d MiB peak\n' "openssl dgst -sha256" "${med[openssl]}" "$((mem[openssl] / 1024))"
  unset secs mem med
done
