# demo: texture codec: one colour through a pixel type's stored bytes and its texel converter
set -e
"$KOVA" texture codec RGBE32Bmp 1 0.5 0.25 1
"$KOVA" texture codec MonoU8Bmp --packed 0x80FF4000
"$KOVA" texture codec RGB32Bmp 0.5 0.25 1 1 --gamma srgb
