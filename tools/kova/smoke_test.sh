#!/usr/bin/env bash
# The kova tool's contract: help and version on stdout with exit 0, unknown commands on
# stderr with a non-zero exit, every listed group lists its commands and every command answers
# --help with its usage, each help text ending in a newline.
set -euo pipefail
kova=$1
"$kova" --version | grep -q '^kova '
"$kova" --help | grep -q 'memory-report'
if "$kova" no-such-command >/dev/null 2>&1; then
    echo "unknown command accepted" >&2
    exit 1
fi
err=$("$kova" no-such-command 2>&1 >/dev/null || true)
grep -q 'unknown command' <<<"$err"
commands_of() { # the names a help text lists under "commands:"
    awk '/^commands:/{on=1;next} on && /^  [a-z]/{print $1} on && /^$/{on=0}'
}
ends_in_newline() { # command...
    [ "$("$@" | tail -c 1 | od -An -tx1 | tr -d ' ')" = 0a ] ||
        { echo "$* gives no final newline" >&2; exit 1; }
}
ends_in_newline "$kova" --help
listed=0
for c in $("$kova" --help | commands_of); do
    help=$("$kova" "$c" --help)
    grep -q "^usage: kova $c" <<<"$help" || { echo "$c --help gives no usage" >&2; exit 1; }
    ends_in_newline "$kova" "$c" --help
    for s in $(commands_of <<<"$help"); do
        listed=$((listed + 1))
        "$kova" "$c" "$s" --help | grep -q "^usage: kova $c $s" ||
            { echo "$c $s --help gives no usage" >&2; exit 1; }
        ends_in_newline "$kova" "$c" "$s" --help
    done
done
[ "$listed" -ge 6 ] || { echo "the groups list too few commands" >&2; exit 1; }
"$kova" memory-report | grep -q 'refused request reported: yes'
echo "kova tool smoke test passed"
