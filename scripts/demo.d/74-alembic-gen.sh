# demo: alembic gen: the example archives written by kova, listed; two of them read as one layered archive; the instance shows its source
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$EXAMPLES/alembic/make_examples.sh" "$KOVA" "$tmp"
"$KOVA" alembic ls "$tmp/all.abc"
"$KOVA" alembic info "$tmp/cube-anim.abc"
"$KOVA" alembic dump "$tmp/hair.abc" /hair
"$KOVA" alembic ls "$tmp/cube-anim.abc" "$tmp/instances.abc"
