# demo: osl run: hand-written OSO shaders executed at one shading point, their closure trees (a diffuse surface, diffuse plus GGX by a weight) and a texture lookup's service call; an endless loop is stopped by the instruction budget
set -e
"$KOVA" osl run "$EXAMPLES/../platform/osl/tests/corpus/lambert.json" --globals N=0,0,1 --closures
"$KOVA" osl run "$EXAMPLES/osl/mix.json" --globals N=0,0,1 --closures
"$KOVA" osl run "$EXAMPLES/../platform/osl/tests/corpus/checker.json" --globals u=0.5 --globals v=0.25 --print Cout --services recording
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'OpenShadingLanguage 1.00\nshader loop\noparam\tint\tn\t0\ntemp\tint\tc\nconst\tint\tone\t1\ncode ___main___\n\twhile\tc 1 2 3 3\t%%filename{"loop.osl"} %%line{2}\n\tassign\tc one\n\tadd\tn n one\nend\n' >"$tmp/loop.oso"
printf '{"format": "kova-osl-group", "version": 1, "layers": [{"shader": "loop.oso", "layer": "l"}]}\n' >"$tmp/loop.json"
expect_failure "while (1) never ends" "$KOVA" osl run "$tmp/loop.json" --print n
