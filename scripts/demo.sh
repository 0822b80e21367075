#!/usr/bin/env bash
# Builds tessiver and tessiver-make (in build-demo/, without the tests) and
# tries them on the bundled demo in a fresh scratch folder: tessiver-make
# shows the patch, tessiver applies it from its menu, and tessiver-make
# applies it again to a second copy, reporting in JSON. The repository itself
# is left as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-demo

stage() {
  printf '\n== %s\n' "$*"
}
# show_file NAME: the file, indented.
show_file() {
  echo "$1:"
  sed 's/^/  /' "$1"
}

stage "Installing the Debian packages the build needs, where missing"
bash "$root/scripts/install-deps.sh" demo
stage "Configuring the build in $build"
cmake -S "$root" -B "$build" -DTESSIVER_BUILD_TESTS=OFF >/dev/null
stage "Building tessiver, tessiver-make and the demo patch (under a minute the first time)"
cmake --build "$build" -j "$(nproc)" --target tessiver tessiver-make demo

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessiver-demo-XXXXXX")
cp "$build/demo/update.patch" "$build/demo/greeting.txt" "$scratch/"
mkdir "$scratch/second-copy"
cp "$build/demo/greeting.txt" "$scratch/second-copy/"
cd "$scratch"

stage "The demo, in $scratch"
cat <<'EOF'
update.patch turns greeting.txt from release 1.0 into release 1.1: it
overwrites the status line, the colour and the lucky number in place,
after checking that greeting.txt is the file the patch was made for, and
keeps the old file as greeting.txt.bak.

EOF
show_file greeting.txt

stage "What the patch holds: tessiver-make inspect update.patch"
"$build/tessiver-make" inspect update.patch

stage "Applying it from the menu: tessiver update.patch"
cat <<'EOF'
At "Choice:", press 1 then Enter to apply the patch, then 3 then Enter to
exit. (2 would ask the patch's update address whether a newer version is
out; nothing answers there in this demo.)

EOF
status=0
"$build/tessiver" update.patch || status=$?
echo
show_file greeting.txt
[ ! -f greeting.txt.bak ] || echo "greeting.txt.bak holds the old text."

stage "The same patch from a script: tessiver-make apply update.patch --dir second-copy --json"
apply_status=0
"$build/tessiver-make" apply update.patch --dir second-copy --json || apply_status=$?
echo "Exit code: $apply_status (0: every file patched)"
show_file second-copy/greeting.txt

stage "Done"
echo "The programs are $build/tessiver and $build/tessiver-make;"
echo "the demo's files stay in $scratch."
exit "$status"
