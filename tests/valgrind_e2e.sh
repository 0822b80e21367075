#!/usr/bin/env bash
# The main paths of both programs under valgrind memcheck: any invalid access
# or leak fails. Usage: valgrind_e2e.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite,indirect,possible --show-leak-kinds=definite,indirect,possible)

cp "$build/demo/update.patch" "$build/demo/greeting.txt" "$scratch/"
cd "$scratch"
# Apply, the online check (nothing listens on its port), Apply again, Exit.
printf '1\n2\n1\nx\n3\n' | "${memcheck[@]}" "$build/tessiver" > out.txt 2> err.txt || {
  cat err.txt; exit 1; }
grep -q 'Patching greeting.txt complete.' out.txt
cmp -s greeting.txt "$source/examples/demo/greeting-new.txt"

cp "$source/examples/demo/greeting.txt" old.txt
"${memcheck[@]}" "$build/tessiver-make" create old.txt greeting.txt -o made.patch --reverse back.patch \
  --version 2 --notes "$source/examples/demo/notes.txt" > /dev/null
"${memcheck[@]}" "$build/tessiver-make" inspect made.patch --json > /dev/null
status=0
"${memcheck[@]}" "$build/tessiver-make" verify back.patch --json > /dev/null || status=$?
[ "$status" -eq 5 ]  # old.txt already holds the bytes that back.patch writes
echo "valgrind: no errors"
