#!/usr/bin/env bash
# The mp4file figures in one run: write MB/s next to fwrite and ffmpeg -c copy, and read cost
# per call over 1-, 10- and 60-minute tracks.
#   bench/mp4file/run_benchmarks.sh [build dir] [work dir]
set -euo pipefail
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /tmp/mp4file_bench.XXXXXX)}
BENCH=$BUILD/bench/mp4file/mp4file_bench
mkdir -p "$WORK"
echo "work dir: $WORK"

# 60 s of 720p30 H.264 at 8 Mbit/s: samples from a few KiB to a few hundred KiB.
src=$WORK/src.mp4
[ -s "$src" ] || ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1280x720:rate=30 -t 60 \
  -c:v libx264 -preset ultrafast -b:v 8M -g 60 -pix_fmt yuv420p "$src"

echo "== write: synthetic samples of 1..100 KiB, MP4WriteSample vs fwrite with the same buffer size (9 interleaved rounds)"
"$BENCH" write "$WORK" 1024

echo "== write: the same H.264 remuxed by mp4file and by ffmpeg -c copy"
"$BENCH" remux "$src" "$WORK"
times=()
for i in 1 2 3 4 5; do
  t0=$(date +%s.%N)
  ffmpeg -nostdin -y -v error -i "$src" -map 0:v -c copy "$WORK/ffcopy.mp4"
  t1=$(date +%s.%N)
  times+=("$(echo "$t1 - $t0" | bc -l)")
done
size=$(stat -c %s "$WORK/ffcopy.mp4")
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
best=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 1p)
printf 'ffmpeg -c copy: %.1f MB out, median %.3f s = %.1f MB/s, best %.1f MB/s\n' \
  "$(echo "$size / 1000000" | bc -l)" "$median" "$(echo "$size / 1000000 / $median" | bc -l)" \
  "$(echo "$size / 1000000 / $best" | bc -l)"
rm -f "$WORK/ffcopy.mp4"

echo "== read: per-call cost over every sample of a 30 fps track"
"$BENCH" read "$WORK" 1 10 60
