# demo: the volume grid module as the host loads it: its three classes, then the first rows of
# its two parameter blocks (221 render and 80 preview parameters in all)
set -e
"$KOVA" module classes kovavolumegrid2020
"$KOVA" module params kovavolumegrid2020 --class KovaVolumeGrid >"${TMPDIR:-/tmp}/grid_params.$$"
grep -A8 '^block "Rend PB"' "${TMPDIR:-/tmp}/grid_params.$$" | cut -c1-120
grep -A4 '^block "preview PB"' "${TMPDIR:-/tmp}/grid_params.$$" | cut -c1-120
echo "-- $(grep -c '^param' "${TMPDIR:-/tmp}/grid_params.$$") parameters in all"
rm -f "${TMPDIR:-/tmp}/grid_params.$$"
