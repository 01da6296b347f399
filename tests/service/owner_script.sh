#!/bin/sh
# One owner of the head, and a head that outlives its owner, with the simulated head as its own
# process (pantilt-sim-head) shared by every program under the preload:
# - while a pantiltd holds the head, a second pantiltd (on the same bus and on another one) and
#   pantiltd --stop-head, and a direct pantilt are refused before any register write, and the holder keeps its
#   reference and its position;
# - pantiltd killed by SIGKILL during a long move leaves the axis at standstill within 1 s once
#   pantiltd --stop-head (the unit's ExecStopPost=) has run.
# Usage: owner_script.sh PANTILTD SIM_LIBRARY SIM_HEAD PANTILT KEYFILE [EMULATOR]
set -u
service=$1 sim=$2 head_server=$3 tool=$4 keyfile=$5 emulator=${6:-}
support=$(dirname "$0")/../support
. "$support/bus_script.sh"
sim=$(preload_with_runtime "$sim")
server_pid=""
other_bus_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
      [ -n "$other_bus_pid" ] && kill "$other_bus_pid" 2>/dev/null
      cleanup' EXIT
deadline_s=20

sock=$work/head.sock
trace=$work/trace.csv
# 5 times real time: homing releases its switch stop before it leaves the velocity mode that ran
# to the flag, and a pause of this host or of the server between those two writes runs the tilt
# on; at 20 times a 30 ms pause of a loaded machine took it into its end stop.
$head_server --socket "$sock" --trace "$trace" --speedup 5 >"$work/server.err" 2>&1 &
server_pid=$!
i=0
while [ ! -S "$sock" ]; do
    i=$((i + 1))
    [ $i -lt $((deadline_s * 50)) ] || { fail "the head server did not start"; exit 1; }
    sleep 0.02
done

start_session_bus
DBUS_SESSION_BUS_ADDRESS=$bus
export DBUS_SESSION_BUS_ADDRESS

# pantiltd ARGS...: a host of the shared head, in the foreground; status in $rc.
pantiltd() {
    PANTILT_SIM_SOCKET="$sock" LD_PRELOAD="$sim" "$service" "$@" </dev/null >"$work/out" 2>"$work/err"
    rc=$?
}
start_holder() {
    PANTILT_SIM_SOCKET="$sock" LD_PRELOAD="$sim" \
        "$service" --address "$bus" -c "$keyfile" </dev/null 2>"$work/holder.err" &
    service_pid=$!
}

writes() { grep -c ',write$' "$trace"; }

# --- A second owner -------------------------------------------------------------------------
start_holder
wait_for $deadline_s state_is ready || fail "the holder did not become ready: $(cat "$work/holder.err")"
call $pan org.halvern.PanTilt1.Axis.AbsoluteMove 100000 200000 p || fail "AbsoluteMove refused"
wait_for $deadline_s position_is $pan 100000 || fail "pan did not reach 100000"
wait_for $deadline_s at_rest $pan || fail "pan did not come to rest"
before=$(writes)

pantiltd --address "$bus" -c "$keyfile"
expect_rc 3 "a second pantiltd on the same bus"
expect_err "the head is in use" "a second pantiltd on the same bus"
dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/other" 2>/dev/null
other_bus=$(sed -n 1p "$work/other")
other_bus_pid=$(sed -n 2p "$work/other")
pantiltd --address "$other_bus" -c "$keyfile"
expect_rc 3 "a second pantiltd on another bus"
expect_err "the head is in use" "a second pantiltd on another bus"
pantiltd --stop-head
expect_rc 3 "pantiltd --stop-head on a held head"
expect_err "the head is in use" "pantiltd --stop-head on a held head"

PANTILT_SIM_SOCKET="$sock" LD_PRELOAD="$sim" "$tool" -c "$keyfile" home </dev/null \
    >"$work/out" 2>"$work/err"
rc=$?
expect_rc 8 "a direct pantilt on a held head"
expect_err "the head is in use" "a direct pantilt on a held head"

[ "$(writes)" = "$before" ] || fail "a refused owner wrote to the head ($before writes, then $(writes))"
call $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '\(uint32 100000,\)' "the holder's position is untouched"
[ "$(axis_get $pan Homed)" = "(<true>,)" ] || fail "the holder lost its homing"
call $pan org.halvern.PanTilt1.Axis.AbsoluteMove 50000 200000 n || fail "the holder refused a move"
wait_for $deadline_s position_is $pan 50000 || fail "the holder could not move on"
kill -0 "$service_pid" 2>/dev/null || fail "the holder ended"

# --- A crash during a long move -------------------------------------------------------------
# A move by a distance belongs to no client: nothing but the stop after the crash ends it.
call $pan org.halvern.PanTilt1.Axis.RelativeMove 2000000000 300000 || fail "RelativeMove refused"
wait_for $deadline_s moving $pan || fail "pan did not start"
start_ms=$(date +%s%3N)
kill -KILL "$service_pid"
wait "$service_pid" 2>/dev/null
service_pid=""
pantiltd --stop-head
end_ms=$(date +%s%3N)
expect_rc 0 "pantiltd --stop-head after the crash"
expect_err "both axes stopped" "pantiltd --stop-head after the crash"
echo "standstill $((end_ms - start_ms)) ms after the crash"
[ $((end_ms - start_ms)) -le 1000 ] ||
    fail "the axis stood still only $((end_ms - start_ms)) ms after the crash"
for axis in 0 1; do
    v=$(awk -F, -v a=$axis '$2 == a { v = $5 } END { print v }' "$trace")
    [ "$v" = "0" ] || fail "axis $axis ends at velocity '$v' after the crash and the stop"
done

[ "$failures" -eq 0 ] || exit 1
echo "all owner checks passed"
