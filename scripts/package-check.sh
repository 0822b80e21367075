#!/usr/bin/env bash
# Checks the packages of scripts/package.sh:
#  1. two builds of the same sources, in two different folders, give packages
#     that are the same byte for byte;
#  2. the programs unpacked from the tessiver .deb hold no build path, report
#     the project's version, and apply the demo patch; the launcher example,
#     built against libtessiver1 and libtessiver-dev unpacked beside them,
#     applies it too;
#  3. the manual pages format without a single groff warning;
#  4. lintian --pedantic finds nothing that is not overridden with a reason;
#  5. apt installs the three .deb files into a bare Debian root, where the
#     demo patch applies, "man tessiver" shows the page, and the example
#     builds with pkg-config against the installed library and applies the
#     patch (as root, where debootstrap can run; skipped elsewhere).
# Everything happens in a scratch folder, removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh" packaging
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessiver-package-check-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package-check: $*" >&2
  exit 1
}

# 3. The manual pages, first since it is quick: groff prints nothing unless
# something is wrong.
for page in "$root"/man/*.1; do
  warnings=$(LC_ALL=C groff -ww -z -man "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"
done
echo "Manual pages: no warnings"

# The time of the sources, fixed before the two builds so that both use it.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

# One snapshot of the sources (what git tracks, and new files it does not
# ignore; without git, all but the build folders), unpacked twice at paths of
# different lengths, so that any build path left in a package shows.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf "$scratch/sources.tar" 2>/dev/null)
else
  (cd "$root" && tar --exclude='./build*' --exclude=./dist -cf "$scratch/sources.tar" .)
fi
first=$scratch/one/tessiver
second=$scratch/second-place/checkout/tessiver
for tree in "$first" "$second"; do
  mkdir -p "$tree"
  tar -xf "$scratch/sources.tar" -C "$tree"
  bash "$tree/scripts/package.sh" "$tree/dist" "$tree/build-package" >/dev/null
done

# 1. The same files, with the same bytes.
(cd "$first/dist" && ls) > "$scratch/first.list"
(cd "$second/dist" && ls) > "$scratch/second.list"
cmp -s "$scratch/first.list" "$scratch/second.list" ||
  fail "the two builds made different files: $(paste -sd' ' "$scratch/first.list") against $(paste -sd' ' "$scratch/second.list")"
for package in tessiver libtessiver1 libtessiver-dev; do
  grep -q "^${package}_.*\.deb\$" "$scratch/first.list" || fail "no .deb of $package was made"
done
grep -q '\.zip$' "$scratch/first.list" || fail "no .zip was made"
while read -r name; do
  cmp "$first/dist/$name" "$second/dist/$name" || fail "$name differs between the two builds"
done < "$scratch/first.list"
(cd "$first/dist" && sha256sum --check --quiet SHA256SUMS) || fail "SHA256SUMS does not match the packages"
echo "Reproducible: $(paste -sd' ' "$scratch/first.list") are the same in both builds"

# The zip holds the two programs, the library with its import library and
# header, and the README.
zip_file=$(ls "$first"/dist/*.zip)
cmake -E tar tf "$zip_file" > "$scratch/zip.list"
for entry in tessiver.exe tessiver-make.exe tessiver.dll libtessiver.dll.a tessiver.h README.md LICENSE \
             CHANGELOG.md; do
  grep -q "/$entry\$" "$scratch/zip.list" || fail "$entry is missing from $(basename "$zip_file")"
done

# 2. The programs as the .deb installs them, into a scratch root.
deb_file=$(ls "$first"/dist/tessiver_*.deb)
library_debs=("$(ls "$first"/dist/libtessiver1_*.deb)" "$(ls "$first"/dist/libtessiver-dev_*.deb)")
installed=$scratch/installed
dpkg-deb --extract "$deb_file" "$installed"
for file in usr/bin/tessiver usr/bin/tessiver-make usr/share/man/man1/tessiver.1.gz \
            usr/share/man/man1/tessiver-make.1.gz usr/share/doc/tessiver/README.md \
            usr/share/doc/tessiver/copyright usr/share/doc/tessiver/changelog.gz; do
  [ -f "$installed/$file" ] || fail "the .deb does not install /$file"
done
# The installed README speaks of the installed programs, not of the sources.
if grep -n -E 'build/|build-windows|scripts/|examples/|repository-only|installed-only' \
  "$installed/usr/share/doc/tessiver/README.md"; then
  fail "the installed README speaks of the source tree (above)"
fi
if strings -a "$installed"/usr/bin/* | grep -F -e "$scratch" -e "$root"; then
  fail "a build path is left in the installed programs"
fi
for page in "$installed"/usr/share/man/man1/*.1.gz; do
  warnings=$(gzip -dc "$page" | LC_ALL=C groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "groff warns about the installed $(basename "$page"):"$'\n'"$warnings"
done
version=$(sed -n 's/^project(tessiver VERSION \([^ ]*\).*/\1/p' "$root/CMakeLists.txt")
reported=$("$installed/usr/bin/tessiver-make" --version)
[ "$reported" = "tessiver-make $version" ] ||
  fail "tessiver-make --version printed '$reported', not 'tessiver-make $version'"

