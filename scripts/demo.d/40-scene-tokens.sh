# demo: scene tokens: a kvscene file cut into tokens through its include, an encoded list skipped by its header, a circular include refused
set -e
cd "$EXAMPLES/scene"
"$KOVA" scene tokens tokens.kvscene
echo
echo "A file that includes itself:"
if "$KOVA" scene tokens cycle.kvscene; then
    echo "a circular include was accepted" >&2
    exit 1
fi
