# demo: the OSL module's content name of a shader (the MD5 of its source) and its include folder
# list built from a variable's value (pieces trimmed, empty ones dropped)
set -e
"$KOVA" osl digest "$EXAMPLES/osl/lambert.oso"
"$KOVA" osl includes --env " /usr/share/kova/osl ; ;shaders"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkfifo "$tmp/pipe.osl"
expect_failure "a FIFO is not a shader source" "$KOVA" osl digest "$tmp/pipe.osl"
