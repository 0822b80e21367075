#!/usr/bin/env bash
# The Windows tool on a console: under Wine on a pseudo-terminal, where Wine
# gives it a console. UTF-8 notes show as their characters, an escape
# sequence in the version as text, and the console's code page is the same
# before and after the run; redirected, the bytes stay as stored.
# Usage: wine_console_e2e.sh BUILD_DIR WINE
set -euo pipefail
build=$(cd "$1" && pwd)
wine=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
cp "$build/tessiver.exe" "$build/tessiver-make.exe" "$build/console_code_page.exe" .
printf 'old\n' > a.txt
printf 'new\n' > b.txt
printf 'caf\xc3\xa9 \xe4\xb8\xad\x07 notes\n' > notes.txt
"$wine" tessiver-make.exe create a.txt b.txt -o w.patch --version "$(printf '1.0\033[2J')" --notes notes.txt \
  > /dev/null
printf '3\n' > in.txt

# Wine draws its console with cursor moves of its own; they are taken out.
# The console, which outlives the run, keeps its code page.
script -qec "$wine cmd /c 'console_code_page.exe & tessiver.exe w.patch < in.txt & console_code_page.exe'" \
  /dev/null < /dev/null |
  sed -e 's/\x1b\[?25[lh]//g' -e 's/\x1b\[K//g' -e 's/\x1b\[1C/ /g' | tr -d '\r' > console.txt
fail() { echo "$1"; cat -v console.txt; exit 1; }
grep -qxF 'Patch version: 1.0\x1B[2J' console.txt || fail "the version is not shown escaped"
grep -qxF "$(printf 'caf\xc3\xa9 \xe4\xb8\xad')\\x07 notes" console.txt || fail "the notes are not shown as characters"
pages=$(grep -a '^output code page' console.txt | sort -u)
[ "$(grep -ac '^output code page' console.txt)" -eq 2 ] && [ "$(wc -l <<< "$pages")" -eq 1 ] &&
  [ "$pages" != "output code page 65001" ] || fail "the code page was not restored"

"$wine" tessiver.exe w.patch < in.txt > redirected.txt
grep -qaF "$(printf 'Patch version: 1.0\033[2J\r')" redirected.txt || { cat -v redirected.txt; exit 1; }
grep -qaF "$(printf 'caf\xc3\xa9 \xe4\xb8\xad\x07 notes\r')" redirected.txt || { cat -v redirected.txt; exit 1; }
echo "console and redirected output as expected"
