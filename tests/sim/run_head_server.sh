#!/bin/sh
# The simulated head as its own process: several host processes share it over its socket,
# the device lock is held per connection, a client killed by SIGKILL leaves the head (and its
# motors) running, the key file's fault times count from the first open, and the trace holds
# whole rows after SIGTERM and after SIGKILL, of the server and of a preloaded host.
# Usage: run_head_server.sh SERVER CLIENT CLIENT_TIME64 SIM_LIBRARY EXAMPLE KEYFILE [EMULATOR]
set -u
server=$1 client=$2 client64=$3 sim=$4 example=$5 keyfile=$6 emulator=${7:-}
work=$(mktemp -d)
pids=""
trap 'for p in $pids; do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/script_checks.sh"
. "$(dirname "$0")/sim_head.sh"
[ -n "$emulator" ] || sim=$(preload_with_runtime "$sim")
: >"$work/out"
: >"$work/err"

# Deadlines fail a hang fast; they are generous for an emulated, loaded machine.
deadline_s=20

# start_server NAME ARGS...: the server with socket $work/NAME.sock, its pid in $server_pid.
start_server() {
    name=$1
    shift
    sim_head_deadline=$deadline_s sim_head_start "$server" "$work/$name.sock" "$work/$name.log" \
        "$@" || return 1
    server_pid=$sim_head_pid
    pids="$pids $server_pid"
}

# host SOCKET PROGRAM ARGS...: a preloaded host of that server, stdout to $work/out.
host() {
    sock=$1 program=$2
    shift 2
    if [ -n "$emulator" ]; then
        env PANTILT_SIM_SOCKET="$sock" PANTILT_SIM_SPEEDUP="${SPEEDUP:-1}" \
            $emulator -E LD_PRELOAD="$sim" "$program" "$@"
    else
        env PANTILT_SIM_SOCKET="$sock" PANTILT_SIM_SPEEDUP="${SPEEDUP:-1}" \
            LD_PRELOAD="$sim" "$program" "$@"
    fi </dev/null >"$work/out" 2>"$work/err"
    rc=$?
}

# background SOCKET OUTFILE PROGRAM ARGS...: a host left running (pid in $bg_pid) until its
# output shows LINE ($wait_for), e.g. "holding".
background() {
    sock=$1 outfile=$2 program=$3
    shift 3
    if [ -n "$emulator" ]; then
        env PANTILT_SIM_SOCKET="$sock" PANTILT_SIM_SPEEDUP="${SPEEDUP:-1}" \
            $emulator -E LD_PRELOAD="$sim" "$program" "$@" </dev/null >"$outfile" 2>&1 &
    else
        env PANTILT_SIM_SOCKET="$sock" PANTILT_SIM_SPEEDUP="${SPEEDUP:-1}" \
            LD_PRELOAD="$sim" "$program" "$@" </dev/null >"$outfile" 2>&1 &
    fi
    bg_pid=$!
    pids="$pids $bg_pid"
    wait_for_line "$outfile" "$wait_for"
}

# wait_for_line FILE LINE: until FILE holds LINE, or fail at the deadline.
wait_for_line() {
    end=$(($(date +%s) + deadline_s))
    until grep -qx "$2" "$1" 2>/dev/null; do
        [ "$(date +%s)" -lt "$end" ] || { fail "no line \"$2\" in $1: $(cat "$1")"; return 1; }
        sleep 0.02
    done
}

# whole_rows TRACE WHAT: the trace has its header and only complete rows of seven fields,
# the last one ended by a newline.
whole_rows() {
    head -n 1 "$1" | grep -qx 'time_us,axis,count,mechanical,vactual,sensor,event' ||
        fail "$2: trace header"
    [ "$(tail -c 1 "$1" | od -An -c | tr -d ' ')" = '\n' ] || fail "$2: trace ends in a half row"
    awk -F, 'NR > 1 && (NF != 7 || $1 !~ /^[0-9]+$/) { bad = 1 } END { exit bad }' "$1" ||
        fail "$2: a row that is not whole"
}

kill_and_reap() {
    kill -"$1" "$2" 2>/dev/null
    wait "$2" 2>/dev/null
    reaped=$?
}

