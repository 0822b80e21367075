#!/usr/bin/env bash
# Builds everything with warnings as errors, under g++ and clang for Linux and
# under mingw-w64 for Windows, then runs every test: the Linux suite natively
# against the g++ build and again against the clang build, the Windows suite
# under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh tests
jobs=$(nproc)
export WINEDEBUG=-all

cmake -S . -B build -DTESSIVER_WERROR=ON
cmake --build build -j "$jobs"

# DWARF 4: the valgrind of Debian 12 cannot read clang 14's default DWARF 5,
# and the suite runs one case under valgrind.
CC=clang CXX=clang++ cmake -S . -B build-clang -DTESSIVER_WERROR=ON -DCMAKE_CXX_FLAGS=-gdwarf-4
cmake --build build-clang -j "$jobs"

# The compile database is what scripts/harden.sh analyses the Windows code by.
# zstd and libdivsufsort for Windows are built from Debian's source packages
# first. Its suite bundles Windows programs with the Linux maker of build/.
bash scripts/mingw-deps.sh build-windows
cmake -S . -B build-windows -DTESSIVER_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTESSIVER_LINUX_BUILD_DIR="$root/build" \
  -DTESSIVER_LINUX_MAKER="$root/build/tessiver-make"
cmake --build build-windows -j "$jobs"

ctest --test-dir build --output-on-failure -j "$jobs"
ctest --test-dir build-clang --output-on-failure -j "$jobs"
ctest --test-dir build-windows --output-on-failure
