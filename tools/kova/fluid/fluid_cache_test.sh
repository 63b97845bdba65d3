#!/usr/bin/env bash
# kova fluid cache encode, decode, symbols and block: channel streams written and read back,
# damaged streams refused with result 2 and a non-zero exit, frames built from a grid block.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2

expect "$kova" fluid cache --help
expect_match out '^  decode '
expect_match out '^  encode '
expect_match out '^  symbols '
expect_match out '^  block '

printf '0 2 3 3 3 3 3 3 4.5 5 # a comment\n8\n' >"$tmp/f.txt"
expect "$kova" fluid cache encode "$tmp/f.txt" --rate 10 --levels 1 -o "$tmp/s.sgc"
expect_match out '^bytes [0-9]*, zones 1$'
expect "$kova" fluid cache decode "$tmp/s.sgc" --values 11 --threads 3
expect_text out "result 0
values 0 2 3 3 3 3 3 3 4.5 5 8"
# Four zones: the head marker 0xFC02 and a zone count of 4.
expect "$kova" fluid cache encode "$tmp/f.txt" --rate 20 --zones 4 -o "$tmp/z.sgc"
expect_line out "bytes $(stat -c %s "$tmp/z.sgc"), zones 4"
[ "$(od -An -tx1 -N4 "$tmp/z.sgc" | tr -d ' ')" = "02fc0400" ] || fail "zoned head"
expect "$kova" fluid cache decode "$tmp/z.sgc" --values 12
expect_line out "values 0 2 3 3 3 3 3 3 4.5 5 8 0"

head -c 20 "$tmp/s.sgc" >"$tmp/cut.sgc"
expect_fail -s 1 "$kova" fluid cache decode "$tmp/cut.sgc" --values 11
expect_line out "result 2"
expect_match err '^\[ERROR\] '
printf '\x04\xfc\x01\x02' >"$tmp/v4.sgc"
expect_fail -s 1 "$kova" fluid cache decode "$tmp/v4.sgc" --values 2
expect_line err "[ERROR] Unknown compressor version!"
# A block zone of 2 x 2 x 1 stored as constants through the block reader.
printf '\x01\xfc\x01\x04\x00\x00\x00\x00\x00\x40\x40' >"$tmp/c.sgc"
expect "$kova" fluid cache decode "$tmp/c.sgc" --values 4 --block 2,2,1
expect_line out "values 3 3 3 3"

# A raw symbol stream: width 5, base 100, values 100, 131, 117.
printf '\x05\x64\x00\x00\x00\xe0\x47' >"$tmp/raw.sym"
expect "$kova" fluid cache symbols "$tmp/raw.sym" --count 3
expect_text out "values 100 131 117"
expect_fail -s 1 "$kova" fluid cache symbols "$tmp/raw.sym" --count 9
expect_line err "kova fluid: $tmp/raw.sym: damaged symbol stream"

block=$root/examples/fluid/cache/smoke.block
expect "$kova" fluid cache block "$block" --size 16,12,8 --channel 7 --channel 18 --channel 3 \
    --cell -5,200,3 --sample 7.5,5.5,3.5
expect_line out "[GRID: 1 536 cells, 16x12x8]"
expect_line out "  RGB"
expect_line out "channel 7 ColorR_trn: present, range 0 1"
expect_line out "channel 18 : absent, range unset"
expect_line out "channel 3 Speed_trn: present, range 0.559017003 1.23389626"
expect_line out "cell -5 200 3 channel 7: 0"
expect_line out "sample 7.5 5.5 3.5 channel 7: 0.5"
expect "$kova" fluid cache block "$block" --size 16,12,8 --remap 1=2 --channel 1 --cell 7,5,3
expect_line out "cell 7 5 3 channel 1: 0.806699991"
# A block read with another grid size than it was written for.
expect "$kova" fluid cache block "$block" --size 4,4,4 --channel 2
expect_line out "channel 2 Smoke_trn: absent, range unset"
expect_match err '^\[ERROR\] '
head -c 1000 "$block" >"$tmp/cut.block"
expect "$kova" fluid cache block "$tmp/cut.block" --size 16,12,8 --channel 2 --values
expect_line out "channel 2 Smoke_trn: absent, range unset"
expect_line err "[ERROR] Invalid cache file!"

