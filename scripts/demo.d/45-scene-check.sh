# demo: scene check: an animated scene read through the grammar, and a broken one named by file, line and message
set -e
cd "$EXAMPLES/scene"
"$KOVA" scene check animated_box.kvscene
echo "A colour with two components and no closing parenthesis:"
if "$KOVA" scene check broken_box.kvscene; then
    echo "a broken scene passed the check" >&2
    exit 1
fi
