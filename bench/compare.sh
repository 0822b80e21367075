#!/usr/bin/env bash
# Times tessiver side by side with what users would use instead, and checks
# the performance goals. Workloads:
#   - a 1 GiB and an 8 GiB file, each with 8 changed ranges of 4 KiB spread
#     over it, applied by tessiver, by `xdelta3 -d` and a rename, and by
#     standard tools; `openssl dgst -sha1` of the same file is timed with
#     them, since hashing the whole target is the floor of a checked apply;
#   - the 1 GiB apply again on a file system that can clone (btrfs, XFS), in
#     a loop image, where the copy of the target costs next to nothing;
#   - tessiver-make create on the 1 GiB pair against cmp -l;
#   - a folder of 10,000 small files with changes in a tenth of them;
#   - many targets (10,000 files of 4 KiB in 100 folders, one in ten changed,
#     and 1,000 of 1 MiB, each changed) against git apply and an xdelta3
#     loop, many chunks, the maker on a scattered 1 GiB pair, and the 1 GiB
#     apply on 2 cores (ONLY=many runs these alone).
# xdelta3 runs with -D and -R: an input that happens to start as gzip data
# does is taken as it is, not handed to gzip.
# Every contender runs after one warm-up, in an order that rotates from one
# round to the next, on a fresh copy of the target each time; the medians,
# their ratios (ours over each) and the peak memory (GNU time) are reported.
# Usage: bash bench/compare.sh
# Settings: RUNS (rounds for 1 GiB and the rest, 5 by default), RUNS_8G
# (rounds for 8 GiB, 3 by default: one takes about two minutes), BIG=0 to
# leave out the 8 GiB file, CLONE_FS (file systems for the clone run, "btrfs
# xfs" by default), PROFILE=1 for an strace -c of one apply of each size,
# BENCH_DIR (where the inputs go: about 40 GiB free with the 8 GiB file, 6
# GiB without), BUILD_DIR (build-bench by default, apart from build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
runs_big=${RUNS_8G:-3}
big=${BIG:-1}
clone_fs=${CLONE_FS:-btrfs xfs}
profile=${PROFILE:-0}
jobs=$(nproc)
build=${BUILD_DIR:-$root/build-bench}

sudo=(); [ "$(id -u)" -eq 0 ] || sudo=(sudo)
need=()
for package in xdelta3 time openssl strace libbenchmark-dev; do
  dpkg -s "$package" >/dev/null 2>&1 || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  "${sudo[@]}" apt-get update -q && DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${need[@]}"
fi
# The clone run does without these when they cannot be had.
for fs in $clone_fs; do
  case $fs in btrfs) package=btrfs-progs ;; xfs) package=xfsprogs ;; *) continue ;; esac
  dpkg -s "$package" >/dev/null 2>&1 ||
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "$package" >/dev/null 2>&1 || true
done
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSIVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tessiver tessiver-make tessiver_bench >/dev/null
tessiver=$build/tessiver
maker=$build/tessiver-make

work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/tessiver-bench-XXXXXX")
mounts=(); loops=()
cleanup() {
  cd /
  for m in "${mounts[@]}"; do "${sudo[@]}" umount "$m" 2>/dev/null || "${sudo[@]}" umount -l "$m" 2>/dev/null || true; done
  for l in "${loops[@]}"; do "${sudo[@]}" losetup -d "$l" 2>/dev/null || true; done
  # A detach can lag behind the unmount for a moment.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ ${#loops[@]} -gt 0 ] && losetup -a 2>/dev/null | grep -qF "$work" || break
    sleep 0.5
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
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
sha1_of() { openssl dgst -sha1 -r "$1" | cut -d' ' -f1; }
fs_type() { findmnt -n -o FSTYPE --target "$1"; }
random_stream() {  # AES-CTR of zeros under a random key: random bytes, fast
  openssl enc -aes-128-ctr -nosalt -K "$(openssl rand -hex 16)" -iv "$(openssl rand -hex 16)" < /dev/zero 2>/dev/null || true
}

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)," \
     "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), kernel $(uname -r)"
