#!/bin/sh
# The player on a 60-second 1080p25 H.264 High (8 Mbit/s) + AAC file under Xvfb, on two cores: the
# pictures it draws and drops (goal 1500 and 0) and its CPU time against `ffplay -autoexit` playing
# the same file on the same cores, in the same run.
#
# usage: player_1080p.sh [BUILD_DIR]
#   BUILD_DIR  a build tree with bin/Parvane, bin/Codecs, bin/regsvr and modules/ (a Release build;
#              default ../build/release)
# Needs ffmpeg (with libx264), ffplay, xvfb-run, taskset and GNU time. Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
player=$build/bin/Parvane
for f in "$player" "$build/bin/regsvr" "$build/modules/dshow_runtime.so" "$build/modules/dshow_qt_renderers.so"; do
  [ -e "$f" ] || { echo "missing $f (build the player first)" >&2; exit 1; }
done
for p in ffmpeg ffplay xvfb-run taskset /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "$p is not installed" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clip=$work/movie-1080p.mp4

echo "making the clip (60 s 1080p25 H.264 High 8 Mbit/s + AAC)..."
ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=1920x1080:r=25:d=60 -f lavfi -i sine=f=440:r=48000:d=60 \
  -c:v libx264 -profile:v high -preset veryfast -b:v 8M -maxrate 8M -bufsize 16M -pix_fmt yuv420p \
  -c:a aac -b:a 128k -shortest "$clip"

# A registry of its own: the media framework, its Qt renderers and the player's decoders.
export SUITE_REGISTRY_DIR="$work/registry" XDG_CONFIG_HOME="$work/config"
mkdir -p "$SUITE_REGISTRY_DIR"
for m in "$build/modules/dshow_runtime.so" "$build/modules/dshow_qt_renderers.so" \
         "$build/bin/Codecs/avc_decoder_filter.ax" "$build/bin/Codecs/aac_decoder_filter.ax" \
         "$build/bin/Codecs/mp4_demux_filter.ax"; do
  "$build/bin/regsvr" "$m" >/dev/null
done

screen="-screen 0 1920x1080x24"
cpu() { # file written by GNU time: user system elapsed -> "cpu elapsed"
  awk '{printf "%.2f %.2f", $1 + $2, $3}' "$1"
}

echo "playing with Parvane..."
trace=$work/trace.txt
# No sound device: both players keep time by the system clock.
PULSE_SERVER=unix:/nonexistent SUITE_RENDERER_TRACE=$trace xvfb-run -a -s "$screen" \
  taskset -c 0,1 /usr/bin/time -o "$work/parvane.time" -f "%U %S %e" "$player" "$clip" >/dev/null 2>&1
drawn=$(sed -n 's/^video-stop drawn=\([0-9]*\) dropped=.*/\1/p' "$trace" | tail -1)
dropped=$(sed -n 's/^video-stop drawn=[0-9]* dropped=\([0-9]*\)/\1/p' "$trace" | tail -1)

echo "playing with ffplay..."
# In a window of the player's size (three quarters of the screen, without a window manager).
SDL_AUDIODRIVER=dummy xvfb-run -a -s "$screen" \
  taskset -c 0,1 /usr/bin/time -o "$work/ffplay.time" -f "%U %S %e" \
  ffplay -autoexit -loglevel error -x 1440 -y 810 "$clip" >/dev/null 2>&1

set -- $(cpu "$work/parvane.time")
p_cpu=$1 p_wall=$2
set -- $(cpu "$work/ffplay.time")
f_cpu=$1 f_wall=$2
echo
echo "pictures drawn:   ${drawn:-?} (goal 1500)"
echo "pictures dropped: ${dropped:-?} (goal 0)"
printf "CPU time:         Parvane %.2f s (%.1f s wall), ffplay %.2f s (%.1f s wall)\n" "$p_cpu" "$p_wall" "$f_cpu" "$f_wall"
echo "CPU ratio Parvane / ffplay: $(echo "scale=2; $p_cpu / $f_cpu" | bc -l)"
