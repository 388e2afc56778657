#!/usr/bin/env bash
# Times a stamping run side by side with what any durable save has to pay, in
# one run of this script:
#   stamp     the ten-value program (build/app/stampwright)
#   verstamp  `verstamp set` of one string and the file version
#   floor     the save's own system calls and nothing else (bench/save_floor.c:
#             read, write a temporary file, fsync, backup link, rename,
#             directory fsync)
#   dd        a durable copy (dd conv=fsync)
#   cp        a plain copy
# on a 75 KB image (tests/fixtures/hello.exe), on the same image with an
# overlay appended up to 5 MB, 50 MB and 500 MB, and the 75 KB image in a
# directory of 20,000 other entries. Every size is timed in several rounds;
# each round is one hyperfine call over all the commands, and a ratio is
# taken per round from the round's medians. The table gives the median of
# those ratios, their spread (lowest-highest) and the number of rounds, and
# the peak resident memory (KB) of one run of each program.
#
#   bench/run.sh [--tiny] [BUILD_DIR]
#
# BUILD_DIR (default: build-bench in the repository) is configured as a
# Release build unless it is already configured; the programs are built in
# it. A directory that is no build directory but holds app/stampwright and
# app/verstamp/verstamp has its programs timed as they are. --tiny runs small sizes once each, to show the script works.
# BENCH_ROUNDS (default 5) sets the rounds; BENCH_RUNS the runs of each
# command in a round (default 20 for images under 10 MB and the directory,
# whose runs take a few milliseconds and vary by as much, and 5 for larger
# ones); BENCH_SIZES (e.g. "75K:0 5M:5242880") the images.
#
# Needs cmake, a C++ and a C compiler, hyperfine, python3 and /usr/bin/time.
# The work files live in BUILD_DIR/bench-work, on the same disk as the build
# (not /tmp, which may be a RAM disk where fsync costs nothing).
set -euo pipefail

tiny=0
if [ "${1:-}" = --tiny ]; then tiny=1; shift; fi
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)
work=$build/bench-work
list="Acme,Widget,5.6.7.8,widget,Copyright-Acme,TM-Acme,widget.exe,AcmeWidget,5.6,Bench"

if [ $tiny = 1 ]; then
  sizes="75K:0 1M:$((1024 * 1024))"; entries=200; rounds=1; warmup=0
  runs_small=2; runs_large=2
else
  sizes=${BENCH_SIZES:-"75K:0 5M:$((5 * 1024 * 1024)) 50M:$((50 * 1024 * 1024)) 500M:$((500 * 1024 * 1024))"}
  entries=20000; rounds=${BENCH_ROUNDS:-5}; warmup=1
  runs_small=${BENCH_RUNS:-20}; runs_large=${BENCH_RUNS:-5}
fi

for tool in cmake cc hyperfine python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

