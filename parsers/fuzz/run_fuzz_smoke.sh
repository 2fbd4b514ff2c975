#!/bin/sh
# Runs a fuzz target's stand-alone driver on fresh fixtures (when ffmpeg is there) and random
# inputs, or, when encoder tools are given (their tests do), on the streams they make.
set -e
driver="$1"; kind="$2"; runs="${3:-400}"; avc_encode="$4"; m4v_encode="$5"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
have_ffmpeg() { command -v ffmpeg >/dev/null 2>&1; }
gen() { have_ffmpeg && ffmpeg -nostdin -v error -y "$@" 2>/dev/null || true; }
tone="-f lavfi -i sine=sample_rate=48000:duration=0.5 -ac 2"
video="-f lavfi -i testsrc=size=176x144:rate=25 -t 0.5"
[ -z "$avc_encode$m4v_encode" ] && case "$kind" in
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

# Ten 176x144 I420 pictures for our encoders: ffmpeg's test pattern, or without ffmpeg flat
# pictures of changing brightness.
raw() {
  [ -s "$dir/raw.yuv" ] && return 0
  gen -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 10 -pix_fmt yuv420p -f rawvideo "$dir/raw.yuv"
  [ -s "$dir/raw.yuv" ] && return 0
  for y in 020 040 060 100 120 140 160 200 220 240; do
    head -c 25344 /dev/zero | tr '\0' "\\$y"
    head -c 12672 /dev/zero | tr '\0' '\200'
  done >"$dir/raw.yuv"
}
# Our encoders' streams: H.264 for h264 and detect, MPEG-4 Part 2 for m4v and detect.
ours() {  # tool output args...
  tool="$1"; out="$2"; shift 2
  [ -n "$tool" ] && [ -x "$tool" ] || return 0
  raw
  "$tool" -q -i "$dir/raw.yuv" -w 176 -h 144 -r 25/1 -o "$out" "$@" >/dev/null 2>&1 || rm -f "$out"
}
case "$kind" in
  h264|detect) ours "$avc_encode" "$dir/ours.264" ;;
esac
case "$kind" in
  m4v|detect) ours "$m4v_encode" "$dir/ours.m4v" -t asp-l1 ;;
esac

set --
for f in "$dir/f" "$dir/ours.264" "$dir/ours.m4v"; do [ -s "$f" ] && set -- "$@" "$f"; done
exec "$driver" -runs="$runs" "$@"
