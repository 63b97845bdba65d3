# demo: alembic ls: the object tree and digests of the public cube sample, its archive facts and the mesh's properties; an HDF5 file is refused with its reason
set -e
cd "$EXAMPLES/alembic"
"$KOVA" alembic ls --digests cube.abc
"$KOVA" alembic info cube.abc
"$KOVA" alembic dump --values cube.abc /cube1/cube1Shape
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '\211HDF\r\n\032\nrest' >"$tmp/old.abc"
expect_failure "an HDF5 archive" "$KOVA" alembic ls "$tmp/old.abc"
