#!/bin/sh
# The media list describing a folder of 200 clips with the metadata reader, cold and cached, against
# the peer a user would run for the same facts: ffprobe (length, size) plus ffmpeg grabbing the
# picture at half the length scaled to 64x48, per file. Prints ms per file and the ratios (peer /
# Sandrel: above 1 means Sandrel is faster), then a full repaint of the main view at 1920x1080.
#
# usage: folder_describe.sh [BUILD_DIR] [FILES]
#   BUILD_DIR  a release build configured with -DSUITE_BENCH=ON (default build/bench)
#   FILES      number of clips (default 200)
# Not run in CI.
set -eu
build=$(cd "${1:-build/bench}" && pwd)
files=${2:-200}
for p in folder_describe Dravit; do
  [ -x "$build/bin/$p" ] || { echo "no $p in $build/bin (cmake -DSUITE_BENCH=ON, build folder_describe Dravit dravit_ps)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" SUITE_REGISTRY_DIR="$work/registry"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$SUITE_REGISTRY_DIR" "$work/clips"
"$build/bin/Dravit" -RegServer

echo "making $files clips..."
ffmpeg -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=f=440:r=48000 -t 4 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac "$work/seed.mp4"
i=0
while [ $i -lt "$files" ]; do
  cp "$work/seed.mp4" "$work/clips/clip$i.mp4"
  i=$((i + 1))
done

out=$("$build/bin/folder_describe" "$work/clips")
echo "$out"
cold=$(echo "$out" | sed -n 's/.*cold_ms_per_file=\([0-9.]*\).*/\1/p')
cached=$(echo "$out" | sed -n 's/.*cached_ms_per_file=\([0-9.]*\).*/\1/p')

now() { date +%s.%N; }
t0=$(now)
for f in "$work"/clips/*.mp4; do
  len=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$f")
  ffprobe -v error -show_entries stream=width,height,sample_rate,channels -of json "$f" >/dev/null
  half=$(echo "$len / 2" | bc -l)
  ffmpeg -v error -y -ss "$half" -i "$f" -frames:v 1 -vf scale=64:48 "$work/thumb.png"
done
t1=$(now)
peer=$(echo "($t1 - $t0) * 1000 / $files" | bc -l)
printf "peer    ffprobe + ffmpeg -ss L/2 -frames:v 1: %.2f ms per file\n" "$peer"
printf "ratio   peer / Sandrel cold:   %.2f\n" "$(echo "$peer / $cold" | bc -l)"
printf "ratio   peer / Sandrel cached: %.1f\n" "$(echo "$peer / $cached" | bc -l)"
