#!/usr/bin/env bash
# kova module params: the volume grid module's two blocks, their maps and some rows, every class
# with blocks without --class, and a class name no class has.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

expect "$kova" module params kovavolumegrid2020 --class KovaVolumeGrid
expect_line out 'class "KovaVolumeGrid" id (0x7A100FAC,0x92FB1BCC)'
expect_line out 'block "Rend PB" id 0x1234 flags 0x26 ref 0 params 221'
expect_line out '  map 4 dialog 119'
expect_line out 'block "preview PB" id 0x1236 flags 0x26 ref 2 params 80'
expect_line out '  map 5 dialog 1274'
expect_line out 'param 0 id 35 "rendstep" TYPE_INT flags 0x0 default 90 range 1 10000 ui 0 spinner EDITTYPE_INT 1048,1049'
expect_line out 'param 4 id 36 "sampler" TYPE_INT flags 0x0 default 1 ui 0 combobox 1094 items "Box","Linear","Spherical"'
expect_line out 'param 16 id 108 "ex" TYPE_FLOAT flags 0x8000'
expect_line out 'param 220 id 498 "empboxsz" TYPE_FLOAT_TAB flags 0x12 tab 3'
expect_line out 'param 58 id 511 "version" TYPE_INT flags 0x0 default 53'
expect_match out '^param 195 id 268 "sm_ch" TYPE_INT .* values 1,2,101,10,100 .*accessor$'
# Without --class every class with blocks, the grid's among them.
expect "$kova" module params kovavolumegrid2020
expect_count out '^class "KovaVolumeGrid" ' 1
expect_fail "$kova" module params kovavolumegrid2020 --class NoSuchClass
expect_match err '^kova module: no class named NoSuchClass$'
