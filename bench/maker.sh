#!/usr/bin/env bash
# The maker's time and peak memory on the workloads of bench/workloads.py
# (SCENARIOS, default "insert scattered rebuilt neardup") at each size in
# SIZES_MIB (default "64 256 1024"), with the default `create` (auto) and
# the options in MAKE_OPTIONS (say "--memory 5G"), beside xdelta3 -9 (its
# source window the whole old file), bsdiff up to 64 MiB, and hdiffz where
# HDIFFZ names one (its suffix mode up to 256 MiB, its block mode above);
# then on a pair of sparse files of SPARSE_GIB (default 5) that differ in
# three places, made with truncate: made, applied, restored and compared.
# Prints one line a run: patch bytes, seconds and peak MiB (GNU time);
# PEERS=0 leaves the peers out. MAKER=PATH times another build's
# tessiver-make (default: a Release build in build-bench/). Not part of CI:
# it needs minutes and a few GiB free in BENCH_DIR (default: a temporary
# folder, removed on exit).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
sizes=${SIZES_MIB:-64 256 1024}
scenarios=${SCENARIOS:-insert scattered rebuilt neardup}
read -r -a options <<< "${MAKE_OPTIONS:-}"
sparse=${SPARSE_GIB:-5}
command -v /usr/bin/time > /dev/null || { echo "maker.sh: needs GNU time (apt-get install time)" >&2; exit 1; }
if [ -z "${MAKER:-}" ]; then
  cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DTESSIVER_BUILD_TESTS=OFF > /dev/null
  cmake --build "$repo/build-bench" -j"$(nproc)" --target tessiver-make > /dev/null
  MAKER=$repo/build-bench/tessiver-make
fi
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/tessiver-maker-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# Runs a command under GNU time; prints "seconds peak-MiB".
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null 2> "$work/err"
  read -r seconds kib < "$work/time"
  echo "$seconds $((kib / 1024))"
}

line() { printf '%-6s %-10s %-8s %12s %9s %9s\n' "$@"; }
line MiB scenario tool "patch bytes" seconds "peak MiB"
for size in $sizes; do
  # shellcheck disable=SC2086
  python3 "$repo/bench/workloads.py" "$work/$size" "$size" $scenarios
  for scenario in $scenarios; do
    old=$work/$size/$scenario.old
    new=$work/$size/$scenario.new
    read -r seconds peak < <(measure "$MAKER" create "$old" "$new" -o "$work/p.patch" -q "${options[@]}")
    line "$size" "$scenario" tessiver "$(stat -c %s "$work/p.patch")" "$seconds" "$peak"
    [ "${PEERS:-1}" = 1 ] || continue
    if command -v xdelta3 > /dev/null; then
      read -r seconds peak < <(measure xdelta3 -9 -f -B "$(stat -c %s "$old")" -e -s "$old" "$new" "$work/p.xd")
      line "$size" "$scenario" xdelta3 "$(stat -c %s "$work/p.xd")" "$seconds" "$peak"
    fi
    if [ "$size" -le 64 ] && command -v bsdiff > /dev/null; then
      read -r seconds peak < <(measure bsdiff "$old" "$new" "$work/p.bsdiff")
      line "$size" "$scenario" bsdiff "$(stat -c %s "$work/p.bsdiff")" "$seconds" "$peak"
    fi
    if [ -n "${HDIFFZ:-}" ]; then
      # Its suffix array of the whole old file above 256 MiB would pass 6 GiB:
      # blocks there.
      mode=-m
      [ "$size" -le 256 ] || mode=-s
      read -r seconds peak < <(measure "$HDIFFZ" -f "$mode" -c-zstd-19 "$old" "$new" "$work/p.hdiff")
      line "$size" "$scenario" hdiffz "$(stat -c %s "$work/p.hdiff")" "$seconds" "$peak"
    fi
  done
  rm -rf "${work:?}/$size"
done

# The sparse pair, then the patch applied and restored.
mkdir -p "$work/sparse/old" "$work/sparse/new" "$work/sparse/target"
for side in old new target; do truncate -s "${sparse}G" "$work/sparse/$side/disk.img"; done
for at in 4096 $((sparse << 29)) $(((sparse << 30) - 16)); do
  printf 'changed' | dd of="$work/sparse/new/disk.img" bs=1 seek="$at" conv=notrunc status=none
done
read -r seconds peak < <(measure "$MAKER" create "$work/sparse/old" "$work/sparse/new" -o "$work/sparse.patch" -q \
  "${options[@]}")
line "$((sparse << 10))" sparse tessiver "$(stat -c %s "$work/sparse.patch")" "$seconds" "$peak"
"$MAKER" apply "$work/sparse.patch" --dir "$work/sparse/target" > /dev/null
cmp "$work/sparse/target/disk.img" "$work/sparse/new/disk.img"
"$MAKER" restore "$work/sparse.patch" --dir "$work/sparse/target" > /dev/null
cmp "$work/sparse/target/disk.img" "$work/sparse/old/disk.img"
echo "sparse pair: applied and restored"
