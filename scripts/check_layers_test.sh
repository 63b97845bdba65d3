#!/usr/bin/env bash
# scripts/check_layers on a small tree of its own: a kova command group may include its own
# headers, the shared pieces of tools/kova/common/ and its libraries, never another group's.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/core" "$tmp/tools/kova/common" "$tmp/tools/kova/mesh" "$tmp/tools/kova/texture"
echo '#pragma once' >"$tmp/core/memory.h"
echo '#pragma once' >"$tmp/tools/kova/command.h"
echo '#pragma once' >"$tmp/tools/kova/common/png_writer.h"
echo '#pragma once' >"$tmp/tools/kova/mesh/mesh_obj.h"
echo '#pragma once' >"$tmp/tools/kova/texture/texture_source.h"
cat >"$tmp/tools/kova/mesh/mesh.cpp" <<'SOURCE'
#include "core/memory.h"
#include "tools/kova/command.h"
#include "tools/kova/common/png_writer.h"
#include "tools/kova/mesh/mesh_obj.h"
SOURCE

if ! output=$(python3 "$check" "$tmp"); then
    echo "FAIL: a group's own, common and library includes refused:" >&2
    echo "$output" >&2
    exit 1
fi

echo '#include "tools/kova/texture/texture_source.h"' >>"$tmp/tools/kova/mesh/mesh.cpp"
status=0
output=$(python3 "$check" "$tmp") || status=$?
expected='tools/kova/mesh/mesh.cpp:5: #include "tools/kova/texture/texture_source.h": tools/kova/texture/ is another command group'"'"'s folder; what groups share goes in tools/kova/common/'
if [ "$status" != 1 ] || ! grep -qxF "$expected" <<<"$output"; then
    echo "FAIL: one group including another's header: exit status $status, expected 1 and" >&2
    echo "  $expected" >&2
    echo "got:" >&2
    echo "$output" >&2
    exit 1
fi
