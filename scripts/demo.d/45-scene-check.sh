# demo: scene check: an animated scene read through the grammar, and a broken one named by file, line and message
set -e
cd "$EXAMPLES/scene"
"$KOVA" scene check animated_box.kvscene
expect_failure "a colour with two components and no closing parenthesis is a syntax error" \
    "$KOVA" scene check broken_box.kvscene
