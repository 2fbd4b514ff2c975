#!/bin/sh
# Makes OUT/VIDEO_TS with ffmpeg, spumux and dvdauthor: title set 1 holds title 1 (130 s, chapters
# at 0, 40 and 80 s; AC-3 5.1 silence "en" and MPEG-1 layer 2 stereo 440 Hz "de"; "de" subtitles
# from 2 to 6 s and from 70 to 80 s) and title 2 (0.5 s, under 100 sectors); title set 2 holds
# titles 3 and 4 (8 s each, chapters at 0 and 4 s, and at 0, 2 and 5 s; AC-3 stereo 220 Hz "en", no
# subtitles). PAL 352x288.
set -eu
out=$1
work=$out/work
mkdir -p "$work"
cd "$work"
ff() { ffmpeg -nostdin -v error -y "$@"; }
ff -f lavfi -i testsrc2=s=352x288:r=25:d=130 -f lavfi -i anullsrc=r=48000:cl=5.1 -f lavfi -i sine=f=440:r=48000 \
  -map 0:v -map 1:a -map 2:a -t 130 -target pal-dvd -s 352x288 -b:v 600k -maxrate 2000k -bufsize 1000k \
  -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -ac:a:1 2 -b:a:1 128k long.mpg
ff -f lavfi -i testsrc2=s=352x288:r=25:d=0.5 -f lavfi -i anullsrc=r=48000:cl=5.1 -f lavfi -i sine=f=440:r=48000 \
  -map 0:v -map 1:a -map 2:a -t 0.5 -target pal-dvd -s 352x288 -b:v 200k \
  -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -ac:a:1 2 -b:a:1 128k tiny.mpg
ff -f lavfi -i testsrc2=s=352x288:r=25:d=8 -f lavfi -i sine=f=220:r=48000 \
  -map 0:v -map 1:a -t 8 -target pal-dvd -s 352x288 -b:v 600k -c:a ac3 -ac 2 -b:a 192k short.mpg
# A white-framed black box in the lower middle of the picture.
convert -size 352x288 xc:none -fill white -draw "rectangle 100,220 250,250" \
  -fill black -draw "rectangle 104,224 246,246" sub.png
cat > sub.xml <<XML
<subpictures><stream>
<spu start="00:00:02.00" end="00:00:06.00" image="sub.png"/>
<spu start="00:01:10.00" end="00:01:20.00" image="sub.png"/>
</stream></subpictures>
XML
spumux -s 0 sub.xml < long.mpg > long_sub.mpg 2> spumux.log
cat > dvd.xml <<XML
<dvdauthor dest="$out">
 <vmgm/>
 <titleset>
  <titles>
   <video format="pal" resolution="352x288"/>
   <audio lang="en"/><audio lang="de"/>
   <subpicture lang="de"/>
   <pgc><vob file="long_sub.mpg" chapters="0,0:40,1:20"/></pgc>
   <pgc><vob file="tiny.mpg"/></pgc>
  </titles>
 </titleset>
 <titleset>
  <titles>
   <video format="pal" resolution="352x288"/>
   <audio lang="en"/>
   <pgc><vob file="short.mpg" chapters="0,0:04"/></pgc>
   <pgc><vob file="short.mpg" chapters="0,0:02,0:05"/></pgc>
  </titles>
 </titleset>
</dvdauthor>
XML
VIDEO_FORMAT=PAL dvdauthor -x dvd.xml > dvdauthor.log 2>&1
test -f "$out/VIDEO_TS/VTS_02_0.IFO"
