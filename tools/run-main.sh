#!/usr/bin/env bash
# Runs Sandrel's main job from a release build tree without a display: a 10 s clip made with
# ffmpeg is sent to "My Computer"; Sandrel prints its progress and the path of the file it wrote.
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
unset DISPLAY WAYLAND_DISPLAY

# The modules of a transfer graph, as an installation registers them.
for m in dshow_runtime ffmpeg_filters mpeg4_decoder_filter avc_encoder_filter resampler_filter mp4_mux_filter \
  aac_encoder url_source time_grabber frame_rate_converter video_scaler typed_null_renderer mpeg4_encoder_filter; do
  [ -f "$dir/modules/$m.so" ] && "$dir/bin/regsvr" "$dir/modules/$m.so" >/dev/null
done

clip="$run/clip.mp4"
ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=440:r=48000 -t 10 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 "$clip"
echo "Sending $clip to \"My Computer\"..."
exec "$dir/bin/Sandrel" "/sendto=My Computer" "$clip"
