#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a set time on its seed
# corpus and reports, per target, the executions and the findings.
#
#   tests/fuzz/run_fuzzers.sh [-t SECONDS] [-j PARALLEL] [-b BUILD_DIR] [-w WORK_DIR]
#                             [--keep-going] [--save-findings] [TARGET...]
#
#   -t SECONDS       time per target (default 600)
#   -j PARALLEL      targets run at once (default 1)
#   -b BUILD_DIR     the clang build with STAMPWRIGHT_FUZZ=ON (default
#                    build-fuzz; configured and built when it lacks a target)
#   -w WORK_DIR      corpora, logs and findings (default BUILD_DIR/fuzz-work);
#                    the corpus grows from run to run
#   --keep-going     go on after a finding (libFuzzer's fork mode) instead of
#                    stopping the target at the first one
#   --save-findings  copy every finding into tests/fuzz/regressions/TARGET/,
#                    where the normal test suite replays it
#   TARGET           version_block, command_text, image_load, update, verstamp_input,
#                    resource_decoder
#
# Exit status: 0 when no target found anything, 1 otherwise, 2 on bad usage.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds=600
parallel=1
build="$root/build-fuzz"
work=""
keep_going=0
save_findings=0
targets=()

while [ $# -gt 0 ]; do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    -j) parallel="$2"; shift 2 ;;
    -b) build="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    -w) work="$2"; shift 2 ;;
    --keep-going) keep_going=1; shift ;;
    --save-findings) save_findings=1; shift ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(version_block command_text image_load update verstamp_input resource_decoder)
work="${work:-$build/fuzz-work}"

for t in "${targets[@]}"; do
  case "$t" in
    version_block|command_text|image_load|update|verstamp_input|resource_decoder) ;;
    *) echo "unknown target $t" >&2; exit 2 ;;
  esac
done

# ---- build ----
need_build=0
for t in "${targets[@]}"; do [ -x "$build/tests/fuzz/fuzz_$t" ] || need_build=1; done
if [ "$need_build" = 1 ]; then
  echo "== building the fuzz targets in $build"
  cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSTAMPWRIGHT_FUZZ=ON >/dev/null
  cmake --build "$build" -j2 --target $(printf 'fuzz_%s ' "${targets[@]}")
fi

# ---- per-target settings ----
seed_files() {
  case "$1" in
    version_block) ls "$root"/tests/versioninfo/data/*.bin ;;
    command_text) ls "$here"/seeds/command_text/* ;;
    verstamp_input) ls "$here"/seeds/verstamp_input/* ;;
    resource_decoder) ls "$here"/seeds/resource_decoder/* ;;
    image_load|update) ls "$root"/tests/fixtures/*.exe "$root"/tests/fixtures/*.dll \
                          "$root"/tests/fixtures/x64/*.exe "$root"/tests/fixtures/x64/*.dll ;;
  esac
}
max_len() {
  case "$1" in
    version_block) echo 8192 ;;
    command_text) echo 1024 ;;
    verstamp_input) echo 4096 ;;
    # Large enough for trees whose tables overlap or share long names, the
    # shapes that decode into far more than their size.
    resource_decoder) echo 1048576 ;;
    image_load) echo 1048576 ;;
    *) echo 131072 ;;
  esac
}
dict() {
  case "$1" in
    version_block) echo "$here/dicts/version_block.dict" ;;
    command_text) echo "$here/dicts/command_text.dict" ;;
    verstamp_input) echo "$here/dicts/verstamp_input.dict" ;;
    *) echo "$here/dicts/image.dict" ;;
  esac
}

run_target() {
  local t="$1" dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/seeds" "$dir/findings"
  rm -f "$dir/seeds"/*
  seed_files "$t" | while read -r f; do cp "$f" "$dir/seeds/"; done
  local regressions="$here/regressions/$t"
  local extra=()
  [ -d "$regressions" ] && extra+=("$regressions")
  local mode=()
  [ "$keep_going" = 1 ] && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  local start end
  start=$(date +%s)
  # The first folder receives the new inputs; seeds and past findings are
  # only read.
  ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=0}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$build/tests/fuzz/fuzz_$t" "${mode[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
      -dict="$(dict "$t")" -print_final_stats=1 -artifact_prefix="$dir/findings/" \
      "$dir/corpus" "$dir/seeds" "${extra[@]}" >"$dir/log" 2>&1 || true
  end=$(date +%s)
  echo $((end - start)) >"$dir/seconds"
}

# ---- run, at most $parallel at once ----
echo "== fuzzing ${targets[*]} for ${seconds}s each, $parallel at once; work in $work"
running=0
for t in "${targets[@]}"; do
  rm -f "$work/$t/log"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

# ---- report ----
status=0
failed=0
printf '\n%-14s %8s %12s %9s %8s  %s\n' target seconds executions exec/s corpus findings
for t in "${targets[@]}"; do
  dir="$work/$t"
  log="$dir/log"
  execs=$(grep -a '^stat::number_of_executed_units:' "$log" | tail -1 | awk '{print $2}' || true)
  if [ -z "$execs" ]; then
    # Fork mode prints progress lines "#N: ..." instead of final stats.
    execs=$(grep -aoE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  fi
  execs=${execs:-0}
  secs=$(cat "$dir/seconds" 2>/dev/null || echo 0)
  rate=$(( secs > 0 ? execs / secs : 0 ))
  corpus=$(find "$dir/corpus" -type f | wc -l)
  findings=$(find "$dir/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) -newer "$dir/seeds" 2>/dev/null | sort)
  count=$(printf '%s' "$findings" | grep -c . || true)
  printf '%-14s %8s %12s %9s %8s  %s\n' "$t" "$secs" "$execs" "$rate" "$corpus" "$count"
  bad=0
  if [ "$execs" = 0 ]; then
    echo "  $t: no input was executed, see $log"
    bad=1
  fi
  if grep -aqE '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|uncaught exception|terminate called' "$log" && [ "$count" = 0 ]; then
    echo "  $t: the log reports a failure without an artifact, see $log"
    bad=1
  fi
  if [ "$count" != 0 ]; then
    bad=1
    for f in $findings; do
      echo "  finding: $f"
      if [ "$save_findings" = 1 ]; then
        mkdir -p "$here/regressions/$t"
        kind="$(basename "$f" | cut -d- -f1)"
        cp "$f" "$here/regressions/$t/$kind-$(sha1sum "$f" | cut -c1-16)"
      fi
    done
    echo "  log: $log"
    { grep -aE 'what\(\)|^==[0-9]+==ERROR|^SUMMARY|^    #[0-9]+ .* in (sw|swfuzz)::' "$log" || true; } | head -20 | sed 's/^/    /'
  fi
  if [ "$bad" = 1 ]; then
    status=1
    failed=$((failed + 1))
  fi
done
echo "fuzzing: $(( ${#targets[@]} - failed )) passed, $failed failed"
exit "$status"
