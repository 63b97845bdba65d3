#!/usr/bin/env bash
# kova render scene: objects' "attributes" (a number, [r, g, b], a text, {"text", "int"}) are
# taken, and a malformed one exits 1 naming its key.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$tmp"
base='"format": "kova-render-scene", "version": 1'
mesh='"kind": "mesh", "vertices": [[-1,-1,0],[1,-1,0],[1,1,0]], "triangles": [[0,1,2]]'
printf '%s\n' "{$base, \"objects\": [{$mesh, \"attributes\": {\"user:weight\": 2.5, \"user:tint\": [1, 0.5, 0.25], \"user:label\": \"a\", \"user:tag\": {\"text\": \"t\", \"int\": 7}}}, {\"kind\": \"sphere\", \"attributes\": {}}]}" >ok.json
expect "$kova" render scene ok.json --size 8x8 --spp 1 -o ok.png
expect_png ok.png 8 8
cases=(
    "{$base, \"objects\": [{$mesh, \"attributes\": [1]}]}|objects\[0\]\.attributes: expected an object"
    "{$base, \"objects\": [{$mesh, \"attributes\": {\"c\": [1, 2]}}]}|objects\[0\]\.attributes\.c"
    "{$base, \"objects\": [{$mesh, \"attributes\": {\"b\": true}}]}|objects\[0\]\.attributes\.b"
    "{$base, \"objects\": [{$mesh, \"attributes\": {\"t\": {\"text\": \"x\"}}}]}|objects\[0\]\.attributes\.t"
    "{$base, \"objects\": [{$mesh, \"attributes\": {\"t\": {\"text\": \"x\", \"int\": 1.5}}}]}|objects\[0\]\.attributes\.t\.int"
    "{$base, \"objects\": [{$mesh, \"attributes\": {\"t\": {\"text\": \"x\", \"int\": 1, \"more\": 2}}}]}|unknown key \"more\""
    "{$base, \"objects\": [{$mesh, \"attributes\": {\"\": 1}}]}|an attribute needs a name"
)
for c in "${cases[@]}"; do
    printf '%s\n' "${c%%|*}" >s.json
    expect_fail -s 1 "$kova" render scene s.json -o bad.png
    expect_match err "${c##*|}"
    [ ! -e bad.png ] || fail "a refused scene wrote a picture"
done
echo "kova render scene attributes: ok"
