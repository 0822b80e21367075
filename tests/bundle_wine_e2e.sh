#!/usr/bin/env bash
# Self-applying programs made by the Linux maker for both systems: the Linux
# one run natively and the Windows one under Wine, on copies of a small
# tree, say and do the same; the Windows maker makes the same bytes; a
# damaged Windows program says so and changes nothing; alone on its console,
# it waits for a key before the window closes, and not when started from a
# prompt.
# Usage: bundle_wine_e2e.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR WINE
# Exits with 77 (skipped) when the Linux build has no programs.
set -euo pipefail
native=$1
build=$(cd "$2" && pwd)
wine=$3
if [ ! -x "$native/tessiver-make" ] || [ ! -x "$native/tessiver" ]; then
  echo "bundle_wine_e2e: no Linux programs in $native; skipped"
  exit 77
fi
native=$(cd "$native" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
fail() {
  echo "bundle_wine_e2e: $1" >&2
  exit 1
}
mkdir -p old/data new/data
head -c 5000 /dev/zero | tr '\0' a > old/data/level.dat
{ head -c 2000 /dev/zero | tr '\0' a; printf changed; head -c 3000 /dev/zero | tr '\0' a; } > new/data/level.dat
printf 'version one\n' > old/readme.txt
printf 'version two\n' > new/readme.txt
printf 'Better levels.\n' > notes.txt
"$native/tessiver-make" create old new -o u.patch --version 2.0 --notes notes.txt --self-applying update \
  > /dev/null
"$native/tessiver-make" bundle u.patch -o update --for windows --program "$build/tessiver.exe" > /dev/null
[ -f update.exe ] || fail "the Windows program is not named update.exe"

# The same patch applied by both programs, and by the Windows one from its file.
cp -r old linux
cp -r old windows
cp -r old by-file
(cd linux && printf '1\n3\n' | ../update > ../linux.txt 2>&1) || fail "the Linux program failed"
(cd windows && printf '1\n3\n' | "$wine" ../update.exe 2>&1 | tr -d '\r' > ../windows.txt) ||
  fail "the Windows program failed"
(cd by-file && printf '1\n3\n' | "$wine" "$build/tessiver.exe" ../u.patch 2>&1 | tr -d '\r' > ../by-file.txt)
diff linux.txt windows.txt || fail "the two programs said different things"
diff by-file.txt windows.txt || fail "the Windows program said other than tessiver.exe with the patch file"
grep -qxF 'Patching readme.txt complete.' windows.txt || fail "readme.txt was not patched"
diff -r linux windows || fail "the two programs left different trees"
diff -r by-file windows || fail "the program left another tree than tessiver.exe with the patch file"

# The Windows maker, with tessiver.exe beside it, writes the same bytes.
mkdir maker
cp "$build/tessiver.exe" "$build/tessiver-make.exe" maker/
"$wine" maker/tessiver-make.exe bundle u.patch -o again.exe --for windows > /dev/null
cmp -s again.exe update.exe || fail "the Windows maker wrote other bytes"

# Damaged: cut in its trailer or just before it, or a byte of the patch changed.
size=$(stat -c %s update.exe)
cp -r old targets
flip_at=$((size - 60))
for damage in cut-1 cut-56 cut-57 flip; do
  case $damage in
    cut-*) head -c $((size - ${damage#cut-})) update.exe > damaged.exe ;;
    flip)
      cp update.exe damaged.exe
      byte=$(dd if=update.exe bs=1 skip=$flip_at count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
      printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of=damaged.exe bs=1 seek=$flip_at conv=notrunc 2>/dev/null
      ;;
  esac
  status=0
  (cd targets && printf '1\n3\n' | "$wine" ../damaged.exe > ../out.txt 2> ../err.txt) || status=$?
  [ "$status" -eq 1 ] || fail "$damage: exit code $status"
  grep -q "^This program's patch is damaged: " err.txt || fail "$damage: $(cat err.txt)"
  [ ! -s out.txt ] || fail "$damage: it showed the menu"
  diff -r old targets > /dev/null || fail "$damage: the tree changed"
done

# Alone on a console (as when started by a double click), it waits for a key
# once it is done; started from a prompt, it does not. Wine gives a program a
# console on a terminal only: `script` provides one, and its input comes
# through a pipe that stays open.
mkfifo keys
cp -r old console
(cd console && exec script -qec "$wine ../update.exe" /dev/null < ../keys > ../console.txt 2>&1) &
runner=$!
exec 3> keys
wait_for() {
  for _ in $(seq 600); do
    tr -d '\r' < console.txt | grep -qF "$1" && return 0
    sleep 0.1
  done
  fail "no \"$1\" on the console: $(cat -v console.txt)"
}
wait_for "Choice:"
printf '3\r' >&3
wait_for "Press a key to close this window."
sleep 1
kill -0 "$runner" 2> /dev/null || fail "the window closed before a key was pressed"
printf 'k' >&3
wait "$runner" || fail "the program did not end well after the key"
exec 3>&-
script -qec "$wine cmd /c 'cd console & ..\\update.exe < ..\\notes.txt'" /dev/null < /dev/null > prompt.txt 2>&1
grep -qF "Exiting." prompt.txt || fail "from a prompt, the program did not run: $(cat -v prompt.txt)"
! grep -qF "Press a key" prompt.txt || fail "from a prompt, the program waited for a key"
echo "bundle_wine_e2e: ok"
