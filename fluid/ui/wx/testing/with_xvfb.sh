#!/usr/bin/env bash
# Runs a command under an X server of its own: Xvfb on the first free display number, stopped
# by its process id (and waited for) whatever the command's outcome. A display the machine
# happens to have is never used. Exit status: the command's; 77 (skipped) without Xvfb.
#
#   with_xvfb.sh COMMAND [ARGS...]
set -u
unset DISPLAY
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "with_xvfb.sh: Xvfb is not installed" >&2
    exit 77
fi
pid=""
stop() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        pid=""
    fi
}
trap stop EXIT
trap 'stop; exit 130' INT TERM
for n in $(seq 20 120); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    pid=$!
    # Up once its socket exists; gone when another run took the number first.
    for _ in $(seq 1 200); do
        [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$pid" 2>/dev/null && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then
        DISPLAY=":$n" "$@"
        status=$?
        stop
        exit $status
    fi
    wait "$pid" 2>/dev/null
    pid=""
done
echo "with_xvfb.sh: no free display number" >&2
exit 1
