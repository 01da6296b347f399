#!/bin/sh
# One owner of the head across processes, with the simulated head as its own process
# (pantilt-sim-head) shared by every program under the preload: while a pantilt holds the head,
# and while a pantiltd holds it, a direct pantilt is refused (exit 8, "the head is in use")
# before it writes a single register, and the holder keeps its motion and its reference.
# Usage: owner_test.sh TOOL SIM_LIBRARY SIM_HEAD KEYFILE [PANTILTD]
set -u
tool=$1 sim=$2 head_server=$3 keyfile=$4 service=${5:-}
work=$(mktemp -d)
. "$(dirname "$0")/../support/script_checks.sh"
sim=$(preload_with_runtime "$sim")
server_pid="" holder_pid="" bus_pid=""
trap '[ -n "$holder_pid" ] && kill -KILL "$holder_pid" 2>/dev/null
      [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
      [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
      rm -rf "$work"' EXIT

sock=$work/head.sock
trace=$work/trace.csv
# 5 times real time: homing releases its switch stop before it leaves the velocity mode that ran
# to the flag, and a pause of this host or of the server between those two writes runs the tilt
# on; at 20 times a 30 ms pause of a loaded machine took it into its end stop.
"$head_server" --socket "$sock" --trace "$trace" --speedup 5 >"$work/server.err" 2>&1 &
server_pid=$!
# wait_for TENTHS COMMAND...: until the command succeeds, at most TENTHS tenths of a second.
wait_for() {
    limit=$1
    shift
    n=0
    until "$@" >/dev/null 2>&1; do
        n=$((n + 1))
        [ $n -le "$limit" ] || return 1
        sleep 0.1
    done
}
wait_for 200 test -S "$sock" || { echo "FAIL: the head server did not start"; exit 1; }

# on_head PROGRAM ARG...: the program as a host of the shared head (env execs it, so that a
# background one is $! itself).
on_head() { env PANTILT_SIM_SOCKET="$sock" LD_PRELOAD="$sim" "$@"; }
writes() { grep -c ',write$' "$trace"; }
pan_velocity() { awk -F, '$2 == 0 { v = $5 } END { print v }' "$trace"; }

# second_owner WHO: direct command lines on the held head, each refused before any write.
second_owner() {
    before=$(writes)
    for args in "-c $keyfile home" "read pan XACTUAL" "stop" "-c $keyfile diagnose"; do
        # shellcheck disable=SC2086
        on_head "$tool" $args </dev/null >"$work/out" 2>"$work/err"
        rc=$?
        what="direct '$args' while $1 holds the head"
        expect_rc 8 "$what"
        expect_err "the head is in use" "$what"
        expect_quiet "$what"
    done
    [ "$(writes)" = "$before" ] || fail "a refused pantilt wrote to the head ($before writes, then $(writes))"
}

# --- Held by a pantilt that runs the pan --------------------------------------------------
: >"$work/holder.out"
env PANTILT_SIM_SOCKET="$sock" LD_PRELOAD="$sim" "$tool" -c "$keyfile" home run pan 20000 watch 60 \
    </dev/null >"$work/holder.out" 2>"$work/holder.err" &
holder_pid=$!
wait_for 300 grep -qE "^t=.* pan pos=[0-9]+ status=ok motion=moving" "$work/holder.out" ||
    fail "the holding pantilt never ran the pan: $(cat "$work/holder.err")"
second_owner pantilt
kill -0 "$holder_pid" 2>/dev/null || fail "the holding pantilt ended"
[ "$(pan_velocity)" != 0 ] || fail "the holder's run was stopped by a refused pantilt"
kill -TERM "$holder_pid"
wait "$holder_pid"
rc=$?
holder_pid=""
expect_rc 143 "the holder after SIGTERM"
[ "$(pan_velocity)" = 0 ] || fail "pan still runs after the holder ended"
# The lock went with the holder: the next pantilt owns the head.
on_head "$tool" stat pan </dev/null >"$work/out" 2>"$work/err"
rc=$?
expect_rc 0 "a pantilt after the holder ended"

# --- Held by pantiltd ---------------------------------------------------------------------
if [ -n "$service" ] && command -v dbus-daemon >/dev/null; then
    dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus" 2>/dev/null
    bus=$(sed -n 1p "$work/bus")
    bus_pid=$(sed -n 2p "$work/bus")
    env PANTILT_SIM_SOCKET="$sock" LD_PRELOAD="$sim" "$service" --address "$bus" -c "$keyfile" \
        </dev/null 2>"$work/holder.err" &
    holder_pid=$!
    ready() {
        gdbus call --address "$bus" -d org.halvern.PanTilt1 -o /org/halvern/PanTilt1 \
            -m org.freedesktop.DBus.Properties.Get org.halvern.PanTilt1.Head State 2>/dev/null |
            grep -q ready
    }
    wait_for 300 ready || fail "pantiltd did not become ready: $(cat "$work/holder.err")"
    second_owner pantiltd
    DBUS_SYSTEM_BUS_ADDRESS=$bus "$tool" --service pos pan </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    expect_rc 0 "through the service while it holds the head"
    expect_line "pan pos=0" "through the service while it holds the head: the reference kept"
    kill -TERM "$holder_pid"
    wait "$holder_pid"
    holder_pid=""
fi

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
