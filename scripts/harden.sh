#!/usr/bin/env bash
# The hardening checks: the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzzer for a bounded time (FUZZ_SECONDS,
# 60 by default), then clang-tidy, cppcheck and clang-format. Any report fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh hardening
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

echo "== Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
CXX=clang++ cmake -S . -B build-asan -DTESSIVER_SANITIZE=ON -DTESSIVER_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== Fuzzing, ${fuzz_seconds}s each"
CXX=clang++ cmake -S . -B build-fuzz -DTESSIVER_FUZZ=ON -DTESSIVER_BUILD_TESTS=OFF -DTESSIVER_WERROR=ON
cmake --build build-fuzz -j "$jobs"
pids=()
for target in patch_reader:reader apply:apply maker:maker; do
  name=${target%%:*}
  corpus=$root/fuzz/corpus/${target##*:}
  found=$(mktemp -d)
  "build-fuzz/${name}_fuzz" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$root/build-fuzz/${name}-" "$found" "$corpus" > "build-fuzz/${name}.log" 2>&1 &
  pids+=("$!:$name")
done
failed=0
for entry in "${pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    echo "fuzzer ${entry##*:} failed:"; tail -40 "build-fuzz/${entry##*:}.log"; failed=1
  else
    echo "fuzzer ${entry##*:}: $(grep -E '^Done [0-9]+ runs' "build-fuzz/${entry##*:}.log")"
  fi
done
[ "$failed" -eq 0 ]

echo "== clang-tidy"
git ls-files 'src/*.cc' | grep -v '_win32\.cc$' |
  xargs -P "$jobs" -n 1 clang-tidy -p build-asan --quiet 2> >(grep -v ' warnings generated.$' >&2)

echo "== cppcheck"
cppcheck --std=c++20 --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet \
  -I src -I build-asan/generated $(git ls-files 'src/*.cc' | grep -v '_win32\.cc$')

echo "== clang-format"
clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h')
echo "hardening checks passed"
