#!/usr/bin/env bash
# Makes the TIFF fixtures with tools independent of the loaders: ImageMagick 6 (Debian's
# imagemagick) draws the pictures, libtiff's tiffcp (libtiff-tools) lays them out again as tiles,
# separate planes, CCITT G4 and SGILog, and maketx (openimageio-tools) builds a tiled mip-mapped
# texture with the SHA-1 of its pixels in the description. Beside the 8-bit pictures,
# ImageMagick's own decode of the source (.rgba, 8 bits a sample, rows from the top).
# Run from this folder; the results are committed, the tests need none of the tools.
set -euo pipefail
C=${CONVERT:-/usr/bin/convert}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A 40x24 picture: red rises left to right, green top to bottom, blue repeats every three
# pixels. 40 x 24 in 16 x 16 tiles leaves partial tiles on the right and at the bottom.
$C -size 40x24 xc:black -fx 'i/(w-1)' -channel G -fx 'j/(h-1)' -channel B -fx '((i+j)%3)/2' \
    +channel -depth 8 -compress none "$tmp/base.tif"
$C "$tmp/base.tif" -depth 8 rgba:tiff_base.rgba

tiffcp -t -w 16 -l 16 "$tmp/base.tif" tiff_tiled.tif
tiffcp -p separate -r 5 "$tmp/base.tif" tiff_planar.tif
tiffcp -p separate -t -w 16 -l 16 -c zip "$tmp/base.tif" tiff_planar_tiled.tif

# Bilevel, CCITT G4 (min-is-white).
$C "$tmp/base.tif" -monochrome -depth 1 -define quantum:polarity=min-is-white -compress none \
    "$tmp/mono.tif"
$C "$tmp/mono.tif" -depth 8 rgba:tiff_g4.rgba
tiffcp -c g4 "$tmp/mono.tif" tiff_g4.tif

# Luminance floats through SGILog: LogL from one grey channel, LogLuv from equal X, Y and Z
# (the same grey in all three), which decode to grey again. The reference is the grey picture.
$C -size 40x24 xc:black -fx '0.05+0.9*i/(w-1)*j/(h-1)' -colorspace Gray -depth 8 \
    -compress none "$tmp/grey.tif"
$C "$tmp/grey.tif" -depth 8 rgba:tiff_grey.rgba
# (ImageMagick 6 complains about the predictor tag of float files and exits 1 after writing them.)
$C "$tmp/grey.tif" -depth 32 -define quantum:format=floating-point "$tmp/greyf.tif" 2>/dev/null ||
    test -s "$tmp/greyf.tif"
$C "$tmp/grey.tif" -type TrueColor -depth 32 -define quantum:format=floating-point \
    "$tmp/greyf3.tif" 2>/dev/null || test -s "$tmp/greyf3.tif"
tiffcp -c sgilog "$tmp/greyf.tif" tiff_logl.tif
tiffcp -c sgilog "$tmp/greyf3.tif" tiff_logluv.tif

# A tiled texture with one directory a level (40x24 down to 1x1).
maketx --tile 16 16 -d uint8 -o "$tmp/texture.tx" "$tmp/base.tif"
cp "$tmp/texture.tx" tiff_texture.tif
