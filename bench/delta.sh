#!/usr/bin/env bash
# Compares tessiver's delta patches with bsdiff, xdelta3 -9 and zstd -19
# --long --patch-from on real release pairs: two versions of a few Debian
# packages (the release's and its security or updates suite's), fetched with
# apt-get download and unpacked outside the repository. Ours are the shipped
# programs: `tessiver-make create OLD NEW --format delta` makes a patch file
# and `tessiver-make apply` applies it in a folder holding a copy of OLD
# (checking it, keeping NAME.bak and flushing the result, as a user's run
# does). Prints one table: patch size, time and peak memory to make, time and
# peak memory to apply, per file and summed. Every patch is applied and its
# result compared with the new file.
# xdelta3 runs with -D and -R: an input that happens to start as gzip data
# does is taken as it is, not handed to gzip.
# Not part of CI: it downloads. WORK=DIR keeps the downloads and patches
# there (default: a temporary folder, removed on exit).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# Package, then the files of it that are compared.
pairs=(
  "libssl3 usr/lib/x86_64-linux-gnu/libssl.so.3 usr/lib/x86_64-linux-gnu/libcrypto.so.3"
  "libc6 lib/x86_64-linux-gnu/libc.so.6"
  "systemd bin/systemctl lib/systemd/systemd"
  "python3.11-minimal usr/bin/python3.11"
  "tzdata usr/share/zoneinfo/tzdata.zi"
)

tools=(bsdiff xdelta3 zstd time cmake g++ pkg-config libzstd-dev libdivsufsort-dev)
missing=()
for tool in "${tools[@]}"; do dpkg -s "$tool" >/dev/null 2>&1 || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "Building tessiver-make in build-bench/" >&2
cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DTESSIVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$repo/build-bench" -j"$(nproc)" --target tessiver-make >/dev/null
maker=$repo/build-bench/tessiver-make

if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/tessiver-delta-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

# Runs a command under GNU time; prints "seconds peak-KiB".
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}

rows=()
declare -A total_size total_make total_apply max_make_mem max_apply_mem
contenders=(tessiver bsdiff "xdelta3 -9" "zstd -19 --long")
for contender in "${contenders[@]}"; do
  total_size[$contender]=0 total_make[$contender]=0 total_apply[$contender]=0
  max_make_mem[$contender]=0 max_apply_mem[$contender]=0
done

for pair in "${pairs[@]}"; do
  read -r package files <<<"$pair"
  mapfile -t versions < <(apt-cache madison "$package" | awk '{print $3}' | sort -V -u | tail -2)
  if [ ${#versions[@]} -lt 2 ]; then
    echo "Skipping $package: fewer than two versions available" >&2
    continue
  fi
  for version in "${versions[@]}"; do
    dir=$work/$package/$version
    [ -d "$dir" ] && continue
    mkdir -p "$dir"
    (cd "$work" && apt-get download -q "$package=$version" >/dev/null 2>&1)
    dpkg-deb -x "$work/${package}_${version/*:/}"_*.deb "$dir"
  done
  for file in $files; do
    old=$work/$package/${versions[0]}/$file
    new=$work/$package/${versions[1]}/$file
    name="$package ${versions[0]} → ${versions[1]}: $(basename "$file")"
    for contender in "${contenders[@]}"; do
      patch=$work/patch
      out=$work/out
      rm -rf "$patch" "$out" "$work/target"
      case $contender in
        tessiver)
          # The patch names OLD's file; it is applied to a copy of it.
          mkdir "$work/target"
          cp "$old" "$work/target/"
          out=$work/target/$(basename "$old")
          make_cmd=("$maker" create "$old" "$new" -o "$patch" --format delta)
          apply_cmd=("$maker" apply "$patch" --dir "$work/target") ;;
        bsdiff)
          make_cmd=(bsdiff "$old" "$new" "$patch")
          apply_cmd=(bspatch "$old" "$out" "$patch") ;;
        "xdelta3 -9")
          make_cmd=(xdelta3 -9 -D -e -f -s "$old" "$new" "$patch")
          apply_cmd=(xdelta3 -D -R -d -f -s "$old" "$patch" "$out") ;;
        "zstd -19 --long")
          make_cmd=(zstd -q -f -19 --long=31 "--patch-from=$old" "$new" -o "$patch")
          apply_cmd=(zstd -q -f -d --long=31 "--patch-from=$old" "$patch" -o "$out") ;;
      esac
      read -r make_s make_kb < <(measure "${make_cmd[@]}")
      read -r apply_s apply_kb < <(measure "${apply_cmd[@]}")
      cmp -s "$out" "$new" || { echo "$contender: wrong result for $name" >&2; exit 1; }
      size=$(stat -c %s "$patch")
      rows+=("| $name ($(stat -c %s "$new") B) | $contender | $size | $make_s s | $((make_kb / 1024)) MiB | $apply_s s | $((apply_kb / 1024)) MiB |")
      total_size[$contender]=$((total_size[$contender] + size))
      total_make[$contender]=$(echo "${total_make[$contender]} + $make_s" | bc | xargs printf "%.2f")
      total_apply[$contender]=$(echo "${total_apply[$contender]} + $apply_s" | bc | xargs printf "%.2f")
      ((make_kb > max_make_mem[$contender])) && max_make_mem[$contender]=$make_kb
      ((apply_kb > max_apply_mem[$contender])) && max_apply_mem[$contender]=$apply_kb
    done
  done
done

echo "| pair | contender | patch bytes | make | make peak | apply | apply peak |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
for contender in "${contenders[@]}"; do
  echo "| all, summed (peaks: largest) | $contender | ${total_size[$contender]} | ${total_make[$contender]} s |" \
       "$((max_make_mem[$contender] / 1024)) MiB | ${total_apply[$contender]} s | $((max_apply_mem[$contender] / 1024)) MiB |"
done
