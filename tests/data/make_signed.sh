#!/usr/bin/env bash
# Writes the signed fixtures of tests/signature_test.cc with the POSIX maker:
# a fresh key pair (the private key is not kept), signed.patch and
# other-signed.patch signed by it, and signing.pub. The test reads the
# fixtures' byte positions from the layout below, so keep the inputs as they
# are. Run from the top of the repository after a build:
#   bash tests/data/make_signed.sh build
set -euo pipefail
build=${1:-build}
maker="$build/tessiver-make"
out=tests/data
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '0123456789abcdefghijklmnopqrstuvwxyz' > "$scratch/t.bin"
printf '01X3456789abcdefghijklmnopqrsYYYwxyz' > "$scratch/new.bin"
printf 'Line one.\n' > "$scratch/notes.txt"
"$maker" keygen -o "$scratch/signing" >/dev/null
"$maker" create "$scratch/t.bin" "$scratch/new.bin" -o "$out/signed.patch" --version 1.2 \
  --url http://127.0.0.1:1/app --notes "$scratch/notes.txt" --merge-gap 0 --sign "$scratch/signing.key" >/dev/null
"$maker" create "$scratch/t.bin" "$scratch/new.bin" -o "$out/other-signed.patch" --version 1.3 \
  --url http://127.0.0.1:1/app --notes "$scratch/notes.txt" --merge-gap 0 --sign "$scratch/signing.key" >/dev/null
cp "$scratch/signing.pub" "$out/signing.pub"
