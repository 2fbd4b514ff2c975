#!/bin/sh
# Sandrel against ffmpeg on every kind of source the computer folder lists (DV in AVI and QuickTime,
# DV without sound, WMV2, FLV1, 3GP/H.263, MPEG-2 program stream, H.264/AAC MP4, MP3, WAV), each
# converted into the MP4 format's default profile (H.264 + AAC at the source's size and 25 fps):
# wall time and peak memory of Sandrel's transfer and of `ffmpeg -i SRC` with the same codecs and
# size, and their ratios (ours / ffmpeg), side by side.
#
# usage: sources_vs_ffmpeg.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a Release tree configured with -DSUITE_BENCH=ON (default build/bench, made if missing)
#   SECONDS    each source's length (default 30)
# Needs ffmpeg with libx264 and libmp3lame, and GNU time (/usr/bin/time). Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
length=${2:-30}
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
[ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/registry" "$work/src" "$work/ours" "$work/peer"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" SUITE_REGISTRY_DIR="$work/registry"
for m in $modules; do "$build/bin/regsvr" "$build/modules/$m.so" >/dev/null; done

pal="-f lavfi -i testsrc2=s=720x576:r=25 -f lavfi -i sine=f=440:r=48000 -t $length"
small="-f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=550:r=44100 -t $length"
clip() { # name, ffmpeg arguments
  # shellcheck disable=SC2086
  ffmpeg -v error -y $2 "$work/src/$1"
}
clip dv43.avi "$pal -c:v dvvideo -pix_fmt yuv420p -aspect 4:3 -c:a pcm_s16le -ac 2"
clip dv169.avi "$pal -c:v dvvideo -pix_fmt yuv420p -aspect 16:9 -c:a pcm_s16le -ac 2"
clip dv.mov "$pal -c:v dvvideo -pix_fmt yuv420p -aspect 4:3 -c:a pcm_s16le -ac 2"
clip dvsilent.avi "$pal -map 0:v -c:v dvvideo -pix_fmt yuv420p -aspect 4:3"
clip wmv2.wmv "$small -c:v wmv2 -c:a wmav2 -ac 2"
clip sorenson.flv "$small -c:v flv1 -c:a libmp3lame -ac 2"
clip h263.3gp "-f lavfi -i testsrc2=s=176x144:r=25 -f lavfi -i sine=f=660:r=16000 -t $length -c:v h263 -c:a aac -ac 1"
clip mpeg2.mpg "-f lavfi -i testsrc2=s=352x288:r=25 -f lavfi -i sine=f=770:r=48000 -t $length -c:v mpeg2video -bf 2 -c:a mp2 -ac 2 -f vob"
clip avc.mp4 "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=880:r=48000 -t $length -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2"
clip tone.mp3 "-f lavfi -i sine=f=330:r=44100 -t $length -ac 2 -c:a libmp3lame -b:a 128k"
clip tone.wav "-f lavfi -i sine=f=990:r=44100 -t $length -ac 2 -c:a pcm_s16le"

# Seconds and peak resident kilobytes of a command, as "SECONDS KB".
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; echo "0 0"; return; }
  cat "$work/time"
}

printf '%-14s %10s %10s %10s | %10s %10s %10s\n' source "ours s" "ffmpeg s" ratio "ours MB" "ffmpeg MB" ratio
for f in "$work"/src/*; do
  name=$(basename "$f")
  item=${name%.*}
  # Sandrel: the MP4 format's default profile (position 1, profile 0).
  set -- $(measure "$transfer" 1 0 "$f" "$work/ours")
  ours_s=$1 ours_kb=$2
  out="$work/ours/$item.mp4"
  # ffmpeg with the codecs and the picture size of Sandrel's file.
  size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$out" || true)
  vopts="-vn"
  [ -n "$size" ] && vopts="-c:v libx264 -s $size -r 25 -pix_fmt yuv420p"
  # shellcheck disable=SC2086
  set -- $(measure ffmpeg -v error -y -i "$f" $vopts -c:a aac -ac 2 "$work/peer/$item.mp4")
  peer_s=$1 peer_kb=$2
  printf '%-14s %10.2f %10.2f %10.2f | %10.1f %10.1f %10.2f\n' "$name" "$ours_s" "$peer_s" \
    "$(awk "BEGIN {print ($peer_s > 0 ? $ours_s / $peer_s : 0)}")" "$(awk "BEGIN {print $ours_kb / 1024}")" \
    "$(awk "BEGIN {print $peer_kb / 1024}")" "$(awk "BEGIN {print ($peer_kb > 0 ? $ours_kb / $peer_kb : 0)}")"
  rm -f "$work/ours/$item.mp4" "$work/peer/$item.mp4"
done
