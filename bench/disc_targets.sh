#!/bin/sh
# The video DVD target's authoring and imaging against the same tools run directly: three DVD-ready
# titles (PAL, CLIP_SECONDS each) put in the target's work folder, then
#   - disc_burn --target "Video DVD" --image (the target, the DVD engine's job on its worker thread:
#     the title menu drawn with Qt, ffmpeg, spumux, dvdauthor and genisoimage as child processes,
#     progress polled every 100 ms)
#   - against the same steps by hand: a menu still (ImageMagick) made into one second of DVD video
#     by ffmpeg with spumux buttons, dvdauthor -x with the same project and genisoimage -dvd-video.
# and the Blu-ray target's muxing and imaging: two 1920x1080 MPEG-2 titles with 48 kHz WAV sound
# (CLIP_SECONDS each) staged as the Blu-ray profile leaves them, then
#   - disc_burn --target "Blu-Ray Video" --image (clips muxed by the engine with libavformat, the
#     navigation files, xorriso)
#   - against ffmpeg -fflags +genpts -c:v copy -c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 on each pair (the WAV's
#     PCM cannot be stream-copied into a transport stream) and xorriso over the clips.
# Prints the times (warm cache) and the overhead ratios. The disc copy has no benchmark yet.
#
# usage: disc_targets.sh [BUILD_DIR] [CLIP_SECONDS]
#   BUILD_DIR     a build tree with bin/disc_burn, bin/regsvr and modules/ (default ../build/release)
#   CLIP_SECONDS  length of each title (default 60)
# Needs ffmpeg, ffprobe, dvdauthor (spumux), genisoimage, lsdvd, xorriso and ImageMagick's convert.
# Not run in CI.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build/release}" && pwd)
seconds=${2:-60}
for t in disc_burn regsvr; do
  [ -x "$build/bin/$t" ] || { echo "no $t in $build/bin" >&2; exit 1; }
