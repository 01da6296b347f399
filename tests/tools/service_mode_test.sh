#!/bin/sh
# The tool's --service mode against its direct mode: the same command lines run once on the
# simulated head directly and once through pantiltd on a private bus (standing in for the
# system bus through DBUS_SYSTEM_BUS_ADDRESS), with the same exit codes and the same output
# lines apart from timing; the direct mode's refusal while the service holds the head; the
# service's errors as exit codes; a signal during a run through the service.
# Usage: service_mode_test.sh GROUP TOOL PANTILTD SIM_LIBRARY KEYFILE [EMULATOR]
set -u
group=$1 tool=$2 service=$3 sim=$4 keyfile=$5 emulator=${6:-}
json=${PANTILT_JSON:-no}
support=$(dirname "$0")/../support
. "$support/bus_script.sh"
sim=$(preload_with_runtime "$sim")

start_session_bus
# The tool looks for the service on the system bus: here the private one.
DBUS_SYSTEM_BUS_ADDRESS=$bus
export DBUS_SYSTEM_BUS_ADDRESS

# start_service SPEEDUP [SIM_CONFIG]: pantiltd on the simulated head, not homed, until its
# name is on the bus.
start_service() {
    PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=$1 PANTILT_SIM_CONFIG=${2:-} LD_PRELOAD="$sim" \
        "$service" --address "$bus" -c "$keyfile" --no-home 2>"$work/service_err" &
    service_pid=$!
    n=0
    until gdbus call --address "$bus" -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.NameHasOwner org.halvern.PanTilt1 2>/dev/null | grep -q true; do
        n=$((n + 1))
        [ $n -le 300 ] || { echo "FAIL: pantiltd did not take its name"; cat "$work/service_err"; exit 1; }
        sleep 0.1
    done
}

axis_get() {
    gdbus call --address "$bus" -d org.halvern.PanTilt1 -o "/org/halvern/PanTilt1/$1" \
        -m org.freedesktop.DBus.Properties.Get org.halvern.PanTilt1.Axis "$2" 2>&1
}

# until_moving AXIS true|false SECONDS MESSAGE: waits for the service to report the axis so;
# on time-out, fails with MESSAGE.
until_moving() {
    n=0
    until [ "$(axis_get "$1" Moving)" = "(<$2>,)" ]; do
        n=$((n + 1))
        [ $n -le $(($3 * 10)) ] || { fail "$4"; return 1; }
        sleep 0.1
    done
}

# run_direct SIM_CONFIG ARG...: the tool on the simulated head in virtual time, no service.
run_direct() {
    config=$1
    shift
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no_bus PANTILT_SIM_CLOCK=virtual \
        PANTILT_SIM_CONFIG=$config LD_PRELOAD="$sim" "$tool" "$@" \
        <"${tool_stdin:-/dev/null}" >"$work/out" 2>"$work/err"
    rc=$?
}
# run_service ARG...: the tool through the running service.
run_service() {
    "$tool" --service "$@" <"${tool_stdin:-/dev/null}" >"$work/out" 2>"$work/err"
    rc=$?
}

# What does not depend on timing, nor on the service's start: durations, the measured speed factor and (not published by
# the service) the motor current register are masked.
normalize() {
    sed -E -e 's/time=[0-9.]+ s/time=T s/; s/after [0-9.]+ s/after T s/; s/^t=[0-9.]+ /t=T /' \
        -e 's/speed_comp=[0-9]+ ratio=[0-9.]+/speed_comp=C ratio=R/; s/ current=0x[0-9A-F]+//' \
        -e 's/"(time_s|standstill_after_s|ratio|t)":[-0-9.e+]+/"\1":T/g' \
        -e 's/"speed_comp":[0-9]+/"speed_comp":C/g; s/,"current":[0-9]+//g' "$1"
}

# compare WHAT SIM_CONFIG ARG...: direct first, then through the service; the service keeps
# its head between lines, so each line that moves homes first.
compare() {
    what=$1 config=$2
    shift 2
    run_direct "$config" -c "$keyfile" "$@"
    direct_rc=$rc
    normalize "$work/out" >"$work/direct"
    cp "$work/err" "$work/direct_err"
    run_service "$@"
    normalize "$work/out" >"$work/through"
    if [ "$rc" -ne "$direct_rc" ]; then
        fail "$what: exit code $rc through the service, $direct_rc directly (direct stderr: $(cat "$work/direct_err"))"
    elif ! cmp -s "$work/direct" "$work/through"; then
        fail "$what: the output differs: $(diff "$work/direct" "$work/through")"
    fi
    # A move the policy refuses is refused in the same words: the core's verdict, which the
    # service sends back as its error message.
    sed -n -E 's/^pantilt: (move|run): ((pan|tilt) .*)$/\2/p' "$work/direct_err" >"$work/verdicts"
    while IFS= read -r verdict; do
        grep -qF -- "$verdict" "$work/err" ||
            fail "$what: the service does not say \"$verdict\" (its stderr: $(cat "$work/err"))"
    done <"$work/verdicts"
}

