#!/bin/sh
# One transfer against its peers, in one run: a 60 s 1280x720 25 fps H.264 + AAC clip (its length
# and size as asked) converted by Sandrel's transfer engine to the computer target in MPEG-4
# "Computer playback (AVC / H.264 encoder)" (AVC 4000 kbit/s, AAC 128 kbit/s), by ffmpeg (libx264
# 4M, aac 128k) and by HandBrakeCLI (x264 4000, av_aac 128) at the same size and rate. Prints each
# one's wall time, its ratio to Sandrel's (peer / Sandrel: above 1 means Sandrel is faster), its
# peak memory, its PSNR against the source (all planes, then luma and each chroma plane) and its
# size.
#
# The program's send-to path always writes the computer target's first format (MPEG-2), so the
# Sandrel job runs through bench/transfer_job, which selects the format and the profile the way
# the target's page does and runs the queue as the task list does.
#
# usage: transfer_vs_peers.sh [BUILD_DIR] [SECONDS] [SIZE]
#   BUILD_DIR  a release build tree configured with -DSUITE_BENCH=ON, with bin/, modules/ and
#              bench/transfer_job/transfer_job (default build/release)
#   SECONDS    clip length (default 60)
#   SIZE       picture size WIDTHxHEIGHT (default 1280x720; 1920x1080 for the full-HD figures)
# Needs ffmpeg and /usr/bin/time; HandBrakeCLI (Debian package handbrake-cli) when installed. Not
# run in CI.
set -eu
build=$(cd "${1:-build/release}" && pwd)
seconds=${2:-60}
size=${3:-1280x720}
case "$size" in
  [1-9]*x[1-9]*) ;;
  *) echo "transfer_vs_peers.sh: SIZE \"$size\" is not WIDTHxHEIGHT" >&2; exit 2 ;;
esac
width=${size%x*} height=${size#*x}
job="$build/bench/transfer_job/transfer_job"
[ -x "$job" ] || { echo "no bench/transfer_job/transfer_job in $build (configure with -DSUITE_BENCH=ON)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Sandrel runs on a home, configuration and registry of its own.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" SUITE_REGISTRY_DIR="$work/registry"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$SUITE_REGISTRY_DIR"
for m in dshow_runtime ffmpeg_filters mpeg4_decoder_filter avc_encoder_filter resampler_filter mp4_mux_filter \
  aac_encoder url_source time_grabber frame_rate_converter video_scaler typed_null_renderer; do
  "$build/bin/regsvr" "$build/modules/$m.so" >/dev/null
done

src="$work/source.mp4"
echo "making a ${seconds} s ${size} 25 fps clip..."
ffmpeg -v error -y -f lavfi -i testsrc2=s=${size}:r=25 -f lavfi -i sine=f=440:r=48000 -t "$seconds" \
  -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p -c:a aac -b:a 192k -ac 2 "$src"

now() { date +%s.%N; }
psnr() { # output -> PSNR against the source: all planes, Y, U, V
  ffmpeg -v info -i "$1" -i "$src" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([0-9.inf]*\) u:\([0-9.inf]*\) v:\([0-9.inf]*\) average:\([0-9.inf]*\).*/\4 \1 \2 \3/p' |
    tail -1
}
row() { # tool seconds ratio peak psnr-line bytes
  set -- "$1" "$2" "$3" "$4" $5 "$6"
  printf "%-12s %9.2f %10.2f %10s %9.2f %7.2f %7.2f %7.2f %11s\n" "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$9"
}
size() { stat -c %s "$1"; }

mkdir -p "$work/sandrel"
t0=$(now)
/usr/bin/time -f %M -o "$work/sandrel.rss" "$job" MPEG-4 "Computer playback (AVC / H.264 encoder)" \
  "$work/sandrel" "$src" >"$work/sandrel.log" 2>&1 || { echo "the Sandrel job failed" >&2; cat "$work/sandrel.log" >&2; exit 1; }
t1=$(now)
sandrel_out="$work/sandrel/source.mp4"
[ -f "$sandrel_out" ] || { echo "Sandrel wrote no file" >&2; cat "$work/sandrel.log" >&2; exit 1; }
t_sandrel=$(echo "$t1 - $t0" | bc -l)

t0=$(now)
/usr/bin/time -f %M -o "$work/ffmpeg.rss" ffmpeg -v error -y -i "$src" -c:v libx264 -b:v 4M -c:a aac -b:a 128k \
  "$work/ffmpeg.mp4"
t1=$(now)
t_ffmpeg=$(echo "$t1 - $t0" | bc -l)

t_hb=""
if command -v HandBrakeCLI >/dev/null 2>&1; then
  t0=$(now)
  /usr/bin/time -f %M -o "$work/handbrake.rss" HandBrakeCLI -i "$src" -o "$work/handbrake.mp4" -e x264 -b 4000 \
    -E av_aac -B 128 -w "$width" -l "$height" -r 25 --cfr >"$work/handbrake.log" 2>&1
  t1=$(now)
  t_hb=$(echo "$t1 - $t0" | bc -l)
fi
rss() { tail -1 "$work/$1.rss"; }  # peak resident memory, KiB

printf "%-12s %9s %10s %10s %9s %7s %7s %7s %11s\n" tool seconds "x Sandrel" "peak KiB" "PSNR dB" Y U V bytes
row Sandrel "$t_sandrel" 1 "$(rss sandrel)" "$(psnr "$sandrel_out")" "$(size "$sandrel_out")"
row ffmpeg "$t_ffmpeg" "$(echo "$t_ffmpeg / $t_sandrel" | bc -l)" "$(rss ffmpeg)" "$(psnr "$work/ffmpeg.mp4")" \
  "$(size "$work/ffmpeg.mp4")"
if [ -n "$t_hb" ]; then
  row HandBrakeCLI "$t_hb" "$(echo "$t_hb / $t_sandrel" | bc -l)" "$(rss handbrake)" \
    "$(psnr "$work/handbrake.mp4")" "$(size "$work/handbrake.mp4")"
else
  echo "HandBrakeCLI is not installed (Debian package handbrake-cli): no HandBrake figures."
fi
