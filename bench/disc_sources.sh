#!/bin/sh
# Sandrel's disc sources against plain tools on the same disc, in one run.
#
#   - audio CD: a 10-minute track of a BIN/CUE image of sox tones to WAV through the CD source and
#     the Wave format, against `dd` of the same sectors out of the .bin: wall-time ratio (ours / dd),
#     and whether the WAV's data equals dd's bytes.
#
# usage: disc_sources.sh [BUILD_DIR] [MINUTES]
#   BUILD_DIR  a Release tree configured with -DSUITE_BENCH=ON (default build/bench, made if missing)
#   MINUTES    the track's length (default 10)
# Needs sox. Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
minutes=${2:-10}
modules="dshow_runtime resampler_filter time_grabber typed_null_renderer wav_writer cdda_source"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUITE_BENCH=ON >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "${JOBS:-3}" --target bench_cd_transfer regsvr $modules >/dev/null
cd_transfer=$build/bench/disc_sources/bench_cd_transfer
[ -x "$cd_transfer" ] || { echo "no bench_cd_transfer in $build" >&2; exit 1; }
command -v sox >/dev/null || { echo "needs sox" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/registry" "$work/ours"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" SUITE_REGISTRY_DIR="$work/registry"
for m in $modules; do "$build/bin/regsvr" "$build/modules/$m.so" >/dev/null; done
now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# ---- audio CD ----
# A 30 s first track, then the long one (whole sectors: 588 stereo samples each).
first=$((30 * 75))
long=$((minutes * 60 * 75))
sox -r 44100 -c 2 -n -b 16 -e signed-integer -L -t raw "$work/a.raw" synth $((first * 588))s sine 330 gain -6
sox -r 44100 -c 2 -n -b 16 -e signed-integer -L -t raw "$work/b.raw" synth $((long * 588))s sine 440 gain -6
cat "$work/a.raw" "$work/b.raw" >"$work/disc.bin"
rm -f "$work/a.raw" "$work/b.raw"
cat >"$work/disc.cue" <<CUE
FILE "disc.bin" BINARY
  TRACK 01 AUDIO
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    INDEX 01 00:30:00
CUE
echo "D: optical $work/disc.cue" >"$work/drives.map"
export SUITE_DRIVE_MAP="$work/drives.map"
cat "$work/disc.bin" >/dev/null # warm cache for both

ours=$("$cd_transfer" 2 "$work/ours")
t0=$(now)
dd if="$work/disc.bin" of="$work/dd.raw" bs=2352 skip=$first count=$long 2>/dev/null
dd_t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
same=no
[ "$(tail -c +45 "$work/ours/Audio CD - Track 2.wav" | md5sum)" = "$(md5sum <"$work/dd.raw")" ] && same=yes
echo "audio CD, $minutes-minute track to WAV: ours ${ours}s, dd ${dd_t}s, ratio $(ratio "$ours" "$dd_t"), same bytes: $same"