# The command table: "what|arguments"; the lines before the first home run on an unhomed
# service, as every direct run starts unhomed.
command_lines() {
    cat <<'CASES'
a move before homing is refused|move pan by 1000
a run before homing is refused|run tilt 2000
a destination outside the revolution|home move pan to 999999
a recovery move before homing, and one too long|move tilt by -2000 20000 recover wait tilt move tilt by 200000 recover
the end-stop case|move tilt to 200000
a move past the end stop after homing|home move tilt by 200000 wait pos tilt
a direction across the wrap of the tilt|home move tilt to 10000 p wait pos tilt
a degree speed out of range|home move pan by 10 1000000deg
home, positions and state|home pos stat
a relative move on each axis|home move pan by 1000 move tilt by -2000 wait pan wait tilt pos
an absolute move the shorter way|home move pan to 200000 wait pan pos pan
an absolute move that never lowers the position|home move tilt to 1000 p 20000 wait pos tilt
degrees in and out|--deg home move pan to 90deg 30deg wait pos
a run left going is stopped at the end|home run tilt 5000
a wait with a timeout|home move pan by 500 wait pan 10 pos pan
the long way up, slower than the wait|home move pan to 229400 p 2000 wait pan 2
the long way down, slower than the wait|home move pan to 1000 n 2000 wait pan 2
one sample of a watch|home move tilt by 3000 wait tilt watch 0
raw registers and fields|home read pan XACTUAL read tilt RAMPMODE read tilt SW_MODE.pol_stop_l
a register write|home write pan AMAX 1000 read pan XACTUAL
a field write|home write tilt SW_MODE.latch_l_active 1 read tilt SW_MODE.latch_l_active
power modes, set|home power pan max power pan power tilt max power tilt default power pan default
CASES
    if [ "$json" = yes ]; then
        cat <<'CASES'
JSON of homing, moves and state|--json home move pan by 1000 wait pan stat pan
JSON of a watch sample|--json home watch 0
JSON of registers and power|--json home read pan XACTUAL power tilt max power tilt default
CASES
    fi
}

case $group in
same_commands)
    start_service 20
    command_lines >"$work/lines"
    while IFS='|' read -r what args; do
        # shellcheck disable=SC2086 # the arguments are split into words on purpose
        compare "$what" "" $args
    done <"$work/lines"

    # The service's diagnosis in the tool's table.
    run_service diagnose
    expect_rc 0 "diagnose through the service"
    for a in "pan  " "tilt "; do
        expect_line "$a controller  ok       IOIN VERSION 0x11" "diagnose through the service"
        expect_line "$a drv_status  ok       no fault bits \(stst=1 cs_actual=[0-9]+\)" "diagnose through the service"
        expect_line "$a supervision ok       no supervision finding" "diagnose through the service"
    done
    expect_line "service state=ready poll_rate=20 polls=[0-9]+ late_max=[0-9]+ us late_by_a_period=[0-9]+" \
        "diagnose through the service"
    expect_line "verdict: good" "diagnose through the service"
    if [ "$json" = yes ]; then
        run_service --json diagnose
        expect_rc 0 "diagnose through the service in JSON"
        expect_line '\{"command":"diagnose","pan":\{"controller":\{"result":"ok","detail":"IOIN VERSION 0x11"\}.*"service":\{"state":"ready","poll_rate":20,.*"verdict":"good","faults":0,"exit":0\}' \
            "diagnose through the service in JSON"
    fi

    printf 'home\nmove pan by 1000\nwait pan\nmove pan sideways\nmove pan to 90deg 30deg\nwait pan\npos pan\n' \
        >"$work/shell_lines"
    tool_stdin=$work/shell_lines compare "the shell" "" shell
    unset tool_stdin
    ;;