echo "Bench folder: $work on $(fs_type "$work"); $(df -h --output=avail "$work" | tail -1 | tr -d ' ') free"
echo "Runs: median of $runs after one warm-up$([ "$big" = 1 ] && echo "; 8 GiB: median of $runs_big after one warm-up")$(
  [ "$big" = 1 ] && [ "$runs_big" -lt "$runs" ] && echo " (fewer rounds for 8 GiB, to keep the run short)")"
echo

# ---- Many targets, many chunks, the maker's memory, two cores -----------------
#
# With ONLY=many, only these run. Each contender runs ROUNDS times after a
# warm-up on a fresh copy; medians and peak memory are printed.
many_median() {  # LABEL ROUNDS PREPARE COMMAND...: "SECONDS KB" of the median run
  local label=$1 rounds=$2 prepare=$3 r out times="" kb=0
  shift 3
  for r in $(seq 0 "$rounds"); do
    eval "$prepare"
    out=$(measure "$@")
    [ "$r" -eq 0 ] && continue
    times+="${out%% *}"$'\n'
    [ "${out##* }" -gt "$kb" ] && kb=${out##* }
  done
  printf '  %-34s %7.2f s  %6d MiB\n' "$label" "$(printf '%s' "$times" | median)" $((kb / 1024))
}
many_workloads() {
  local n size d i
  echo "Many targets (tessiver-make apply and the menu flush every new file; git apply and xdelta3 do not):"
  local folders every f
  for workload in "10000 4096 100 10" "1000 1048576 1 1"; do
    read -r n size folders every <<< "$workload"
    d=$work/many-$n
    mkdir -p "$d/flat" "$d/old" "$d/xd"
    random_stream | head -c $((n * size)) > "$d/blob"
    (cd "$d/flat" && split -b "$size" -a 5 -d "$d/blob" f) && rm "$d/blob"
    i=0
    for f in "$d"/flat/*; do
      mkdir -p "$d/old/d$((i % folders))"
      mv "$f" "$d/old/d$((i % folders))/${f##*/}"
      i=$((i + 1))
    done
    rmdir "$d/flat"
    cp -r "$d/old" "$d/new"
    (cd "$d/new" && find . -type f | sort | awk -v every="$every" 'NR % every == 0 { print substr($0, 3) }') > "$d/changed"
    while read -r f; do
      printf 'x' | dd of="$d/new/$f" bs=1 seek=100 conv=notrunc status=none
      mkdir -p "$d/xd/${f%/*}"
      xdelta3 -D -e -f -s "$d/old/$f" "$d/new/$f" "$d/xd/$f.xd3"
    done < "$d/changed"
    "$maker" create "$d/old" "$d/new" -o "$d/p.patch" >/dev/null
    (cd "$d" && git diff --no-index --binary old new > p.git) || true
    echo " $n files of $size bytes in $folders folder(s), $(wc -l < "$d/changed") changed at one place:"
    many_median "tessiver-make apply" "$runs" "rm -rf '$d/t'; cp -r '$d/old' '$d/t'; sync" \
      "$maker" apply "$d/p.patch" --dir "$d/t"
    f=$(head -1 "$d/changed")
    cmp -s "$d/t/$f" "$d/new/$f" || { echo "tessiver-make did not make the new files"; exit 1; }
    # The menu pauses 10 ms after each chunk, by design.
    many_median "tessiver (menu)" "$runs" "rm -rf '$d/t'; cp -r '$d/old' '$d/t'; sync" \
      sh -c "cd '$d/t' && exec '$tessiver' '$d/p.patch' < '$work/menu-input'"
    many_median "git apply" "$runs" "rm -rf '$d/t'; cp -r '$d/old' '$d/t'; sync" \
      git -C "$d/t" apply -p2 "$d/p.git"
    many_median "xdelta3 -d, mv, per changed file" "$runs" "rm -rf '$d/t'; cp -r '$d/old' '$d/t'; sync" \
      sh -c "cd '$d/t' && while read -r f; do xdelta3 -D -R -d -f -s \"\$f\" '$d/xd/'\"\$f\".xd3 \"\$f.new\" && mv \"\$f.new\" \"\$f\"; done < '$d/changed'"
    rm -rf "$d"
  done
  echo "One 64 MiB target, 99,991 changed bytes, one chunk each:"
  d=$work/chunks
  mkdir -p "$d/t"
  random_stream | head -c $((64 << 20)) > "$d/old.bin"
  python3 -c "import sys; d = bytearray(open(sys.argv[1], 'rb').read()); d[7::671] = bytes(b ^ 0xff for b in d[7::671]); open(sys.argv[2], 'wb').write(d)" \
    "$d/old.bin" "$d/new.bin"
  "$maker" create "$d/old.bin" "$d/new.bin" -o "$d/p.patch" --name target.bin --max-chunks 200000 --merge-gap 0 >/dev/null
  xdelta3 -D -e -f -s "$d/old.bin" "$d/new.bin" "$d/p.xd3"
  many_median "tessiver-make apply" "$runs" "rm -f '$d'/t/*; cp '$d/old.bin' '$d/t/target.bin'; sync" \
    "$maker" apply "$d/p.patch" --dir "$d/t"
  cmp -s "$d/t/target.bin" "$d/new.bin" || { echo "tessiver-make did not make the new file"; exit 1; }
  many_median "xdelta3 -d" "$runs" "rm -f '$d'/t/*; cp '$d/old.bin' '$d/t/target.bin'; sync" \
    xdelta3 -D -R -d -f -s "$d/t/target.bin" "$d/p.xd3" "$d/t/target.new"
  rm -rf "$d"
  echo "The maker on a 1 GiB pair, 1 byte in every 100 changed:"
  d=$work/maker
  mkdir -p "$d"
  random_stream | head -c $((1 << 30)) > "$d/old.bin"
  python3 -c "import sys; d = bytearray(open(sys.argv[1], 'rb').read()); d[7::100] = bytes(b ^ 0xff for b in d[7::100]); open(sys.argv[2], 'wb').write(d)" \
    "$d/old.bin" "$d/new.bin"
  many_median "tessiver-make create" "$runs" ":" "$maker" create "$d/old.bin" "$d/new.bin" -o "$d/p.patch"
  many_median "cmp -l" "$runs" ":" sh -c "cmp -l '$d/old.bin' '$d/new.bin' > '$d/cmp.out'; exit 0"
  many_median "tessiver-make inspect" "$runs" ":" "$maker" inspect "$d/p.patch"
  rm -f "$d/new.bin" "$d/cmp.out" "$d/p.patch"
  echo "The 1 GiB apply, 8 changes, pinned to 2 cores (taskset -c 0,1):"
  cp --reflink=never "$d/old.bin" "$d/new.bin"
  for i in 0 1 2 3 4 5 6 7; do
    head -c 4096 /dev/urandom | dd of="$d/new.bin" bs=64K seek=$((100 + i * ((1 << 30) - 4196) / 7)) oflag=seek_bytes conv=notrunc status=none
  done
  "$maker" create "$d/old.bin" "$d/new.bin" -o "$d/p.patch" --name target.bin >/dev/null
  rm -f "$d/new.bin"
  mkdir -p "$d/t"
  many_median "tessiver-make apply, 2 cores" "$runs" "rm -f '$d'/t/*; cp --reflink=never '$d/old.bin' '$d/t/target.bin'; sync" \
    taskset -c 0,1 "$maker" apply "$d/p.patch" --dir "$d/t"
  many_median "tessiver-make apply, all cores" "$runs" "rm -f '$d'/t/*; cp --reflink=never '$d/old.bin' '$d/t/target.bin'; sync" \
    "$maker" apply "$d/p.patch" --dir "$d/t"
  many_median "openssl dgst -sha1, 2 cores" "$runs" ":" taskset -c 0,1 openssl dgst -sha1 "$d/old.bin"
  rm -rf "$d"
  echo
}
if [ "${ONLY:-}" = many ]; then many_workloads; exit 0; fi