demo=$scratch/demo
mkdir "$demo"
cp "$first/build-package/linux/demo/update.patch" "$first/build-package/linux/demo/greeting.txt" "$demo/"
status=0
(cd "$demo" && printf '1\n3\n' | "$installed/usr/bin/tessiver" update.patch > out.txt 2> err.txt) || status=$?
[ "$status" -eq 0 ] || fail "the installed tessiver ended with $status: $(cat "$demo/err.txt")"
grep -q 'Patching greeting.txt complete.' "$demo/out.txt" ||
  fail "the installed tessiver did not apply the demo patch:"$'\n'"$(cat "$demo/out.txt" "$demo/err.txt")"
cmp -s "$demo/greeting.txt" "$root/examples/demo/greeting-new.txt" ||
  fail "greeting.txt is not the patched text after the installed tessiver ran"
cmp -s "$demo/greeting.txt.bak" "$root/examples/demo/greeting.txt" ||
  fail "greeting.txt.bak is not the original text"

# The library's packages beside it: the example launcher, built with
# pkg-config against them, applies the demo patch from standard input.
multiarch=$(cc -print-multiarch)
for deb in "${library_debs[@]}"; do dpkg-deb --extract "$deb" "$installed"; done
for file in "usr/lib/$multiarch/libtessiver.so.1" usr/include/tessiver.h "usr/lib/$multiarch/libtessiver.a" \
            "usr/lib/$multiarch/pkgconfig/tessiver.pc" "usr/lib/$multiarch/cmake/Tessiver/TessiverConfig.cmake" \
            usr/share/doc/libtessiver-dev/examples/launcher.c usr/share/doc/libtessiver1/copyright; do
  [ -e "$installed/$file" ] || fail "the library's packages do not install /$file"
done
launcher_demo=$scratch/launcher-demo
mkdir "$launcher_demo"
cp "$first/build-package/linux/demo/greeting.txt" "$launcher_demo/"
# shellcheck disable=SC2046  # pkg-config's flags are separate words
cc "$installed/usr/share/doc/libtessiver-dev/examples/launcher.c" -o "$scratch/launcher" \
  $(PKG_CONFIG_PATH="$installed/usr/lib/$multiarch/pkgconfig" pkg-config --cflags --libs tessiver) ||
  fail "the example does not build against the unpacked library"
LD_LIBRARY_PATH="$installed/usr/lib/$multiarch" "$scratch/launcher" "$launcher_demo" \
  < "$first/build-package/linux/demo/update.patch" > "$scratch/launcher.txt" 2>&1 ||
  fail "the example failed on the demo patch:"$'\n'"$(cat "$scratch/launcher.txt")"
cmp -s "$launcher_demo/greeting.txt" "$root/examples/demo/greeting-new.txt" ||
  fail "the example did not apply the demo patch:"$'\n'"$(cat "$scratch/launcher.txt")"
echo "Unpacked from the library's packages: the example builds with pkg-config and applies the demo patch"
echo "Installed from $(basename "$deb_file"): tessiver-make $version, the demo patch applies"

# 4. lintian, on every level; what it reports and is right as it is stands in
# packaging/lintian-overrides with its reason.
for deb in "$deb_file" "${library_debs[@]}"; do
  lintian_report=$(lintian --pedantic --display-info --display-experimental "$deb" 2>/dev/null) ||
    fail "lintian failed on $(basename "$deb"):"$'\n'"$lintian_report"
  [ -z "$lintian_report" ] || fail "lintian reports:"$'\n'"$lintian_report"
  echo "lintian --pedantic: nothing to report on $(basename "$deb")"
