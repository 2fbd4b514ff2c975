#!/bin/sh
# Sandrel's disc sources against plain tools on the same disc, in one run.
#
#   - audio CD: a 10-minute track of a BIN/CUE image of sox tones to WAV through the CD source and
#     the Wave format, against `dd` of the same sectors out of the .bin: wall-time ratio (ours / dd),
#     and whether the WAV's data equals dd's bytes.
#   - video DVD: a MINUTES-long title of a dvdauthor VIDEO_TS (720x576, 25 fps, AC-3) to MP4 through
#     the DVD source and the computer playback profile (H.264 4 Mbit/s, AAC), against
#     `HandBrakeCLI -i VIDEO_TS -t 1` and ffmpeg on the title's VOB files at the same size, rate and
#     bit rates: wall-time ratios (ours / theirs). HandBrakeCLI (handbrake-cli) is skipped when missing.
#
# usage: disc_sources.sh [BUILD_DIR] [MINUTES]
#   BUILD_DIR  a Release tree configured with -DSUITE_BENCH=ON (default build/bench, made if missing)
#   MINUTES    the track's length (default 10)
# Needs sox, dvdauthor and ffmpeg with libx264. Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/bench}
minutes=${2:-10}
modules="dshow_runtime resampler_filter time_grabber typed_null_renderer wav_writer cdda_source ffmpeg_filters
  avc_encoder_filter mp4_mux_filter aac_encoder frame_rate_converter video_scaler dvd_source_filter"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSUITE_BENCH=ON >/dev/null
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "${JOBS:-3}" --target bench_cd_transfer bench_dvd_transfer regsvr $modules >/dev/null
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

# ---- video DVD ----
dvd_transfer=$build/bench/disc_sources/bench_dvd_transfer
seconds=$((minutes * 60))
mkdir -p "$work/dvd" "$work/dvd_ours"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=720x576:r=25:d=$seconds" -f lavfi -i "sine=f=440:r=48000:d=$seconds" \
  -target pal-dvd -c:a ac3 -ac 2 -b:a 192k "$work/title.mpg"
cat >"$work/dvd.xml" <<XML
<dvdauthor dest="$work/dvd"><vmgm/><titleset><titles><audio lang="en"/>
<pgc><vob file="$work/title.mpg"/></pgc></titles></titleset></dvdauthor>
XML
VIDEO_FORMAT=PAL dvdauthor -x "$work/dvd.xml" >/dev/null 2>&1
rm -f "$work/title.mpg"
echo "D: optical $work/dvd MOVIE" >"$work/drives.map"
cat "$work/dvd/VIDEO_TS/"*.VOB >/dev/null # warm cache for all

ours=$("$dvd_transfer" "$work/dvd_ours")
t0=$(now)
cat "$work/dvd/VIDEO_TS/VTS_01_"[1-9].VOB | ffmpeg -nostdin -v error -y -f mpeg -i - -c:v libx264 -b:v 4M -s 720x576 \
  -r 25 -c:a aac -b:a 128k "$work/ffmpeg.mp4"
ff_t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
line="video DVD, $minutes-minute title to MP4: ours ${ours}s, ffmpeg ${ff_t}s, ratio $(ratio "$ours" "$ff_t")"
if command -v HandBrakeCLI >/dev/null; then
  t0=$(now)
  HandBrakeCLI -i "$work/dvd/VIDEO_TS" -t 1 -o "$work/handbrake.mp4" -e x264 -b 4000 -w 720 -l 576 -r 25 --cfr \
    -E av_aac -B 128 >/dev/null 2>&1
  hb_t=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
  line="$line; HandBrakeCLI ${hb_t}s, ratio $(ratio "$ours" "$hb_t")"
fi
echo "$line"
