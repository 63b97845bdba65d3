# demo: alembic preview: the written example archive as a proxy, its sources and sets, its decimated preview voxel drawn, and the archive as a scene's mesh-file proxy in the host's viewport
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$KOVA" alembic gen all "$tmp/all.abc" >/dev/null
"$KOVA" mesh info "$tmp/all.abc" --png "$DEMO_OUT/alembic-preview.png"
cat >"$tmp/alembic.kvscene" <<'SCENE'
GeomMeshFile alembic_file {
  file = "all.abc";
}
Node alembic {
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));
  geometry = alembic_file;
}
SCENE
cat >"$tmp/alembic.json" <<'HOST'
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "views": [{"name": "perspective", "projection": "perspective", "eye": [8, -12, 8],
            "target": [0, 0, 0], "fov": 55, "size": [640, 480]}],
 "nodes": [{"name": "alembic", "wireColor": [230, 170, 90], "object": {"class": "KovaScene",
            "params": {"scenefilePath": "alembic.kvscene"}}}]}
HOST
"$KOVA" host run "$tmp/alembic.json" --viewport "$DEMO_OUT/alembic-host-viewport.png"
echo "-- the archive as a KovaScene object's proxy in the host's viewport: $DEMO_OUT/alembic-host-viewport.png"
