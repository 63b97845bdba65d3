# demo: alembic xform: the world transform of the animated example cube at three times, blended between its samples
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$KOVA" alembic gen cube-anim "$tmp/cube-anim.abc" >/dev/null
"$KOVA" alembic ls "$tmp/cube-anim.abc"
for t in 0.0417 0.25 0.5; do
    echo "t = $t"
    "$KOVA" alembic xform "$tmp/cube-anim.abc" /cube_xform/cube --time $t
done
