#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# With "demo", only what building the two programs and the demo patch needs.
# With "tests", also the cross compiler and Wine for the Windows build,
# valgrind, and jsonschema for the check of the JSON reports against their
# schemas; with "hardening", the sanitizer runtime and the static analysers;
# with "packaging", what scripts/package.sh and scripts/package-check.sh use.
# With "windows-headers", the mingw-w64 headers that the static analysis of
# the Windows code reads; with "coverage", the profile runtime and llvm-cov.
set -euo pipefail

packages=(cmake make g++ pkg-config libssl-dev nlohmann-json3-dev libcli11-dev libzstd-dev libdivsufsort-dev)
[ "${1:-}" = demo ] || packages+=(clang libgtest-dev curl)
case "${1:-}" in
  demo) ;;
  tests) packages+=(g++-mingw-w64-x86-64-posix wine64 valgrind dpkg-dev xz-utils python3 python3-jsonschema) ;;
  hardening) packages+=(libclang-rt-14-dev clang-tidy cppcheck clang-format) ;;
  packaging) packages+=(g++-mingw-w64-x86-64-posix dpkg-dev xz-utils file gzip groff-base zip lintian debootstrap) ;;
  windows-headers) packages+=(g++-mingw-w64-x86-64-posix dpkg-dev xz-utils) ;;
  coverage) packages+=(libclang-rt-14-dev llvm-14) ;;
esac
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
