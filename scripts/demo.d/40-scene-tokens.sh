# demo: scene tokens: a kvscene file cut into tokens through its include, an encoded list skipped by its header, a circular include refused
set -e
cd "$EXAMPLES/scene"
"$KOVA" scene tokens tokens.kvscene
echo
expect_failure "a file that includes itself is refused as a circular include" \
    "$KOVA" scene tokens cycle.kvscene