echo "== programs in $build"
if [ -f "$build/CMakeCache.txt" ] || [ ! -x "$build/app/stampwright" ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTAMPWRIGHT_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target stampwright verstamp -j2 >/dev/null
fi
cc -O2 -o "$build/save_floor" "$repo/bench/save_floor.c"

rm -rf "$work"
mkdir -p "$work/bin" "$work/images" "$work/run" "$work/crowded"
# The programs are timed as installed, copied: on some systems a program
# file just written by the linker starts measurably slower than the same
# bytes copied, which would favour whichever program was built last.
cp "$build/app/stampwright" "$build/app/verstamp/verstamp" "$build/save_floor" "$work/bin/"
stamp=$work/bin/stampwright
verstamp=$work/bin/verstamp
floor=$work/bin/save_floor
for entry in $sizes; do
  name=${entry%%:*}
  size=${entry#*:}
  cp "$repo/tests/fixtures/hello.exe" "$work/images/$name.exe"
  if [ "$size" -gt 0 ]; then
    head -c $((size - $(stat -c %s "$work/images/$name.exe"))) /dev/urandom >>"$work/images/$name.exe"
  fi
done
# The crowded directory: the 75 KB image among many other (empty) files.
cp "$repo/tests/fixtures/hello.exe" "$work/images/hello.exe"
(cd "$work/crowded" && seq -f 'entry%05g.dat' 1 "$entries" | xargs touch)

# Every program must succeed on every image before anything is timed.
for entry in $sizes; do
  name=${entry%%:*}
  cp "$work/images/$name.exe" "$work/run/check.exe"
  "$stamp" "$work/run/check.exe" "$list"
  cp "$work/images/$name.exe" "$work/run/check.exe"
  "$verstamp" set -q -s CompanyName=Acme --file-version 5.6.7.8 "$work/run/check.exe"
  cp "$work/images/$name.exe" "$work/run/check.exe"
  "$floor" "$work/run/check.exe" "$work/run/check.~exe"
  cmp -s "$work/images/$name.exe" "$work/run/check.exe" || { echo "save_floor changed the bytes" >&2; exit 1; }
  rm -f "$work/run/check."*
done

echo "== load before: $(uptime)"
results=$work/results.txt
: >"$results"
for entry in $sizes "dir:0"; do
  name=${entry%%:*}
  if [ "$name" = dir ]; then
    src=$work/images/hello.exe
  else
    src=$work/images/$name.exe
  fi
  dst=$work/run/target.exe
  runs=$runs_large
  if [ "$(stat -c %s "$src")" -lt $((10 * 1024 * 1024)) ]; then runs=$runs_small; fi
  bak=$work/run/target.~exe
  out=$work/run/copy.exe
  # Every command starts from the same state: the target freshly copied, and
  # the backup and the copies of the previous run deleted. The copies go to
  # a name of their own so that the commands also free the same amount of
  # page cache before they run: on a virtual machine whose host takes back
  # the memory the guest frees, writing into pages freed a few seconds ago
  # costs far more than writing into pages freed just now, and a copy that
  # alone deleted its target just before it ran would be favoured.
  fresh="sh -c \"cp '$src' '$dst' && rm -f '$bak' '$out' && sync\""
  for round in $(seq 1 "$rounds"); do
    json=$work/$name-$round.json
    if [ "$name" = dir ]; then
      # The same stamp, and the same floor, in an empty directory and in
      # the crowded one (where the directory's own fsync may cost more).
      crowded=$work/crowded/target.exe
      fresh_crowded="sh -c \"cp '$src' '$crowded' && rm -f '$work/crowded/target.~exe' && sync\""
      hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$json" \
        --command-name stamp --prepare "$fresh" "'$stamp' '$dst' '$list'" \
        --command-name crowded --prepare "$fresh_crowded" "'$stamp' '$crowded' '$list'" \
        --command-name floor --prepare "$fresh" "'$floor' '$dst' '$bak'" \
        --command-name floor_crowded --prepare "$fresh_crowded" \
        "'$floor' '$crowded' '$work/crowded/target.~exe'" >/dev/null 2>>"$work/hyperfine.log"
    else
      hyperfine -N --style none --warmup "$warmup" --runs "$runs" --export-json "$json" \
        --command-name stamp --prepare "$fresh" "'$stamp' '$dst' '$list'" \
        --command-name verstamp --prepare "$fresh" \
        "'$verstamp' set -q -s CompanyName=Acme --file-version 5.6.7.8 '$dst'" \
        --command-name floor --prepare "$fresh" "'$floor' '$dst' '$bak'" \
        --command-name dd --prepare "$fresh" "dd if='$src' of='$out' bs=1M conv=fsync status=none" \
        --command-name cp --prepare "$fresh" "cp '$src' '$out'" >/dev/null 2>>"$work/hyperfine.log"
    fi
    python3 - "$json" "$name" >>"$results" <<'EOF'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
print(sys.argv[2], " ".join(f"{r['command']}={statistics.median(r['times'])}" for r in data["results"]))
EOF
  done
  if [ "$name" != dir ]; then
    rss=""
    for program in stamp verstamp floor dd cp; do
      cp "$src" "$dst"
      rm -f "$bak"
      case $program in
        stamp) cmd=("$stamp" "$dst" "$list") ;;
        verstamp) cmd=("$verstamp" set -q -s CompanyName=Acme --file-version 5.6.7.8 "$dst") ;;
        floor) cmd=("$floor" "$dst" "$bak") ;;
        dd) rm -f "$dst"; cmd=(dd "if=$src" "of=$dst" bs=1M conv=fsync status=none) ;;
        cp) rm -f "$dst"; cmd=(cp "$src" "$dst") ;;
      esac
      kb=$(/usr/bin/time -f %M "${cmd[@]}" 2>&1 >/dev/null | tail -n 1)
      rss="$rss rss_$program=$kb"
    done
    echo "$name bytes=$(stat -c %s "$src")$rss" >>"$results"
  fi
