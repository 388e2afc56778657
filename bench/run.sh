#!/usr/bin/env bash
# Times stamping against the floors any safe save has to pay: a durable copy
# (dd with conv=fsync) and a plain cp, on a small image and on a 50 MB image
# (a fixture with a large overlay appended). Reports median times, the ratios
# to both floors and the peak resident memory of one stamping run.
#
#   bench/run.sh [BUILD_DIR]     (default: build-bench in the repository)
#
# Needs cmake, a C++ compiler, hyperfine, jq and /usr/bin/time. The work files
# live in BUILD_DIR/bench-work, on the same disk as the build (not /tmp, which
# may be a RAM disk where fsync costs nothing).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
work=$build/bench-work
list="Acme,Widget,5.6.7.8,widget,Copyright-Acme,TM-Acme,widget.exe,AcmeWidget,5.6,Bench"
large_size=$((50 * 1024 * 1024))

for tool in cmake hyperfine jq /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

echo "== release build in $build"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTAMPWRIGHT_TESTS=OFF >/dev/null
cmake --build "$build" --target stampwright -j"$(nproc)" >/dev/null
program=$build/app/stampwright

rm -rf "$work"
mkdir -p "$work"
cp "$repo/tests/fixtures/hello.exe" "$work/small.exe"
# The large image: hello.exe followed by an overlay up to 50 MB.
cp "$repo/tests/fixtures/hello.exe" "$work/large.exe"
head -c $((large_size - $(stat -c %s "$work/large.exe"))) /dev/urandom >>"$work/large.exe"

# One sanity run on each image before timing: the stamp must succeed.
for image in small large; do
  cp "$work/$image.exe" "$work/check.exe"
  "$program" "$work/check.exe" "$list"
  rm -f "$work/check.exe" "$work/check.~exe"
done

median() { jq -r ".results[$2].median" "$1"; }

printf '\n%-6s %10s %12s %12s %12s %9s %9s %12s %9s\n' \
  image bytes stamp_ms dd_fsync_ms cp_ms vs_dd vs_cp peak_rss_kb rss/size
results=()
for image in small large; do
  src=$work/$image.exe
  dst=$work/target.exe
  json=$work/$image.json
  # No shell between hyperfine and the timed programs (-N); each run starts
  # from a fresh target with no dirty pages left from the previous one.
  hyperfine -N --style none --warmup 3 --min-runs 15 --export-json "$json" \
    --command-name stamp --prepare "sh -c \"cp '$src' '$dst' && rm -f '$work/target.~exe' && sync\"" \
    "'$program' '$dst' '$list'" \
    --command-name dd --prepare "sh -c \"rm -f '$dst' && sync\"" \
    "dd if='$src' of='$dst' bs=1M conv=fsync status=none" \
    --command-name cp --prepare "sh -c \"rm -f '$dst' && sync\"" \
    "cp '$src' '$dst'" >/dev/null

  stamp=$(median "$json" 0)
  dd=$(median "$json" 1)
  plain=$(median "$json" 2)

  cp "$src" "$dst"
  rm -f "$work/target.~exe"
  rss=$(/usr/bin/time -v "$program" "$dst" "$list" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident set size/ {print $2}')
  bytes=$(stat -c %s "$src")

  row=$(awk -v n="$image" -v b="$bytes" -v s="$stamp" -v d="$dd" -v c="$plain" -v r="$rss" 'BEGIN {
    printf "%-6s %10d %12.2f %12.2f %12.2f %9.2f %9.2f %12d %9.2f",
      n, b, s * 1000, d * 1000, c * 1000, s / d, s / c, r, r * 1024 / b }')
  echo "$row"
  results+=("$image $(awk -v s="$stamp" -v d="$dd" -v r="$rss" -v b="$bytes" \
             'BEGIN { printf "%.4f %.4f", s / d, r * 1024 / b }')")
done

echo
echo "targets: stamp <= 2x dd on the small image, <= 1.5x dd on the 50 MB one;"
echo "         peak memory <= 2.5x the size of the 50 MB image"
status=0
for r in "${results[@]}"; do
  read -r image vs_dd rss_ratio <<<"$r"
  limit=2.0
  [ "$image" = large ] && limit=1.5
  if awk -v v="$vs_dd" -v l="$limit" 'BEGIN { exit !(v <= l) }'; then
    echo "  $image: time ratio $vs_dd <= $limit  ok"
  else
    echo "  $image: time ratio $vs_dd >  $limit  MISSED"; status=1
  fi
  if [ "$image" = large ]; then
    if awk -v v="$rss_ratio" 'BEGIN { exit !(v <= 2.5) }'; then
      echo "  $image: memory ratio $rss_ratio <= 2.5  ok"
    else
      echo "  $image: memory ratio $rss_ratio >  2.5  MISSED"; status=1
    fi
  fi
done
exit $status
