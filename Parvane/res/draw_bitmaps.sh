#!/bin/sh
# Draws the player's bitmaps (PNG, 32-bit with alpha) into bitmaps/. Run by hand when they change;
# the results are kept in the tree. Needs ImageMagick.
#   310 page background   312 play   313 stop   314 button highlight
#   317 pause   318 transport background   319 full screen
set -eu
cd "$(dirname "$0")/bitmaps"
png="-define png:color-type=6 -depth 8"

# Page of files: a dark blue gradient with a soft light from the top left.
convert -size 800x600 gradient:'#1c3558'-'#05080f' \
  \( -size 1000x1000 radial-gradient:'#ffffff38'-'#ffffff00' -geometry -380-420 \) -compose over -composite \
  -alpha set -channel A -evaluate set 100% +channel $png 310.png

# Buttons: white glyphs with a faint shadow on a transparent 64 x 64 cell.
glyph() { # name, draw primitives
  convert -size 64x64 xc:none \
    \( -size 64x64 xc:none -fill '#00000080' -draw "$2" -blur 0x2 -geometry +1+2 \) -compose over -composite \
    -fill '#f4f8ff' -stroke '#ffffffc0' -strokewidth 1 -draw "$2" $png "$1"
}
glyph 312.png "polygon 24,18 24,46 47,32"
glyph 313.png "rectangle 21,21 43,43"
glyph 317.png "rectangle 21,19 29,45 rectangle 35,19 43,45"
glyph 319.png "polygon 16,16 28,16 24,20 29,25 25,29 20,24 16,28 \
 polygon 48,16 48,28 44,24 39,29 35,25 40,20 36,16 \
 polygon 16,48 16,36 20,40 25,35 29,39 24,44 28,48 \
 polygon 48,48 36,48 40,44 35,39 39,35 44,40 48,36"

# Highlight under a hot button: a soft round glow.
convert -size 64x64 radial-gradient:'#9cc4ffd0'-'#9cc4ff00' $png 314.png

# Transport bar: dark, translucent, lighter along the top edge.
convert -size 16x64 gradient:'#2a3b55e0'-'#05070bf0' \
  -fill '#8fb2e6a0' -draw "line 0,0 15,0" $png 318.png
