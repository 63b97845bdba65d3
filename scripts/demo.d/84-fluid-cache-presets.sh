# demo: render presets of the fluid cache: the names of list 0 and the parameter calls of the Field3D preset
set -e
"$KOVA" fluid cache preset-names
echo "-- the calls of preset 1 (Field3D caches), in order:"
"$KOVA" fluid cache preset 0 1
