# demo: mesh spheretree: the particle sphere tree over 100,000 random spheres on the pool, and over the proxy's particles on the calling thread
set -e
cd "$EXAMPLES/mesh"
"$KOVA" mesh spheretree --random 100000 2>/dev/null
"$KOVA" mesh spheretree proxy.kvmesh --threads off
