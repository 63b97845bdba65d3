# demo: host GPU items: a translucent box textured by a small volume, drawn per view as a custom render item through the software Direct3D 9 device in front of a host mesh, with the calls it made
set -e
"$KOVA" host run "$EXAMPLES/host/gpu_box.json" --viewport "$DEMO_OUT/host-gpu-box.png" --gpu-record