# --- Usage errors and a head that cannot start: a message and an exit status each.
printf '[SimPan]\nStaled=true\n' >"$work/bad.conf"
while IFS='|' read -r args code message; do
    # shellcheck disable=SC2086
    $emulator "$server" $args >"$work/out" 2>"$work/err"
    rc=$?
    expect_rc "$code" "pantilt-sim-head $args"
    expect_err "$message" "pantilt-sim-head $args"
done <<EOF_CASES
|2|--socket PATH is required
--socket $work/u.sock extra|2|unexpected argument
--socket $work/u.sock --speedup 0|2|speed-up "0" is not a number in (0, 1e9]
--socket $work/u.sock --speedup fast|2|speed-up "fast" is not a number
--socket $work/u.sock --frobnicate|2|Try 'pantilt-sim-head --help'
--socket $work/u.sock --config $work/bad.conf|1|$work/bad.conf:2: SimPan.Staled: unknown key
--socket $work/u.sock --config $work/none.conf|1|the simulated head does not start
--socket $work/no/such/dir/u.sock|1|$work/no/such/dir/u.sock
--inject $work/u.sock|2|--inject PATH takes an axis and a fault
--inject $work/u.sock roll slip=1|2|axis "roll" is neither pan nor tilt
--inject $work/u.sock pan slip=-4|2|slip= takes a count of microsteps
--inject $work/u.sock pan driver=hot|2|driver= takes fault names separated by commas
--inject $work/u.sock pan stall|2|"stall" is neither slip=N nor driver=LIST
--inject $work/u.sock --speedup 2 pan slip=1|2|--inject takes no other option
--inject $work/u.sock pan slip=1|1|$work/u.sock: No such file or directory
EOF_CASES
[ ! -e "$work/u.sock" ] || fail "a server that did not start left its socket"

# --- One head, many hosts; the lock per connection; the identity of the simulated chip.
sock=$work/shared.sock
start_server shared --trace "$work/shared.csv" || exit 1
for program in "$client" "$client64"; do
    # IOIN: VERSION 0x11 in bits 31..24, as only the simulated chip answers here.
    host "$sock" "$program" open read 1 4 read 2 4
    expect_rc 0 "$program reads the chip"
    expect_line 'read 1 4 = 0x11000002' "$program: pan IOIN (flag at the sensor)"
    expect_line 'read 2 4 = 0x11000003' "$program: tilt IOIN"
done
# Two opens in one process are two owners, as two open file descriptions of the device.
host "$sock" "$client" open trylock open trylock close unlock trylock
expect_rc 0 "two opens in one process"
[ "$(tr '\n' ' ' <"$work/out")" = "open ok locked open ok busy close ok unlocked locked " ] ||
    fail "two opens in one process: $(cat "$work/out")"

# A holder of the lock in another process refuses every other owner, whatever its ABI.
wait_for="holding" background "$sock" "$work/holder.out" "$client64" open trylock hold
grep -qx locked "$work/holder.out" || fail "the holder did not get the lock"
holder=$bg_pid
for program in "$client" "$client64"; do
    host "$sock" "$program" open trylock
    expect_line busy "$program: a second owner is refused"
done
# SIGKILL of the holder is a closed connection: the lock is free, the head serves on.
kill_and_reap 9 "$holder"
host "$sock" "$client" open lock read 1 4
expect_rc 0 "after the holder's SIGKILL"
expect_line locked "the lock is free once its holder died"
expect_line 'read 1 4 = 0x11000002' "the head serves on after a client's SIGKILL"

# Motors keep moving after their host died: a velocity move started, then SIGKILL.
wait_for="holding" background "$sock" "$work/mover.out" "$client" open \
    write 1 0x6C 0x02000002 write 1 0x10 0x11F12 write 1 0x26 6432 write 1 0x27 60000 \
    write 1 0x20 1 hold
kill_and_reap 9 "$bg_pid"
host "$sock" "$client" open read 1 0x21 usleep 100000 read 1 0x21 read 1 0x22
expect_rc 0 "read after the mover died"
first=$(awk '$1 == "read" && $3 == "0x21" { print $5; exit }' "$work/out")
last=$(awk '$1 == "read" && $3 == "0x21" { v = $5 } END { print v }' "$work/out")
[ $((last)) -gt $((first)) ] || fail "pan does not move on after its host died: $first $last"
expect_line 'read 1 0x22 = 0x0000ea60' "pan runs at VMAX 60000"

