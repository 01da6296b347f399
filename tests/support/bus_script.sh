# Shared start of the scripts that run pantiltd on a private message bus: the scratch
# directory, the clean-up of the bus and the service on every way out, the shell checks, and
# the skip where the service cannot run or the bus tools are missing. Source it after setting $emulator (empty on the host)
# and $support (this directory). Afterwards: $work, $bus_pid, $service_pid, stop_service,
# start_session_bus.
work=$(mktemp -d)
bus_pid=""
service_pid=""
stop_service() {
    if [ -n "$service_pid" ]; then
        kill "$service_pid" 2>/dev/null
        wait "$service_pid" 2>/dev/null
    fi
    service_pid=""
}
cleanup() {
    stop_service
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=script_checks.sh
. "$support/script_checks.sh"
: >"$work/out"
: >"$work/err"

# GDBus needs a worker thread, and GLib threads crash under the user-mode emulator (its
# sched_getattr answer): the service runs on the target itself, not under qemu-user.
if [ -n "$emulator" ]; then
    echo "SKIP: GLib threads do not run under the user-mode emulator"
    exit 77
fi
command -v dbus-daemon >/dev/null && command -v gdbus >/dev/null || {
    echo "SKIP: dbus-daemon or gdbus missing"
    exit 77
}

# start_session_bus: a private bus of the session type; its address in $bus.
start_session_bus() {
    dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus" 2>/dev/null
    bus=$(sed -n 1p "$work/bus")
    bus_pid=$(sed -n 2p "$work/bus")
}
