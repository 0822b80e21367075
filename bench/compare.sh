#!/usr/bin/env bash
# Times tessiver side by side with what users would use instead, and checks
# the performance goals. Two workloads: a 1 GiB file with a few changed
# ranges, and a folder of 10,000 small files with changes in a tenth of them.
# Each contender runs RUNS times (5 by default) after one warm-up, in
# alternating order; the medians, their ratios (ours over each) and the peak
# memory (GNU time) are reported. Usage: bash bench/compare.sh
# Settings: RUNS, BENCH_DIR (where the inputs go, about 5 GiB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
jobs=$(nproc)

need=()
for package in xdelta3 time openssl; do dpkg -s "$package" >/dev/null 2>&1 || need+=("$package"); done
if [ ${#need[@]} -gt 0 ]; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q && DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${need[@]}"
fi
bash "$root/scripts/install-deps.sh"
if ! dpkg -s libbenchmark-dev >/dev/null 2>&1; then
  sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q libbenchmark-dev
fi
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$jobs" >/dev/null
tessiver=$root/build/tessiver
maker=$root/build/tessiver-make

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/tessiver-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '1\n3\n' > menu-input

# Seconds and peak resident kilobytes of one command, as "SECONDS KB".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.out" "$@" >/dev/null 2>&1 || true
  cat "$work/time.out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
     "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "Runs: median of $runs after one warm-up"
echo

echo "Preparing a 1 GiB file with 4 changed ranges of 4 KiB..."
head -c 1G /dev/urandom > old.bin
cp old.bin new.bin
offsets=(4096 268435456 536875008 1073000000)
for offset in "${offsets[@]}"; do
  head -c 4096 /dev/urandom | dd of=new.bin bs=64K seek="$offset" oflag=seek_bytes conv=notrunc status=none
done
"$maker" create old.bin new.bin -o big.patch --name target.bin >/dev/null
xdelta3 -e -f -s old.bin new.bin big.xd3
mkdir -p apply

# The same update from standard tools: check, back up, write the new file
# beside the old one, rename it over.
composed_apply() {
  openssl dgst -sha1 target.bin >/dev/null
  cp target.bin target.bin.bak
  cp target.bin target.new
  for offset in "${offsets[@]}"; do
    dd if="$work/new.bin" of=target.new bs=64K skip="$offset" seek="$offset" count=4096 \
       iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc status=none
  done
  mv target.new target.bin
}
offsets_text="${offsets[*]}"

reset_target() { rm -f apply/*; cp old.bin apply/target.bin; sync; }

declare -A seconds memory
for contender in ours xdelta3 tools; do seconds[$contender]=""; memory[$contender]=0; done
for round in $(seq 0 "$runs"); do
  for contender in ours xdelta3 tools; do
    reset_target
    case $contender in
      ours) result=$(cd apply && measure sh -c "exec '$tessiver' '$work/big.patch' < '$work/menu-input'") ;;
      xdelta3) result=$(cd apply && measure sh -c "xdelta3 -d -f -s target.bin '$work/big.xd3' target.new && mv target.new target.bin") ;;
      tools) result=$(cd apply && measure bash -c "work='$work'; offsets=($offsets_text); $(declare -f composed_apply); composed_apply") ;;
    esac
    cmp -s apply/target.bin new.bin || { echo "$contender did not produce the new file"; exit 1; }
    [ "$round" -eq 0 ] && continue
    seconds[$contender]+="${result%% *}"$'\n'
    kb=${result##* }
    [ "$kb" -gt "${memory[$contender]}" ] && memory[$contender]=$kb
  done
done
ours=$(printf '%s' "${seconds[ours]}" | median)
xdelta=$(printf '%s' "${seconds[xdelta3]}" | median)
tools=$(printf '%s' "${seconds[tools]}" | median)
echo "Apply to the 1 GiB file (s, peak MiB):"
printf '  tessiver        %6.2f s  %6d MiB\n' "$ours" $((memory[ours] / 1024))
printf '  xdelta3 -d      %6.2f s  %6d MiB   ours/xdelta3 = %s\n' "$xdelta" $((memory[xdelta3] / 1024)) "$(ratio "$ours" "$xdelta")"
printf '  standard tools  %6.2f s  %6d MiB   ours/tools   = %s\n' "$tools" $((memory[tools] / 1024)) "$(ratio "$ours" "$tools")"
echo

echo "Create from the 1 GiB pair against cmp -l:"
create_times=""; cmp_times=""
for round in $(seq 0 "$runs"); do
  c=$(measure "$maker" create old.bin new.bin -o made.patch)
  # GNU cmp stops at the first difference when its output is /dev/null.
  m=$(measure sh -c 'cmp -l old.bin new.bin > cmp.out; exit 0')
  [ "$round" -eq 0 ] && continue
  create_times+="${c%% *}"$'\n'; cmp_times+="${m%% *}"$'\n'
  create_kb=${c##* }
done
create=$(printf '%s' "$create_times" | median)
cmp_s=$(printf '%s' "$cmp_times" | median)
printf '  tessiver-make   %6.2f s  %6d MiB\n' "$create" $((create_kb / 1024))
printf '  cmp -l          %6.2f s              create/cmp = %s\n' "$cmp_s" "$(ratio "$create" "$cmp_s")"
echo

echo "Preparing 10,000 files of 4 KiB in 100 folders, one in ten changed..."
rm -f old.bin new.bin apply/*
mkdir -p tree-old tree-new
for d in $(seq -w 0 99); do mkdir -p "tree-old/d$d"; done
head -c $((10000 * 4096)) /dev/urandom > blob
split -b 4096 -a 4 -d blob tree-old/f
i=0
for f in tree-old/f*; do mv "$f" "tree-old/d$(printf '%02d' $((i % 100)))/$(basename "$f")"; i=$((i + 1)); done
rm blob
cp -r tree-old/. tree-new/
changed=()
for f in $(find tree-new -type f | sort | awk 'NR % 10 == 0'); do
  printf 'changed' | dd of="$f" bs=1 seek=100 conv=notrunc status=none
  changed+=("${f#tree-new/}")
done
"$maker" create tree-old tree-new -o tree.patch >/dev/null
mkdir -p deltas
for f in "${changed[@]}"; do
  mkdir -p "deltas/$(dirname "$f")"
  xdelta3 -e -f -s "tree-old/$f" "tree-new/$f" "deltas/$f.xd3"
done
printf '%s\n' "${changed[@]}" > changed.txt

declare -A tree_seconds
for contender in ours xdelta3 tools; do tree_seconds[$contender]=""; done
for round in $(seq 0 "$runs"); do
  for contender in ours xdelta3 tools; do
    rm -rf tree-target; cp -r tree-old tree-target; sync
    case $contender in
      ours) result=$(cd tree-target && measure sh -c "exec '$tessiver' '$work/tree.patch' < '$work/menu-input'") ;;
      xdelta3) result=$(cd tree-target && measure sh -c "while read -r f; do xdelta3 -d -f -s \"\$f\" '$work/deltas/'\"\$f\".xd3 \"\$f.new\" && mv \"\$f.new\" \"\$f\"; done < '$work/changed.txt'") ;;
      tools) result=$(cd tree-target && measure sh -c "while read -r f; do openssl dgst -sha1 \"\$f\" >/dev/null && cp \"\$f\" \"\$f.bak\" && cp '$work/tree-new/'\"\$f\" \"\$f.new\" && mv \"\$f.new\" \"\$f\"; done < '$work/changed.txt'") ;;
    esac
    [ "$round" -eq 0 ] && continue
    tree_seconds[$contender]+="${result%% *}"$'\n'
  done
done
tree_ours=$(printf '%s' "${tree_seconds[ours]}" | median)
tree_xdelta=$(printf '%s' "${tree_seconds[xdelta3]}" | median)
tree_tools=$(printf '%s' "${tree_seconds[tools]}" | median)
echo "Apply to the folder of 10,000 files (1,000 changed, one chunk each):"
printf '  tessiver        %6.2f s   (at least 1,000 x 10 ms of pauses)\n' "$tree_ours"
printf '  xdelta3 -d      %6.2f s   ours/xdelta3 = %s\n' "$tree_xdelta" "$(ratio "$tree_ours" "$tree_xdelta")"
printf '  standard tools  %6.2f s   ours/tools   = %s\n' "$tree_tools" "$(ratio "$tree_ours" "$tree_tools")"
echo

echo "SHA-1 on 1 MiB blocks:"
ours_sha=$("$root/build/tessiver_bench" --benchmark_filter='BM_Sha1/1048576$' --benchmark_format=json 2>/dev/null |
           awk -F: '/"bytes_per_second"/ { gsub(/[ ,]/, "", $2); print $2 }')
openssl_sha=$(openssl speed -evp sha1 -bytes 1048576 -seconds 3 2>/dev/null |
              awk '/^sha1/ { v = $NF; sub(/k$/, "", v); print v * 1000 }')
printf '  sha1_hex        %6.0f MB/s\n' "$(awk -v v="$ours_sha" 'BEGIN { print v / 1e6 }')"
printf '  openssl speed   %6.0f MB/s   ours/openssl = %s\n' "$(awk -v v="$openssl_sha" 'BEGIN { print v / 1e6 }')" "$(ratio "$ours_sha" "$openssl_sha")"
echo

limit_kb=$((1024 * 1024 + 32 * 1024))
echo "Goals:"
echo "  sha1_hex >= 0.9 x openssl speed:            $(verdict "$(awk -v a="$ours_sha" -v b="$openssl_sha" 'BEGIN { print (a >= 0.9 * b) }')")"
echo "  apply 1 GiB no slower than standard tools:  $(verdict "$(awk -v a="$ours" -v b="$tools" 'BEGIN { print (a <= b) }')")"
echo "  apply 1 GiB faster than xdelta3:            $(verdict "$(awk -v a="$ours" -v b="$xdelta" 'BEGIN { print (a < b) }')")"
echo "  apply peak memory <= target + 32 MiB:       $(verdict "$([ "${memory[ours]}" -le "$limit_kb" ] && echo 1 || echo 0)")"
echo "  create <= 2 x cmp:                          $(verdict "$(awk -v a="$create" -v b="$cmp_s" 'BEGIN { print (a <= 2 * b) }')")"