done
for p in ffmpeg ffprobe dvdauthor spumux genisoimage lsdvd xorriso convert; do
  command -v "$p" >/dev/null || { echo "needs $p" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SUITE_REGISTRY_DIR="$work/registry" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
"$here/../tools/register-modules.sh" "$build" >/dev/null
titles="$XDG_DATA_HOME/Ubrex Digital Media/Sandrel/DVD Video Burning"
mkdir -p "$titles" "$work/direct"

echo "making three $seconds s titles..."
for n in 1 2 3; do
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=r=48000:f=${n}00" \
    -t "$seconds" -target pal-dvd "$titles/title$n.mpeg"
  touch -d "@$((1700000000 + n))" "$titles/title$n.mpeg"
done
cat "$titles"/*.mpeg >/dev/null

now() { date +%s.%N; }

t0=$(now)
"$build/bin/disc_burn" --target "Video DVD" --image "$work/target.iso" --volume BENCH >/dev/null
t1=$(now)

d="$work/direct"
cat >"$d/spumux.xml" <<XML
<subpictures><stream><spu start="00:00:00.00" force="yes" highlight="$d/hl.png" select="$d/sel.png">
  <button name="b1" x0="68" y0="120" x1="400" y1="168" />
  <button name="b2" x0="68" y0="172" x1="400" y1="220" />
  <button name="b3" x0="68" y0="224" x1="400" y1="272" />
</spu></stream></subpictures>
XML
cat >"$d/project.xml" <<XML
<dvdauthor dest="$d/disc">
  <vmgm>
    <fpc>jump vmgm menu 1;</fpc>
    <menus>
      <video format="pal" aspect="4:3" />
      <pgc entry="title">
        <button name="b1">jump title 1;</button>
        <button name="b2">jump title 2;</button>
        <button name="b3">jump title 3;</button>
        <vob file="$d/menu_sp.mpg" pause="inf" />
      </pgc>
    </menus>
  </vmgm>
  <titleset>
    <titles>
      <video format="pal" />
      <pgc><vob file="$titles/title1.mpeg" /><post>call vmgm menu 1;</post></pgc>
      <pgc><vob file="$titles/title2.mpeg" /><post>call vmgm menu 1;</post></pgc>
      <pgc><vob file="$titles/title3.mpeg" /><post>call vmgm menu 1;</post></pgc>
    </titles>
  </titleset>
</dvdauthor>
XML
t2=$(now)
convert -size 720x576 xc:'#003e80' "$d/bg.png"
convert -size 720x576 xc:none -fill '#ebf596' -draw "rectangle 68,164 400,168" -draw "rectangle 68,216 400,220" \
  -draw "rectangle 68,268 400,272" "$d/hl.png"
convert "$d/hl.png" -fill white -colorize 100 "$d/sel.png"
ffmpeg -nostdin -v error -y -loop 1 -framerate 25 -i "$d/bg.png" -f lavfi -i anullsrc=r=48000:cl=stereo -t 1 \
  -target pal-dvd -aspect 4:3 "$d/menu.mpg"
spumux -s 0 "$d/spumux.xml" <"$d/menu.mpg" >"$d/menu_sp.mpg" 2>/dev/null
VIDEO_FORMAT=PAL dvdauthor -x "$work/direct/project.xml" >/dev/null 2>&1
mkdir -p "$work/direct/disc/AUDIO_TS"
genisoimage -quiet -dvd-video -V BENCH -o "$work/direct.iso" "$work/direct/disc" 2>/dev/null
t3=$(now)

[ "$(lsdvd "$work/target.iso" 2>/dev/null | grep -c '^Title:')" = 3 ] || { echo "the target's image is wrong" >&2; exit 1; }
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" 'BEGIN {
  target = b - a; direct = d - c
  printf "menu + author + image, 3 titles: disc_burn %.2f s, the tools by hand %.2f s, ratio %.2f\n", target, direct, target / direct
}'

# ---- Blu-ray ----

bd_titles="$XDG_DATA_HOME/Ubrex Digital Media/Sandrel/Blu-Ray Video Burning"
mkdir -p "$bd_titles" "$work/bd_direct/BDMV/STREAM" "$work/bd_direct/CERTIFICATE"
echo "making two $seconds s Blu-ray titles..."
for n in 1 2; do
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=25" -t "$seconds" -c:v mpeg2video \
    -b:v 25M -maxrate 25M -bufsize 9M -g 12 -bf 2 -f mpeg2video "$bd_titles/title$n.mpv"
  ffmpeg -nostdin -v error -y -f lavfi -i "sine=r=48000:f=${n}00" -ac 2 -t "$seconds" -c:a pcm_s16le \
    "$bd_titles/title$n.wav"
done
cat "$bd_titles"/* >/dev/null

t4=$(now)
"$build/bin/disc_burn" --target "Blu-Ray Video" --image "$work/bd_target.iso" --volume BENCH >/dev/null
t5=$(now)
for n in 1 2; do
  ffmpeg -nostdin -v error -y -fflags +genpts -i "$bd_titles/title$n.mpv" -i "$bd_titles/title$n.wav" -map 0:v -map 1:a -c:v copy \
    -c:a pcm_bluray -f mpegts -mpegts_m2ts_mode 1 "$work/bd_direct/BDMV/STREAM/0000$n.m2ts"
done
t6=$(now)
xorriso -outdev "stdio:$work/bd_direct.iso" -volid BENCH -compliance iso_9660_level=3 \
  -map "$work/bd_direct/BDMV" /BDMV -map "$work/bd_direct/CERTIFICATE" /CERTIFICATE -commit >/dev/null 2>&1
t7=$(now)

streams=$(ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 "$bd_titles/BDMV/STREAM/00001.m2ts" | sort -u | tr '\n' ' ')
[ "$streams" = "mpeg2video pcm_bluray " ] || { echo "the Blu-ray target's clips are wrong: $streams" >&2; exit 1; }
awk -v a="$t4" -v b="$t5" -v c="$t5" -v d="$t6" -v e="$t7" 'BEGIN {
  target = b - a; mux = d - c; direct = e - c
  printf "mux + image, 2 Blu-ray titles: disc_burn %.2f s, ffmpeg m2ts %.2f s + xorriso %.2f s, ratio %.2f\n", target, mux, e - d, target / direct
}'
