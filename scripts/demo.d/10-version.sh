# demo: the kova tool and the allocator's figures after a small workload
set -e
"$KOVA" --version
"$KOVA" --help
"$KOVA" memory-report
