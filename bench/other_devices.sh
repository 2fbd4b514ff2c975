#!/bin/sh
# The slide show and the update download against plain tools, in one run.
#
#   - slide show: PICTURES solid-colour pictures of 5 s each at 720x576 25 fps through
#     slideshow_render, against ffmpeg's concat demuxer with `duration` lines encoding the same
#     pictures with libx264 and AAC: wall-time ratio (ours / ffmpeg).
#   - update download: a 64 MB installer from a loopback python3 http.server through the update
#     dialog's worker (bench_update_download) against plain `curl` from the same server:
#     throughput ratio (ours / curl).
#
# usage: other_devices.sh [BUILD_DIR] [PICTURES]
#   BUILD_DIR  a Release tree (default build/bench, made if missing)
#   PICTURES   the number of pictures (default 100)
# Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
pictures=${2:-100}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUITE_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target sandrel_run regsvr slideshow_render bench_update_download >/dev/null
download=$build/bench/other_devices/bench_update_download
[ -x "$download" ] || { echo "no bench_update_download in $build" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "needs ffmpeg" >&2; exit 1; }
command -v curl >/dev/null || { echo "needs curl" >&2; exit 1; }

work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/registry" "$work/www"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export SUITE_REGISTRY_DIR="$work/registry"
"$root/tools/register-modules.sh" "$build" >/dev/null
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# ---- slide show ----
echo '<?xml version="1.0" ?>' >"$work/show.xml"
echo '<slideshow>' >>"$work/show.xml"
: >"$work/concat.txt"
i=0
while [ $i -lt "$pictures" ]; do
  colour=$(printf '0x%02X%02X%02X' $((i * 37 % 256)) $((i * 91 % 256)) $((i * 53 % 256)))
  ffmpeg -v error -y -f lavfi -i "color=c=$colour:s=640x480" -frames:v 1 "$work/p$i.png"
  echo "  <slide source=\"$work/p$i.png\" duration=\"5.00\" />" >>"$work/show.xml"
  printf "file '%s'\nduration 5\n" "$work/p$i.png" >>"$work/concat.txt"
  i=$((i + 1))
done
echo '  <audio source="" />' >>"$work/show.xml"
echo '</slideshow>' >>"$work/show.xml"
t0=$(now)
"$build/bin/slideshow_render" "$work/show.xml" -o "$work/ours.mp4"
t1=$(now)
ffmpeg -v error -y -f concat -safe 0 -i "$work/concat.txt" -f lavfi -i anullsrc=r=48000:cl=stereo \
  -vf "scale=720:576:force_original_aspect_ratio=decrease,pad=720:576:(ow-iw)/2:(oh-ih)/2,fps=25,format=yuv420p" \
  -c:v libx264 -b:v 4000k -c:a aac -b:a 128k -shortest "$work/ffmpeg.mp4"
t2=$(now)
ours=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
peer=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
echo "slide show: $pictures pictures of 5 s: ours ${ours}s, ffmpeg ${peer}s, time ratio $(ratio "$ours" "$peer")"

# ---- update download ----
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/www/setup.exe"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
server=$!
url="http://127.0.0.1:$port/setup.exe"
# The server may take seconds to start; a check that finds no server would wait on its message.
i=0
until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
  i=$((i + 1))
  [ $i -lt 100 ] || { echo "the loopback server did not start" >&2; exit 1; }
  sleep 0.1
done
printf '<builds><build language="US" number="999" date="now"><setupurl>%s</setupurl></build></builds>\n' \
  "$url" >"$work/www/sandrel1.xml"
export TMPDIR="$work"
seconds=$("$download" "http://127.0.0.1:$port")
t1=$(now)
curl -s -o "$work/curl.exe" "$url"
t2=$(now)
ours=$(awk -v s="$seconds" 'BEGIN { print 64 / s }')
peer=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print 64 / (b - a) }')
echo "update download: 64 MB: ours ${ours} MB/s, curl ${peer} MB/s, throughput ratio $(ratio "$ours" "$peer")"
