#!/usr/bin/env bash
# CI's short run of the fuzz targets, so that they keep building and running:
# installs clang with its sanitizer and libFuzzer runtimes, builds the
# targets with STAMPWRIGHT_FUZZ=ON, and runs each of the six on its seed
# corpus for a short while (about a minute in all, two at a time). Fails on
# any finding.
#
#   tests/fuzz/ci_smoke.sh [SECONDS_PER_TARGET]   (default 15)
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends clang libclang-rt-dev
fi

build="${STAMPWRIGHT_FUZZ_BUILD:-build-fuzz-ci}"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTAMPWRIGHT_FUZZ=ON
cmake --build "$build" -j2 --target fuzz_targets

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tests/fuzz/run_fuzzers.sh -t "${1:-15}" -j 2 -b "$build" -w "$work" version_block command_text image_load update verstamp_input resource_decoder
