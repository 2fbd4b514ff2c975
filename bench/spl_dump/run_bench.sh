#!/bin/sh
# spl_dump throughput against ffprobe -show_packets on large H.264 and MPEG-2 video elementary streams.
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
# Best wall time of three runs, in seconds.
best() {
  b=""
  for r in 1 2 3; do
    s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
for kind in h264 mpv; do
  f=big.264; [ $kind = mpv ] && f=big.m2v
  mb=$(echo "$(stat -c %s $f) / 1048576" | bc -l)
  cat $f > /dev/null  # warm the cache
  ours=$(best "$tool" --es $kind $f)
  peer=$(best ffprobe -v error -show_packets -of csv $f)
  n_ours=$("$tool" --es $kind $f | grep -vc '^stream')
  n_peer=$(ffprobe -v error -show_packets -of csv $f | wc -l)
  printf '%s: %.1f MB, spl_dump %.3f s (%.0f MB/s, %d frames), ffprobe %.3f s (%.0f MB/s, %d packets), ratio %.2f\n' \
    $kind "$mb" "$ours" "$(echo "$mb / $ours" | bc -l)" "$n_ours" "$peer" "$(echo "$mb / $peer" | bc -l)" "$n_peer" \
    "$(echo "$peer / $ours" | bc -l)"
done
