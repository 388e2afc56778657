#!/usr/bin/env bash
# The 64-bit Windows programs end to end under wine64, against the native
# build: stampwright.exe and verstamp.exe must write byte for byte what the
# native programs write for the same input, refuse what they refuse, and
# show what they show.
#
#   tests/windows/wine_end_to_end.sh WINDOWS_BUILD_DIR NATIVE_BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../fixtures
win=$(cd "$1" && pwd)
native=$(cd "$2" && pwd)
wine=${WINE64:-/usr/lib/wine/wine64}

work=$(mktemp -d)
export WINEPREFIX=${WINEPREFIX:-$work/prefix}
export WINEDEBUG=-all
# The arguments reach the Windows programs as UTF-16 from UTF-8.
export LC_ALL=C.UTF-8
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
run_win() {  # program, args...: runs in the current folder; sets rc
  set +e
  "$wine" "$@"
  rc=$?
  set -e
}
run_native() {
  set +e
  "$@"
  rc=$?
  set -e
}

list="Acme,Widget,5.6.7.8,widget,(C)Acme,Acme(TM),widget.exe,AcmeWidget,5.6,Stamped"
mkdir -p "$work/native" "$work/win"

echo "--- stampwright.exe stamps each PE32 fixture as the native program does"
for f in "$fixtures"/*.exe "$fixtures"/*.dll; do
  name=$(basename "$f")
  cp "$f" "$work/native/$name"
  cp "$f" "$work/win/$name"
  (cd "$work/native" && run_native "$native/app/stampwright" "$name" "$list" 2>/dev/null; echo $rc > "$name.rc")
  (cd "$work/win" && run_win "$win/app/stampwright.exe" "$name" "$list"; echo $rc > "$name.rc")
  nrc=$(cat "$work/native/$name.rc")
  wrc=$(cat "$work/win/$name.rc")
  [ "$nrc" = "$wrc" ] || fail "$name: exit code $wrc under wine, $nrc natively"
  cmp -s "$work/native/$name" "$work/win/$name" || fail "$name: stamped files differ"
  if [ "$wrc" = 0 ]; then
    cmp -s "$f" "$work/win/$name" && fail "$name: exit 0 but the file is unchanged"
    backup=${name%.*}.~${name##*.}
    cmp -s "$f" "$work/win/$backup" || fail "$name: the backup is not the original file"
  else
    cmp -s "$f" "$work/win/$name" || fail "$name: refused (exit $wrc) but the file changed"
  fi
  echo "$name: exit $wrc, same bytes as native: $(cmp -s "$work/native/$name" "$work/win/$name" && echo yes || echo NO)"
done

echo "--- a bad image: exit 1, the file untouched, no temporary file left"
printf 'MZ this is no image\n' > "$work/win/bad.exe"
cp "$work/win/bad.exe" "$work/bad.orig"
(cd "$work/win" && run_win "$win/app/stampwright.exe" bad.exe "$list"; echo $rc > bad.rc)
[ "$(cat "$work/win/bad.rc")" = 1 ] || fail "bad image: exit $(cat "$work/win/bad.rc"), not 1"
cmp -s "$work/bad.orig" "$work/win/bad.exe" || fail "bad image: the file changed"
ls -A "$work/win" | grep -q '\.tmp$' && fail "a temporary file was left behind"

echo "--- too few arguments: exit 0, nothing touched"
cp "$fixtures/hello.exe" "$work/win/few.exe"
(cd "$work/win" && run_win "$win/app/stampwright.exe" few.exe; echo $rc > few.rc)
[ "$(cat "$work/win/few.rc")" = 0 ] || fail "too few arguments: exit $(cat "$work/win/few.rc"), not 0"
cmp -s "$fixtures/hello.exe" "$work/win/few.exe" || fail "too few arguments: the file changed"
[ -e "$work/win/few.~exe" ] && fail "too few arguments: a backup was made"

echo "--- a path with blanks and non-ASCII letters, given absolute"
mkdir -p "$work/win/dir ä 日本"
cp "$fixtures/hello.exe" "$work/win/dir ä 日本/héllo.exe"
run_win "$win/app/stampwright.exe" "Z:$work/win/dir ä 日本/héllo.exe" "$list"
[ "$rc" = 0 ] || fail "non-ASCII path: exit $rc"
cmp -s "$work/native/hello.exe" "$work/win/dir ä 日本/héllo.exe" || fail "non-ASCII path: stamped file differs"

echo "--- verstamp.exe show and set, against native verstamp"
mkdir -p "$work/vn" "$work/vw"
for f in "$fixtures"/*.exe "$fixtures"/*.dll; do
  name=$(basename "$f")
  cp "$f" "$work/vn/$name"
  cp "$f" "$work/vw/$name"
  for mode in "" "--json"; do
    (cd "$work/vn" && run_native "$native/app/verstamp/verstamp" show $mode "$name" > show.out 2>/dev/null; echo $rc > show.rc)
    (cd "$work/vw" && run_win "$win/app/verstamp/verstamp.exe" show $mode "$name" > show.out 2>/dev/null; echo $rc > show.rc)
    cmp -s "$work/vn/show.rc" "$work/vw/show.rc" || fail "verstamp show $mode $name: exit codes differ"
    tr -d '\r' < "$work/vw/show.out" | cmp -s - "$work/vn/show.out" || fail "verstamp show $mode $name: outputs differ"
  done
  set_args=(set -q --signature=strip -s "CompanyName=Ärger & Söhne 日本" -s "Comments=π ≈ 3.14" --file-version 9.8.7.6)
  (cd "$work/vn" && run_native "$native/app/verstamp/verstamp" "${set_args[@]}" "$name" 2>/dev/null; echo $rc > set.rc)
  (cd "$work/vw" && run_win "$win/app/verstamp/verstamp.exe" "${set_args[@]}" "$name" 2>/dev/null; echo $rc > set.rc)
  cmp -s "$work/vn/set.rc" "$work/vw/set.rc" || fail "verstamp set $name: exit codes differ"
  cmp -s "$work/vn/$name" "$work/vw/$name" || fail "verstamp set $name: written files differ"
  echo "$name: verstamp set exit $(cat "$work/vw/set.rc"), same bytes as native: $(cmp -s "$work/vn/$name" "$work/vw/$name" && echo yes || echo NO)"
done
# The non-ASCII values read back through the Windows program.
(cd "$work/vw" && run_win "$win/app/verstamp/verstamp.exe" show hello.exe > show.out)
grep -q 'Ärger & Söhne 日本' "$work/vw/show.out" || fail "verstamp.exe show does not print the non-ASCII value as UTF-8"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all end-to-end checks passed"