done

# 5. A bare Debian root of this machine's release, from the Debian mirror
# that this machine's apt uses.
debian_mirror() {
  local codename=$1
  # shellcheck disable=SC2016  # apt expands the $(FIELD)s
  apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(LABEL) $(COMPONENT)' 'Created-By: Packages' |
    awk -v codename="$codename" '$2 == codename && $3 == "Debian" && $4 == "main" { print $1; exit }'
}
# shellcheck disable=SC1091  # the machine's own
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
mirror=$(debian_mirror "$codename")
if [ "$(id -u)" -ne 0 ]; then
  echo "Bare Debian root: skipped, debootstrap and chroot need root"
elif [ -z "$codename" ] || [ -z "$mirror" ]; then
  echo "Bare Debian root: skipped, apt on this machine lists no Debian mirror for '${codename:-?}'"
elif ! chroot / true 2>/dev/null; then
  echo "Bare Debian root: skipped, chroot is not allowed here"
else
  debian=$scratch/debian
  started=$SECONDS
  debootstrap --variant=minbase "$codename" "$debian" "$mirror" > "$scratch/debootstrap.log" 2>&1 ||
    fail "debootstrap of $codename from $mirror failed:"$'\n'"$(tail -n 20 "$scratch/debootstrap.log")"
  in_root() {
    chroot "$debian" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  }
  cp "$deb_file" "${library_debs[@]}" "$debian/tmp/"
  # man-db for "man", a C compiler and pkg-config for the example; the
  # packages bring everything else they need.
  debs_in_root=()
  for deb in "$deb_file" "${library_debs[@]}"; do debs_in_root+=("/tmp/$(basename "$deb")"); done
  in_root apt-get install -y -q "${debs_in_root[@]}" man-db gcc libc6-dev pkg-config > "$scratch/apt.log" 2>&1 ||
    fail "apt-get install of the packages failed:"$'\n'"$(tail -n 20 "$scratch/apt.log")"
  mkdir "$debian/tmp/demo"
  cp "$first/build-package/linux/demo/update.patch" "$first/build-package/linux/demo/greeting.txt" \
    "$debian/tmp/demo/"
  in_root sh -c 'cd /tmp/demo && printf "1\n3\n" | tessiver update.patch' > "$scratch/root-demo.txt" 2>&1 ||
    fail "tessiver in the Debian root failed:"$'\n'"$(cat "$scratch/root-demo.txt")"
  cmp -s "$debian/tmp/demo/greeting.txt" "$root/examples/demo/greeting-new.txt" ||
    fail "tessiver in the Debian root did not apply the demo patch:"$'\n'"$(cat "$scratch/root-demo.txt")"
  in_root env MANPAGER=cat MANWIDTH=80 man tessiver > "$scratch/man.txt" 2>&1 ||
    fail "man tessiver in the Debian root failed:"$'\n'"$(cat "$scratch/man.txt")"
  grep -q '^ *tessiver - ' "$scratch/man.txt" ||
    fail "man tessiver in the Debian root did not show the page:"$'\n'"$(head -n 20 "$scratch/man.txt")"
  mkdir "$debian/tmp/launcher"
  cp "$first/build-package/linux/demo/greeting.txt" "$debian/tmp/launcher/"
  cp "$first/build-package/linux/demo/update.patch" "$debian/tmp/"
  # shellcheck disable=SC2016  # pkg-config runs in the root
  in_root sh -c 'cc /usr/share/doc/libtessiver-dev/examples/launcher.c $(pkg-config --cflags --libs tessiver) \
    -o /tmp/launcher-program && /tmp/launcher-program /tmp/launcher < /tmp/update.patch' \
    > "$scratch/root-launcher.txt" 2>&1 ||
    fail "the example in the Debian root failed:"$'\n'"$(cat "$scratch/root-launcher.txt")"
  cmp -s "$debian/tmp/launcher/greeting.txt" "$root/examples/demo/greeting-new.txt" ||
    fail "the example in the Debian root did not apply the demo patch:"$'\n'"$(cat "$scratch/root-launcher.txt")"
  echo "Bare Debian $codename root: apt installs the three packages, the demo patch applies," \
    "man tessiver shows the page, the example builds with pkg-config and applies the patch" \
    "($((SECONDS - started)) s)"
fi
