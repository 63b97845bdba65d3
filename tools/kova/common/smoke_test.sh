#!/usr/bin/env bash
# The kova tool's contract: help and version on stdout with exit 0, unknown commands and usage
# errors on stderr as "kova GROUP: message" with exit 2, every listed group lists its commands
# and every command answers --help with its usage, each help text ending in a newline.
source "$(dirname "$0")/test_lib.sh"
kova=$1
expect "$kova" --version
expect_match out '^kova '
expect "$kova" --help
expect_match out 'memory-report'
expect "$kova" help
expect_match out '^usage: kova '
expect_fail -s 2 "$kova"
expect_match err '^usage: kova '
expect_fail -s 2 "$kova" no-such-command
expect_match err 'unknown command'

commands_of() { # the names a help text lists under "commands:"
    awk '/^commands:/{on=1;next} on && /^  [a-z]/{print $1} on && /^$/{on=0}'
}
ends_in_newline() { # command...
    [ "$("$@" | tail -c 1 | od -An -tx1 | tr -d ' ')" = 0a ] || fail "$* gives no final newline"
}
ends_in_newline "$kova" --help
listed=0
for c in $("$kova" --help | commands_of); do
    expect "$kova" "$c" --help
    expect_match out "^usage: kova $c"
    ends_in_newline "$kova" "$c" --help
    for s in $(commands_of <<<"$out"); do
        listed=$((listed + 1))
        expect "$kova" "$c" "$s" --help
        expect_match out "^usage: kova $c $s"
        ends_in_newline "$kova" "$c" "$s" --help
    done
done
[ "$listed" -ge 6 ] || fail "the groups list only $listed commands"

# Usage errors: ARGS | the first line on stderr. The second line points at the help.
while IFS='|' read -r args first; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" $args
    expect_line err "$first"
    expect_match err "^(see 'kova [a-z -]*--help')\$"
done <<'CASES'
scene|kova scene: expects a command
scene nonsense|kova scene: unknown command 'nonsense'
image convert in.png|kova image: OUT is required
image convert a.png b.png --layer|kova image: --layer: 1 required NAME missing
scene dump a b|kova scene: the following argument was not expected: b
scene dump a --time soon|kova scene: --time expects a number
scene dump a --eval nan|kova scene: --eval expects a number
scene eval a b.c 1e999|kova scene: TIME expects a number
memory-report now|kova memory-report: the following argument was not expected: now
CASES
expect_line err "(see 'kova memory-report --help')"

expect "$kova" memory-report
expect_line out '  refused request reported: yes'
echo "kova tool smoke test passed"
