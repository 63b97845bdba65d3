#!/usr/bin/env bash
# A KovaScene node in the host's viewports: the primitives its drawing sends the window (a
# rectangle light's glyph), picks at the glyph and at the host mesh in a retained-mode view and
# in a legacy one, without a display manager, the picture written, creation by mouse, and scenes
# past any screen.
kova=$1
root=$2
# shellcheck source=tools/kova/common/test_lib.sh
source "$root/tools/kova/common/test_lib.sh"

cat >"$tmp/s.kvscene" <<'SCENE'
SettingsUnitsInfo units {
  scene_upDir = Vector(0, 0, 1);
}
LightRectangle r {
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));
  u_size = 3;
  v_size = 4;
}
GeomStaticMesh quad {
  vertices = ListVector(Vector(5, 5, 0), Vector(7, 5, 0), Vector(7, 7, 0), Vector(5, 7, 0));
  faces = ListInt(0, 1, 2, 0, 2, 3);
}
Node m {
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));
  geometry = quad;
}
SCENE
# Two top views of 10 pixels a unit, the origin at (100, 100); the second is not in retained
# mode.
views='"views": [
  {"name": "top", "projection": "ortho", "eye": [0, 0, 20], "target": [0, 0, 0], "up": [0, 1, 0],
   "orthoWidth": 20, "size": [200, 200]},
  {"name": "legacy", "projection": "ortho", "eye": [0, 0, 20], "target": [0, 0, 0], "up": [0, 1, 0],
   "orthoWidth": 20, "size": [200, 200], "retainedMode": false}]'
node='{"name": "k", "wireColor": [10, 200, 30],
  "object": {"class": "KovaScene", "params": {"scenefilePath": "s.kvscene"}}}'
cat >"$tmp/s.json" <<JSON
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"], $views,
 "nodes": [$node]}
JSON
cat >"$tmp/nomanager.json" <<JSON
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"], $views,
 "displayManager": false, "nodes": [$node]}
JSON

expect "$kova" host run "$tmp/s.json" --record
expected='draw node "k" limits 0x2
  tm [1 0 0] [0 1 0] [0 0 1] [0 0 0]
  color 230 230 77
  polyline 4 closed 1 [-3 4 0] [3 4 0] [3 -4 0] [-3 -4 0]
  segments 7
  segment [3 4 0] [-3 -4 0]
  segment [3 -4 0] [-3 4 0]
  segment [0 0 0] [0 0 -3.75]
  segment [0.75 0 -3] [0 0 -3.75]
  segment [-0.75 0 -3] [0 0 -3.75]
  segment [0 0.75 -3] [0 0 -3.75]
  segment [0 -0.75 -3] [0 0 -3.75]
  tm [1 0 0] [0 1 0] [0 0 1] [0 0 0]
  limits 0x2'
[ "$out" = "$expected" ] || { _show_last; fail "the rectangle light's glyph differs"; }

# The glyph's top edge runs along y = 60: 3 pixels off it hits, 6 miss. The quad's centre is
# at (160, 40): hit through the host mesh only where the view is not in retained mode or the
# host has no display manager.
for pick in "top 100,57 \"k\"" "top 100,54 none" "legacy 100,57 \"k\"" "top 160,40 none" \
    "legacy 160,40 \"k\""; do
    read -r view at answer <<<"$pick"
    expect "$kova" host run "$tmp/s.json" --view "$view" --pick "$at"
    expect_line out "pick $at: $answer"
done
expect "$kova" host run "$tmp/nomanager.json" --pick 160,40
expect_line out 'pick 160,40: "k"'

# The picture: the quad in its wire colour, the glyph on top.
expect "$kova" host run "$tmp/s.json" --viewport "$tmp/top.png"
expect_png "$tmp/top.png" 200 200
# The quad covers x 150..170, rows 30..50, facing the view: the wire colour unshaded. The
# glyph's top edge is row 60 from x 70 to 130, in the light's colour; below it the background.
[ "$(png_pixel "$tmp/top.png" 160 40)" = "10 200 30" ] || fail "the quad's centre is not green"
[ "$(png_pixel "$tmp/top.png" 100 60)" = "230 230 77" ] || fail "no glyph line at (100, 60)"
[ "$(png_pixel "$tmp/top.png" 100 62)" = "40 40 40" ] || fail "not the background at (100, 62)"

# Creation by mouse: a click in the top view places the object where the pixel's centre meets
# the ground plane, then asks for its file (kept relative to the scene file's folder).
cat >"$tmp/create.json" <<JSON
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"], $views,
 "nodes": [],
 "actions": [{"do": "fileDialog", "path": "$tmp/s.kvscene"},
             {"do": "create", "class": "KovaScene", "view": "top", "name": "placed",
              "mouse": [{"msg": "freemove", "at": [20, 20]}, {"msg": "point", "at": [150, 50]}]}]}
JSON
expect "$kova" host run "$tmp/create.json" --nodes --params
expect_line out '  tm [1 0 0] [0 1 0] [0 0 1] [5.05 4.95 0]'
expect_line out '    param "scenefilePath" id 1 filename "s.kvscene" asset valid valid forever'

# Light sizes and transforms past any screen, and not numbers: the picture and the picks still
# come, in a camera view and a top view.
cat >"$tmp/s.kvscene" <<'SCENE'
LightRectangle huge {
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));
  u_size = 1e30;
  v_size = -5;
}
LightSphere nonnumber {
  transform = Transform(Matrix(Vector(0/0, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));
  radius = 0/0;
}
GeomStaticMesh far {
  vertices = ListVector(Vector(-1e30, -1e30, 0), Vector(1e30, -1e30, 0), Vector(0, 1e30, 0));
  faces = ListInt(0, 1, 2);
}
Node m {
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));
  geometry = far;
}
SCENE
cat >"$tmp/far.json" <<JSON
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "views": [{"name": "camera", "projection": "perspective", "eye": [3, -9, 4], "target": [0, 0, 0]},
           {"name": "legacy", "projection": "ortho", "eye": [0, 0, 20], "target": [0, 0, 0],
            "up": [0, 1, 0], "orthoWidth": 20, "size": [200, 200], "retainedMode": false}],
 "nodes": [$node]}
JSON
for view in camera legacy; do
    expect "$kova" host run "$tmp/far.json" --view "$view" --viewport "$tmp/far.png" --pick 100,60
    expect_match out '^pick 100,60: '
    [ -s "$tmp/far.png" ] || fail "no picture of the far scene"
done

# The file gone: nothing drawn, nothing hit, the mesh empty.
rm "$tmp/s.kvscene"
expect "$kova" host run "$tmp/s.json" --record --pick 100,57
expected='draw node "k" limits 0x2
  limits 0x2
pick 100,57: none'
[ "$out" = "$expected" ] || { _show_last; fail "a missing file still drew"; }
