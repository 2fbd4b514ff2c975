#!/usr/bin/env bash
# Runs Sandrel from a release build tree. With a display (DISPLAY or WAYLAND_DISPLAY) the main
# window opens on My Videos, where a 10 s clip made with ffmpeg waits. Without one Sandrel's main
# job runs: the clip is sent to "My Computer", whose first format writes an MPEG-2 program stream
# (clip.mpeg on the desktop); Sandrel prints its progress and the path of the file it wrote.
# The run keeps its home, configuration and registry inside the build tree (run/).
set -euo pipefail
dir=$(cd "${1:-build/release}" && pwd)
if [ ! -x "$dir/bin/Sandrel" ]; then
  echo "Sandrel is not built in $dir." >&2
  exit 1
fi
run="$dir/run"
mkdir -p "$run/home" "$run/config" "$run/registry"
export HOME="$run/home" XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/home/.local/share"
export SUITE_REGISTRY_DIR="$run/registry"

# The modules of a transfer graph, as an installation registers them.
for m in dshow_runtime ffmpeg_filters mpeg4_decoder_filter avc_encoder_filter resampler_filter mp4_mux_filter \
  aac_encoder url_source time_grabber frame_rate_converter video_scaler typed_null_renderer mpeg4_encoder_filter \
  mpeg2_video_encoder mpeg_audio_encoder mpeg2_multiplexer wav_writer divx_encoder dv_encoder avi_multiplexer \
  asf_writer dvd_source_filter cdda_source; do
  [ -f "$dir/modules/$m.so" ] && "$dir/bin/regsvr" "$dir/modules/$m.so" >/dev/null
done
# The metadata reader describes the media list's files.
[ -x "$dir/bin/Dravit" ] && "$dir/bin/Dravit" -RegServer

clip="$run/clip.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=440:r=48000 -t 10 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 "$clip"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  videos="$HOME/Videos"
  mkdir -p "$videos"
  cp "$clip" "$videos/clip.mp4"
  exec "$dir/bin/Sandrel"
fi
echo "Sending $clip to \"My Computer\"..."
exec "$dir/bin/Sandrel" "/sendto=My Computer" "$clip"