for bad in "decode $tmp/s.sgc" "decode $tmp/s.sgc --values -1" "block $block --size 1,2" \
    "encode $tmp/f.txt -o $tmp/x --rate x" "block $block --size 4,4,4 --channel 40"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid cache $bad
    expect_match err '^kova fluid: '
done
expect_fail -s 1 "$kova" fluid cache decode "$tmp/missing" --values 1
expect_match err "^kova fluid: $tmp/missing: cannot open"

# Native frames written by the example script.
python3 "$root/examples/fluid/cache/make_cache.py" "$tmp"
expect "$kova" fluid cache info "$tmp/fire_0002.ixt"
expect_line out "result 0"
expect_line out "version 4"
expect_line out "grid 16 12 8"
expect_line out "  system 0 \"Liquid\": count 24, mask 0x00000401"
expect_line out "  RGB"
expect "$kova" fluid cache info "$tmp/fire_0001.ixt" --header
expect_line out "version 3"
expect_line out "flags 0x00000014"
expect "$kova" fluid cache channels "$tmp/fire_0003.ixt" --channel 2 --particles --id 107 --id 5
expect_line out "system 0 channel 10: count 24, components 1"
expect_line out "system 0 id 107: index 1"
expect_line out "system 0 id 5: index -1"
expect "$kova" fluid cache slice "$tmp/fire_0002.ixt" --channel 2 --axis y -o "$tmp/s.png"
expect_match out '^slice 16x8, range 0 '
expect_png "$tmp/s.png" 16 8
expect "$kova" fluid cache slice "$tmp/fire_0002.ixt" --channel 7 --channel 8 --channel 9 --rgb \
    -o "$tmp/c.png"
expect_line out "slice 16x12, range 0 1"
head -c 20000 "$tmp/fire_0003.ixt" >"$tmp/cut.ixt"
expect_fail -s 1 "$kova" fluid cache info "$tmp/cut.ixt"
expect_line err "kova fluid: $tmp/cut.ixt: result 12"
# A frame whose body was cut inside the grid block: footer kept, block short.
python3 - "$tmp/fire_0003.ixt" "$tmp/short.ixt" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data[:2000] + data[-16:])
PY
expect_fail -s 1 "$kova" fluid cache info "$tmp/short.ixt"
expect_match err '^kova fluid: .*short.ixt: result [34]$'
expect_fail -s 2 "$kova" fluid cache slice "$tmp/fire_0002.ixt" --channel 2 --axis w -o "$tmp/x.png"

# Render presets: names of list 0, none in list 1, the recorded calls of one preset.
expect "$kova" fluid cache preset-names
expect_text out 'preset 0 "Fire/Smoke from Torvane"
preset 1 "Fire/Smoke from FumeFX"
preset 2 "Fire/Smoke .vdb from Houdini"
preset 3 "Liquid .vdb from Houdini"
preset 4 "Fire/Smoke .vdb from Maya Fluids"'
expect "$kova" fluid cache preset-names 1
expect_text out ''
expect "$kova" fluid cache preset 0 0
expect_text out 'reset 0 1'
expect "$kova" fluid cache preset 0 3
expect_text out 'reset 0 1
setInt "ifyz" 1
setInt "liquid" 1
setInt "advtype" 0
setInt "rendMode" 4
setInt "sarg" 1
setFloat "surflevel" 0
setInt "showmesh" 1'
expect "$kova" fluid cache preset 0 4
expect_line out 'setFloat "tpower_s.tpower_s_v" 0.95 [4]'
expect "$kova" fluid cache preset 0 5
expect_text out 'no preset'

