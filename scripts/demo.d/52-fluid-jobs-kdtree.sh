# demo: the fluid library's worker jobs and KD-tree: a pass over four jobs, serial and parallel trees, rays against brute force
set -e
"$KOVA" fluid jobs --threads 4 --items 10
echo "-- 20,000 boxes, serial with 1,000 rays checked against a loop over every box, then parallel:"
"$KOVA" fluid kdtree --random boxes 20000 --rays 1000 --digest
"$KOVA" fluid kdtree --random boxes 20000 --parallel --digest
echo "-- 31 and 32 identical points (31 are counted as undivided, 32 are not):"
"$KOVA" fluid kdtree --random points 31 --same
"$KOVA" fluid kdtree --random points 32 --same