homing_fails)
    # A pan flag that never reaches its sensor: homing fails the same way through the service.
    printf '[SimPan]\nSensor=flag_missing\n' >"$work/no_pan_flag.sim"
    start_service 20 "$work/no_pan_flag.sim"
    run_direct "$work/no_pan_flag.sim" -c "$keyfile" home
    expect_rc 3 "home directly without the pan flag"
    grep -E '^(home|pan home|tilt home)' "$work/out" | normalize /dev/stdin >"$work/direct"
    run_service home
    expect_rc 3 "home through the service without the pan flag"
    expect_err "pantilt: home: homing failed (pan failed, tilt ok)" "home through the service without the pan flag"
    expect_line "pan why: .+" "the service's reason for the failed homing"
    grep -E '^(home|pan home|tilt home)' "$work/out" | normalize /dev/stdin >"$work/through"
    cmp -s "$work/direct" "$work/through" ||
        fail "failed homing: the outcome lines differ: $(diff "$work/direct" "$work/through")"
    run_service wait pan 10 stat pan
    expect_rc 0 "stat after the failed homing"
    expect_line "pan status=error motion=standstill" "stat after the failed homing"
    expect_line "pan why: .+" "stat after the failed homing: the service's ErrorReason"
    expect_line "pan why: not homed in pantiltd's session.*" "stat after the failed homing"
    run_service diagnose
    expect_rc 7 "diagnose after the failed homing"
    expect_line "pan   homing      FAULT    not homed .+" "diagnose after the failed homing"
    expect_line "tilt  homing      ok       homed by pantiltd, speed_comp=[0-9]+ ratio=1\.[0-9]{3}" \
        "diagnose after the failed homing"
    expect_line "verdict: bad \([0-9]+ faults\)" "diagnose after the failed homing"
    run_service move pan by 1000
    expect_rc 6 "a move on the axis that failed homing"
    run_service move tilt by 1000 wait tilt pos tilt
    expect_rc 0 "a move on the axis that homed"
    expect_line "tilt pos=58600" "a move on the axis that homed"
    ;;
refusal)
    start_service 20
    run_direct_owned() {
        PANTILT_SIM_CLOCK=virtual PANTILT_SIM_CONFIG=${sim_config:-} LD_PRELOAD="$sim" \
            "$tool" "$@" </dev/null >"$work/out" 2>"$work/err"
        rc=$?
    }
    # The direct mode asks no bus who owns the head (the head lock tells, see owner_test.sh):
    # with the service's name owned, without the name, and without a bus, it works.
    run_direct_owned -c "$keyfile" home pos
    expect_rc 0 "direct home while pantiltd serves another head"
    stop_service
    run_direct_owned -c "$keyfile" home pos
    expect_rc 0 "direct home on a bus without the service"
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no_bus run_direct_owned -c "$keyfile" home pos
    expect_rc 0 "direct home without a system bus"
    # A system bus that takes the connection and never answers does not hold the direct mode
    # up (the look has a deadline; 20 s here is only the bound of a hang).
    if command -v python3 >/dev/null; then
        python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(8)
s.settimeout(0.2)
held = []
end = time.time() + 30
while time.time() < end:
    try:
        held.append(s.accept())
    except OSError:
        pass
' "$work/mute.sock" &
        mute_pid=$!
        n=0
        until [ -S "$work/mute.sock" ] || [ $n -ge 50 ]; do n=$((n + 1)); sleep 0.1; done
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/mute.sock timeout 20 env PANTILT_SIM_CLOCK=virtual \
            LD_PRELOAD="$sim" "$tool" -c "$keyfile" home pos </dev/null >"$work/out" 2>"$work/err"
        rc=$?
        expect_rc 0 "direct home with a system bus that does not answer"
        expect_line "pan pos=0" "direct home with a system bus that does not answer"
        kill $mute_pid 2>/dev/null
        wait $mute_pid 2>/dev/null
    fi
    # Commands without meaning through the service, refused before the bus is used.
    for args in "demo" "-c $keyfile pos" "--trace $work/t.csv pos" "--bus-address $bus pos"; do
        case $args in --bus-address*) set -- $args ;; *) set -- --service $args ;; esac
        "$tool" "$@" </dev/null >"$work/out" 2>"$work/err"
        rc=$?
        expect_rc 1 "'$*' refused"
        expect_quiet "'$*' refused"
    done
    expect_err "--bus-address is for --service" "--bus-address without --service"
    ;;
errors)
    # The service's answers as exit codes: "exit code|stderr text|arguments"; homing at the
    # simulated head's real speed takes some seconds, long enough to be busy.
    run_service pos
    expect_rc 2 "no service on the bus"
    expect_err "pantilt: --service: pantiltd does not answer on the bus" "no service on the bus"
    start_service 1
    homing() {
        gdbus call --address "$bus" -d org.halvern.PanTilt1 -o /org/halvern/PanTilt1 \
            -m org.freedesktop.DBus.Properties.Get org.halvern.PanTilt1.Head State 2>/dev/null |
            grep -q homing
    }
    # start_homing: a homing through the service (its pid in $home_pid), until pantiltd says
    # it runs.
    start_homing() {
        "$tool" --service home </dev/null >"$work/home_out" 2>"$work/home_err" &
        home_pid=$!
        n=0
        until homing; do
            n=$((n + 1))
            [ $n -le 100 ] || { fail "homing did not start"; return 1; }
            sleep 0.05
        done
    }
    cat >"$work/cases" <<'CASES'
