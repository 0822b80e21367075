#!/usr/bin/env bash
# Builds tessiver and runs it on the bundled demo in a fresh scratch folder;
# the repository itself is left as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j "$(nproc)" >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessiver-demo-XXXXXX")
cp "$root/build/demo/update.patch" "$root/build/demo/greeting.txt" "$scratch/"
cd "$scratch"
echo "Demo folder: $scratch"
echo "greeting.txt before:"
sed 's/^/  /' greeting.txt
echo

status=0
"$root/build/tessiver" || status=$?

echo
echo "greeting.txt after:"
sed 's/^/  /' greeting.txt
exit "$status"