# ---- Inputs for one size: old.bin, the patch, the delta, the 8 pieces ------
#
# Set folder S holds old.bin, big.patch, big.xd3, piece-N (the new bytes of
# change N), offsets (one a line), new.sha1, and apply/ where the target goes.
# new.bin exists only while the patch and the delta are made.
prepare_set() {
  local dir=$1 bytes=$2 i offset
  mkdir -p "$dir/apply"
  random_stream | head -c "$bytes" > "$dir/old.bin"
  cp --reflink=never "$dir/old.bin" "$dir/new.bin"
  : > "$dir/offsets"
  for i in 0 1 2 3 4 5 6 7; do
    # From near the start to the very end, off the page boundaries.
    offset=$((100 + i * ((bytes - 4096 - 100) / 7)))
    echo "$offset" >> "$dir/offsets"
    head -c 4096 /dev/urandom > "$dir/piece-$i"
    dd if="$dir/piece-$i" of="$dir/new.bin" bs=64K seek="$offset" oflag=seek_bytes conv=notrunc status=none
  done
  sha1_of "$dir/new.bin" > "$dir/new.sha1"
  "$maker" create "$dir/old.bin" "$dir/new.bin" -o "$dir/big.patch" --name target.bin >/dev/null
  xdelta3 -D -e -f -s "$dir/old.bin" "$dir/new.bin" "$dir/big.xd3"
}

