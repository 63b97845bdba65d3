#!/usr/bin/env bash
# Makes the Radiance HDR, SGI and DDS fixtures of the loader tests with ImageMagick 6 (Debian's
# imagemagick), an encoder independent of the loaders, and beside each one the samples
# ImageMagick decodes from it, rows from the top: .rgba 8 bits a sample, .rgba16 16 bits
# big-endian. HDR samples are taken as stored (-set colorspace sRGB keeps ImageMagick from
# converting the linear values on the way out).
# Run from this folder; the results are committed, the tests do not need ImageMagick.
set -euo pipefail
C=${CONVERT:-/usr/bin/convert}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The 13x7 picture of make_fixtures.sh: red rises left to right, green top to bottom, blue
# repeats every three pixels; alpha in five steps.
$C -size 13x7 xc:black -fx 'i/(w-1)' -channel G -fx 'j/(h-1)' -channel B -fx '((i+j)%3)/2' \
    +channel -depth 8 -define png:color-type=2 "$tmp/base.png"
$C -size 13x7 xc:black -fx '(i*j)%5/4' -depth 8 "$tmp/alpha.png"
$C "$tmp/base.png" "$tmp/alpha.png" -alpha off -compose CopyOpacity -composite -depth 8 \
    -define png:color-type=6 "$tmp/base_rgba.png"
# 16-bit samples whose low bytes differ from their high bytes.
$C "$tmp/base_rgba.png" -depth 16 -evaluate multiply 0.7 "$tmp/base16.png"

# Radiance HDR: 13 pixels wide is written run-length encoded, 5 wide flat.
$C "$tmp/base.png" hdr_rle.hdr
$C "$tmp/base.png" -crop 5x3+4+2 +repage hdr_flat.hdr
for f in hdr_rle hdr_flat; do
    $C "$f.hdr" -set colorspace sRGB -alpha opaque -depth 16 -endian MSB "rgba:$f.rgba16"
done

# SGI
$C "$tmp/base.png" -compress None sgi8.sgi
$C "$tmp/base_rgba.png" -compress RLE sgi8_rle.sgi
$C "$tmp/base.png" -colorspace Gray -compress RLE sgi_grey_rle.sgi
$C "$tmp/base16.png" -alpha off -depth 16 -compress None sgi16.sgi
$C "$tmp/base16.png" -depth 16 -compress None sgi16_rgba.sgi
for f in sgi8 sgi8_rle sgi_grey_rle; do
    $C "$f.sgi" -depth 8 "rgba:$f.rgba"
done
for f in sgi16 sgi16_rgba; do
    $C "$f.sgi" -depth 16 -endian MSB "rgba:$f.rgba16"
done

# DDS: the first surface only, without mip levels.
$C "$tmp/base_rgba.png" -define dds:compression=dxt1 -define dds:mipmaps=0 dds_dxt1.dds
$C "$tmp/base_rgba.png" -define dds:compression=dxt5 -define dds:mipmaps=0 dds_dxt5.dds
$C "$tmp/base_rgba.png" -define dds:compression=none -define dds:mipmaps=0 dds_none.dds
$C "$tmp/base.png" -define dds:compression=none -define dds:mipmaps=0 dds_none24.dds
for f in dds_dxt1 dds_dxt5 dds_none dds_none24; do
    $C "$f.dds" -depth 8 "rgba:$f.rgba"
done
