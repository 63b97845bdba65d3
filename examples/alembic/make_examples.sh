#!/usr/bin/env bash
# Writes the generated example archives of this folder with `kova alembic gen`:
#   make_examples.sh KOVA [OUTDIR]
# cube.abc is the public library's sample (see LICENSE.txt) and is not generated.
set -euo pipefail
kova=$1
out=${2:-$(dirname "$0")}
for preset in cube-anim subd-creases hair points instances all; do
    "$kova" alembic gen "$preset" "$out/$preset.abc" >/dev/null
done
echo "written: cube-anim subd-creases hair points instances all ($out)"
