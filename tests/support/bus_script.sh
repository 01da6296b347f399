# Shared start of the scripts that run pantiltd on a private message bus: the scratch
# directory, the clean-up of the bus and the service on every way out, the shell checks, and
# the skip where the service cannot run or the bus tools are missing. Source it after setting $emulator (empty on the host)
# and $support (this directory). Afterwards: $work, $bus_pid, $service_pid, stop_service,
# start_session_bus, and the bus readers get, axis_get, call, wait_for, state_is,
# position_is, at_rest, moving.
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

# Reading and calling pantiltd on the session bus (the one start_session_bus made).
dest="-d org.halvern.PanTilt1"
head=/org/halvern/PanTilt1
pan=/org/halvern/PanTilt1/pan
tilt=/org/halvern/PanTilt1/tilt
# get PATH IFACE NAME: the value as gdbus prints it, e.g. "(<57600>,)".
get() { gdbus call --session $dest -o "$1" -m org.freedesktop.DBus.Properties.Get "$2" "$3" 2>&1; }
axis_get() { get "$1" org.halvern.PanTilt1.Axis "$2"; }
# call PATH METHOD ARG...: the reply or error in $work/out.
call() {
    path=$1 method=$2
    shift 2
    gdbus call --session $dest -o "$path" -m "$method" "$@" >"$work/out" 2>&1
}
# wait_for SECONDS COMMAND...: until the command succeeds.
wait_for() {
    limit=$(($1 * 10))
    shift
    i=0
    while ! "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -ge $limit ] && return 1
        sleep 0.1
    done
}
state_is() { [ "$(get $head org.halvern.PanTilt1.Head State)" = "(<'$1'>,)" ]; }
position_is() { [ "$(axis_get "$1" Position)" = "(<$2>,)" ]; }
at_rest() { [ "$(axis_get "$1" Moving)" = "(<false>,)" ]; }
moving() { [ "$(axis_get "$1" Moving)" = "(<true>,)" ]; }
