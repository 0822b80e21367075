#!/usr/bin/env bash
# The hardening checks: the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzzer for a bounded time (FUZZ_SECONDS,
# 60 by default), then clang-tidy and cppcheck over the Linux build and over
# the Windows build, and clang-format. Any report fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh hardening
bash scripts/install-deps.sh windows-headers
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

echo "== Tests under AddressSanitizer and UndefinedBehaviorSanitizer"
CC=clang CXX=clang++ cmake -S . -B build-asan -DTESSIVER_SANITIZE=ON -DTESSIVER_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== Fuzzing, ${fuzz_seconds}s each"
CXX=clang++ cmake -S . -B build-fuzz -DTESSIVER_FUZZ=ON -DTESSIVER_BUILD_TESTS=OFF -DTESSIVER_WERROR=ON
cmake --build build-fuzz -j "$jobs"
pids=()
for target in patch_reader:reader apply:apply maker:maker delta:delta; do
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

echo "== clang-tidy, Windows build"
# The Windows build's compile database (configuring writes it, with the
# generated headers and include roots; nothing is compiled), read by clang as
# the mingw-w64 target. Clang gets its own builtin headers, then the libstdc++
# and Windows headers of x86_64-w64-mingw32-g++-posix, but not GCC's builtin
# header folders, whose intrinsics clang does not know. Flags that only GCC
# knows may appear in the database; clang skips them rather than fail.
bash scripts/mingw-deps.sh build-windows > /dev/null
cmake -S . -B build-windows -DTESSIVER_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
windows_tidy=(-p build-windows --quiet --extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-Wno-unknown-warning-option
              --extra-arg=-nostdinc --extra-arg=-isystem"$(clang++ -print-resource-dir)/include")
while read -r dir; do windows_tidy+=(--extra-arg=-isystem"$dir"); done < <(
  x86_64-w64-mingw32-g++-posix -E -x c++ - -v < /dev/null 2>&1 |
    sed -n '/^#include <\.\.\.> search starts here:$/,/^End of search list\.$/s/^ //p' | xargs -n 1 realpath |
    grep -Ev '/lib/gcc/x86_64-w64-mingw32/[^/]+/include(-fixed)?$')
# Every file of src/ that the Windows build compiles: the *_win32.cc files,
# and the shared ones with Windows' type sizes (a 32-bit long) and headers.
mapfile -t windows_sources < <(
  sed -n "s|^ *\"file\": \"\($root/src/[^\"]*\)\",\{0,1\}\$|\1|p" build-windows/compile_commands.json | sort -u)
printf '%s\n' "${windows_sources[@]}" |
  xargs -P "$jobs" -n 1 clang-tidy "${windows_tidy[@]}" 2> >(grep -v ' warnings generated.$' >&2)

echo "== cppcheck"
cppcheck --std=c++20 --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet \
  -I src -I include -I build-asan/generated $(git ls-files 'src/*.cc' | grep -v '_win32\.cc$')

echo "== cppcheck, Windows build"
# The same files as clang-tidy's Windows run, with 64-bit Windows' type sizes,
# cppcheck's knowledge of the Windows API, and the macros that the compiler
# and CMakeLists.txt define for that build.
cppcheck --std=c++20 --enable=warning,performance,portability --error-exitcode=1 --inline-suppr --quiet \
  --platform=win64 --library=windows -D_WIN32 -D_WIN64 -D__MINGW32__ -D__MINGW64__ \
  -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DTESSIVER_CURL_TIMEOUT_SECONDS=60 \
  -I src -I include -I build-windows/generated "${windows_sources[@]}"

echo "== clang-format"
clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h')
echo "hardening checks passed"
