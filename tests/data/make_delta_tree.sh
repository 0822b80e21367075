#!/usr/bin/env bash
# Writes delta-tree.patch, the delta patch that tests/windows_test.cc applies
# and restores under Wine, with the POSIX maker. The trees here are the ones
# that test writes and expects (no links, no modes: Windows keeps neither as
# the POSIX build does). Run from the top of the repository after a build:
#   bash tests/data/make_delta_tree.sh build
set -euo pipefail
build=${1:-build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p old/going/deeper old/from new/fresh/sub new/from new/to new/empty-added
for i in $(seq 1 200); do echo "line $i of a file that changes in the middle"; done > old/grows.txt
{ head -n 100 old/grows.txt; echo "a line that was added"; tail -n 100 old/grows.txt; } > new/grows.txt
cp old/grows.txt old/shrinks.txt
{ head -n 50 old/grows.txt; tail -n 100 old/grows.txt; } > new/shrinks.txt
printf 'removed\n' > old/removed.txt
printf 'one\n' > old/going/one.txt
printf 'two\n' > old/going/deeper/two.txt
for i in $(seq 1 100); do echo "moved line $i"; done > old/from/moved.txt
cp old/from/moved.txt new/to/moved.txt
printf 'stays\n' > old/from/stays.txt
cp old/from/stays.txt new/from/stays.txt
printf 'added in a new sub-folder\n' > new/fresh/sub/added.txt
cd - > /dev/null
"$build/tessiver-make" create "$scratch/old" "$scratch/new" -o tests/data/delta-tree.patch
