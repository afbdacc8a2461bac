#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, build-fuzz/) and runs each one briefly on a copy
# of its corpus kept in the repository. A crash, a leak, a timeout or an out-of-memory fails the run.
#   scripts/fuzz.sh [SECONDS per target, default 30] [TARGET ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMC_BUILD_FUZZ=ON -DMC_BUILD_TESTS=OFF -DMC_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target mp4file_fuzzer summary_fuzzer frame_splitter_fuzzer put_sequence_fuzzer \
  conversion_fuzzer

# target  binary                                  corpus                      max input  per-input timeout
targets=(
  "mp4file       build-fuzz/mp4file/fuzz/mp4file_fuzzer  mp4file/fuzz/seeds          200000     20"
  "summary       build-fuzz/fuzz/summary_fuzzer          fuzz/corpus/summary         4096       10"
  "frames        build-fuzz/fuzz/frame_splitter_fuzzer   fuzz/corpus/frame_splitter  65536      20"
  "puts          build-fuzz/fuzz/put_sequence_fuzzer     fuzz/corpus/put_sequence    16384      30"
  "conversion    build-fuzz/fuzz/conversion_fuzzer       fuzz/corpus/conversion      65536      60"
)
wanted=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for entry in "${targets[@]}"; do
  read -r name binary corpus maxlen timeout <<<"$entry"
  if [ ${#wanted[@]} -gt 0 ] && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  mkdir -p "$work/$name"
  cp "$corpus"/* "$work/$name"/ 2>/dev/null || true
  # The reader also starts from the test media ffmpeg made for the tests, when they were built.
  [ "$name" = mp4file ] && cp build/mp4file/tests/media/*.mp4 "$work/$name"/ 2>/dev/null || true
  echo "fuzz: $name for $seconds s"
  # Findings are written to the work directory; the log line names the file to reproduce with.
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$binary" -max_total_time="$seconds" -print_final_stats=1 \
    -rss_limit_mb=3072 -max_len="$maxlen" -timeout="$timeout" -artifact_prefix="$work/" "$work/$name" \
    >"$work/$name.log" 2>&1 || true
  # The last progress line carries the coverage reached (cov: edges, ft: features, corp: corpus).
  grep -E "^#[0-9]+" "$work/$name.log" | tail -n 1 || true
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done )" "$work/$name.log" || true
  if ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* >/dev/null 2>&1; then
    tail -n 80 "$work/$name.log"
    mkdir -p fuzz-findings && cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* fuzz-findings/ 2>/dev/null || true
    echo "fuzz: $name found a failure, inputs copied to fuzz-findings/"
    exit 1
  fi
done
echo "fuzz: clean"
