# demo: the software Direct3D 9 device runs pixel programs: a gradient over a quad, and a volume
# ray march through a smoke ball seen on the unit cube's faces (the classic preview's drawing)
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$KOVA" gpu asm "$EXAMPLES/gpu/march.ps"
"$KOVA" gpu draw --ps "$EXAMPLES/gpu/gradient.ps" --size 128x96 -o "$DEMO_OUT/gpu-gradient.png"
python3 "$EXAMPLES/gpu/make_volume.py" "$tmp" 32 256
# Seen from above and to the side: the camera goes to the shader as c10 too.
"$KOVA" gpu draw --ps "$EXAMPLES/gpu/march.ps" --geometry cube --size 160x160 \
    --camera 1.9,1.6,-1.5,0.5,0.5,0.5,0,1,0,45 --const c10=1.9,1.6,-1.5,1 \
    --texture "0=$tmp/smoke.raw,volume,32x32x32,A16B16G16R16" \
    --texture "1=$tmp/table.raw,2d,256x2,A32B32G32R32F" \
    --clear 0.1,0.12,0.2,1 -o "$DEMO_OUT/gpu-march.png"
printf 'ps_3_0\nmov oC0, c0\nendrep\n' >"$tmp/bad.ps"
expect_failure "an endrep without its rep does not assemble" "$KOVA" gpu asm "$tmp/bad.ps"
