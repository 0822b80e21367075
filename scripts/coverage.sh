#!/usr/bin/env bash
# How much of src/ the Linux suite runs, per source file: functions, lines and
# branches, printed for information. Fails only when the build or a test does.
# A clang build with source-based coverage (build-coverage): every process
# that the suite starts, the programs under test included, writes its own
# profile, and llvm-cov reports them merged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh coverage
jobs=$(nproc)
build=$root/build-coverage
mkdir -p "$build"

# Headers are compiled through the include roots (build-coverage/include/ROOM/ROOM
# links to src/ROOM): record them under their name in src/.
flags="-fprofile-instr-generate -fcoverage-mapping"
for dir in src/*/; do
  room=$(basename "$dir")
  flags+=" -fcoverage-prefix-map=$build/include/$room/$room=$root/src/$room"
done
# See scripts/coverage_size_limit.cc; built without coverage, so it is not counted.
clang++ -O2 -c scripts/coverage_size_limit.cc -o "$build/coverage_size_limit.o"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate $build/coverage_size_limit.o" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate"
cmake --build "$build" -j "$jobs"

# Some tests run the programs as nobody, who must reach and write the
# profiles: they go to a world-writable folder under /tmp, not below the
# checkout, whose parent folders may be closed to other users.
rm -f "$build/suite.profdata"
profiles=$(mktemp -d /tmp/tessiver-profiles-XXXXXX)
trap 'rm -rf "$profiles"' EXIT
chmod 1777 "$profiles"
# The valgrind case runs the same programs as other cases, only slower.
LLVM_PROFILE_FILE="$profiles/%p.profraw" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -E '^valgrind_e2e$'
# A program whose profile went to /dev/null may still have left an empty file.
find "$profiles" -name '*.profraw' -empty -delete
llvm-profdata-14 merge -sparse -o "$build/suite.profdata" "$profiles"
llvm-cov-14 report "$build/tessiver_tests" -object "$build/tessiver" -object "$build/tessiver-make" \
  -object "$build/libtessiver.so" \
  -instr-profile="$build/suite.profdata" -show-region-summary=false "$root/src" > "$build/report.txt"
# The table with its rows in file name order.
echo "== Coverage of src/ by the Linux suite"
head -n 2 "$build/report.txt"
sed '1,2d; /^-\{10,\}$/,$d' "$build/report.txt" | LC_ALL=C sort
sed -n '3,${/^-\{10,\}$/,$p}' "$build/report.txt"
