#!/usr/bin/env bash
# The kova tool's contract: help and version on stdout with exit 0, unknown commands on
# stderr with a non-zero exit, and every listed command answers --help.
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
for c in $("$kova" --help | awk '/^commands:/{on=1;next} on && /^  [a-z]/{print $1}'); do
    "$kova" "$c" --help | grep -q 'usage: kova' || { echo "$c --help gives no usage" >&2; exit 1; }
done
"$kova" memory-report | grep -q 'refused request reported: yes'
echo "kova tool smoke test passed"