# Foreign caches through the Field3D importer stand-in: the default mapping is the union of the
# sequence's channels; an explicitly empty mapping is refused with 9.
expect "$kova" fluid cache importers
expect_match out '^field3d: usable [(].*/field3dio_kova[.]so[)]$'
expect_line out 'filter 1 "Torvane FD (*.ixt)" "*.ixt"'
expect_line out 'filter 2 "Field3D (*.f3d)" "*.f3d"'
expect "$kova" fluid cache mapping "$tmp/smoke_####.f3d"
expect_line out "2,density;1,temperature;4,velocity(x);5,velocity(Y);6,velocity(Z);10,fuel;"
expect_line out 'channel "fuel": flag 0'
expect "$kova" fluid cache info "$tmp/smoke_0002.f3d"
expect_line out "grid 16 12 8"
expect_line out "channel mask 0x00000476"
expect "$kova" fluid cache info "$tmp/smoke_0001.f3d" --mapping "2,density;"
expect_line out "channel mask 0x00000004"
expect_fail -s 1 "$kova" fluid cache info "$tmp/smoke_0001.f3d" --mapping ""
expect_line out "result 9"
expect_line err "Trying to import F3D files with no mappings specified!"
expect "$kova" fluid cache slice "$tmp/smoke_0002.f3d" --channel 2 -o "$tmp/f3d.png"
expect_line out "slice 16x12, range 0 1"
expect_png "$tmp/f3d.png" 16 12
expect "$kova" fluid cache parse-mapping "2,density;10,fuel,x;99,bad;1.5,t"
expect_text out 'mapping 2 "density" 1
mapping 10 "fuel,x" 1
mapping 1 "t" 1'
expect "$kova" fluid cache parse-mapping "1,Smoke_trn;3,Foo" --native
expect_line out "map 1: 2"
expect_line out "result true"

# OpenVDB caches through the OpenVDB importer stand-in (when it and its fixture writer are built).
writer="$(dirname "$kova")/../../platform/openvdbio/make_vdb_fixtures"
if [ -x "$writer" ]; then
    "$writer" "$tmp" || fail "fixture writer"
    expect "$kova" fluid cache importers
    expect_match out '^openvdb: usable [(].*/openvdbio_kova[.]so[)]$'
    expect_line out 'filter 7 "All supported (*.ixt, *.f3d, *.vdb)" "*.ixt;*.f3d;*.vdb"'
    expect_line out 'filter 4 "OpenVDB (*.vdb)" "*.vdb"'
    expect "$kova" fluid cache mapping "$tmp/fixtures.vdb"
    expect_line out "2,density;1,surface;1,temperature;4,vel.x;5,vel.y;6,vel.z;"
    expect_line out 'channel "surface": flag 1'
    expect "$kova" fluid cache info "$tmp/placed.vdb"
    expect_line out "grid 7 3 4"
    expect_line out "flags 0x00000010"
    expect "$kova" fluid cache slice "$tmp/fixtures.vdb" --channel 2 -o "$tmp/vdb.png"
    expect_line out "slice 19x19, range 0 1"
    expect_fail -s 1 "$kova" fluid cache info "$tmp/frustum.vdb"
    expect_line out "result 5"
fi

# Playback through the frame list: a repeated time answers 1 with the same frame, a missing
# frame 0, the loop joint's weight and partner; the path commands.
expect "$kova" fluid cache play "$tmp/fire_####.ixt" --time 160 --time 160 --time 1600
expect_match out '^time 160: cache time 160, weight -1, partner 0, code 6, frame 1, refs 1, path ".*fire_0001.ixt"$'
expect_match out '^time 160: cache time 160, weight -1, partner 0, code 1, frame 1, refs 1, '
expect_match out '^time 1600: cache time 1600, weight -1, partner 0, code 0, frame -2147483648, refs 0, path ""$'
expect_line out "frames listed 0"
expect "$kova" fluid cache play "$tmp/fire_####.ixt" --mode 2 --length 10 --joint 2 --offset 4 \
    --time 320 --time -2147483648 --speed 1e30
