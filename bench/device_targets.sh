#!/bin/sh
# The removable-drive targets against plain tools, in one run.
#
#   - console: CLIPS clips of 30 s (640x360 H.264 + AAC) sent to "Sony PSP" on a folder mapped as
#     a removable drive holding a PSP folder (`Sandrel "/sendto=Sony PSP" ...`), against ffmpeg
#     converting the same clips with the same codecs and settings (libx264 at 320x240,
#     30000/1001, 700 kbit/s; AAC 48 kHz 128 kbit/s): wall-time ratio (ours / ffmpeg).
#   - netbook player copy: the player and its five decoders copied onto ROUNDS fresh sticks by the
#     netbook target (bench_player_copy), against `cp -r` of the same six files: time ratio.
#
# usage: device_targets.sh [BUILD_DIR] [CLIPS] [ROUNDS]
#   BUILD_DIR  a Release tree configured with -DSUITE_BENCH=ON (default build/bench, made if missing)
#   CLIPS      the number of clips (default 10)
#   ROUNDS     the number of sticks for the player copy (default 50)
# Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
clips=${2:-10}
rounds=${3:-50}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUITE_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target sandrel_run regsvr Parvane player_codecs bench_player_copy >/dev/null
copy=$build/bench/device_targets/bench_player_copy
[ -x "$copy" ] || { echo "no bench_player_copy in $build (configure with -DSUITE_BENCH=ON)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "needs ffmpeg" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/registry" "$work/clips" "$work/console/PSP" "$work/console/VIDEO" "$work/ffmpeg"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export SUITE_REGISTRY_DIR="$work/registry"
"$root/tools/register-modules.sh" "$build" >/dev/null
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
span() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

# ---- console ----
i=0
files=""
while [ $i -lt "$clips" ]; do
  ffmpeg -v error -y -f lavfi -i "testsrc2=s=640x360:r=25" -f lavfi -i "sine=f=$((300 + i * 50)):r=48000" \
    -t 30 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -ac 2 "$work/clips/clip$i.mp4"
  files="$files $work/clips/clip$i.mp4"
  i=$((i + 1))
done
printf 'F: removable %s CONSOLE\n' "$work/console" >"$work/drives.map"
export SUITE_DRIVE_MAP="$work/drives.map"
t0=$(now)
# shellcheck disable=SC2086
env -u DISPLAY -u WAYLAND_DISPLAY "$build/bin/Sandrel" "/sendto=Sony PSP" $files >/dev/null
t1=$(now)
for f in $files; do
  ffmpeg -v error -y -i "$f" -vf scale=320:240 -r 30000/1001 -c:v libx264 -b:v 700k -pix_fmt yuv420p \
    -c:a aac -b:a 128k -ar 48000 -ac 2 "$work/ffmpeg/$(basename "$f")"
done
t2=$(now)
made=$(find "$work/console/VIDEO" -name '*.mp4' | wc -l)
[ "$made" -eq "$clips" ] || { echo "the console received $made of $clips clips" >&2; exit 1; }
ours=$(span "$t0" "$t1")
peer=$(span "$t1" "$t2")
echo "console: $clips clips of 30 s: ours ${ours}s, ffmpeg ${peer}s, wall-time ratio $(ratio "$ours" "$peer")"

# ---- netbook player copy ----
unset SUITE_DRIVE_MAP
mkdir -p "$work/player/Codecs"
cp "$build/bin/Parvane" "$work/player/"
for c in mp4_demux_filter.ax avc_decoder_filter.ax avc_decoder.dll aac_decoder_filter.ax aac_decoder.dll; do
  cp "$build/bin/Codecs/$c" "$work/player/Codecs/"
done
ours=$("$copy" "$build/bin" "$work/sticks" "$rounds")
t1=$(now)
i=0
while [ $i -lt "$rounds" ]; do
  mkdir -p "$work/cp/stick$i"
  cp -r "$work/player/." "$work/cp/stick$i/"
  i=$((i + 1))
done
t2=$(now)
peer=$(span "$t1" "$t2")
size=$(du -sk "$work/player" | cut -f1)
echo "netbook player copy: $rounds sticks of ${size} KiB: ours ${ours}s, cp -r ${peer}s, time ratio $(ratio "$ours" "$peer")"
