#!/bin/sh
# Layered PSD fixtures of the PSD reader tests, written with ImageMagick 6.9.11
# (apt-get install imagemagick). The tests read the committed files; neither the build nor the
# tests need ImageMagick.
#
# Each document is 6x4: a white background with an opaque red layer "Red" (3x2 at the origin)
# and a half-transparent blue layer "Blue" (2x2 at column 3, row 1). The first image is the
# merged (flattened) picture, the others the layers.
set -e
cd "$(dirname "$0")"
write() {
    convert \
        \( -size 6x4 xc:white \
           \( -size 3x2 xc:red \) -geometry +0+0 -composite \
           \( -size 2x2 xc:'rgba(0,0,255,0.5)' \) -geometry +3+1 -composite \) \
        \( -size 3x2 xc:red -set label Red -repage +0+0 \) \
        \( -size 2x2 xc:'rgba(0,0,255,0.5)' -set label Blue -repage +3+1 \) \
        "$@"
}
write -depth 8 -compress RLE psd_layers_rle.psd
write -depth 8 -compress Zip psd_layers_zip.psd
write -depth 16 -compress Zip psd_layers16.psd
