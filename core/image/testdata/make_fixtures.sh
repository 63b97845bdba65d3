#!/usr/bin/env bash
# Makes the small image fixtures of the loader tests with ImageMagick 6 (Debian's imagemagick),
# an encoder independent of the loaders, and beside each one the RGBA samples ImageMagick
# decodes from it (.rgba: 8 bits a sample, .rgba16: 16 bits big-endian), rows from the top
# (-auto-orient: ImageMagick keeps a TGA's rows as stored and only notes their origin).
# Run from this folder; the results are committed, the tests do not need ImageMagick.
set -euo pipefail
C=${CONVERT:-/usr/bin/convert}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A 13x7 picture (odd width, so rows need padding): red rises left to right, green top to
# bottom, blue repeats every three pixels; alpha in five steps.
$C -size 13x7 xc:black -fx 'i/(w-1)' -channel G -fx 'j/(h-1)' -channel B -fx '((i+j)%3)/2' \
    +channel -depth 8 -define png:color-type=2 "$tmp/base.png"
$C -size 13x7 xc:black -fx '(i*j)%5/4' -depth 8 "$tmp/alpha.png"
$C "$tmp/base.png" "$tmp/alpha.png" -alpha off -compose CopyOpacity -composite -depth 8 \
    -define png:color-type=6 "$tmp/base_rgba.png"

# PNG
$C "$tmp/base.png" -define png:color-type=2 rgb8.png
$C "$tmp/base.png" -define png:color-type=2 -interlace PNG rgb_interlaced.png
$C "$tmp/base.png" -colors 4 -define png:color-type=3 -define png:bit-depth=4 palette4.png
$C "$tmp/base_rgba.png" PNG8:palette_trns.png
$C "$tmp/base.png" -colorspace Gray -depth 2 -define png:color-type=0 -define png:bit-depth=2 grey2.png
$C "$tmp/base_rgba.png" -colorspace Gray -depth 8 -define png:color-type=4 grey_alpha8.png
$C "$tmp/base.png" -colorspace Gray -depth 16 -define png:color-type=0 -define png:bit-depth=16 grey16.png
$C "$tmp/base_rgba.png" -depth 16 -evaluate multiply 0.7 -define png:color-type=6 \
    -define png:bit-depth=16 rgba16.png

# BMP3 (40-byte info header)
$C "$tmp/base.png" -monochrome -compress None BMP3:bmp1.bmp
$C "$tmp/base.png" -colors 16 -compress None BMP3:bmp4.bmp
$C "$tmp/base.png" -colors 200 -type Palette -compress None BMP3:bmp8.bmp
$C "$tmp/base.png" -colors 200 -type Palette -compress RLE BMP3:bmp8_rle.bmp
$C "$tmp/base.png" -type TrueColor -compress None BMP3:bmp24.bmp
$C "$tmp/base_rgba.png" -type TrueColorAlpha -define bmp3:alpha=true -compress None BMP3:bmp32.bmp

# TGA
$C "$tmp/base.png" -type TrueColor -compress None tga24.tga
$C "$tmp/base.png" -type TrueColor -compress RLE tga24_rle.tga
$C "$tmp/base_rgba.png" -type TrueColorAlpha -compress RLE tga32_rle.tga
$C "$tmp/base.png" -colors 16 -type Palette -compress None tga_mapped.tga
$C "$tmp/base.png" -colorspace Gray -compress RLE tga_grey_rle.tga

for f in *.png *.bmp *.tga; do
    case $f in
    bmp8_rle.bmp) ;;
    *16.png) $C "$f" -auto-orient -depth 16 -endian MSB "rgba:${f%.*}.rgba16" ;;
    *) $C "$f" -auto-orient -depth 8 "rgba:${f%.*}.rgba" ;;
    esac
done
