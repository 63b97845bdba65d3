# demo: the UI toolkit's handler tables: a class's wx style, an adjusted system colour, a file
# filter, a scroll step and the calls a window's Create sends
set -e
echo "-- a main frame with a caption and a close box"
"$KOVA" fluid ui style Frame 0x1000205
echo "-- the window colour 0xCCCCCC as type 10 reads it (value just above 0.8: darkened)"
"$KOVA" fluid ui syscolor 10 0xCCCCCC
"$KOVA" fluid ui filter Images '*.png;*.jpg' All '*.*'
echo "-- page down at 90 of 100, page 20"
"$KOVA" fluid ui scroll pagedown 90 1 20 100
echo "-- an edit box inside a parent coloured 0x202830 / 0xe0e0e0"
"$KOVA" fluid ui create EditBox --parent 0x202830 0xe0e0e0
