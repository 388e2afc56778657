#!/usr/bin/env bash
# Stamps a copy of every fixture image with two builds of the programs and
# compares what they write: the exit codes, the messages and the bytes of the
# stamped files must be the same. For a change meant to make saving faster
# without changing what is saved.
#
#   bench/same_output.sh BUILD_DIR_BEFORE BUILD_DIR_AFTER [WORK_DIR]
#
# Each BUILD_DIR holds app/stampwright and app/verstamp/verstamp. Besides the
# fixtures, one image with a 3 MB overlay appended is stamped too.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
work=${3:-$(mktemp -d "$repo/build-same-output.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)
list="Acme,Widget,5.6.7.8,widget,Copyright-Acme,TM-Acme,widget.exe,AcmeWidget,5.6,Same"

mkdir -p "$work/images"
cp "$repo"/tests/fixtures/*.exe "$repo"/tests/fixtures/*.dll "$repo"/tests/fixtures/x64/*.exe "$work/images/" 2>/dev/null || true
cp "$repo/tests/fixtures/overlay.exe" "$work/images/overlay_large.exe"
head -c $((3 * 1024 * 1024)) /dev/urandom >>"$work/images/overlay_large.exe"

# run BUILD_DIR SIDE IMAGE KIND: stamps a copy; leaves the result, the exit
# code and the messages in WORK/SIDE.
run() {
  local dir=$work/$2
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$work/images/$3" "$dir/$3"
  set +e
  if [ "$4" = stampwright ]; then
    (cd "$dir" && "$1/app/stampwright" "$3" "$list") >"$dir/out" 2>"$dir/err"
  else
    (cd "$dir" && "$1/app/verstamp/verstamp" set -s "CompanyName=Acme Corp" -s Comments=Same \
      --file-version 5.6.7.8 "$3") >"$dir/out" 2>"$dir/err"
  fi
  echo $? >"$dir/status"
  set -e
}

differ=0
compared=0
for path in "$work"/images/*; do
  image=$(basename "$path")
  for kind in stampwright verstamp; do
    run "$before" before "$image" "$kind"
    run "$after" after "$image" "$kind"
    for f in status out err "$image"; do
      if ! cmp -s "$work/before/$f" "$work/after/$f"; then
        echo "DIFFERENT: $kind $image ($f)"
        differ=1
      fi
    done
    compared=$((compared + 1))
    echo "$kind $image: exit $(cat "$work/after/status")"
  done
done
[ $differ = 0 ] && echo "same output for all $compared stampings"
exit $differ
