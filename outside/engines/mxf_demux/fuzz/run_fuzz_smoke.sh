#!/bin/sh
# Runs the engine's fuzz driver on small fresh MXF files (when ffmpeg is there) and random inputs.
set -e
driver="$1"; runs="${2:-300}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gen() { command -v ffmpeg >/dev/null 2>&1 && ffmpeg -nostdin -v error -y "$@" 2>/dev/null || true; }
video="-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4"
tone="-f lavfi -i sine=sample_rate=48000:duration=0.4"
gen $video $tone -c:v mpeg2video -g 4 -bf 2 -c:a pcm_s16le -f mxf "$dir/a.mxf"
gen -f lavfi -i testsrc=size=720x576:rate=25:duration=0.12 -c:v dvvideo -pix_fmt yuv420p -f mxf_opatom "$dir/b.mxf"
set --
for f in "$dir"/*.mxf; do [ -s "$f" ] && set -- "$@" "$f"; done
exec "$driver" -runs="$runs" "$@"
