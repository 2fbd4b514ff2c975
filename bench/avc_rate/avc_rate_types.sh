#!/bin/sh
# Rate accuracy of avc_encode's video types on a noisy 720p clip: the baseline, main and
# progressive high (hdv-hd1) presets as a user meets them, with only the target rate set (VBR,
# the maximum rate twice the target, and CBR with the HRD), at 5, 10 and 20 Mbit/s; beside each,
# x264 --bitrate on the same clip. Each stream's rate from its packet sizes (ffprobe), its error
# against the target, and the engine's own warning when the target is out of reach at QP 51.
#
# usage: avc_rate_types.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a build tree with bin/avc_encode (a Release build; default ../../build/release)
#   SECONDS    clip length (default 10)
# Needs ffmpeg, ffprobe and x264. Not run in CI. The clip lives in a temporary folder, removed at
# the end, on failure and on interruption.
set -eu
usage() { sed -n '8,10p' "$0" | sed 's/^# //'; }
case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  -*) echo "avc_rate_types.sh: error: unknown option '$1'" >&2; usage >&2; exit 2 ;;
esac
[ $# -le 2 ] || { echo "avc_rate_types.sh: error: unexpected argument '$3'" >&2; usage >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
seconds=${2:-10}
case "$seconds" in
  ''|*[!0-9]*|0*) echo "avc_rate_types.sh: error: SECONDS \"$seconds\" is not a whole number above 0" >&2; exit 2 ;;
esac
enc=$build/bin/avc_encode
[ -x "$enc" ] || { echo "avc_rate_types.sh: error: no avc_encode in '$build/bin'" >&2; exit 1; }
for p in ffmpeg ffprobe x264; do
  command -v $p >/dev/null || { echo "avc_rate_types.sh: error: $p is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
frames=$((seconds * 25))
ffmpeg -v error -f lavfi -i "testsrc2=size=1280x720:rate=25,noise=alls=60:allf=t+u" -frames:v "$frames" \
  -pix_fmt yuv420p -f rawvideo -y "$work/noisy.yuv"

rate_of() { # stream -> bit/s over the clip
  ffprobe -v error -show_packets -show_entries packet=size -of csv=p=0 "$1" |
    awk -v f="$frames" '{s += $1} END {printf "%.0f", s * 8 / (f / 25)}'
}
error_of() { echo "($1 - $2) * 100 / $2" | bc -l; }

printf '%-9s %-4s %9s | %9s %8s %-5s | %9s %8s\n' type mode target avc_rate error QP51 x264_rate error
for type in baseline main hdv-hd1; do
  for mode in vbr cbr; do
    for target in 5000000 10000000 20000000; do
      r=$(( target / 1024 * 1024 ))  # as the HRD parameters carry it exactly
      # The level follows the rate (level_id=100): the presets' own levels cap the rate (baseline's
      # 3.1 at 14 Mbit/s), which would measure the cap instead of the rate control.
      case $mode in
        vbr) set -- level_id=100 bit_rate=$r max_bit_rate=$(( 2 * r )) ;;
        cbr) set -- level_id=100 bit_rate_mode=0 hrd_maintain=1 bit_rate=$r max_bit_rate=$r \
               bit_rate_buffer_size=$(( r / 8 )) ;;
      esac
      if ! "$enc" -q -i "$work/noisy.yuv" -w 1280 -h 720 -r 25/1 -t $type -o "$work/a.264" "$@" > "$work/log" 2>&1; then
        printf '%-9s %-4s %9d | failed: %s\n' $type $mode "$target" "$(grep -m1 Error "$work/log")"
        continue
      fi
      floor=no; grep -q "out of reach" "$work/log" && floor=yes
      ar=$(rate_of "$work/a.264")
      kb=$(( target / 1000 ))
      case $mode in
        vbr) x264 --quiet --preset veryfast --input-res 1280x720 --fps 25 --bitrate $kb -o "$work/x.264" \
               "$work/noisy.yuv" 2>/dev/null ;;
        cbr) x264 --quiet --preset veryfast --input-res 1280x720 --fps 25 --bitrate $kb --vbv-maxrate $kb \
               --vbv-bufsize $kb --nal-hrd cbr -o "$work/x.264" "$work/noisy.yuv" 2>/dev/null ;;
      esac
      xr=$(rate_of "$work/x.264")
      printf '%-9s %-4s %9d | %9d %+7.2f%% %-5s | %9d %+7.2f%%\n' $type $mode "$target" "$ar" \
        "$(error_of "$ar" "$target")" $floor "$xr" "$(error_of "$xr" "$target")"
    done
  done
done
