#!/usr/bin/env bash
# Builds everything with warnings as errors, under g++ and clang for Linux and
# under mingw-w64 for Windows, then runs every test: the Linux suite natively,
# the Windows suite under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh tests
jobs=$(nproc)
export WINEDEBUG=-all

cmake -S . -B build -DTESSIVER_WERROR=ON
cmake --build build -j "$jobs"

CXX=clang++ cmake -S . -B build-clang -DTESSIVER_WERROR=ON
cmake --build build-clang -j "$jobs"

cmake -S . -B build-windows -DTESSIVER_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
cmake --build build-windows -j "$jobs"

ctest --test-dir build --output-on-failure -j "$jobs"
ctest --test-dir build-windows --output-on-failure
