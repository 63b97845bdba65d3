#!/usr/bin/env bash
# kova osl run: every shader of the corpus with its expected outputs and closure tree, the
# renderer-service calls of the texture and trace shaders, the examples' mix, and the refusals:
# an endless loop stopped by the budget, unknown globals, a closure list of the wrong form.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
corpus=$2/platform/osl/tests/corpus
examples=$2/examples/osl

# The corpus's expectations, for the hand-written OSO and again for the OSO compiled from the
# OSL sources in examples/osl.
check_corpus() {
local corpus=$1
expect "$kova" osl run "$corpus/lambert.json" --globals N=0,0,1 --closures
expect_text out 'Ci mul(0.800000012 0.5 0.200000003, diffuse#0(w 1 1 1; 0 0 1; roughness 0 double_sided 0))'
expect "$kova" osl run "$corpus/constant.json" --print Cout
expect_text out 'Cout color 0.200000003 0.400000006 0.600000024'
expect "$kova" osl run "$corpus/mix.json" --globals N=0,1,0 --closures
expect_text out 'Ci add(mul(0.600000024 0.600000024 0.600000024, diffuse#0(w 1 1 1; 0 1 0; roughness 0 double_sided 0)), mul(0.25 0.25 0.25, microfacet#4(w 1 1 1; "ggx" 0 1 0 1 0 0 0.300000012 0.300000012 1.5 0; highlight_glossiness 0 anisotropy 0 aniso_rotation 0 reflection_glossiness 0 soften_edge 0 subdivs 0 trace_reflections 0 gtr_gamma 0 double_sided 0)))'
expect "$kova" osl run "$corpus/glass.json" --globals N=0,0,1 --closures
expect_text out 'Ci add(reflection#5(w 1 1 1; 0 0 1 1.5; double_sided 0), mul(1 1 1, refraction#6(w 1 1 1; 0 0 1 1.5; glossiness 0.899999976 subdivs 0 auto 0)))'
expect "$kova" osl run "$corpus/emission.json" --closures
expect_text out 'Ci mul(2 2 1.5, emission#9(w 1 1 1; ; double_sided 1))'
expect "$kova" osl run "$corpus/hair.json" --globals N=1,0,0 --closures
expect_text out 'Ci kova_hair#14(w 1 1 1; 1 0 0 0.5 0.300000012 0.100000001 0.899999976 0.899999976 0.899999976 0.5 0.5 0.5 0.200000003 0.400000006 1 1 1 0.100000001 0.300000012; secondary_specular_color 0 0 0 opaque_for_shadows 0 opaque_for_gi 0 simplify_for_gi 0 use_cached_gi 0 light_multiplier 2 hair_direction 0 0 0)'
expect "$kova" osl run "$corpus/subsurface.json" --closures
expect_text out 'Ci kova_subsurface#15(w 1 1 1; 1.5 0 0.800000012 0.400000006 0.300000012 1 0.5 0.25; single_scatter 1 scatter_gi 0)'
expect "$kova" osl run "$corpus/two-layer.json" --globals N=0,0,1 --print top.Cd --closures
expect_text out 'top.Cd color 0.100000001 0.200000003 0.300000012
Ci mul(0.100000001 0.200000003 0.300000012, diffuse#0(w 1 1 1; 0 0 1; roughness 0 double_sided 0))'
expect "$kova" osl run "$corpus/checker.json" --globals u=0.5 --globals v=0.25 --print Cout --print Aout --services recording
expect_text out 'services: get_texture_handle("grid.tx")
services: texture("grid.tx", swrap 3 twrap 2 swidth 2 twidth 0.5 fill 0, s 2 t 1, channels 4)
Cout color 0 0 0
Aout float 0'
expect "$kova" osl run "$corpus/attributes.json" --print res --print scale --print found --services recording
expect_text out 'services: get_attribute("", int[2], "camera:resolution")
services: get_attribute("", float, "usr_scale")
services: get_attribute("", int[2], "camera:fov")
res int[2] 0 0
scale float -1
found int 0'
expect "$kova" osl run "$corpus/tracer.json" --globals P=1,2,3 --globals N=0,1,0 --print hit --print Cout --services recording
expect_text out 'services: trace(mindist 0.00999999978 maxdist 10, P 1 2 3, R 0 1 0)
hit int 0
Cout color 0.100000001 0.100000001 0.100000001'
}
check_corpus "$corpus"

mkdir -p "$tmp/compiled"
for f in "$corpus"/*.json; do
    sed -e 's/"mix\.oso"/"mix_corpus.osl"/' -e 's/\.oso"/.osl"/' "$f" >"$tmp/compiled/$(basename "$f")"
done
cp "$examples"/*.osl "$tmp/compiled/"
check_corpus "$tmp/compiled"

# The marble example compiles and runs: stripes of P.
expect "$kova" osl compile "$examples/marble.osl" -o "$tmp/marble.oso"
expect "$kova" osl run "$examples/marble.json" --globals P=0.3,0.2,0 --print Cout
expect_text out 'Cout color 0.413669974 0.393669963 0.431025922'
# A group naming a source that does not compile: its diagnostic with the place, then the layer.
printf 'shader broken(output float f = 0) {\n  f = missing + 1;\n}\n' >"$tmp/compiled/broken.osl"
printf '{"format": "kova-osl-group", "version": 1, "layers": [{"shader": "broken.osl", "layer": "b"}]}\n' >"$tmp/compiled/broken.json"
expect_fail -s 1 "$kova" osl run "$tmp/compiled/broken.json"
expect_line err "kova osl: error: $tmp/compiled/broken.osl:2: error: undeclared identifier 'missing'"

expect "$kova" osl run "$examples/mix.json" --globals N=0,0,1 --closures
expect_match out '^Ci add(mul(0.480000019 0.480000019 0.480000019, diffuse#0(w 1 1 1; 0 0 1; '

cat >"$tmp/loop.oso" <<'OSO'
OpenShadingLanguage 1.00
shader loop
oparam	int	n	0
temp	int	c
const	int	one	1
code ___main___
	while		c 1 2 3 3	%filename{"loop.osl"} %line{2}
	assign		c one
	add		n n one
end
OSO
printf '{"format": "kova-osl-group", "version": 1, "layers": [{"shader": "loop.oso", "layer": "l"}]}\n' >"$tmp/loop.json"
expect_fail -s 1 "$kova" osl run "$tmp/loop.json" --print n
expect_line err "kova osl: error: loop.osl:2: the instruction budget of this execute is spent; the layer stops"
expect_line out "n int 3333333"
expect_fail -s 2 "$kova" osl run "$tmp/loop.json" --globals Q=1
expect_fail -s 2 "$kova" osl run "$tmp/loop.json" --globals N=1,2
printf '{"format": "kova-osl-group", "version": 1, "closures": [{"name": "d", "id": 0, "params": [["matrix", 0, null]], "size": 64, "align": 4}], "layers": [{"shader": "loop.oso", "layer": "l"}]}\n' >"$tmp/bad.json"
expect_fail -s 1 "$kova" osl run "$tmp/bad.json"
expect_text err "kova osl: $tmp/bad.json: closures[0].params[0]: unknown type \"matrix\""
