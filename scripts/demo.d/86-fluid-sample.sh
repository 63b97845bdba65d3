# demo: a synthetic smoke blob sampled with the three kernels, the spherical one smooth at an edge
echo "-- along x through the blob's middle, near the low edge"
for kernel in box linear spherical; do
    echo "-- $kernel"
    "$KOVA" fluid sample --synthetic smoke-blob --grid 16,16,16 --sampler $kernel \
        --at 0,8,8 --at 0.25,8,8 --at 0.5,8,8 --at 0.75,8,8 --at 1,8,8 --at 7.5,8,8
done