expect_match out '^time 320: cache time '
expect "$kova" fluid cache play "$tmp/fire_####.ixt" --mode 2 --length 10 --joint 2 --offset 4 \
    --time 320
expect_line out 'time 320: cache time 960, weight 0.333333, partner 16, code 0, frame -2147483648, refs 0, path ""'
expect "$kova" fluid cache pattern "/c/fire_0012.ixt"
expect_line out "/c/fire_####.ixt"
expect "$kova" fluid cache pattern "fire_12.ixt" --mode 1
expect_line out "fire_<frame2>.ixt"
expect "$kova" fluid cache range "$tmp/fire_0002.ixt"
expect_line out "$tmp/fire_####.ixt"
KOVA_CACHE_DIR=/data expect "$kova" fluid cache expand '$env(KOVA_CACHE_DIR)/fire.ixt'
expect_line out "/data/fire.ixt"

# Smoothing a frame's channel: the range narrows, the slice is written.
expect "$kova" fluid cache smooth "$tmp/fire_0002.ixt" --channel 2 --noise 0 -o "$tmp/sm.png"
expect_line out "before: range 0 0.926800013"
expect_match out '^after: range 0 0[.][0-8]'
expect_png "$tmp/sm.png" 16 12
expect_fail -s 1 "$kova" fluid cache smooth "$tmp/fire_0002.ixt" --channel 10 -o "$tmp/x.png"

# Blending two frames: the code line, the blended frame's info, a slice; frames of another cell
# size refused with code 2 and the log line; quarter frames of the playback are blends.
expect "$kova" fluid cache blend "$tmp/fire_0001.ixt" "$tmp/fire_0002.ixt" --fraction 0.5 \
    --slice 2 -o "$tmp/blend.png"
expect_line out 'code 6 "\n"'
expect_line out "frame number 1"
expect_line out "grid 16 12 8"
expect_line out '  system 0 "Liquid": count 24, mask 0x00000401'
expect_png "$tmp/blend.png" 16 12
expect "$kova" fluid cache blend "$tmp/fire_0001.ixt" "$tmp/fire_0002.ixt" --fraction 0.25 \
    --particles 1
expect_line out 'code 4 "\nLiquid"'
expect "$kova" fluid cache blend "$tmp/fire_0001.ixt" "$tmp/fire_0002.ixt" --fraction 0.5 \
    --method 2 -o "$tmp/blend.txt"
expect_line out 'code 6 "\n"'
expect_line err "Frame Blending - could not expand the Grid Advection Origin channel, blend quality may suffer!"
grep -qx "grid 16 12 8" "$tmp/blend.txt" || fail "the info lines were not written to the file"
expect_fail -s 1 "$kova" fluid cache blend "$tmp/fire_0001.ixt" "$tmp/smoke_0001.f3d" --fraction 0.5
expect_line out 'code 2 ""'
expect_line err "Blending frames with different scale!"
expect_fail -s 2 "$kova" fluid cache blend "$tmp/fire_0001.ixt" "$tmp/fire_0002.ixt" --fraction 2
expect "$kova" fluid cache play "$tmp/fire_####.ixt" --time 160 --time 200 --time 320
expect_match out '^time 200: cache time 200, weight -1, partner 0, code 6, frame 1, refs 1, path "blend 0.25 of .*fire_0001.ixt [+] .*fire_0002.ixt"$'
expect_line out "frames listed 1"

# The liquid rebuilt from the "Liquid" ring of 24 particles.
expect "$kova" fluid cache particles-to-grid "$tmp/fire_0002.ixt" -o "$tmp/liquid.png"
expect_match out '^cells 1536, filled [1-9][0-9]*, range 0 1$'
expect_png "$tmp/liquid.png" 16 12
expect_fail -s 1 "$kova" fluid cache particles-to-grid "$tmp/fire_0002.ixt" --system Smoke -o "$tmp/x.png"
expect_line err 'kova fluid: '"$tmp"'/fire_0002.ixt: no particle system "Smoke"'