# The same update from standard tools: check, back up, write the new file
# beside the old one, rename it over. Run in the target's folder.
composed_apply() {
  local dir=$1 i=0 offset
  openssl dgst -sha1 target.bin >/dev/null
  cp target.bin target.bin.bak
  cp target.bin target.new
  while read -r offset; do
    dd if="$dir/piece-$i" of=target.new bs=64K seek="$offset" oflag=seek_bytes conv=notrunc status=none
    i=$((i + 1))
  done < "$dir/offsets"
  mv target.new target.bin
}

# A fresh copy of old.bin as the target, on disk before the clock starts.
reset_target() {  # SET_DIR [TARGET_FOLDER]
  local into=${2:-$1/apply}
  rm -f "$into"/target.bin* "$into"/target.new "$into"/.tessiver-*
  cp --reflink=never "$1/old.bin" "$into/target.bin"
  sync
}

# One timed run of CONTENDER on set DIR, target in FOLDER; prints "SECONDS KB".
run_contender() {
  local contender=$1 dir=$2 folder=$3
  case $contender in
    ours) (cd "$folder" && measure sh -c "exec '$tessiver' '$dir/big.patch' < '$work/menu-input'") ;;
    xdelta3) (cd "$folder" && measure sh -c "xdelta3 -D -R -d -f -s target.bin '$dir/big.xd3' target.new && mv target.new target.bin") ;;
    tools) (cd "$folder" && measure bash -c "$(declare -f composed_apply); composed_apply '$dir'") ;;
    openssl) (cd "$folder" && measure openssl dgst -sha1 target.bin) ;;
  esac
}

