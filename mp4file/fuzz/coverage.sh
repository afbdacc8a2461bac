#!/usr/bin/env bash
# Line and branch coverage of mp4file/src reached by a fuzz corpus (clang source-based coverage).
#   mp4file/fuzz/coverage.sh <corpus dir> [out dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
corpus=$1
out=${2:-build-fuzz-cov}
mkdir -p "$out"
clang++ -std=c++20 -O1 -fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping \
  -Imp4file/include -Imp4file/src -Imp4file/fuzz mp4file/src/*.cpp mp4file/fuzz/mp4file_fuzzer.cpp \
  -o "$out/mp4file_fuzzer_cov"
LLVM_PROFILE_FILE="$out/fuzz.profraw" "$out/mp4file_fuzzer_cov" -runs=0 "$corpus" >/dev/null 2>&1
llvm-profdata-14 merge -sparse "$out/fuzz.profraw" -o "$out/fuzz.profdata"
llvm-cov-14 report "$out/mp4file_fuzzer_cov" -instr-profile="$out/fuzz.profdata" mp4file/src
