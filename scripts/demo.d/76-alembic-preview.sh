# demo: alembic preview: the written example archive as a proxy, its sources and sets, and its decimated preview voxel drawn
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$KOVA" alembic gen all "$tmp/all.abc" >/dev/null
"$KOVA" mesh info "$tmp/all.abc" --png "$DEMO_OUT/alembic-preview.png"
