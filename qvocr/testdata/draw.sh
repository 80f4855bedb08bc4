#!/bin/sh
# Draws the picture fixtures with ImageMagick from Debian. Run from this folder.
set -e
C=/usr/bin/convert
F=DejaVu-Sans
# Screenshot-like lines: an IBAN and a card number, light and dark theme.
for theme in light dark; do
  if [ $theme = light ]; then bg=white; fg='#202020'; else bg='#1e1e1e'; fg='#e8e8e8'; fi
  $C -size 520x90 xc:$bg -font $F -pointsize 16 -fill "$fg" \
    -draw "text 12,30 'IBAN: TR33 0006 1005 1978 6457 8413 26'" \
    -draw "text 12,66 'Card: 4539 1488 0343 6467'" \
    -type Grayscale -depth 8 -strip PNG8:values-$theme.png
done
# A Turkish identity number with a G where the number has a 6 (read as a letter).
$C -size 360x50 xc:white -font $F -pointsize 18 -fill black \
  -draw "text 12,32 'TC Kimlik: 1000000014G'" -type Grayscale -depth 8 -strip tckn-letter.png
# Larger than the reader takes: 4097 x 4096 pixels.
$C -size 4097x4096 xc:white -depth 8 -type Grayscale -strip large.png
# No text: a soft gradient.
$C -size 200x120 gradient:'#c0d0e0-#f0f0f0' -depth 8 -strip notext.png
# The same lines as a JPEG and a GIF, and a BMP that no decoder here reads.
$C values-light.png -quality 90 -strip values-light.jpg
$C values-light.png -strip values-light.gif
$C -size 16x8 xc:white -strip tiny.bmp
# Two frames: the first black, the second white.
$C -size 20x10 xc:black xc:white -strip two-frames.gif
# Seeds for the decoder's fuzz target: alpha, interlacing, CMYK, progressive.
S=../../fuzz/corpus/qvocr_image_fuzz
mkdir -p $S
cp tiny.bmp two-frames.gif values-light.gif values-light.jpg notext.png $S/
$C -size 8x8 xc:red -alpha set -channel A -evaluate set 50% PNG32:$S/alpha.png
$C -size 9x5 xc:gray -interlace PNG $S/interlaced.png
$C -size 9x5 xc:blue -interlace GIF $S/interlaced.gif
$C -size 9x5 xc:cyan -colorspace CMYK $S/cmyk.jpg
$C -size 9x5 xc:green -interlace JPEG $S/progressive.jpg
