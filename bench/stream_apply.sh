#!/usr/bin/env bash
# `tessiver-make apply -` of a delta patch in format 3 fed through a pipe as
# a download would: a file of SIZE_MIB (default 1024) with 1 MiB of new
# bytes put in every 128 MiB, the patch fed at RATE_KIB KiB/s (default 1024)
# by a small feeder of ours, then unthrottled. Prints the peak memory of
# each run, whether the first result bytes were written before the last
# patch byte arrived, and the total times. MAKE_OPTIONS is added to
# create's options ("--memory 8G" keeps a 1 GiB file a delta). Not part of
# CI: it needs minutes and a few GiB free.
# Usage: bash bench/stream_apply.sh [BUILD_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
size=${SIZE_MIB:-1024}
rate=${RATE_KIB:-1024}
for tool in python3 pgrep /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "stream_apply.sh: needs $tool" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tessiver-stream-apply.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p old new
head -c "$((size * 1048576))" /dev/urandom > old/big.bin
python3 - "$size" <<'PY'
import os, sys
size = int(sys.argv[1]) << 20
with open("old/big.bin", "rb") as old, open("new/big.bin", "wb") as new:
    done = 0
    while done < size:
        piece = old.read(128 << 20)
        if not piece:
            break
        new.write(piece[: len(piece) // 2] + os.urandom(1 << 20) + piece[len(piece) // 2 :])
        done += len(piece)
PY
# shellcheck disable=SC2086  # MAKE_OPTIONS is separate words
/usr/bin/time -f "%e %M" -o make.time "$build/tessiver-make" create old new -o d.patch --format delta \
  ${MAKE_OPTIONS:-} > /dev/null

# Writes the patch to standard output at `rate` KiB/s (0: at once) and
# prints to fd 3 the time its last byte went out.
feeder='
import os, sys, time
path, rate = sys.argv[1], int(sys.argv[2]) * 1024
piece = 64 * 1024
start = time.time()
sent = 0
with open(path, "rb") as f:
    while True:
        data = f.read(piece)
        if not data:
            break
        os.write(1, data)
        sent += len(data)
        if rate:
            ahead = sent / rate - (time.time() - start)
            if ahead > 0:
                time.sleep(ahead)
os.write(3, ("%.3f\n" % time.time()).encode())
'
# Prints the time the applier under /usr/bin/time (pid $1) had written its
# first MiB: the result, built beside the target under a name of its own
# or none.
watch_first_byte() {
  local applier=""
  while [ -z "$applier" ]; do applier=$(pgrep -P "$1" || true); sleep 0.01; done
  while [ -r "/proc/$applier/io" ]; do
    written=$(awk '/^wchar/ {print $2}' "/proc/$applier/io" 2> /dev/null || echo 0)
    if [ "${written:-0}" -gt 1048576 ]; then
      python3 -c 'import time; print("%.3f" % time.time())'; return
    fi
    sleep 0.02
  done
}

run() {  # RATE_KIB: prints "seconds peak-KiB first-write-time last-patch-byte-time"
  rm -rf t fifo && mkdir t && cp old/big.bin t/big.bin && mkfifo fifo && sync
  /usr/bin/time -f "%e %M" -o run.time "$build/tessiver-make" apply - --dir t < fifo > /dev/null &
  timer=$!
  watch_first_byte "$timer" > first.time &
  watcher=$!
  python3 -c "$feeder" d.patch "$1" 3> last.time > fifo
  wait "$timer"
  wait "$watcher" 2> /dev/null || true
  cmp -s t/big.bin new/big.bin || { echo "stream_apply.sh: the wrong file was made" >&2; exit 1; }
  first=$(cat first.time 2> /dev/null)
  echo "$(cat run.time) ${first:--} $(cat last.time)"
}

read -r slow_s slow_m slow_first slow_last < <(run "$rate")
read -r fast_s fast_m _ _ < <(run 0)
read -r make_s make_m < make.time
patch_size=$(stat -c %s d.patch)
printf '%d MiB file, 1 MiB new every 128 MiB; format 3 patch %d bytes (made in %s s, %d MiB)\n' \
  "$size" "$patch_size" "$make_s" "$((make_m / 1024))"
printf '  fed at %d KiB/s   %7.2f s  %5d MiB peak  (the feed alone: %.2f s)\n' "$rate" "$slow_s" \
  "$((slow_m / 1024))" "$(awk -v p="$patch_size" -v r="$rate" 'BEGIN {print p / (r * 1024)}')"
if [ "$slow_first" != - ]; then
  printf '  first result byte written %.2f s before the last patch byte arrived\n' \
    "$(awk -v a="$slow_last" -v b="$slow_first" 'BEGIN {printf "%.2f", a - b}')"
else
  echo "  no result byte seen beside the target during the run"
fi
printf '  unthrottled        %7.2f s  %5d MiB peak\n' "$fast_s" "$((fast_m / 1024))"