done
rm -f "$work/run/target."* "$work/run/copy.exe" "$work/crowded/target."*
echo "== load after: $(uptime)"

python3 - "$results" "$tiny" <<'EOF'
import statistics, sys
rounds, info, order = {}, {}, []
for line in open(sys.argv[1]):
    name, *fields = line.split()
    values = dict(f.split("=") for f in fields)
    if name not in order:
        order.append(name)
    if "bytes" in values:
        info[name] = {k: int(v) for k, v in values.items()}
    else:
        rounds.setdefault(name, []).append({k: float(v) for k, v in values.items()})

def spread(values):
    return f"{statistics.median(values):5.2f} [{min(values):.2f}-{max(values):.2f}]"

print()
print("medians of per-round ratios [lowest-highest], n rounds; times are medians in ms; peak RSS in KB")
print(f"{'size':>5} {'bytes':>10} {'stamp':>8} {'floor':>8} {'dd':>8} {'cp':>8}"
      f" {'stamp/dd':>17} {'stamp/floor':>17} {'verstamp/dd':>17} {'n':>2}"
      f" {'rss stamp':>9} {'verstamp':>9} {'floor':>7} {'dd':>6} {'cp':>6}")
verdicts = []
limits = {"75K": 1.3, "5M": 1.1, "50M": 1.2, "500M": 1.1}
for name in order:
    rs = rounds[name]
    if name == "dir":
        extra = [(r["crowded"] - r["stamp"]) * 1000 for r in rs]
        floor = [(r["floor_crowded"] - r["floor"]) * 1000 for r in rs]
        print(f"  dir: in a directory of other entries the 75K stamp costs"
              f" {statistics.median(extra):+.2f} ms [{min(extra):+.2f} to {max(extra):+.2f}] more,"
              f" the floor {statistics.median(floor):+.2f} ms [{min(floor):+.2f} to {max(floor):+.2f}], n={len(rs)}")
        verdicts.append(("directory adds < 5 ms", statistics.median(extra) < 5))
        continue
    ms = {k: statistics.median(r[k] for r in rs) * 1000 for k in rs[0]}
    vs_dd = [r["stamp"] / r["dd"] for r in rs]
    vs_floor = [r["stamp"] / r["floor"] for r in rs]
    v_dd = [r["verstamp"] / r["dd"] for r in rs]
    i = info[name]
    print(f"{name:>5} {i['bytes']:>10} {ms['stamp']:8.2f} {ms['floor']:8.2f} {ms['dd']:8.2f} {ms['cp']:8.2f}"
          f" {spread(vs_dd):>17} {spread(vs_floor):>17} {spread(v_dd):>17} {len(rs):>2}"
          f" {i['rss_stamp']:>9} {i['rss_verstamp']:>9} {i['rss_floor']:>7} {i['rss_dd']:>6} {i['rss_cp']:>6}")
    if name in limits:
        verdicts.append((f"{name}: stamp/dd <= {limits[name]}", statistics.median(vs_dd) <= limits[name]))
    # The image's headers and section data: all of it but the overlay.
    verdicts.append((f"{name}: peak RSS <= 16 MB + section data",
                     i["rss_stamp"] <= 16 * 1024 + 75268 // 1024))
if sys.argv[2] == "0":
    print()
    for text, ok in verdicts:
        print(f"  {text}: {'holds' if ok else 'MISSED'}")
EOF