# A second server on a live socket is refused; SIGTERM stops the server cleanly.
$emulator "$server" --socket "$sock" >"$work/out" 2>"$work/err"
rc=$?
expect_rc 1 "a second server on a live socket"
expect_err "another head is served at $sock" "a second server on a live socket"
kill_and_reap TERM "$server_pid"
[ "$reaped" -eq 0 ] || fail "server after SIGTERM: exit $reaped"
[ ! -e "$sock" ] || fail "the socket stays after SIGTERM"
whole_rows "$work/shared.csv" "after SIGTERM"
grep -q ',0,.*,write$' "$work/shared.csv" || fail "the trace lacks the mover's writes"

# With no server, the device is absent.
host "$work/none.sock" "$client" open
expect_line 'open: No such file or directory' "no server: no device"

# --- The library on a head of its own: the example homes and moves, sped up by the server
# (the host's clock takes the server's speed-up at its open), and the head keeps what it left
# for the next program. At 5 times real time: a pause of a loaded machine between two of
# homing's writes is a stretch of the head's time that grows with the speed-up (docs/target.md).
sock=$work/library.sock
start_server library --speedup 5 || exit 1
host "$sock" "$example" "$keyfile"
expect_rc 0 "the example on the head server"
expect_line 'home: ok after [0-9.]+ s' "homing on the head server"
expect_line 'end: pan 0 ok, tilt 40000 ok' "the example's moves on the head server"
host "$sock" "$client" open read 2 0x21
expect_line 'read 2 0x21 = 0x00009c40' "the next program finds tilt where the example left it"
kill_and_reap TERM "$server_pid"

# --- Fault times count from the first open, not from the server's start: the host opens
# 4 s (simulated) after the server came up, the fault set for 3 s shows 3 s after that.
printf '[SimPan]\nDriverFaultsAtTimeUs=3000000\nDriverFaultsThen=ot\n' >"$work/fault.conf"
sock=$work/fault.sock
start_server fault --config "$work/fault.conf" --trace "$work/fault.csv" \
    --speedup 5 || exit 1
SPEEDUP=5 host "$sock" "$client" usleep 4000000 open read 1 0x6F usleep 4000000 read 1 0x6F
expect_rc 0 "fault run"
ot_at_open=$(awk '$3 == "0x6F" { print $5; exit }' "$work/out")
ot_later=$(awk '$3 == "0x6F" { v = $5 } END { print v }' "$work/out")
[ $((ot_at_open & 0x02000000)) -eq 0 ] || fail "ot at the first open: $ot_at_open"
[ $((ot_later & 0x02000000)) -ne 0 ] || fail "no ot 4 s after the first open: $ot_later"
kill_and_reap TERM "$server_pid"
start=$(awk -F, '$2 == 0 && $7 == "start" { print $1; exit }' "$work/fault.csv")
fault=$(awk -F, '$2 == 0 && $7 == "driver_fault" { print $1; exit }' "$work/fault.csv")
[ -n "$start" ] && [ "$start" -ge 4000000 ] || fail "the head started at ${start:-never}"
[ -n "$fault" ] && [ $((fault - start)) -eq 3000000 ] ||
    fail "fault at ${fault:-never}, head started at ${start:-never}"

# --- Faults sent to the running head: a driver fault is in DRV_STATUS at the next read, and
# gone when the faults are cleared.
sock=$work/inject.sock
start_server inject || exit 1
while IFS='|' read -r fault mask want what; do
    $emulator "$server" --inject "$sock" tilt "driver=$fault" >"$work/out" 2>"$work/err"
    rc=$?
    expect_rc 0 "--inject tilt driver=$fault"
    host "$sock" "$client" open read 2 0x6F read 1 0x6F
    tilt_status=$(awk '$2 == 2 && $3 == "0x6F" { print $5 }' "$work/out")
    pan_status=$(awk '$2 == 1 && $3 == "0x6F" { print $5 }' "$work/out")
    [ $((tilt_status & mask)) -eq $((want)) ] || fail "$what: tilt DRV_STATUS $tilt_status"
    [ $((pan_status & 0x7E000000)) -eq 0 ] || fail "$what: pan DRV_STATUS $pan_status"
done <<EOF_CASES
otpw|0x7E000000|0x04000000|a pre-warning sets otpw (bit 26)
otpw,ola|0x04000000|0x04000000|two faults at once
|0x7E000000|0|the faults cleared
EOF_CASES
kill_and_reap TERM "$server_pid"

