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

# Every module of the installation, as the install registers them (the Qt renderers and the "DivX"
# encoder stand-in included), and the metadata reader that describes the media list's files.
"$(dirname "$0")/register-modules.sh" "$dir"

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
