#!/usr/bin/env bash
# What the check of the written image costs a save. Builds the program twice
# in Release: from the tree as it is, and from a copy of the tree whose writer
# skips the check (its two lines in pe/write/pe_writer.cpp removed in the copy
# only). Times both against a durable copy (dd with conv=fsync) on a small
# image and on a 50 MB one (a fixture with a large overlay appended), and
# reports the peak resident memory of one run of each.
#
#   bench/check_cost.sh [WORK_DIR]     (default: build-check-cost in the repository)
#
# Needs cmake, a C++ compiler, hyperfine, jq and /usr/bin/time. The work files
# live in WORK_DIR, on the same disk as the repository (not /tmp, which may be
# a RAM disk where fsync costs nothing).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$repo/build-check-cost}
list="Acme,Widget,5.6.7.8,widget,Copyright-Acme,TM-Acme,widget.exe,AcmeWidget,5.6,Bench"
large_size=$((50 * 1024 * 1024))

for tool in cmake hyperfine jq /usr/bin/time tar; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
mkdir -p "$work"

echo "== the tree without the check, in $work/src-unchecked"
rm -rf "$work/src-unchecked"
mkdir -p "$work/src-unchecked"
tar -C "$repo" --exclude='./build*' --exclude='./.git' -cf - . | tar -C "$work/src-unchecked" -xf -
writer=$work/src-unchecked/pe/write/pe_writer.cpp
for line in 'const TSaveSnapshot before(\*this);' 'CheckWrittenImage(before, \*this, s, start);'; do
  [ "$(grep -c "$line" "$writer")" = 1 ] || { echo "the writer no longer has: $line" >&2; exit 2; }
  sed -i "/$line/d" "$writer"
done

build() {  # build SOURCE_DIR BUILD_DIR
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DSTAMPWRIGHT_TESTS=OFF >/dev/null
  cmake --build "$2" --target stampwright -j"$(nproc)" >/dev/null
}
echo "== release builds"
build "$repo" "$work/checked"
build "$work/src-unchecked" "$work/unchecked"
checked=$work/checked/app/stampwright
unchecked=$work/unchecked/app/stampwright

images=$work/images
mkdir -p "$images"
cp "$repo/tests/fixtures/hello.exe" "$images/small.exe"
cp "$repo/tests/fixtures/hello.exe" "$images/large.exe"
head -c $((large_size - $(stat -c %s "$images/large.exe"))) /dev/urandom >>"$images/large.exe"

# Both programs must succeed and write the same bytes.
for image in small large; do
  cp "$images/$image.exe" "$images/checked.exe"
  cp "$images/$image.exe" "$images/unchecked.exe"
  "$checked" "$images/checked.exe" "$list"
  "$unchecked" "$images/unchecked.exe" "$list"
  cmp "$images/checked.exe" "$images/unchecked.exe" || { echo "the two programs wrote different images" >&2; exit 1; }
  rm -f "$images"/checked.* "$images"/unchecked.* "$images"/*.~exe
done

median() { jq -r ".results[$2].median" "$1"; }
rss() {  # rss PROGRAM IMAGE
  cp "$images/$2.exe" "$images/target.exe"
  rm -f "$images/target.~exe"
  /usr/bin/time -v "$1" "$images/target.exe" "$list" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

printf '\n%-6s %10s %11s %13s %11s %9s %11s %13s %13s %13s\n' \
  image bytes checked_ms unchecked_ms dd_fsync_ms check_ms checked/dd unchecked/dd rss_checked rss_unchecked
for image in small large; do
  src=$images/$image.exe
  dst=$images/target.exe
  json=$work/$image.json
  prepare="sh -c \"cp '$src' '$dst' && rm -f '$images/target.~exe' && sync\""
  hyperfine -N --style none --warmup 3 --min-runs 30 --export-json "$json" \
    --command-name checked --prepare "$prepare" "'$checked' '$dst' '$list'" \
    --command-name unchecked --prepare "$prepare" "'$unchecked' '$dst' '$list'" \
    --command-name dd --prepare "sh -c \"rm -f '$dst' && sync\"" \
    "dd if='$src' of='$dst' bs=1M conv=fsync status=none" >/dev/null
  with=$(median "$json" 0)
  without=$(median "$json" 1)
  dd=$(median "$json" 2)
  bytes=$(stat -c %s "$src")
  rss_with=$(rss "$checked" "$image")
  rss_without=$(rss "$unchecked" "$image")
  awk -v n="$image" -v b="$bytes" -v w="$with" -v o="$without" -v d="$dd" -v rw="$rss_with" -v ro="$rss_without" 'BEGIN {
    printf "%-6s %10d %11.2f %13.2f %11.2f %9.2f %11.2f %13.2f %10d KB %10d KB\n",
      n, b, w * 1000, o * 1000, d * 1000, (w - o) * 1000, w / d, o / d, rw, ro
    printf "%-6s peak memory / file size: %.2f checked, %.2f unchecked\n", "", rw * 1024 / b, ro * 1024 / b }'
done
echo
echo "targets: stamp <= 2x dd on the small image, <= 1.5x dd on the 50 MB one;"
echo "         peak memory <= 2.5x the size of the 50 MB image"
