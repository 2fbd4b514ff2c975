#!/bin/sh
# Rate accuracy of avc_encode's rate control against x264 on 20-second 720p clips: constant bit
# rate with the HRD, variable bit rate in one pass, and two passes; each stream's rate from its
# packet sizes (ffprobe), its error against the target, and for the HRD streams a replay of the
# coded picture buffer (H.264 Annex C) over the packet sizes and the stream's own buffering-period
# and picture-timing values (hrd_replay.py).
#
# usage: avc_rate.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build tree with bin/avc_encode (a Release build; default ../../build/release)
#   SECONDS    clip length (default 20)
# Needs ffmpeg, ffprobe, python3 and x264. Not run in CI. The clips live in a temporary folder,
# removed at the end, on failure and on interruption.
set -eu
usage() { sed -n '8,10p' "$0" | sed 's/^# //'; }
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) echo "avc_rate.sh: error: unknown option '$1'" >&2; usage >&2; exit 2 ;;
esac
[ $# -le 2 ] || { echo "avc_rate.sh: error: unexpected argument '$3'" >&2; usage >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
seconds=${2:-20}
case "$seconds" in
  ''|*[!0-9]*|0*) echo "avc_rate.sh: error: SECONDS \"$seconds\" is not a whole number above 0" >&2; exit 2 ;;
esac
enc=$build/bin/avc_encode
[ -x "$enc" ] || { echo "avc_rate.sh: error: no avc_encode in '$build/bin'" >&2; exit 1; }
for p in ffmpeg ffprobe python3 x264; do
  command -v $p >/dev/null || { echo "avc_rate.sh: error: $p is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
frames=$((seconds * 25))

# name, lavfi source, rate in bit/s
clips="natural:mandelbrot=size=1280x720:rate=25:4000000 noisy:testsrc2=size=1280x720:rate=25,noise=alls=24:allf=t:8000000"

rate_of() { # stream -> bit/s over the clip
  ffprobe -v error -show_packets -show_entries packet=size -of csv=p=0 "$1" |
    awk -v f="$frames" '{s += $1} END {printf "%.0f", s * 8 / (f / 25)}'
}
hrd_of() { # stream -> replay verdict
  ffmpeg -hide_banner -f h264 -i "$1" -c copy -bsf:v trace_headers -f null - 2>&1 |
    python3 "$here/hrd_replay.py" | tail -1
}
now() { date +%s.%N; }

avc() { # mode (cbr vbr 2pass), clip, rate
  common="-i $work/$2.yuv -w 1280 -h 720 -r 25/1 -t 5 -q -o $work/a.264 entropy_coding_mode=0 interlace_mode=0"
  r=$(( $3 / 64 * 64 ))
  buf=$(( r / 16 * 16 / 8 ))  # one second, in bytes
  case $1 in
    cbr) set -- $common hrd_maintain=1 bit_rate_mode=0 bit_rate=$r max_bit_rate=$r bit_rate_buffer_size=$buf ;;
    vbr) max=$(( r * 3 / 2 / 64 * 64 ))
         set -- $common hrd_maintain=1 bit_rate_mode=2 bit_rate=$r max_bit_rate=$max bit_rate_buffer_size=$buf ;;
    2pass) max=$(( r * 3 / 2 / 64 * 64 ))
         set -- $common hrd_maintain=1 bit_rate_mode=2 bit_rate=$r max_bit_rate=$max bit_rate_buffer_size=$buf
         "$enc" "$@" --pass 1 --stats "$work/a.stats" > /dev/null 2>&1
         set -- "$@" --pass 2 --stats "$work/a.stats" ;;
  esac
  "$enc" "$@" > /dev/null 2>&1
}

x264_run() { # mode, clip, rate
  kb=$(( $3 / 1000 ))
  common="--preset veryfast --tune psnr --threads 4 --input-res 1280x720 --fps 25 --bframes 1 --keyint 300 -o $work/x.264"
  case $1 in
    cbr) x264 $common --bitrate $kb --vbv-maxrate $kb --vbv-bufsize $kb --nal-hrd cbr "$work/$2.yuv" 2>/dev/null ;;
    vbr) x264 $common --bitrate $kb --vbv-maxrate $(( kb * 3 / 2 )) --vbv-bufsize $kb --nal-hrd vbr "$work/$2.yuv" 2>/dev/null ;;
    2pass) x264 $common --bitrate $kb --vbv-maxrate $(( kb * 3 / 2 )) --vbv-bufsize $kb --nal-hrd vbr --pass 1 \
             --stats "$work/x.stats" "$work/$2.yuv" 2>/dev/null
           x264 $common --bitrate $kb --vbv-maxrate $(( kb * 3 / 2 )) --vbv-bufsize $kb --nal-hrd vbr --pass 2 \
             --stats "$work/x.stats" "$work/$2.yuv" 2>/dev/null ;;
  esac
}

printf '%-8s %-6s %10s | %9s %8s %6s %-26s | %9s %8s %6s %s\n' clip mode target \
  avc_rate error fps hrd x264_rate error fps hrd
for c in $clips; do
  name=${c%%:*}; rest=${c#*:}; src=${rest%:*}; target=${rest##*:}
  ffmpeg -v error -f lavfi -i "$src" -frames:v "$frames" -pix_fmt yuv420p -f rawvideo -y "$work/$name.yuv"
  for mode in cbr vbr 2pass; do
    t0=$(now); avc $mode "$name" "$target"; t1=$(now)
    ar=$(rate_of "$work/a.264"); ah=$(hrd_of "$work/a.264")
    t2=$(now); x264_run $mode "$name" "$target"; t3=$(now)
    xr=$(rate_of "$work/x.264"); xh=$(hrd_of "$work/x.264")
    passes=1; [ $mode = 2pass ] && passes=2
    printf '%-8s %-6s %10d | %9d %+7.2f%% %6.1f %-26s | %9d %+7.2f%% %6.1f %s\n' "$name" "$mode" "$target" \
      "$ar" "$(echo "($ar - $target) * 100 / $target" | bc -l)" "$(echo "$frames * $passes / ($t1 - $t0)" | bc -l)" "$ah" \
      "$xr" "$(echo "($xr - $target) * 100 / $target" | bc -l)" "$(echo "$frames * $passes / ($t3 - $t2)" | bc -l)" "$xh"
  done
done
