#!/bin/sh
# Runs a sink fuzz target's stand-alone driver on fresh MPEG-2 streams (when ffmpeg is there) and
# random inputs, with a private registry for the sink's settings.
set -e
driver="$1"; kind="$2"; runs="${3:-300}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export SUITE_REGISTRY_DIR="$dir/registry"
gen() { command -v ffmpeg >/dev/null 2>&1 && ffmpeg -nostdin -v error -y "$@" 2>/dev/null || true; }
tone="-f lavfi -i sine=sample_rate=48000:duration=0.5 -ac 2"
video="-f lavfi -i testsrc=size=176x144:rate=25 -t 0.5 -c:v mpeg2video -g 6 -bf 2"
case "$kind" in
  ves)
    gen $video -f mpeg2video "$dir/a.m2v"
    gen $video -flags +ilme+ildct -top 1 -f mpeg2video "$dir/b.m2v"
    gen -f lavfi -i testsrc=size=176x144:rate=25 -t 0.5 -c:v mpeg1video -f mpeg1video "$dir/c.m1v" ;;
  ps)
    gen $tone $video -c:a mp2 -f vob "$dir/a.vob"
    gen $video -f mpeg "$dir/b.mpg" ;;
  ts)
    gen $tone $video -c:a mp2 -f mpegts "$dir/a.ts"
    # 192-byte packets, as the Blu-ray clips have.
    gen $video -f mpegts -mpegts_m2ts_mode 1 "$dir/b.m2ts" ;;
esac
set --
for f in "$dir"/*; do [ -f "$f" ] && [ -s "$f" ] && set -- "$@" "$f"; done
exec "$driver" -runs="$runs" "$@"
