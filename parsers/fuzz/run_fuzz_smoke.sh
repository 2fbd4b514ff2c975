#!/bin/sh
# Runs a fuzz target's stand-alone driver on fresh fixtures (when ffmpeg is there) and random inputs.
set -e
driver="$1"; kind="$2"; runs="${3:-400}"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
gen() { command -v ffmpeg >/dev/null 2>&1 && ffmpeg -nostdin -v error -y "$@" 2>/dev/null || true; }
tone="-f lavfi -i sine=sample_rate=48000:duration=0.5 -ac 2"
video="-f lavfi -i testsrc=size=176x144:rate=25 -t 0.5"
case "$kind" in
  mpv) gen $video -c:v mpeg2video -bf 2 -f mpeg2video "$dir/f" ;;
  h264) gen $video -c:v libx264 -bf 2 -f h264 "$dir/f" ;;
  m4v) gen $video -c:v mpeg4 -bf 2 -f m4v "$dir/f" ;;
  mpa) gen $tone -c:a mp2 -f mp2 "$dir/f" ;;
  aac) gen $tone -c:a aac -f adts "$dir/f" ;;
  ac3) gen $tone -c:a ac3 -f ac3 "$dir/f" ;;
  ps|pes) gen $tone $video -c:v mpeg2video -c:a mp2 -f vob "$dir/f" ;;
  detect) gen $tone $video -c:v libx264 -c:a ac3 -f vob "$dir/f" ;;
  ts|psi) gen $tone $video -c:v mpeg2video -c:a mp2 -f mpegts "$dir/f" ;;
  dts) gen $tone -c:a dca -strict -2 -f dts "$dir/f" ;;
esac
if [ -s "$dir/f" ]; then exec "$driver" -runs="$runs" "$dir/f"; fi
exec "$driver" -runs="$runs"
