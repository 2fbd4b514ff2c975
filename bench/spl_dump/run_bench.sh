#!/bin/sh
# spl_dump throughput against ffprobe -show_packets on large H.264 and MPEG-2 video elementary streams
# and on a 10-minute transport stream (H.264 video and MPEG audio), made with x264 and ffmpeg.
# Usage: run_bench.sh SPL_DUMP [WORK_DIR]
#   SPL_DUMP  the spl_dump program
#   WORK_DIR  keeps the generated streams for later runs; without it they go to a temporary
#             folder removed at the end, on failure and on interruption
set -e
usage() { sed -n '3,6p' "$0" | sed 's/^# //'; }
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) echo "run_bench.sh: error: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  '') echo "run_bench.sh: error: missing SPL_DUMP" >&2; usage >&2; exit 2 ;;
esac
[ $# -le 2 ] || { echo "run_bench.sh: error: unexpected argument '$3'" >&2; usage >&2; exit 2; }
tool="$1"
[ -x "$tool" ] && [ ! -d "$tool" ] || { echo "run_bench.sh: error: '$tool' is not a program" >&2; exit 1; }
case "$tool" in /*) ;; *) tool="$PWD/$tool" ;; esac
if [ -n "${2:-}" ]; then
  work="$2"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
fi
cd "$work"
if [ ! -s big.264 ]; then
  ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -t 20 -pix_fmt yuv420p -f yuv4mpegpipe - |
    x264 --quiet --demuxer y4m --preset veryfast --bframes 3 --crf 12 -o base.264 -
  : > big.264; i=0; while [ $i -lt 8 ]; do cat base.264 >> big.264; i=$((i+1)); done
fi
if [ ! -s big.m2v ]; then
  ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -t 20 -c:v mpeg2video -b:v 25M -maxrate 25M \
    -bufsize 9M -g 12 -bf 2 -f mpeg2video base.m2v
  : > big.m2v; i=0; while [ $i -lt 8 ]; do cat base.m2v >> big.m2v; i=$((i+1)); done
fi
if [ ! -s big.ts ]; then
  # One minute coded once, then looped to ten with the times carried on.
  ffmpeg -v error -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 \
    -t 60 -c:v libx264 -preset veryfast -b:v 6M -maxrate 6M -bufsize 6M -g 50 -bf 2 -c:a mp2 -b:a 192k \
    -f mpegts base.ts
  ffmpeg -v error -stream_loop 9 -i base.ts -c copy -f mpegts big.ts
fi
# Wall time of one run in seconds, and its processor time (user and system) when /usr/bin/time is
# there ("-" without it): on a busy machine the wall times say little.
time_one() {
  s=$(date +%s.%N)
  if [ -x /usr/bin/time ]; then
    c=$(/usr/bin/time -f '%U %S' "$@" 2>&1 > /dev/null | tail -1 | awk '{print $1 + $2}')
  else
    "$@" > /dev/null; c=-
  fi
  e=$(date +%s.%N)
  echo "$(echo "$e - $s" | bc -l) $c"
}
# The faster of two "wall cpu" pairs (the first when there is no second yet).
faster() {
  if [ -z "$1" ] || [ "$(echo "${2% *} < ${1% *}" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi
}
for kind in h264 mpv ts; do
  f=big.264; [ $kind = mpv ] && f=big.m2v; [ $kind = ts ] && f=big.ts
  mb=$(echo "$(stat -c %s $f) / 1048576" | bc -l)
  cat $f > /dev/null  # warm the cache
  if [ $kind = ts ]; then
    set -- "$tool" -q --ts $f
    n_ours=$("$@" | grep -c '^pes,')
  else
    set -- "$tool" -q --es $kind $f
    n_ours=$("$@" | grep -vc '^stream')
  fi
  # Best of five runs each, the two taking turns: this virtual machine has slow spells of a
  # second or more, and a spell that caught one program's runs in a row made the ratio.
  ro=""; rp=""
  for r in 1 2 3 4 5; do
    ro=$(faster "$ro" "$(time_one "$@")")
    rp=$(faster "$rp" "$(time_one ffprobe -v error -show_packets -of csv $f)")
  done
  ours=${ro% *}; ours_cpu=${ro#* }; peer=${rp% *}; peer_cpu=${rp#* }
  n_peer=$(ffprobe -v error -show_packets -of csv $f | wc -l)
  cpu_ratio=-
  [ "$ours_cpu" != - ] && cpu_ratio=$(printf '%.2f' "$(echo "$peer_cpu / $ours_cpu" | bc -l)")
  printf '%s: %.1f MB, spl_dump %.3f s (%.0f MB/s, %d %s, %s s processor), ffprobe %.3f s (%.0f MB/s, %d packets, %s s processor), ratio %.2f (processor time %s)\n' \
    $kind "$mb" "$ours" "$(echo "$mb / $ours" | bc -l)" "$n_ours" "$([ $kind = ts ] && echo 'PES packets' || echo frames)" \
    "$ours_cpu" "$peer" "$(echo "$mb / $peer" | bc -l)" "$n_peer" "$peer_cpu" "$(echo "$peer / $ours" | bc -l)" "$cpu_ratio"
done
