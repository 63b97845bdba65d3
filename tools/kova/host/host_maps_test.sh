#!/usr/bin/env bash
# Host maps, materials and atmospherics on both render roads: the textured example through the
# core and through the host's own pass, the fog's effect, the context a map is evaluated under,
# and refused outputs.
kova=$1
root=$2
# shellcheck source=tools/kova/common/test_lib.sh
source "$root/tools/kova/common/test_lib.sh"

scene=$root/examples/host/render_textured.json
expect "$kova" host run "$scene" --render "$tmp/core.png" --size 64x48 --spp 1
expect_line out "rendered frame 0: $tmp/core.png (64x48, 1 spp)"
expect "$kova" host run "$scene" --host-render "$tmp/host.png" --size 64x48
expect_match out "^host render frame 0: $tmp/host.png (64x48, [1-9][0-9]* atmosphere segments)$"
# The ball's middle row: the checker's two colours (yellow, blue) on both roads.
for png in core host; do
    row=""
    for x in 24 28 32 36 40; do
        row+=" $(png_pixel "$tmp/$png.png" "$x" 20)"
    done
    # shellcheck disable=SC2086
    awk -v name=$png '{ y = 0; b = 0; for (i = 1; i <= NF; i += 3) {
            if ($i > $(i + 2)) y++; else if ($(i + 2) > $i) b++ }
        if (!(y && b)) { print name ": no yellow and blue squares:" $0; exit 1 } }' <<<"$row" ||
        fail "the checker map does not show in $png.png"
done

# Saved and loaded, the scene keeps its maps on its materials: the same picture. A saved scene
# holds no file resolution, so the bitmap is found from its own folder.
expect "$kova" host run "$scene" --save "$tmp/textured.kvhost"
(cd "$root/examples/host/textures" &&
    expect "$kova" host run --load "$tmp/textured.kvhost" --render "$tmp/loaded.png" \
        --size 64x48 --spp 1)
cmp -s "$tmp/core.png" "$tmp/loaded.png" || fail "the loaded scene renders another picture"

# Without its fog the scene's far background is black; with it, the fog colour.
sed 's/"density": 0.02/"density": 0/' "$scene" >"$tmp/clear.json"
cp -r "$root/examples/host/textures" "$root/examples/host/sphere.obj" "$tmp/"
expect "$kova" host run "$tmp/clear.json" --host-render "$tmp/clear.png" --size 64x48
[ "$(png_pixel "$tmp/clear.png" 0 0)" = "0 0 0" ] || fail "a clear sky is not black"
[ "$(png_pixel "$tmp/host.png" 0 0)" != "0 0 0" ] || fail "the fog does not show on the sky"

# The fixture's ContextEcho map on a plane: red where the core's render evaluates it under the
# renderer's own context, blue under the host's pass.
echo_scene=$root/examples/host/context-echo.json
expect "$kova" host run "$echo_scene" --render "$tmp/echo-core.png" --size 16x12
expect "$kova" host run "$echo_scene" --host-render "$tmp/echo-host.png" --size 16x12
read -r r g b <<<"$(png_pixel "$tmp/echo-core.png" 8 6)"
if ! { [ "$r" -gt 128 ] && [ "$g" = 0 ] && [ "$b" = 0 ]; }; then
    fail "the core's render is not red: $r $g $b"
fi
read -r r g b <<<"$(png_pixel "$tmp/echo-host.png" 8 6)"
if ! { [ "$r" = 0 ] && [ "$g" = 0 ] && [ "$b" -gt 128 ]; }; then
    fail "the host's pass is not blue: $r $g $b"
fi

expect_fail -s 1 "$kova" host run "$scene" --host-render "$tmp/x.jpg"
expect_match err 'host-render writes a .png'
expect_fail -s 1 "$kova" host run "$scene" --host-render "$tmp/x.png" --size 0x10
expect_match err 'size expects WxH'
echo "host maps test passed"
