# demo: the fluid library's base: thread count and UI metrics, boxes as OBJ text, a dated log line
set -e
out=${DEMO_OUT:-$(mktemp -d)}
echo "-- defaults"
"$KOVA" fluid env
echo "-- with KOVA_NUM_THREADS=3 KOVA_KFB_UI_SCALE=1.5"
KOVA_NUM_THREADS=3 KOVA_KFB_UI_SCALE=1.5 "$KOVA" fluid env
"$KOVA" fluid obj 0 0 0 1 1 1  2 0 0 3 2 1 --normals -o "$out/two_boxes.obj"
echo "-- $out/two_boxes.obj (open it in any OBJ viewer), its first lines:"
head -n 5 "$out/two_boxes.obj"
grep -m 2 '^f ' "$out/two_boxes.obj"
rm -f "$out/fluid.log"
"$KOVA" fluid log --file "$out/fluid.log" --date "[INFO] demonstration line"
echo "-- $out/fluid.log:"
cat "$out/fluid.log"
