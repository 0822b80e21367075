#!/usr/bin/env bash
# Writes the fuzzers' seed corpora with tessiver-make: small patches for the
# fuzz targets' own files (t.bin and sub/s.bin), some cut short, one signed,
# delta patches in format 3 (one signed, one cut inside its payloads), and
# the delta patches of fuzz/delta-seeds (one of a format newer than any
# reader knows). Run
# from the top of the repository after a build: bash fuzz/make_seeds.sh build
set -euo pipefail
build=${1:-build}
maker="$build/tessiver-make"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/old/sub" "$scratch/new/sub"
printf '0123456789abcdefghijklmnopqrstuvwxyz' > "$scratch/old/t.bin"
printf 'sub file' > "$scratch/old/sub/s.bin"
printf '01X3456789abcdefghijklmnopqrsYYYwxyz' > "$scratch/new/t.bin"
printf 'SUB file' > "$scratch/new/sub/s.bin"
printf 'Line one.\nLine two.\n' > "$scratch/notes.txt"

out=$scratch/seeds
mkdir -p "$out"
"$maker" create "$scratch/old" "$scratch/new" -o "$out/folder.patch" --reverse "$out/reverse.patch" \
  --version 1.2 --url http://127.0.0.1:1/app --notes "$scratch/notes.txt" --merge-gap 0 >/dev/null
"$maker" create "$scratch/old/t.bin" "$scratch/new/t.bin" -o "$out/file.patch" --version 1.0 >/dev/null
"$maker" create "$scratch/old/t.bin" "$scratch/new/t.bin" -o "$out/one-chunk.patch" --max-chunks 1 >/dev/null
"$maker" keygen -o "$scratch/seed" >/dev/null
"$maker" create "$scratch/old/t.bin" "$scratch/new/t.bin" -o "$out/signed.patch" --sign "$scratch/seed.key" >/dev/null
printf 'grown by a few bytes' > "$scratch/new/sub/added.bin"
"$maker" create "$scratch/old" "$scratch/new" -o "$out/forward.patch" --format delta >/dev/null
"$maker" create "$scratch/old" "$scratch/new" -o "$out/forward-signed.patch" --format delta \
  --sign "$scratch/seed.key" >/dev/null
head -c $(( $(stat -c %s "$out/forward.patch") - 20 )) "$out/forward.patch" > "$out/forward-cut.patch"
rm "$scratch/new/sub/added.bin"
head -c 40 "$out/folder.patch" > "$out/cut-header.patch"
head -c $(( $(stat -c %s "$out/folder.patch") - 3 )) "$out/folder.patch" > "$out/cut-entry.patch"

for corpus in reader apply maker; do
  rm -rf "fuzz/corpus/$corpus"
  mkdir -p "fuzz/corpus/$corpus"
  cp "$out"/*.patch fuzz/delta-seeds/*.patch "fuzz/corpus/$corpus/"
done
