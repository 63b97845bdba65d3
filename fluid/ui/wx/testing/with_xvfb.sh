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
    # Ours once the display's lock file names our server and its socket exists; another run
    # starting at the same moment may hold the number (its socket, its lock), and our server
    # then gives up: never run on a display whose lock names another server.
    ours=""
    for _ in $(seq 1 200); do
        kill -0 "$pid" 2>/dev/null || break
        owner=$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)
        if [ -n "$owner" ] && [ "$owner" != "$pid" ]; then
            break
        fi
        if [ "$owner" = "$pid" ] && [ -S "/tmp/.X11-unix/X$n" ]; then
            ours=1
            break
        fi
        sleep 0.05
    done
    if [ -n "$ours" ]; then
        DISPLAY=":$n" "$@"
        status=$?
        stop
        exit $status
    fi
    stop
done
echo "with_xvfb.sh: no free display number" >&2
exit 1
