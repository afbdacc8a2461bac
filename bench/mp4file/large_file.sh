#!/usr/bin/env bash
# Writes a real H.264 + AAC recording larger than 4 GiB through mp4file (no 64-bit create flag)
# and checks it with ffprobe and ffmpeg: packet counts, no warning, and the end decodes.
#   bench/mp4file/large_file.sh [build dir] [work dir] [GiB]
set -euo pipefail
BUILD=${1:-build}
WORK=${2:-$(mktemp -d /tmp/mp4file_large.XXXXXX)}
GIB=${3:-4.3}
BENCH=$BUILD/bench/mp4file/mp4file_bench
mkdir -p "$WORK"
src=$WORK/clip.mp4
out=$WORK/large.mp4
[ -s "$src" ] || ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1280x720:rate=30 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 20 -c:v libx264 -preset ultrafast -b:v 40M \
  -g 60 -pix_fmt yuv420p -c:a aac -ac 1 "$src"

counts=$("$BENCH" large "$src" "$out" "$GIB" | tee /dev/stderr | grep '^video_packets=')
want_v=$(echo "$counts" | sed 's/video_packets=\([0-9]*\).*/\1/')
want_a=$(echo "$counts" | sed 's/.*audio_packets=\([0-9]*\)/\1/')
size=$(stat -c %s "$out")
echo "file size: $size bytes ($(echo "$size / 1073741824" | bc -l | cut -c1-5) GiB)"
[ "$size" -gt 4294967296 ] || { echo "FAIL: not larger than 4 GiB"; exit 1; }

# The moov (at the end) holds co64 chunk offsets, and the mdat after the 32-byte ftyp has a 64-bit size.
if tail -c 64000000 "$out" | grep -a -c co64 >/dev/null; then echo "moov holds co64 chunk offsets"; else echo "FAIL: no co64"; exit 1; fi
mdat=$(od -A n -t x1 -j 32 -N 8 "$out" | tr -d ' \n')
[ "$mdat" = "000000016d646174" ] && echo "mdat has a 64-bit size" || { echo "FAIL: mdat header $mdat"; exit 1; }
probe=$(ffprobe -v warning -count_packets -show_entries stream=index,codec_name,nb_read_packets,duration \
  -of compact=p=0 "$out" 2>"$WORK/probe.err")
echo "$probe"
[ ! -s "$WORK/probe.err" ] || { echo "FAIL: ffprobe warnings:"; cat "$WORK/probe.err"; exit 1; }
echo "$probe" | grep -q "codec_name=h264.*nb_read_packets=$want_v" || { echo "FAIL: video packet count"; exit 1; }
echo "$probe" | grep -q "codec_name=aac.*nb_read_packets=$want_a" || { echo "FAIL: audio packet count"; exit 1; }
# The last seconds lie past 4 GiB: seeking there and decoding must give no error.
ffmpeg -nostdin -v error -sseof -5 -i "$out" -f null - 2>"$WORK/decode.err"
[ ! -s "$WORK/decode.err" ] || { echo "FAIL: decode errors:"; head "$WORK/decode.err"; exit 1; }
echo "PASS: $out is $size bytes, ffprobe counts $want_v video and $want_a audio packets, no warning, the end decodes"
[ "${KEEP:-0}" = 1 ] || rm -f "$out"
