# demo: the scanned material's job runner sums a million item indices on 8 jobs, which report
# in turn order; then the module log with its unstamped first line and time-stamped lines
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" scan jobs --jobs 8 --items 1000000
"$KOVA" scan log --file "$out/kovascannedmtl.log" "loading a.kvscan" "render begin"
expect_failure "a job count beyond 256 is refused" "$KOVA" scan jobs --jobs 300 --items 10