# What tessiver does to the new file, seen by strace: made by a clone or a
# kernel copy, and flushed before the swap puts it in place.
check_flush() {  # SET_DIR FOLDER
  local dir=$1 folder=$2
  if ! command -v strace >/dev/null; then echo "  (strace missing: the flush was not checked)"; return; fi
  reset_target "$dir" "$folder"
  (cd "$folder" && strace -f -o "$work/trace.txt" -e trace=openat,ioctl,copy_file_range,fdatasync,renameat2 \
     sh -c "exec '$tessiver' '$dir/big.patch' < '$work/menu-input'" >/dev/null 2>&1) || true
  awk '
    /O_TMPFILE/ && match($0, /= [0-9]+$/) { fd = substr($0, RSTART + 2) }
    /FICLONE/ && / = 0/ { made = "a clone (FICLONE)" }
    /copy_file_range\(/ && made == "" { made = "a kernel copy (copy_file_range)" }
    fd != "" && index($0, "fdatasync(" fd ")") && / = 0/ && !swapped { flushed = 1 }
    /RENAME_EXCHANGE/ && / = 0/ { swapped = 1 }
    END {
      printf "  new file made by %s; flushed (fdatasync) before the swap: %s\n",
             (made == "" ? "writes" : made), (flushed && swapped ? "yes" : "NO")
    }' "$work/trace.txt"
  if [ "$profile" = 1 ]; then
    reset_target "$dir" "$folder"
    echo "  strace -c -f of one apply:"
    (cd "$folder" && strace -c -f -o "$work/count.txt" sh -c "exec '$tessiver' '$dir/big.patch' < '$work/menu-input'" >/dev/null 2>&1) || true
    head -n 12 "$work/count.txt" | sed 's/^/    /'
  fi
}

# Rounds over sets: each line of SETS is "NAME DIR FOLDER ROUNDS". Results go
# to seconds[NAME/CONTENDER] (one a line) and memory[NAME/CONTENDER] (peak KB).
contenders=(ours xdelta3 tools openssl)
declare -A seconds memory
run_rounds() {
  local most=0 name dir folder rounds round k contender result kb
  while read -r name dir folder rounds; do
    [ "$rounds" -gt "$most" ] && most=$rounds
    for contender in "${contenders[@]}"; do seconds[$name/$contender]=""; memory[$name/$contender]=0; done
  done <<< "$1"
  for round in $(seq 0 "$most"); do
    while read -r name dir folder rounds; do
      [ "$round" -gt "$rounds" ] && continue
      for k in 0 1 2 3; do
        contender=${contenders[$(((round + k) % 4))]}
        reset_target "$dir" "$folder"
        result=$(run_contender "$contender" "$dir" "$folder")
        if [ "$contender" != openssl ] && [ "$(sha1_of "$folder/target.bin")" != "$(cat "$dir/new.sha1")" ]; then
          echo "$contender did not produce the new file ($name)"; exit 1
        fi
        [ "$round" -eq 0 ] && continue
        seconds[$name/$contender]+="${result%% *}"$'\n'
        kb=${result##* }
        if [ "$kb" -gt "${memory[$name/$contender]}" ]; then memory[$name/$contender]=$kb; fi
      done
    done <<< "$1"
  done
  return 0
}
med() { printf '%s' "${seconds[$1]}" | median; }
mib() { echo $((memory[$1] / 1024)); }
report() {  # NAME TITLE
  local ours xd tools ossl
  ours=$(med "$1/ours"); xd=$(med "$1/xdelta3"); tools=$(med "$1/tools"); ossl=$(med "$1/openssl")
  echo "$2 (median s, peak MiB):"
  printf '  tessiver             %7.2f s  %6d MiB\n' "$ours" "$(mib "$1/ours")"
  printf '  xdelta3 -d, mv       %7.2f s  %6d MiB   ours/xdelta3 = %s\n' "$xd" "$(mib "$1/xdelta3")" "$(ratio "$ours" "$xd")"
  printf '  standard tools       %7.2f s  %6d MiB   ours/tools   = %s\n' "$tools" "$(mib "$1/tools")" "$(ratio "$ours" "$tools")"
  printf '  openssl dgst -sha1   %7.2f s  %6d MiB   ours/openssl = %s\n' "$ossl" "$(mib "$1/openssl")" "$(ratio "$ours" "$ossl")"
  echo "  every time: $(printf '%s' "${seconds[$1/ours]}" | tr '\n' ' ')(tessiver)"
  echo
}

# ---- Apply to one big file, 1 GiB and 8 GiB, on this file system ----------

echo "Preparing a 1 GiB file with 8 changed ranges of 4 KiB..."
prepare_set "$work/s1" $((1 << 30))
sets="1g $work/s1 $work/s1/apply $runs"
if [ "$big" = 1 ]; then
  avail_kb=$(df --output=avail -k "$work" | tail -1)
  if [ "$avail_kb" -lt $((36 << 20)) ]; then
    echo "Only $((avail_kb >> 20)) GiB free in $work, the 8 GiB file needs about 36: it is left out."
    big=0
  else
    echo "Preparing an 8 GiB file with 8 changed ranges of 4 KiB..."
    prepare_set "$work/s8" $((8 << 30))
    rm -f "$work/s8/new.bin"
    sets+=$'\n'"8g $work/s8 $work/s8/apply $runs_big"
  fi
fi
echo "Checking what tessiver does on $(fs_type "$work"):"
check_flush "$work/s1" "$work/s1/apply"
if [ "$big" = 1 ]; then check_flush "$work/s8" "$work/s8/apply"; fi
echo "Applying (the sizes and the contenders take turns)..."
run_rounds "$sets"
echo
report 1g "Apply to the 1 GiB file, 8 changes, $(fs_type "$work")"
if [ "$big" = 1 ]; then report 8g "Apply to the 8 GiB file, 8 changes, $(fs_type "$work")"; fi
rm -rf "$work/s8"

# ---- The 1 GiB apply on a file system that can clone ----------------------

clone_names=()
for fs in $clone_fs; do
  mkfs=mkfs.$fs
  if ! command -v "$mkfs" >/dev/null; then echo "No $mkfs here: no $fs run."; echo; continue; fi
  if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then echo "Mounting needs root: no $fs run."; echo; continue; fi
  image=$work/$fs.img mnt=$work/mnt-$fs
  mkdir -p "$mnt"
  truncate -s 6G "$image"
  case $fs in
    xfs) options=(-q -f -m reflink=1) ;;
    *) options=(-q -f) ;;
  esac
  if ! "$mkfs" "${options[@]}" "$image" >/dev/null 2>"$work/mkfs.err"; then
    echo "$mkfs failed ($(head -1 "$work/mkfs.err")): no $fs run."; echo; rm -f "$image"; continue
  fi
  if ! loop=$("${sudo[@]}" losetup -f --show "$image" 2>"$work/losetup.err"); then
    echo "No loop device here ($(head -1 "$work/losetup.err")): no $fs run."; echo; rm -f "$image"; continue
  fi
  loops+=("$loop")
  if ! "${sudo[@]}" mount "$loop" "$mnt" 2>"$work/mount.err"; then
    echo "Cannot mount a $fs image here ($(head -1 "$work/mount.err")): no $fs run."; echo; continue
  fi
  mounts+=("$mnt")
  [ "$(id -u)" -eq 0 ] || "${sudo[@]}" chown "$(id -u):$(id -g)" "$mnt"
  # old.bin on the image, so that the reset copy stays on it; the patch, the
  # delta and the pieces are only read.
  mkdir -p "$mnt/apply"
  cp --reflink=never "$work/s1/old.bin" "$mnt/old.bin"
  for f in big.patch big.xd3 offsets new.sha1 piece-0 piece-1 piece-2 piece-3 piece-4 piece-5 piece-6 piece-7; do
    cp "$work/s1/$f" "$mnt/$f"
  done
  echo "Checking what tessiver does on a $fs loop image:"
  check_flush "$mnt" "$mnt/apply"
  echo "Applying on $fs..."
  run_rounds "$fs $mnt $mnt/apply $runs"
  echo
  report "$fs" "Apply to the 1 GiB file, 8 changes, $fs loop image (clones)"
  clone_names+=("$fs")
