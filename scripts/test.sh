#!/usr/bin/env bash
# Builds everything with warnings as errors, under g++ and under clang, and
# runs every test of the g++ build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -DTESSIVER_WERROR=ON
cmake --build build -j "$jobs"

CXX=clang++ cmake -S . -B build-clang -DTESSIVER_WERROR=ON
cmake --build build-clang -j "$jobs"

ctest --test-dir build --output-on-failure -j "$jobs"
