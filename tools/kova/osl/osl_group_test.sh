#!/usr/bin/env bash
# kova osl group: the two-layer example with its connected value, the call log in order, the
# JSON form, and the refusals: unequal types, unknown keys, deep nesting, a FIFO, an unknown
# symbol.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
examples=$2/examples/osl

expect "$kova" osl group "$examples/two-layer.json" --print base.Cout --print top.Cin --print gain
expect_count out '^base.Cout color ' 1
expect_count out '^top.Cin color ' 1
expect_line out "gain float 3"
[ "$(sed -n 1p <<<"$out" | cut -d' ' -f3-)" = "$(sed -n 2p <<<"$out" | cut -d' ' -f3-)" ] ||
    fail "the connected input differs from the upstream output"

expect "$kova" osl group "$examples/two-layer.json" --print top.Cin --trace
expect_line out 'Parameter("tint", color, 0.5 0.25 1)'
python3 - "$out" <<'PY'
import sys
lines = sys.argv[1].splitlines()
order = ['ShadingSystem(null, null, errhandler)', 'LoadMemoryCompiledShader("base", ',
         'ShaderGroupBegin("two-layer")', 'Parameter("tint", ', 'Shader("shader", "base", "base")',
         'Parameter("gain", float, 3)', 'Shader("surface", "top", "top")',
         'ConnectShaders("base", "Cout", "top", "Cin")', 'ShaderGroupEnd()',
         'create_thread_info()', 'get_context(threadinfo, null)',
         'execute(context, "two-layer", globals, true)', 'find_symbol("two-layer", "top.Cin")']
at = [next(i for i, l in enumerate(lines) if l.startswith(o)) for o in order]
assert at == sorted(at), at
assert lines[-1].startswith("top.Cin color "), lines[-1]
PY

expect "$kova" osl group "$examples/two-layer.json" --print top.gain --print base.tint --json
python3 - "$out" <<'PY'
import json, sys
q = json.loads(sys.argv[1])
assert q == {"top.gain": {"type": "float", "value": [3.0]},
             "base.tint": {"type": "color", "value": [0.5, 0.25, 1.0]}}, q
PY

cp "$examples/base.oso" "$examples/top.oso" "$tmp/"
group() { printf '{"format": "kova-osl-group", "version": 1, %s}\n' "$1" >"$tmp/g.json"; }
layers='"layers": [{"shader": "base.oso", "layer": "b"}, {"shader": "top.oso", "layer": "t"}]'
group "$layers, \"connections\": [[\"b\", \"scale\", \"t\", \"Cin\"]]"
expect_fail -s 1 "$kova" osl group "$tmp/g.json"
expect_line err "kova osl: error: ConnectShaders b.scale -> t.Cin: cannot connect float to color"
expect_line err "kova osl: $tmp/g.json: connections[0]: the connection was refused"
group "$layers, \"conections\": []"
expect_fail -s 1 "$kova" osl group "$tmp/g.json"
expect_text err "kova osl: $tmp/g.json: conections: unknown key"
group '"layers": [{"shader": "base.oso", "layer": "b", "params": {"scale": [1, 2]}}]'
expect_fail -s 1 "$kova" osl group "$tmp/g.json"
expect_text err "kova osl: $tmp/g.json: layers[0].params.scale: expected 1 numbers"
group '"layers": [{"shader": "base.oso", "layer": "b", "extra": 1}]'
expect_fail -s 1 "$kova" osl group "$tmp/g.json"
expect_text err "kova osl: $tmp/g.json: layers[0].extra: unknown key"
python3 -c 'print("{\"format\": \"kova-osl-group\", \"version\": 1, \"x\": " + "[" * 70 + "]" * 70 + "}")' >"$tmp/deep.json"
expect_fail -s 1 "$kova" osl group "$tmp/deep.json"
expect_text err "kova osl: $tmp/deep.json: nesting deeper than 64 levels"
mkfifo "$tmp/fifo.json"
expect_fail -s 1 timeout 120 "$kova" osl group "$tmp/fifo.json"
expect_text err "kova osl: $tmp/fifo.json: not a regular file"
group "$layers"
expect_fail -s 1 "$kova" osl group "$tmp/g.json" --print t.nothing
expect_line err 'kova osl: the group has no symbol "t.nothing"'
