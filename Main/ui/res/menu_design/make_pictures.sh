#!/bin/sh
# Draws the six preset backgrounds of the menu designer (720x576 JPEG) with ImageMagick:
# "Spark" pictures are a radial glow with scattered sparks, "Waves" pictures bands of sine waves,
# each over its preset's background colour. Run once; the pictures are kept beside this script.
set -e
cd "$(dirname "$0")"
spark() {  # name, light colour, base colour, seed
  convert -size 720x576 radial-gradient:"$2"-"$3" \
    \( -size 720x576 xc:black -seed "$4" +noise Random -channel G -separate +channel \
       -threshold 99.6% -morphology Dilate Disk:1 -blur 0x1.2 \) \
    -compose screen -composite -quality 85 "$1.jpg"
}
waves() {  # name, light colour, base colour
  convert -size 720x576 gradient:"$2"-"$3" \
    \( -size 720x576 xc: -fx "0.5+0.5*sin(6.2832*(j/96+0.35*sin(6.2832*i/720)))" -blur 0x2 \) \
    -compose softlight -composite -quality 85 "$1.jpg"
}
spark "Blue Spark" "#4f9fff" "#003e80" 11
spark "Violet Spark" "#b05fff" "#3e0080" 12
spark "Green Spark" "#40d040" "#008000" 13
spark "Orange Spark" "#ffb060" "#c03e00" 14
waves "Blue Waves" "#4060ff" "#0000c4"
waves "Red Waves" "#ff6040" "#c40000"