done

# ---- create against cmp ------------------------------------------------------

echo "Create from the 1 GiB pair against cmp -l:"
cp --reflink=never "$work/s1/old.bin" "$work/s1/new.bin"
i=0
while read -r offset; do
  dd if="$work/s1/piece-$i" of="$work/s1/new.bin" bs=64K seek="$offset" oflag=seek_bytes conv=notrunc status=none
  i=$((i + 1))
done < "$work/s1/offsets"
create_times=""; cmp_times=""
for round in $(seq 0 "$runs"); do
  c=$(measure "$maker" create s1/old.bin s1/new.bin -o made.patch)
  # GNU cmp stops at the first difference when its output is /dev/null.
  m=$(measure sh -c 'cmp -l s1/old.bin s1/new.bin > cmp.out; exit 0')
  [ "$round" -eq 0 ] && continue
  create_times+="${c%% *}"$'\n'; cmp_times+="${m%% *}"$'\n'
  create_kb=${c##* }
done
create=$(printf '%s' "$create_times" | median)
cmp_s=$(printf '%s' "$cmp_times" | median)
printf '  tessiver-make        %7.2f s  %6d MiB\n' "$create" $((create_kb / 1024))
printf '  cmp -l               %7.2f s              create/cmp = %s\n' "$cmp_s" "$(ratio "$create" "$cmp_s")"
echo
rm -rf "$work/s1" made.patch cmp.out

# ---- A folder of many small files -------------------------------------------

echo "Preparing 10,000 files of 4 KiB in 100 folders, one in ten changed..."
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
  xdelta3 -D -e -f -s "tree-old/$f" "tree-new/$f" "deltas/$f.xd3"
done
printf '%s\n' "${changed[@]}" > changed.txt

declare -A tree_seconds
for contender in ours xdelta3 tools; do tree_seconds[$contender]=""; done
for round in $(seq 0 "$runs"); do
  for contender in ours xdelta3 tools; do
    rm -rf tree-target; cp -r tree-old tree-target; sync
    case $contender in
      ours) result=$(cd tree-target && measure sh -c "exec '$tessiver' '$work/tree.patch' < '$work/menu-input'") ;;
      xdelta3) result=$(cd tree-target && measure sh -c "while read -r f; do xdelta3 -D -R -d -f -s \"\$f\" '$work/deltas/'\"\$f\".xd3 \"\$f.new\" && mv \"\$f.new\" \"\$f\"; done < '$work/changed.txt'") ;;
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
printf '  tessiver             %7.2f s   (at least 1,000 x 10 ms of pauses)\n' "$tree_ours"
printf '  xdelta3 -d, per file %7.2f s   ours/xdelta3 = %s\n' "$tree_xdelta" "$(ratio "$tree_ours" "$tree_xdelta")"
printf '  standard tools       %7.2f s   ours/tools   = %s\n' "$tree_tools" "$(ratio "$tree_ours" "$tree_tools")"
echo
rm -rf tree-old tree-new tree-target deltas

