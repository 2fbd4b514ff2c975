#!/bin/sh
# Sandrel's MPEG-2 and WMV formats against ffmpeg on the same 60 s 720x576 clip (H.264 + AAC),
# side by side in one run: the DVD PAL profile against `ffmpeg -target pal-dvd -b:v 8000k`, the WMV
# 720x576 profile against `ffmpeg -c:v wmv2 -c:a wmav2`; wall-time ratios (ours / ffmpeg), sizes and
# the PSNR of each output's pictures against the source.
#
# usage: mpeg2_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a Release tree configured with -DSUITE_BENCH=ON (default build/bench, made if missing)
#   SECONDS    the clip's length (default 60)
# Needs ffmpeg with libx264 (the source). Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
length=${2:-60}
modules="dshow_runtime ffmpeg_filters mpeg4_decoder_filter avc_encoder_filter resampler_filter mp4_mux_filter
  aac_encoder url_source time_grabber frame_rate_converter video_scaler typed_null_renderer mpeg2_video_encoder
  mpeg_audio_encoder mpeg2_multiplexer wav_writer divx_encoder dv_encoder avi_multiplexer asf_writer"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUITE_BENCH=ON >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "${JOBS:-3}" --target bench_sandrel_transfer regsvr $modules >/dev/null

transfer=$build/bench/mpeg2_vs_ffmpeg/bench_sandrel_transfer
[ -x "$transfer" ] || { echo "no bench_sandrel_transfer in $build" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/registry" "$work/ours" "$work/peer"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" SUITE_REGISTRY_DIR="$work/registry"
for m in $modules; do "$build/bin/regsvr" "$build/modules/$m.so" >/dev/null; done

src="$work/clip.mp4"
ffmpeg -v error -f lavfi -i "testsrc2=s=720x576:r=25" -f lavfi -i "sine=f=440:r=48000" -t "$length" \
  -c:v libx264 -preset fast -crf 16 -pix_fmt yuv420p -c:a aac -ac 2 -b:a 192k -y "$src"

now() { date +%s.%N; }
psnr() { # output -> average PSNR of its pictures against the source's
  ffmpeg -v info -i "$1" -i "$src" -lavfi "[0:v]setpts=PTS-STARTPTS[a];[1:v]setpts=PTS-STARTPTS[b];[a][b]psnr" \
    -f null - 2>&1 | sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}
size() { stat -c %s "$1"; }

report() { # name, ours file, our seconds, peer file, peer seconds
  printf '%-28s ours %7.2f s %6s dB %9d B | ffmpeg %7.2f s %6s dB %9d B | time ratio %.2f\n' "$1" \
    "$3" "$(psnr "$2")" "$(size "$2")" "$5" "$(psnr "$4")" "$(size "$4")" "$(awk "BEGIN {print $3 / $5}")"
}

ours_dvd=$("$transfer" 0 1 "$src" "$work/ours")
t0=$(now)
ffmpeg -v error -i "$src" -target pal-dvd -b:v 8000k -y "$work/peer/clip.mpeg"
peer_dvd=$(awk "BEGIN {print $(now) - $t0}")
report "MPEG-2 DVD PAL" "$work/ours/clip.mpeg" "$ours_dvd" "$work/peer/clip.mpeg" "$peer_dvd"

ours_wmv=$("$transfer" 6 2 "$src" "$work/ours")
t0=$(now)
ffmpeg -v error -i "$src" -c:v wmv2 -c:a wmav2 -y "$work/peer/clip.wmv"
peer_wmv=$(awk "BEGIN {print $(now) - $t0}")
report "WMV 720x576" "$work/ours/clip.wmv" "$ours_wmv" "$work/peer/clip.wmv" "$peer_wmv"
