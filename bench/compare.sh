#!/usr/bin/env bash
# Every side-by-side comparison with FFmpeg, in one table.
#
#   bench/compare.sh [build dir=build] [work dir=a new one under /tmp] [step ...]
#
# Each step below is a benchmark that prints, besides its own report, one line per comparison:
#   COMPARE<TAB>job<TAB>ours<TAB>ffmpeg<TAB>ratio<TAB>goal<TAB>met     (see compare_row.h)
# Its full report goes to WORK/<step>.log; the table keeps only those lines. Naming steps after
# the work dir runs only those. Steps run one after the other, never in parallel, so that no
# benchmark times another one's load.
set -uo pipefail
BUILD=$(realpath "${1:-build}")
WORK=${2:-$(mktemp -d /tmp/compare.XXXXXX)}
shift $(( $# < 2 ? $# : 2 ))
WANTED=("$@")
B=$BUILD/bench
HERE=$(cd "$(dirname "$0")" && pwd)
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
mkdir -p "$WORK"
WORK=$(realpath "$WORK")

# step NAME COMMAND...: runs the benchmark when it is wanted and built.
rows=()
step() {
    local name=$1; shift
    if [ ${#WANTED[@]} -gt 0 ] && [[ ! " ${WANTED[*]} " == *" $name "* ]]; then return; fi
    local program=$1
    [ "$program" = taskset ] && program=$4
    if ! command -v "$program" > /dev/null; then echo "skipped $name: $program is not built" >&2; return; fi
    echo "running $name ..." >&2
    local t0=$SECONDS
    "$@" > "$WORK/$name.log" 2>&1 || echo "  $name exited with $? (see $WORK/$name.log)" >&2
    echo "  $name took $((SECONDS - t0)) s" >&2
    while IFS= read -r line; do rows+=("$line"); done < <(grep -a '^COMPARE	' "$WORK/$name.log")
}

step conversion  "$B/conversion/conversion_bench" 60 "$WORK/conversion" 3
# The same on two cores: both sides see two, so a gain there comes from doing less.
step conversion_2cores taskset -c 0,1 "$B/conversion/conversion_bench" 60 "$WORK/conversion_2cores" 3
step transcoder  "$B/transcoder/transcoder_encode_bench" --dir "$WORK/transcoder"
step audio       taskset -c 1 "$B/audio/audio_encode_bench"
step recording   "$B/recording/recording_bench"
step mp4file     "$HERE/mp4file/run_benchmarks.sh" "$BUILD" "$WORK/mp4file"
# Ten runs: the goal holds in every one. On the benchmark cores, as the other steps are run.
step put_latency "$B/component/put_latency_bench" 200000 1024 10

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores ($cpu), load average before the run: $LOAD_BEFORE"
echo
echo "| job | ours | FFmpeg | ratio | goal | met |"
echo "|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
    IFS=$'\t' read -r _ job ours theirs ratio goal met <<< "$row"
    echo "| $job | $ours | $theirs | $ratio | $goal | $met |"
done
echo
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg); reports in $WORK"