many_workloads

# ---- SHA-1 ----------------------------------------------------------------------

echo "SHA-1 on 1 MiB blocks:"
ours_sha=$("$build/tessiver_bench" --benchmark_filter='BM_Sha1/1048576$' --benchmark_format=json 2>/dev/null |
           awk -F: '/"bytes_per_second"/ { gsub(/[ ,]/, "", $2); print $2 }')
openssl_sha=$(openssl speed -evp sha1 -bytes 1048576 -seconds 3 2>/dev/null |
              awk '/^sha1/ { v = $NF; sub(/k$/, "", v); print v * 1000 }')
printf '  sha1_hex             %7.0f MB/s\n' "$(awk -v v="$ours_sha" 'BEGIN { print v / 1e6 }')"
printf '  openssl speed        %7.0f MB/s   ours/openssl = %s\n' "$(awk -v v="$openssl_sha" 'BEGIN { print v / 1e6 }')" "$(ratio "$ours_sha" "$openssl_sha")"
echo

# ---- Goals ---------------------------------------------------------------------

at_most() { verdict "$(awk -v a="$1" -v b="$2" -v f="$3" 'BEGIN { print (a <= f * b) }')"; }
goal() { printf '  %-52s %s\n' "$1" "$2"; }
limit_kb=$((64 * 1024))
echo "Goals ($(fs_type "$work"), the new file flushed before the swap):"
for name in 1g 8g; do
  [ "$name" = 8g ] && [ "$big" != 1 ] && continue
  label=${name/g/ GiB}; factor=0.6; [ "$name" = 8g ] && factor=0.5
  ours=$(med "$name/ours")
  goal "apply $label: peak memory <= 64 MiB ($(mib "$name/ours") MiB)" \
       "$(verdict "$([ "${memory[$name/ours]}" -le "$limit_kb" ] && echo 1 || echo 0)")"
  goal "apply $label: <= $factor x xdelta3 ($(ratio "$ours" "$(med "$name/xdelta3")"))" \
       "$(at_most "$ours" "$(med "$name/xdelta3")" "$factor")"
  goal "apply $label: <= openssl dgst -sha1 ($(ratio "$ours" "$(med "$name/openssl")"))" \
       "$(at_most "$ours" "$(med "$name/openssl")" 1)"
  goal "apply $label: <= standard tools ($(ratio "$ours" "$(med "$name/tools")"))" \
       "$(at_most "$ours" "$(med "$name/tools")" 1)"
done
goal "create <= 2 x cmp ($(ratio "$create" "$cmp_s"))" "$(at_most "$create" "$cmp_s" 2)"
goal "sha1_hex >= 0.9 x openssl speed ($(ratio "$ours_sha" "$openssl_sha"))" \
     "$(verdict "$(awk -v a="$ours_sha" -v b="$openssl_sha" 'BEGIN { print (a >= 0.9 * b) }')")"
for fs in "${clone_names[@]}"; do
  echo "  ($fs, no goal: tessiver $(med "$fs/ours") s, xdelta3 $(med "$fs/xdelta3") s," \
       "openssl $(med "$fs/openssl") s, peak $(mib "$fs/ours") MiB)"
done