# --- SIGKILL of the server while a motor runs and rows are written: whole rows only.
sock=$work/killed.sock
start_server killed --trace "$work/killed.csv" --speedup 20 || exit 1
host "$sock" "$client" open write 1 0x6C 0x02000002 write 1 0x10 0x11F12 write 1 0x26 6432 \
    write 1 0x27 60000 write 1 0x20 1
expect_rc 0 "start a move on the server"
end=$(($(date +%s) + deadline_s))
while [ "$(wc -l <"$work/killed.csv")" -lt 200 ] && [ "$(date +%s)" -lt "$end" ]; do
    sleep 0.02
done
kill_and_reap 9 "$server_pid"
whole_rows "$work/killed.csv" "server after SIGKILL"
[ "$(wc -l <"$work/killed.csv")" -ge 200 ] || fail "the server's trace did not grow"
# The stale socket of the killed server is replaced by the next one.
start_server killed || exit 1
host "$sock" "$client" open read 1 4
expect_line 'read 1 4 = 0x11000002' "a server on the stale socket of a killed one"
kill_and_reap TERM "$server_pid"

# --- The in-process head in virtual time: each sleep call of both ABIs is the head's, so
# 15 simulated seconds of motion pass in a moment of real time.
for program in "$client" "$client64"; do
    if [ -n "$emulator" ]; then
        env PANTILT_SIM_CLOCK=virtual $emulator -E LD_PRELOAD="$sim" "$program" open \
            read 1 4 write 1 0x6C 0x02000002 write 1 0x10 0x11F12 write 1 0x26 6432 \
            write 1 0x27 60000 write 1 0x20 1 nanosleep 5000000 clocksleep 5000000 \
            usleep 5000000 elapsed read 1 0x21
    else
        env PANTILT_SIM_CLOCK=virtual LD_PRELOAD="$sim" "$program" open \
            read 1 4 write 1 0x6C 0x02000002 write 1 0x10 0x11F12 write 1 0x26 6432 \
            write 1 0x27 60000 write 1 0x20 1 nanosleep 5000000 clocksleep 5000000 \
            usleep 5000000 elapsed read 1 0x21
    fi </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    expect_rc 0 "$program in virtual time"
    # IOIN of the in-process head: DRV_ENN high too, as this host drives no enable line.
    expect_line 'read 1 4 = 0x11000012' "$program: the in-process head answers"
    ms=$(awk '$1 == "elapsed" { print $2 }' "$work/out")
    [ -n "$ms" ] && [ "$ms" -lt 5000 ] || fail "$program: the sleeps took ${ms:-?} ms of real time"
    # 15 s at 60000 VMAX units (about 46000 microsteps/s at 12.9 MHz): far beyond 600000.
    pos=$(awk '$3 == "0x21" { print $5 }' "$work/out")
    [ $((pos)) -gt 600000 ] || fail "$program: pan at ${pos:-?} after 15 simulated seconds"
done

# --- The in-process head's trace after SIGKILL of its host, mid-move.
if [ -n "$emulator" ]; then
    env PANTILT_SIM_TRACE="$work/host.csv" PANTILT_SIM_SPEEDUP=20 \
        $emulator -E LD_PRELOAD="$sim" "$client" open write 1 0x6C 0x02000002 \
        write 1 0x10 0x11F12 write 1 0x26 6432 write 1 0x27 60000 write 1 0x20 1 poll 1 \
        </dev/null >"$work/host.out" 2>&1 &
else
    env PANTILT_SIM_TRACE="$work/host.csv" PANTILT_SIM_SPEEDUP=20 \
        LD_PRELOAD="$sim" "$client" open write 1 0x6C 0x02000002 \
        write 1 0x10 0x11F12 write 1 0x26 6432 write 1 0x27 60000 write 1 0x20 1 poll 1 \
        </dev/null >"$work/host.out" 2>&1 &
fi
poller=$!
pids="$pids $poller"
wait_for_line "$work/host.out" polling
end=$(($(date +%s) + deadline_s))
while [ "$(wc -l <"$work/host.csv")" -lt 200 ] && [ "$(date +%s)" -lt "$end" ]; do
    sleep 0.02
done
kill_and_reap 9 "$poller"
whole_rows "$work/host.csv" "preloaded host after SIGKILL"
[ "$(wc -l <"$work/host.csv")" -ge 200 ] || fail "the host's trace did not grow"

[ "$failures" -eq 0 ]
