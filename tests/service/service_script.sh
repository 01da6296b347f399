#!/bin/sh
# Runs pantiltd as a program from the shell, on the simulated head and a private bus, and
# drives it with gdbus (on the host: under the emulator GLib threads do not run).
# Usage: service_script.sh PANTILTD SIM_LIBRARY KEYFILE [EMULATOR]
set -u
service=$1 sim=$2 keyfile=$3 emulator=${4:-}
support=$(dirname "$0")/../support
. "$support/bus_script.sh"
sim=$(preload_with_runtime "$sim")

start_session_bus
DBUS_SESSION_BUS_ADDRESS=$bus
export DBUS_SESSION_BUS_ADDRESS

start_service() {
    PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=20 PANTILT_SIM_TRACE="$work/trace.csv" \
        LD_PRELOAD="$sim" "$service" --session -c "$keyfile" "$@" 2>"$work/err" &
    service_pid=$!
}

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
running() { [ "$(axis_get "$1" Moving)" = "(<true>,)" ]; }

start_service
wait_for 120 state_is ready || fail "the service did not become ready"
position_is $pan 0 || fail "pan is not at 0 after homing: $(axis_get $pan Position)"
position_is $tilt 57600 || fail "tilt is not at 57600 after homing: $(axis_get $tilt Position)"
[ "$(axis_get $pan Homed)" = "(<true>,)" ] || fail "pan is not homed"

call $pan org.halvern.PanTilt1.Axis.AbsoluteMove 100000 200000 p || fail "AbsoluteMove refused"
wait_for 60 position_is $pan 100000 || fail "pan did not reach 100000: $(axis_get $pan Position)"
wait_for 60 at_rest $pan || fail "pan did not come to rest"

# A bad argument: a D-Bus error with its reason, and nothing moves.
call $pan org.halvern.PanTilt1.Axis.AbsoluteMove 230400 1000 p
expect_line '.*org\.halvern\.PanTilt1\.Error\.InvalidArgument: AbsoluteMove: pan position 230400 out of range \(0\.\.230399\)' \
    "out-of-range position"
call $tilt org.halvern.PanTilt1.Axis.AbsoluteMove 100 1000 x
expect_line '.*InvalidArgument: AbsoluteMove: direction "x" is none of.*' "bad direction"

# gdbus leaves the bus as soon as its call returns: its continuous move is stopped.
# (The endless pan axis: it would run for ever.)
call $pan org.halvern.PanTilt1.Axis.ContinuousMove 20000 || fail "ContinuousMove refused"
sleep 0.5
wait_for 30 at_rest $pan || fail "pan kept running after its client left"
grep -q "left the bus during its continuous move: stopping pan" "$work/err" ||
    fail "no log line for the vanished client"

# SIGTERM during a long move by a distance (a move by a distance belongs to no client).
call $pan org.halvern.PanTilt1.Axis.RelativeMove 2000000000 300000 || fail "RelativeMove refused"
wait_for 30 running $pan || fail "pan did not start"
kill -TERM "$service_pid"
wait "$service_pid"
rc=$?
service_pid=""
expect_rc 0 "exit after SIGTERM"
grep -q "stopping both axes and leaving" "$work/err" || fail "no stop line in the log"
# The simulator's trace: the last row of each axis (time,axis,count,mechanical,vactual,...)
# shows velocity 0.
for axis in 0 1; do
    v=$(awk -F, -v a=$axis '$2 == a { v = $5 } END { print v }' "$work/trace.csv")
    [ "$v" = "0" ] || fail "axis $axis ends at velocity '$v' after SIGTERM"
done

[ "$failures" -eq 0 ] || exit 1
echo "all service script checks passed"