5|org.halvern.PanTilt1.Error.Busy|stop pan
5|org.halvern.PanTilt1.Error.Busy|power tilt max
5|org.halvern.PanTilt1.Error.Busy|read pan XACTUAL
5|org.halvern.PanTilt1.Error.Busy|home
5|org.halvern.PanTilt1.Error.Busy|diagnose
CASES
    # Each command runs while a homing runs, seen before and after it: homing lasts some
    # seconds here, and a command that a slow machine starts late finds it ended; then that
    # homing is awaited and the command runs again during a new one (at most three times).
    start_homing
    while IFS='|' read -r code text args; do
        tries=0
        while :; do
            tries=$((tries + 1))
            homing || { wait $home_pid; start_homing; }
            # shellcheck disable=SC2086
            run_service $args
            homing && break
            [ $tries -lt 3 ] || { fail "'$args': homing ended during the command, three times"; break; }
        done
        expect_rc "$code" "'$args' during homing"
        expect_err "$text" "'$args' during homing"
    done <"$work/cases"
    wait $home_pid
    rc=$?
    expect_rc 0 "the homing that the others were refused during"
    stop_service
    run_service stop
    expect_rc 2 "after the service left"
    ;;
signal)
    start_service 20
    "$tool" --service home run pan 20000 wait pan 60 </dev/null >"$work/out" 2>"$work/err" &
    tool_pid=$!
    until_moving pan true 30 "pan did not start running"
    kill -INT $tool_pid
    wait $tool_pid
    rc=$?
    expect_rc 130 "SIGINT during a run through the service"
    expect_err "pantilt: SIGINT: stopping pan" "SIGINT during a run through the service"
    expect_err "pantilt: pan at standstill after" "SIGINT during a run through the service"
    [ "$(axis_get pan Moving)" = "(<false>,)" ] || fail "pan still moving after the tool ended"
    p1=$(axis_get pan Position)
    sleep 0.5
    [ "$(axis_get pan Position)" = "$p1" ] || fail "pan still moving half a second later"

    # A tool that vanishes without stopping: the service stops its continuous move.
    "$tool" --service run pan 20000 wait pan 60 </dev/null >"$work/out" 2>"$work/err" &
    tool_pid=$!
    until_moving pan true 30 "pan did not start running"
    kill -KILL $tool_pid
    wait $tool_pid 2>/dev/null
    until_moving pan false 10 "pan still running 10 s after its tool was killed"

    # The tool's wait sleeps until the service's next change signal: a 3 s wait on a running
    # pan (whose position changes at every poll) costs it a small share of one CPU, where a
    # wait that no longer sleeps after the first change would spin for all of it.
    # times in this shell itself (a command substitution would be a subshell of its own).
    children_cpu() { awk 'NR == 2 { gsub(/[ms]/, " "); print $1 * 60 + $2 + $3 * 60 + $4 }' "$work/times"; }
    times >"$work/times"
    cpu_before=$(children_cpu)
    "$tool" --service run pan 20000 wait pan 3 </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    times >"$work/times"
    cpu_after=$(children_cpu)
    expect_rc 5 "a 3 s wait on a run"
    spent=$(awk -v a="$cpu_before" -v b="$cpu_after" 'BEGIN { print b - a }')
    echo "a 3 s wait through the service: ${spent} s of CPU"
    awk -v s="$spent" 'BEGIN { exit !(s < 0.75) }' ||
        fail "the tool's wait spent $spent s of CPU in 3 s: it polls instead of sleeping"

    # A destination out of range is refused before anything moves: the tool judges the line
    # with the service's geometry and the same policy.
    "$tool" --service run tilt 3000 move pan to 999999 </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    expect_rc 1 "a destination out of range"
    expect_err "pan position 999999 out of range (0..230399)" "a destination out of range"
    expect_quiet "a destination out of range"
    [ "$(axis_get tilt Moving)" = "(<false>,)" ] || fail "tilt moving after a refused line"
    # A failed command stops what the tool set moving: a run of the endless pan, which a wait
    # cannot see end (a run of the limited tilt ends at its border).
    "$tool" --service run pan 3000 wait pan 1 </dev/null >"$work/out" 2>"$work/err"
    rc=$?
    expect_rc 5 "a wait that times out on a run"
    expect_err "pantilt: ending after a failure: stopping pan" "a wait that times out on a run"
    expect_err "pantilt: pan at standstill after" "a wait that times out on a run"
    [ "$(axis_get pan Moving)" = "(<false>,)" ] || fail "pan still moving after the failed line"
    ;;
*)
    echo "unknown group $group"
    exit 2
    ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "PASS: $group"
