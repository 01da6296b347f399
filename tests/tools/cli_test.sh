#!/bin/sh
# Runs the pantilt tool as a program and checks exit codes and output lines.
# Usage: cli_test.sh GROUP TOOL SIM_LIBRARY KEYFILE [EMULATOR]
#   SIM_LIBRARY: the preloadable simulated head ("" for the groups that need no device);
#   EMULATOR: the command that runs target programs in a cross build ("" on the host).
set -u
group=$1 tool=$2 sim=$3 keyfile=$4 emulator=${5:-}
# Features of this build: PANTILT_JSON=yes when the tool has --json.
json=${PANTILT_JSON:-no}
plot=${PANTILT_PLOT:-no}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/script_checks.sh"
# The direct mode first looks for pantiltd on the system bus: no bus here, whatever the
# machine runs (and no GDBus thread, which would crash under the user-mode emulator).
DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no_system_bus
export DBUS_SYSTEM_BUS_ADDRESS

# run_tool PRELOAD ARG...: stdout to $work/out, stderr to $work/err, exit code to $rc.
run_tool() {
    preload=$1
    shift
    if [ -n "$emulator" ] && [ -n "$preload" ]; then
        $emulator -E LD_PRELOAD="$preload" "$tool" "$@"
    elif [ -n "$emulator" ]; then
        $emulator "$tool" "$@"
    elif [ -n "$preload" ]; then
        LD_PRELOAD="$preload" "$tool" "$@"
    else
        "$tool" "$@"
    fi <"${tool_stdin:-/dev/null}" >"$work/out" 2>"$work/err"
    rc=$?
}

if [ -n "$sim" ] && [ -z "$emulator" ]; then sim=$(preload_with_runtime "$sim"); fi

# start_tool ARG...: the tool on the simulated head in real time, in the background ($pid),
# sped up so that homing and a watch take a few seconds. The output files are emptied first: the
# background shell opens them only after it forks, and a waiter must not read the last run's.
start_tool() {
    : >"$work/out"
    : >"$work/err"
    if [ -n "$emulator" ]; then
        $emulator -E LD_PRELOAD="$sim" -E PANTILT_SIM_CLOCK=real -E PANTILT_SIM_SPEEDUP=10 \
            -E PANTILT_SIM_TRACE="$work/trace" "$tool" "$@" </dev/null >"$work/out" 2>"$work/err" &
    else
        LD_PRELOAD="$sim" PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=10 \
            PANTILT_SIM_TRACE="$work/trace" "$tool" "$@" </dev/null >"$work/out" 2>"$work/err" &
    fi
    pid=$!
}

# wait_for_line REGEX: until stdout shows the line (at most 60 s).
wait_for_line() {
    n=0
    until grep -qE -- "$1" "$work/out" 2>/dev/null; do
        n=$((n + 1))
        [ $n -le 600 ] || return 1
        sleep 0.1
    done
}

# expect_axis_at_rest AXIS WHAT: the simulated head's trace ends with the axis (0 pan, 1 tilt)
# at speed 0, after rows that show it moving (columns: time, axis, count, mechanical,
# velocity, sensor, event).
expect_axis_at_rest() {
    awk -F, -v a="$1" '$2 == a && $5 != 0 { moved = 1 } $2 == a { last = $5 }
        END { exit !(moved && last == 0) }' "$work/trace" ||
        fail "$2: the trace does not end with axis $1 at standstill after moving"
}
expect_pan_at_rest() { expect_axis_at_rest 0 "$1"; }

# The simulated head in virtual time: homing and moves take no wall-clock time.
run_sim() {
    PANTILT_SIM_CLOCK=virtual run_tool "$sim" "$@"
}


# Key files derived from the default head's.
sed '/^RotationSteps/d' "$keyfile" >"$work/no_rotation.conf"
sed '/^\[TiltMotorBackend\]/,$ s/^FlipCoord=.*/FlipCoord=true/' "$keyfile" >"$work/flipped.conf"
printf 'this is not a key file\n[Pan\n' >"$work/broken.conf"

# Command lines refused before the head is opened: "exit code|message|arguments" per line,
# @KEY@ @NOROT@ @FLIP@ @BROKEN@ standing for the key files above.
refused_lines() {
    cat <<'CASES'
1|no command given|
1|no command given|-v -c @KEY@
1|unknown option '-x'|-x home
1|unknown option '--bogus'|--bogus home
1|unknown option '--bogus'|--bogus=1 home
1|unknown option '-x'|-vx home
1|option '--json' takes no argument|--json=yes home
1|--config needs a key file|--config
1|--trace needs a file|-c @KEY@ --trace
1|unknown command '-c'|-- -c @KEY@ home
1|-c given twice|--config=@KEY@ -c@KEY@ stat
1|-c needs a key file|-c
1|-c given twice|-c @KEY@ -c @KEY@ stat
1|unknown command 'bogus'|bogus
1|unknown command 'bogus'|-c @KEY@ home move pan by 10 bogus
1|move: missing axis (pan or tilt)|move
1|move: 'left' is not an axis (pan or tilt)|move left by 10
1|move: 'from' is neither 'by' nor 'to'|move pan from 10
1|move: missing distance|-c @KEY@ move pan by
1|move: '12ab' is not a number (distance)|-c @KEY@ move pan by 12ab
1|move: distance 2147483648 out of range (-2147483647..2147483647)|-c @KEY@ move pan by 2147483648
1|move: distance -0x80000000 out of range|-c @KEY@ move pan by -0x80000000
1|move: speed 0 out of range (1..529458)|-c @KEY@ move pan by 10 0
1|move: speed 529459 out of range (1..529458)|-c @KEY@ move tilt to 100 p 529459
1|move: '1e3' is not a number (speed)|-c @KEY@ move tilt to 100 n 1e3
1|move: pan position 230400 out of range (0..230399)|-c @KEY@ move pan to 230400
1|move: tilt position 115201 outside the travel 0..115200 of the limited axis (mirrored)|-c @FLIP@ move tilt to 115201
1|move: tilt position 200000 outside the travel 0..115200 of the limited axis|-c @KEY@ home move tilt to 200000 wait
1|run: speed 0 changes nothing (use 'stop')|-c @KEY@ run pan 0
1|run: speed -529459 out of range|-c @KEY@ run pan -529459
1|run: missing speed|-c @KEY@ run tilt
1|watch: missing seconds|-c @KEY@ watch
1|watch: seconds 86401 out of range (0..86400)|-c @KEY@ watch 86401
1|watch: seconds 99999999999999999999 out of range|-c @KEY@ watch 99999999999999999999
1|wait: timeout -1 out of range (0..86400)|wait pan -1
1|wait: '1.5' is not a number (timeout)|wait 1.5
1|read: missing register (name or number)|read pan
1|read: VMAX is write-only|read pan VMAX
1|read: 'NOPE' is not a register name|read tilt NOPE
1|read: register 256 out of range (0..255)|read pan 256
1|read: '0x1g' is not a number (register)|read pan 0x1g
1|write: XLATCH is read-only|write pan XLATCH 1
1|read: 0x99 is not a register of the TMC5130|read pan 0x99
1|write: 0x07 is not a register of the TMC5130|write tilt 7 1
1|read: CHOPCONF has no field 'speed'|read pan CHOPCONF.speed
1|write: IHOLD_IRUN is write-only: a field cannot be changed without reading|write pan IHOLD_IRUN.IRUN 20
1|write: RAMP_STAT is read-only|write pan RAMP_STAT.vzero 1
1|write: mres 16 out of range (0..15)|write pan CHOPCONF.mres 16
1|write: missing value|write pan 0x21
1|write: value 0x100000000 out of range (-2147483648..4294967295)|write pan 0x21 0x100000000
1|--trace needs a file|--trace
1|plot: missing trace file|plot
1|plot: draws a trace on its own|-c @KEY@ home plot t.csv -o t.svg
1|move: '1.2.3deg' is not a number of degrees (distance)|-c @KEY@ move pan by 1.2.3deg
1|unknown command 'deg'|-c @KEY@ move pan by 10deg deg
1|run: speed 0 changes nothing|-c @KEY@ run pan 0.0deg
1|demo: prints text only: leave out --json|--json -c @KEY@ demo
1|move: tilt position 91deg is 115840 microsteps, outside the travel -90.000..90.000deg of the limited axis|-c @KEY@ move tilt to 91deg
1|move: pan position 230400 out of range (0..230399)|-c @KEY@ move pan to 230400
1|move: distance 3000000000deg out of range|-c @KEY@ move pan by 3000000000deg
1|move: speed 0.0001deg is 0 microsteps on pan: out of range (1..529458)|-c @KEY@ move pan by 10 0.0001deg
4|degrees need a positive RotationSteps for pan|-c @NOROT@ move pan by 10deg
4|cannot load key file|-c @NOROT@x stat
4|cannot load key file|-c @BROKEN@ stat
4|the key file gives pan no positive RotationSteps|-c @NOROT@ move pan to 5
CASES
}

check_refused_lines() {
    preload=$1
    refused_lines | while IFS='|' read -r want message args; do
        args=$(printf '%s' "$args" | sed -e "s|@KEY@|$keyfile|g" -e "s|@NOROT@|$work/no_rotation.conf|g" \
            -e "s|@FLIP@|$work/flipped.conf|g" -e "s|@BROKEN@|$work/broken.conf|g")
        set -f
        # shellcheck disable=SC2086
        PANTILT_SIM_CLOCK=virtual PANTILT_SIM_TRACE="$work/trace" run_tool "$preload" $args
        set +f
        what="pantilt $args"
        expect_rc "$want" "$what"
        expect_err "$message" "$what"
        [ "$want" -ne 1 ] || expect_err "Try 'pantilt --help'" "$what"
        expect_quiet "$what"
        # The simulated head's trace holds its header line and one row per request served.
        if [ -f "$work/trace" ] && [ "$(wc -l <"$work/trace")" -gt 1 ]; then
            fail "$what: the device was used"
        fi
        rm -f "$work/trace"
        echo "$failures" >"$work/failures"
    done
    [ -f "$work/failures" ] && failures=$(cat "$work/failures")
}

case $group in
command_line)
    # Without a device a command line that got as far as opening it would exit with 2.
    [ -e /dev/pantilt ] && { echo "a real /dev/pantilt is present: not run"; exit 77; }
    check_refused_lines ""
    run_tool "" --help
    expect_rc 0 "--help"
    expect_line "Usage: pantilt .*" "--help"
    run_tool "" -c "$keyfile" home --help
    expect_rc 0 "--help after a command"
    expect_line "Usage: pantilt .*" "--help after a command"
    # Command help: the command's synopsis, from 'help COMMAND' and from 'COMMAND --help'.
    for args in "help move" "move --help" "-c $keyfile move pan by 10 --help"; do
        # shellcheck disable=SC2086
        run_tool "" $args
        expect_rc 0 "$args"
        expect_line "Usage: pantilt \[OPTION\]\.\.\. move AXIS by DIST .*" "$args"
        expect_no_line "^  home$" "$args: only the one command"
    done
    # Output that cannot be written is a failure: the help, the version, a command's lines.
    for args in --help --version "help move"; do
        # shellcheck disable=SC2086
        $emulator "$tool" $args >/dev/full 2>"$work/err"
        rc=$?
        [ "$rc" -ne 0 ] || fail "pantilt $args >/dev/full: exit code 0"
        expect_err "pantilt: write error on standard output" "pantilt $args >/dev/full"
    done
    run_tool "" help bogus
    expect_rc 1 "help bogus"
    expect_err "help: unknown command 'bogus'" "help bogus"
    # What the man page is made from: usage line, option list, sections, version line.
    run_tool "" --help
    for section in "Options:" "Commands:" "Units:" "Signals:" "Exit status:"; do
        expect_line "$section" "--help: section $section"
    done
    expect_line "  -V, --version +show the version" "--help: -V"
    expect_line "  6 +a move on an axis not homed in this session" "--help: exit codes"
    for args in -V --version; do
        run_tool "" $args
        expect_rc 0 "$args"
        expect_line "pantilt [0-9]+\.[0-9]+\.[0-9]+" "$args"
    done
    ;;
no_device)
    [ -e /dev/pantilt ] && { echo "a real /dev/pantilt is present: not run"; exit 77; }
    for args in "read pan 0x21" "-c $keyfile home pos" "-c $work/flipped.conf move tilt to 115200"; do
        # shellcheck disable=SC2086
        run_tool "" $args
        expect_rc 2 "$args"
        expect_err "cannot open the head" "$args"
        expect_quiet "$args"
    done
    ;;
sim_command_line)
    # The same refusals with the simulated head present: it must not see a single request.
    check_refused_lines "$sim"

    # The options' grammar: "what|arguments|expected stdout line"; each runs on the simulated
    # head and must succeed. The key file of the fallback lines: no currents, so its setup warns.
    sed '/Current=/d' "$keyfile" >"$work/no_current.conf"
    while IFS='|' read -r what args line; do
        args=$(printf '%s' "$args" | sed -e "s|@KEY@|$keyfile|g" -e "s|@WARN@|$work/no_current.conf|g")
        set -f
        # shellcheck disable=SC2086
        run_sim $args
        set +f
        expect_rc 0 "$what"
        expect_line "$line" "$what"
    done <<'CASES'
--config=FILE|--config=@KEY@ home pos tilt|tilt pos=57600
-c FILE|-c @KEY@ home pos tilt|tilt pos=57600
-cFILE|-c@KEY@ home pos tilt|tilt pos=57600
--config FILE|--config @KEY@ home pos tilt|tilt pos=57600
bundled short options ending in -c|-qc @KEY@ home pos tilt|tilt pos=57600
-- ends the options|-c @KEY@ -- home pos tilt|tilt pos=57600
a negative number after a command is no option|-c @KEY@ home move pan by -1000 wait pos pan|pan pos=229400
CASES
    # Verbosity: the last of bundled options counts.
    run_sim -vq -c "$work/no_current.conf" home
    expect_rc 0 "-vq"
    [ ! -s "$work/err" ] || fail "-vq: the library's lines reached stderr (-q is the last)"
    run_sim -qv -c "$work/no_current.conf" home
    expect_err "pantilt: library warning: Fallback setup of PanMotorBackend.DefaultCurrent" "-qv"
    expect_err "pantilt: library info: Reset done" "-qv: -v is the last"
    run_sim -c "$work/no_current.conf" home
    expect_err "pantilt: library warning: Fallback setup of PanMotorBackend.DefaultCurrent" "default verbosity"
    ! grep -q "library info" "$work/err" || fail "default verbosity: info lines shown"
    ;;
sim_home)
    run_sim -c "$keyfile" home pos stat
    expect_rc 0 "home"
    expect_line "home pan=ok tilt=ok time=[0-9]+\.[0-9]{3} s" "home"
    expect_line "pan home=ok speed_comp=[0-9]+ ratio=1\.[0-9]{3}" "home"
    expect_line "tilt home=ok speed_comp=[0-9]+ ratio=1\.[0-9]{3}" "home"
    expect_line "pan pos=0" "home then pos"
    expect_line "tilt pos=57600" "home then pos"
    expect_line "pan status=ok motion=standstill" "home then stat"
    expect_line "tilt status=ok motion=standstill" "home then stat"
    [ ! -s "$work/err" ] || fail "home: the library's log reached stderr without -v"

    run_sim -v -c "$keyfile" home
    expect_rc 0 "home -v"
    expect_err "Reset done, PAN: RESET_SUCCESS TILT: RESET_SUCCESS" "home -v"
    ;;
sim_moves)
    run_sim -c "$keyfile" home move pan to 12000 p 20000 wait pos pan move tilt by -1000 wait tilt \
        pos tilt
    what="moves"
    expect_rc 0 "$what"
    expect_line "pan move to=12000 dir=p speed=20000" "$what"
    expect_line "pan standstill after [0-9.]+ s pos=12000" "$what"
    expect_line "pan pos=12000" "$what"
    expect_line "tilt move by=-1000 speed=50000" "$what: default speed"
    expect_line "tilt pos=56600" "$what"

    # The direction rule shows in the way taken: a second into each move the pan has run
    # down through 0 (n) or up from 200000 (p), into 200000..229999 both times.
    for case in "12000 200000 n" "200000 5000 p"; do
        # shellcheck disable=SC2086
        set -- $case
        run_sim -c "$keyfile" home move pan to "$1" 20000 wait pan move pan to "$2" "$3" 20000 \
            watch 1 wait pan pos pan
        what="pan from $1 to $2 by rule $3"
        expect_rc 0 "$what"
        expect_line "t=1\.0[0-9]{2} pan pos=2[0-2][0-9]{4} status=ok motion=moving" "$what"
        expect_line "pan pos=$2" "$what"
    done

    run_sim -c "$keyfile" home run pan -20000 watch 1 stop pan wait pan stat
    what="run and watch"
    expect_rc 0 "$what"
    expect_line "t=0\.[0-9]{3} pan pos=[0-9]+ status=ok motion=moving" "$what: watch while running"
    expect_line "t=1\.0[0-9]{2} tilt pos=57600 status=ok motion=standstill" "$what: watch"
    expect_line "pan status=ok motion=standstill" "$what: stopped"
    expect_line "tilt status=ok motion=standstill" "$what: stopped"

    run_sim -c "$keyfile" home run pan 1000 wait pan 1 stat
    expect_rc 5 "wait timeout"
    expect_err "wait: pan not at rest within 1 s" "wait timeout"
    expect_no_line "status=" "wait timeout stops the sequence"

    run_sim -c "$keyfile" power tilt max power tilt power tilt default
    expect_rc 0 "power"
    expect_line "tilt power=max modes=8 current=0x11F1F" "power max"
    expect_line "tilt power=default modes=1 current=0x11512" "power default"
    ;;
sim_raw)
    # No key file: raw access works right after the head is opened.
    run_sim write pan XACTUAL 12345 read pan XACTUAL read pan 0xA1 read tilt XACTUAL \
        write tilt SW_MODE 0x825 read tilt SW_MODE write pan 0x21 -5 read pan 0x21 stat
    what="raw access"
    expect_rc 0 "$what"
    expect_line "pan 0x21 XACTUAL <- 0x00003039 \(12345\)" "$what"
    expect_line "pan 0x21 XACTUAL = 0x00003039 \(12345\)" "$what: read back"
    expect_line "pan 0xA1 = 0x00003039 \(12345\)" "$what: position code"
    expect_line "tilt 0x21 XACTUAL = 0x00000000 \(0\)" "$what: the other controller"
    expect_line "tilt 0x34 SW_MODE = 0x00000825 \(2085\) stop_l_enable=1 stop_r_enable=0 pol_stop_l=1 .* en_softstop=1" "$what: read back"
    expect_line "pan 0x21 XACTUAL = 0xFFFFFFFB \(-5\)" "$what: negative"
    expect_line "pan status=ok motion=standstill" "$what: stat"

    run_sim regs tilt
    expect_rc 0 "regs"
    for name in RAMPMODE XACTUAL VACTUAL XTARGET XLATCH; do
        expect_line "tilt 0x[0-9A-F]{2} $name = 0x[0-9A-F]{8} \(-?[0-9]+\)" "regs: $name"
    done
    for name in GCONF IOIN SW_MODE RAMP_STAT CHOPCONF DRV_STATUS; do
        expect_line "tilt 0x[0-9A-F]{2} $name = 0x[0-9A-F]{8} \(-?[0-9]+\)( [A-Za-z0-9_]+=-?[0-9]+)+" "regs: $name"
    done

    # Fields: decoded by name, one changed by read-modify-write, the rest kept.
    run_sim write pan CHOPCONF 0x000100C5 write pan CHOPCONF.mres 2 read pan CHOPCONF \
        read pan CHOPCONF.toff write tilt IHOLD_IRUN 0x11F12 read pan DRV_STATUS
    what="fields"
    expect_rc 0 "$what"
    expect_line "pan 0x6C CHOPCONF <- 0x020100C5 \(33620165\) toff=5 hstrt=4 hend=1 .* mres=2 .*" "$what: field write"
    expect_line "pan 0x6C CHOPCONF = 0x020100C5 .*" "$what: read back"
    expect_line "pan 0x6C CHOPCONF.toff = 5" "$what: field read"
    expect_line "tilt 0x10 IHOLD_IRUN <- 0x00011F12 \(73490\) IHOLD=18 IRUN=31 IHOLDDELAY=1" "$what: write-only word"
    expect_line "pan 0x6F DRV_STATUS = 0x80000000 \(2147483648\) stst=1 ot=0 otpw=0 s2ga=0 s2gb=0 ola=0 olb=0 cs_actual=0 .*" "$what: DRV_STATUS"
    ;;
sim_signals)
    # A signal during a run of both axes: every axis stopped, standstill awaited, 128 + the
    # signal number; each signal of the set that ends the tool.
    for case in "INT 130 SIGINT" "TERM 143 SIGTERM" "HUP 129 SIGHUP" "QUIT 131 SIGQUIT" \
        "PIPE 141 SIGPIPE"; do
        # shellcheck disable=SC2086
        set -- $case
        rm -f "$work/trace"
        start_tool -c "$keyfile" home run pan 50000 run tilt 3000 watch 30
        what="SIG$1 during run and watch"
        if wait_for_line "^t=0\.[3-9][0-9]* pan pos=[0-9]+ status=ok motion=moving"; then
            kill -s "$1" "$pid"
        else
            kill -s KILL "$pid"
            fail "$what: the run never showed"
        fi
        wait "$pid"
        rc=$?
        expect_rc "$2" "$what"
        expect_err "$3: stopping pan" "$what"
        expect_err "$3: stopping tilt" "$what"
        for axis in pan tilt; do
            grep -qE "pantilt: $axis at standstill after [0-9.]+ s pos=[0-9]+" "$work/err" ||
                fail "$what: no standstill of $axis reported"
        done
        expect_axis_at_rest 0 "$what"
        expect_axis_at_rest 1 "$what"
    done

    # A signal during homing: the homing runs to its end inside the library, then the stop.
    rm -f "$work/trace"
    : >"$work/out"
    : >"$work/err"
    if [ -n "$emulator" ]; then
        $emulator -E LD_PRELOAD="$sim" -E PANTILT_SIM_CLOCK=real -E PANTILT_SIM_TRACE="$work/trace" \
            "$tool" -v -c "$keyfile" home run pan 50000 watch 30 </dev/null >"$work/out" 2>"$work/err" &
    else
        LD_PRELOAD="$sim" PANTILT_SIM_CLOCK=real PANTILT_SIM_TRACE="$work/trace" \
            "$tool" -v -c "$keyfile" home run pan 50000 watch 30 </dev/null >"$work/out" 2>"$work/err" &
    fi
    pid=$!
    what="SIGTERM during homing"
    n=0
    until grep -q "RESET PAN Speed measFreq" "$work/err" 2>/dev/null || [ $n -ge 600 ]; do
        n=$((n + 1))
        sleep 0.05
    done
    kill -s TERM "$pid"
    wait "$pid"
    rc=$?
    expect_rc 143 "$what"
    expect_line "home pan=ok tilt=ok time=.*" "$what: homing ran to its end"
    expect_no_line "pan run" "$what: nothing after the homing"
    expect_err "SIGTERM: stopping pan" "$what"

    # The reader of the output goes away (watch piped into a reader that quits): SIGPIPE stops
    # the axes too. The reader quits once pan is seen moving, so that the stop meets a moving axis
    # however the two processes are scheduled; the watch writes more than a pipe holds, so the
    # tool meets the closed pipe before its watch ends.
    rm -f "$work/trace"
    if [ -n "$emulator" ]; then
        { $emulator -E LD_PRELOAD="$sim" -E PANTILT_SIM_CLOCK=virtual -E PANTILT_SIM_TRACE="$work/trace" \
            "$tool" -c "$keyfile" home run pan 20000 watch 600 </dev/null 2>"$work/err"; echo $? >"$work/rc"; } |
            awk '/^t=.* pan .*motion=moving/ { print; exit }' >"$work/out"
    else
        { LD_PRELOAD="$sim" PANTILT_SIM_CLOCK=virtual PANTILT_SIM_TRACE="$work/trace" \
            "$tool" -c "$keyfile" home run pan 20000 watch 600 </dev/null 2>"$work/err"; echo $? >"$work/rc"; } |
            awk '/^t=.* pan .*motion=moving/ { print; exit }' >"$work/out"
    fi
    rc=$(cat "$work/rc")
    expect_rc 141 "watch piped into head"
    expect_err "SIGPIPE: stopping pan" "watch piped into head"
    expect_pan_at_rest "watch piped into head"

    # A failed command leaves no axis running that the tool set moving.
    rm -f "$work/trace"
    PANTILT_SIM_TRACE="$work/trace" run_sim -c "$keyfile" home run pan 20000 wait pan 1 stat
    expect_rc 5 "wait timeout"
    expect_err "ending after a failure: stopping pan" "wait timeout"
    expect_pan_at_rest "wait timeout"
    # So does a normal end with an axis still running at a speed.
    rm -f "$work/trace"
    PANTILT_SIM_TRACE="$work/trace" run_sim -c "$keyfile" home run pan 20000 watch 1
    expect_rc 0 "run left going"
    expect_err "still running at the end of the commands: stopping pan" "run left going"
    expect_pan_at_rest "run left going"
    ;;
sim_tells_why)
    # A move before homing is refused with its own exit code; stat says the axis is not homed.
    run_sim -c "$keyfile" stat pan move pan by 1000 pos
    expect_rc 6 "move before homing"
    expect_err "move: pan is not homed: the move is refused" "move before homing"
    expect_line "pan why: not homed in this session" "move before homing: stat"
    expect_no_line "pos=" "move before homing: nothing runs after the refusal"

    # Lost steps: stat names the finding with the measured deviation; it also reaches stderr.
    printf '[SimPan]\nSlipSteps=2000\nSlipAtPosition=18000\n' >"$work/pan_slips.sim"
    PANTILT_SIM_CONFIG=$work/pan_slips.sim run_sim -c "$keyfile" home move pan by 20000 wait \
        move pan by -20000 wait move pan by 20000 wait stat pan
    what="stat after lost steps"
    expect_rc 0 "$what"
    expect_line "pan status=error motion=standstill" "$what"
    expect_line "pan why: PAN position error: -?[0-9]+ usteps off \(data=-?[0-9]+, dir=-?1\)" "$what"
    expect_err "pantilt: library error: PAN position error" "$what"
    PANTILT_SIM_CONFIG=$work/pan_slips.sim run_sim -q -c "$keyfile" home move pan by 20000 wait \
        move pan by -20000 wait move pan by 20000 wait stat pan
    [ ! -s "$work/err" ] || fail "-q: the library's log reached stderr"

    # Missed triggers: from mechanical 18000 on the pan motor no longer follows its steps, so
    # the moves over the flag latch nothing.
    printf '[SimPan]\nSlipSteps=1000000000\nSlipAtPosition=18000\n' >"$work/pan_stops.sim"
    PANTILT_SIM_CONFIG=$work/pan_stops.sim run_sim -c "$keyfile" home move pan by 20000 wait \
        move pan by -40000 wait move pan by 40000 wait move pan by -40000 wait \
        move pan by 40000 wait move pan by -40000 wait stat pan
    what="stat after missed triggers"
    expect_rc 0 "$what"
    expect_line "pan status=error motion=standstill" "$what"
    expect_line "pan why: Missing Pan sensor triggers, possible motor failure!" "$what"

    # A device whose every request fails: found at once, nothing reported as success.
    printf '[SimDevice]\nRequestErrno=EIO\n' >"$work/eio.sim"
    PANTILT_SIM_CONFIG=$work/eio.sim run_sim -c "$keyfile" stat pos
    expect_rc 2 "failing requests"
    expect_err "the pan controller does not answer" "failing requests"
    expect_err "the tilt controller does not answer" "failing requests"
    expect_quiet "failing requests"

    # A calibration fallback is shown with the axis that homed.
    printf '[SimTilt]\nClockHz=16000000\n' >"$work/fast_clock.sim"
    PANTILT_SIM_CONFIG=$work/fast_clock.sim run_sim -c "$keyfile" home
    expect_rc 0 "homing with a fast tilt clock"
    expect_line "tilt home=ok speed_comp=5324 ratio=1\.300" "homing with a fast tilt clock"
    expect_line "tilt note: Could not calculate correct speed compensation value" \
        "homing with a fast tilt clock"
    expect_no_line "pan note" "homing with a fast tilt clock"

    # A failed homing names the failed axis and why, with time and speed factors.
    printf '[SimPan]\nSensor=flag_missing\n' >"$work/no_pan_flag.sim"
    PANTILT_SIM_CONFIG=$work/no_pan_flag.sim run_sim -c "$keyfile" home
    expect_rc 3 "homing without a pan flag"
    expect_line "home pan=failed tilt=ok time=[0-9]+\.[0-9]{3} s" "homing without a pan flag"
    expect_line "pan home=failed speed_comp=[0-9]+ ratio=[0-9]\.[0-9]{3}" "homing without a pan flag"
    expect_line "pan why: .+" "homing without a pan flag"
    expect_line "tilt home=ok speed_comp=[0-9]+ ratio=1\.[0-9]{3}" "homing without a pan flag"
    ;;
sim_end_stop)
    # The end-stop case: a limited axis takes its travel only. Refused before the head is
    # touched on the command line, and at the moment of the move in a session: the simulated
    # head's trace shows the tilt no motion after its homing.
    run_sim -c "$keyfile" home move tilt to 200000 wait stat tilt pos tilt
    expect_rc 1 "move tilt to 200000"
    expect_err "move: tilt position 200000 outside the travel 0..115200 of the limited axis" \
        "move tilt to 200000"
    expect_quiet "move tilt to 200000"
    tilt_motion() { awk -F, '$2 == 1 && $5 != 0 { n++ } END { print n + 0 }' "$work/trace"; }
    tilt_count() { awk -F, '$2 == 1 { c = $3 } END { print c }' "$work/trace"; }
    printf 'home\n' >"$work/lines"
    tool_stdin=$work/lines PANTILT_SIM_TRACE=$work/trace run_sim -c "$keyfile" shell
    homing_motion=$(tilt_motion)
    [ "$homing_motion" -gt 0 ] || fail "end stop: the homing run shows no tilt motion"
    printf 'home\nmove tilt to 200000\nmove tilt by 200000\nmove tilt by -60000\nmove tilt to 10000 p\nmove tilt to 100000 n\nwait\npos tilt\nstat tilt\n' \
        >"$work/lines"
    tool_stdin=$work/lines PANTILT_SIM_TRACE=$work/trace run_sim -c "$keyfile" shell
    unset tool_stdin
    what="end stop in a session"
    expect_rc 1 "$what"
    expect_err "move: tilt position 200000 outside the travel 0..115200 of the limited axis" "$what"
    expect_err "move: tilt move by 200000 from 57600 would end at 257600, outside the travel 0..115200" "$what"
    expect_err "move: tilt move by -60000 from 57600 would end at -2400, outside the travel 0..115200" "$what"
    expect_err "move: tilt move to 10000 from 57600 by the rule 'p' (never lower) would cross a wrap" "$what"
    expect_err "move: tilt move to 100000 from 57600 by the rule 'n' (never higher) would cross a wrap" "$what"
    expect_no_line "tilt move .*" "$what: no move given"
    expect_line "tilt pos=57600" "$what"
    expect_line "tilt status=ok motion=standstill" "$what"
    [ "$(tilt_motion)" -eq "$homing_motion" ] ||
        fail "$what: the trace shows tilt motion after homing ($(tilt_motion) rows, homing alone $homing_motion)"
    [ "$(tilt_count)" = 57600 ] || fail "$what: the tilt count ends at $(tilt_count)"

    # The mirrored tilt is judged after mirroring: host 0..115200 is its travel as well.
    printf 'home\nmove tilt to 115201\nmove tilt by 200000\nmove tilt to 100000\nwait tilt\npos tilt\n' >"$work/lines"
    tool_stdin=$work/lines run_sim -c "$work/flipped.conf" shell
    unset tool_stdin
    what="mirrored tilt"
    expect_err "move: tilt position 115201 outside the travel 0..115200 of the limited axis (mirrored)" "$what"
    expect_err "move: tilt move by 200000 from 57600 would end at 257600" "$what"
    expect_line "tilt pos=100000" "$what: a move within the travel"

    # A recovery move before homing, asked for by name; without the word it is refused.
    run_sim -c "$keyfile" move tilt by 2000 20000 recover wait tilt move tilt by 10
    what="recovery move"
    expect_rc 6 "$what"
    expect_line "tilt move by=2000 speed=20000 recover" "$what"
    expect_err "move: tilt is not homed: the move is refused (home it first, or ask for a recovery move)" "$what"
    run_sim -c "$keyfile" move tilt by 200000 recover
    expect_rc 1 "a recovery longer than the travel"
    expect_err "recovery move by 200000 is longer than the travel (115200 microsteps)" \
        "a recovery longer than the travel"
    ;;
sim_shell_interrupt)
    # Ctrl-C in the shell stops what the line set moving and returns to the prompt; the
    # session keeps its homing.
    mkfifo "$work/in"
    : >"$work/out"
    : >"$work/err"
    rm -f "$work/trace"
    if [ -n "$emulator" ]; then
        $emulator -E LD_PRELOAD="$sim" -E PANTILT_SIM_CLOCK=real -E PANTILT_SIM_SPEEDUP=10 \
            -E PANTILT_SIM_TRACE="$work/trace" "$tool" -c "$keyfile" shell <"$work/in" \
            >"$work/out" 2>"$work/err" &
    else
        LD_PRELOAD="$sim" PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=10 PANTILT_SIM_TRACE="$work/trace" \
            "$tool" -c "$keyfile" shell <"$work/in" >"$work/out" 2>"$work/err" &
    fi
    pid=$!
    exec 3>"$work/in"
    printf 'home\nrun pan 20000\nrun tilt 3000\nwatch 30\n' >&3
    what="Ctrl-C in the shell"
    if wait_for_line "^t=0\.[3-9][0-9]* pan pos=[0-9]+ status=ok motion=moving"; then
        kill -s INT "$pid"
    else
        fail "$what: the run never showed"
    fi
    n=0
    until grep -q "tilt at standstill" "$work/err" 2>/dev/null || [ $n -ge 600 ]; do
        n=$((n + 1))
        sleep 0.1
    done
    printf 'stat\nmove pan to 1000\nwait pan\npos pan\nquit\n' >&3
    exec 3>&-
    wait "$pid"
    rc=$?
    expect_rc 130 "$what: the cut line is the last failed one"
    expect_err "SIGINT: the line is cut short: stopping pan" "$what"
    expect_err "SIGINT: the line is cut short: stopping tilt" "$what"
    expect_line "pan status=ok motion=standstill" "$what: stopped"
    expect_no_line "not homed" "$what: the homing stays"
    expect_line "pan pos=1000" "$what: the session goes on"
    expect_axis_at_rest 0 "$what"
    expect_axis_at_rest 1 "$what"
    ;;
sim_shell)
    # One session through a pipe: homed once, two moves, a bad line that does not end it.
    printf 'home\nmove pan by 1000\nwait pan\n# a comment\n\nmove pan sideways\nmove pan to 90deg 30deg\nwait pan\npos pan\n' \
        >"$work/lines"
    tool_stdin=$work/lines run_sim -c "$keyfile" shell
    unset tool_stdin
    what="shell"
    expect_rc 1 "$what: the last failed line's code"
    [ "$(grep -c '^home pan=ok tilt=ok' "$work/out")" -eq 1 ] || fail "$what: not homed exactly once"
    expect_line "pan standstill after [0-9.]+ s pos=1000" "$what: first move"
    expect_err "move: 'sideways' is neither 'by' nor 'to'" "$what: bad line"
    expect_line "pan move to=57600 dir=s speed=19200" "$what: second move after the bad line"
    expect_line "pan pos=57600" "$what"

    printf 'move pan by 10\npos pan\nquit\npos tilt\n' >"$work/lines"
    tool_stdin=$work/lines run_sim -c "$keyfile" shell
    unset tool_stdin
    expect_rc 6 "shell: a move before homing"
    expect_line "pan pos=0" "shell: the session goes on"
    expect_no_line "tilt pos" "shell: quit ends it"
    ;;
sim_diagnose)
    # The simulated head reports the TMC5130's version in IOIN, as the chip does.
    run_sim -c "$keyfile" diagnose passes 3 patrol 4
    what="diagnose on the healthy head"
    expect_rc 0 "$what"
    for axis in pan tilt; do
        expect_line "$axis +controller +ok +IOIN VERSION 0x11" "$what"
        expect_line "$axis +gstat +ok +reset=[01] drv_err=0 uv_cp=0.*" "$what"
        expect_line "$axis +drv_status +ok +no fault bits .*" "$what"
        expect_line "$axis +homing +ok .*speed_comp=[0-9]+ ratio=1\.[0-9]{3}, controller clock about 12\.9[0-9] MHz" "$what"
        expect_line "$axis +flag +ok +3 passes each way: .* spread [0-9] and [0-9] usteps, tolerance 100" "$what"
        expect_line "$axis +patrol +ok +4 moves, no supervision finding" "$what"
    done
    expect_line "verdict: good" "$what"
    expect_no_line "FAULT" "$what"

    # Each fault the simulated head injects, named: "key file lines|axis|check|named as".
    while IFS='|' read -r lines axis check named; do
        printf "$lines\n" >"$work/fault.sim"
        PANTILT_SIM_CONFIG=$work/fault.sim run_sim -q -c "$keyfile" diagnose passes 3 patrol 4
        what="diagnose: $lines"
        expect_rc 7 "$what"
        expect_line "$axis +$check +FAULT +.*$named.*" "$what"
        expect_line "verdict: bad \([0-9]+ faults\)" "$what"
    done <<'FAULTS'
[SimPan]\nSensor=stuck_covered|pan|homing|stuck sensor \(always covered\)
[SimPan]\nSensor=stuck_free|pan|homing|stuck sensor \(never covered\)
[SimPan]\nSensor=flag_missing|pan|homing|missing flag
[SimTilt]\nSensor=flag_missing|tilt|homing|missing flag
[SimPan]\nStalled=true|pan|homing|a stalled motor \(the motor does not turn\)
[SimTilt]\nStalled=true|tilt|homing|a stalled motor \(the motor does not turn\)
[SimPan]\nSlipSteps=1000000000\nSlipAtPosition=18000|pan|flag|missed flag triggers: .*a stalled motor
[SimPan]\nSlipSteps=2000\nSlipAtPosition=18000|pan|flag|lost steps: the latched flag edge moved
[SimTilt]\nSlipSteps=3000\nSlipAtPosition=46000|tilt|flag|lost steps: the flag edge is no longer where homing found it \(TILT init neg
[SimPan]\nClockHz=16000000|pan|homing|clock out of range: measured speed factor 429[0-9] \(controller clock about 16\.0[0-9] MHz\)
[SimTilt]\nClockHz=8000000|tilt|homing|clock out of range
[SimDevice]\nRequestErrno=EIO|pan|controller|failing device: no answer
[SimPan]\nDriverFaults=ot|pan|drv_status|overtemperature shutdown
[SimPan]\nDriverFaults=ot|pan|gstat|driver error: the driver shut down
[SimTilt]\nDriverFaults=s2gb|tilt|drv_status|short to ground on phase B
[SimPan]\nDriverFaults=uv_cp|pan|gstat|undervoltage of the charge pump
[SimPan]\nDriverFaults=ot|pan|homing|the driver stage is shut down
[SimTilt]\nDriverFaults=s2ga|tilt|homing|the driver stage is shut down
FAULTS

    # An overtemperature pre-warning is named, and the head still passes.
    printf '[SimTilt]\nDriverFaults=otpw\n' >"$work/fault.sim"
    PANTILT_SIM_CONFIG=$work/fault.sim run_sim -q -c "$keyfile" diagnose passes 1 patrol 2
    expect_rc 0 "diagnose: tilt otpw"
    expect_line "tilt +drv_status +warning +overtemperature pre-warning" "diagnose: tilt otpw"
    expect_line "verdict: good" "diagnose: tilt otpw"

    ;;
sim_trace)
    # --trace: a row for every poll and command; latches and findings show.
    printf '[SimPan]\nSlipSteps=2000\nSlipAtPosition=18000\n' >"$work/pan_slips.sim"
    PANTILT_SIM_CONFIG=$work/pan_slips.sim run_sim -q --trace "$work/tool.csv" -c "$keyfile" demo
    what="--trace of the demo with lost pan steps"
    expect_rc 5 "$what"
    [ "$(head -n 1 "$work/tool.csv")" = "time_s,axis,pos,status,motion,latch,event" ] ||
        fail "$what: header"
    grep -qE '^[0-9]+\.[0-9]{6},pan,,,,,"move by=20000 speed=40000"$' "$work/tool.csv" ||
        fail "$what: no move row"
    grep -qE '^[0-9]+\.[0-9]{6},tilt,-?[0-9]+,ok,(moving|standstill),57601,$' "$work/tool.csv" ||
        fail "$what: no tilt latch row"
    grep -qE '^[0-9]+\.[0-9]{6},pan,,,,,"finding: PAN init neg [0-9]+ out of range' "$work/tool.csv" ||
        fail "$what: no finding row"

    if [ "$plot" != yes ]; then
        [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
        echo "plot not checked: this pantilt is built without PLplot (or cross-compiled)"
        exit 77
    fi
    # The plot of the tool's trace and of the simulated head's own trace.
    rm -f "$work/sim.csv"
    PANTILT_SIM_TRACE=$work/sim.csv run_sim -q -c "$keyfile" demo
    for case in "tool.csv tool.svg" "sim.csv sim.png" "tool.csv tool.png"; do
        # shellcheck disable=SC2086
        set -- $case
        run_tool "" plot "$work/$1" -o "$work/$2"
        expect_rc 0 "plot $1 -o $2"
        expect_line "plot: $work/$2 written from $work/$1" "plot $1"
        [ -s "$work/$2" ] || fail "plot $1 -o $2: no file or an empty one"
    done
    head -c 200 "$work/tool.svg" | grep -q '<svg' || fail "plot: tool.svg is no SVG"
    [ "$(head -c 4 "$work/sim.png" | od -An -c | tr -d ' ')" = "211PNG" ] || fail "plot: sim.png is no PNG"
    run_tool "" plot "$work/tool.csv" -o "$work/tool.pdf"
    expect_rc 1 "plot to .pdf"
    expect_err "must end in .svg or .png" "plot to .pdf"
    run_tool "" plot "$keyfile" -o "$work/x.svg"
    expect_rc 5 "plot of a key file"
    expect_err "is neither a trace of --trace nor of the simulated head" "plot of a key file"
    ;;
sim_json_deg)
    # Degrees: a destination and a speed in degrees, the position read back in both units.
    run_sim -c "$keyfile" home move pan to 90deg 30deg wait pan pos pan move tilt by -22.5deg \
        wait tilt pos tilt
    what="degrees"
    expect_rc 0 "$what"
    expect_line "pan move to=57600 dir=s speed=19200" "$what: 90deg at 30deg/s"
    expect_line "pan pos=57600" "$what"
    expect_line "tilt move by=-14400 speed=50000" "$what: -22.5deg"
    expect_line "tilt pos=43200" "$what"
    run_sim --deg -c "$keyfile" home move pan to 57600 wait pan pos move tilt by -14400 wait tilt \
        pos tilt
    expect_rc 0 "--deg"
    expect_line "pan pos=90\.000deg" "--deg"
    # The frame's degrees: the tilt's 0 lies at its flag edge (ZeroPosition 57600).
    expect_line "tilt pos=-22\.500deg" "--deg"
    expect_line "tilt standstill after [0-9.]+ s pos=-22\.500deg" "--deg: wait"

    # The JSON checks need json-glib in the build and python3 here: otherwise, with the degree
    # checks passed, the group is reported skipped.
    skip=""
    [ "$json" = yes ] || skip="this pantilt is built without json-glib"
    command -v python3 >/dev/null 2>&1 || skip="python3 (the JSON parser of this check) is missing"
    if [ -n "$skip" ]; then
        [ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
        echo "--json not checked: $skip"
        exit 77
    else
        printf '[SimPan]\nSlipSteps=2000\nSlipAtPosition=18000\n' >"$work/pan_slips.sim"
        PANTILT_SIM_CONFIG=$work/pan_slips.sim run_sim --json --deg -c "$keyfile" home \
            move pan by 20000 wait move pan by -20000 wait move pan by 20000 wait pos stat \
            power tilt regs pan read pan CHOPCONF.mres watch 0 run tilt 1000 stop tilt
        expect_rc 0 "--json"
        cp "$work/out" "$work/json_out"
        PANTILT_SIM_CONFIG=$work/pan_slips.sim run_sim --json -q -c "$keyfile" write pan 4 0x11000000 \
            write tilt 4 0x11000000 diagnose passes 2 patrol 2
        expect_rc 7 "--json diagnose"
        python3 - "$work/out" <<'PY' || fail "--json diagnose: the object does not parse or is wrong"
import json, sys
objs = [json.loads(line) for line in open(sys.argv[1])]
d = [o for o in objs if o["command"] == "diagnose"][0]
assert d["verdict"] == "bad" and d["faults"] >= 1 and d["exit"] == 7, d
assert d["pan"]["flag"]["result"] == "FAULT" and "lost steps" in d["pan"]["flag"]["detail"], d
assert d["tilt"]["flag"]["result"] == "ok" and d["tilt"]["controller"]["result"] == "ok", d
assert [o["command"] for o in objs] == ["write", "write", "diagnose"], objs
PY
        cp "$work/json_out" "$work/out"
        python3 - "$work/out" <<'PY' || fail "--json: the objects do not parse or hold the wrong values"
import json, sys
objs = [json.loads(line) for line in open(sys.argv[1])]
by = {}
for o in objs:
    by.setdefault(o["command"], []).append(o)
home = by["home"][0]
assert home["exit"] == 0 and home["time_s"] > 0, home
for axis in ("pan", "tilt"):
    assert home[axis]["outcome"] == "ok", home
    assert abs(home[axis]["ratio"] - home[axis]["speed_comp"] / 4096) < 1e-9, home
pos = by["pos"][0]
assert pos["pan"]["pos"] == 20000 and abs(pos["pan"]["deg"] - 31.25) < 1e-9, pos
assert pos["tilt"]["pos"] == 57600 and abs(pos["tilt"]["deg"]) < 1e-9, pos
stat = by["stat"][0]
assert stat["pan"]["status"] == "error" and stat["pan"]["homed"] is True, stat
assert any("PAN position error" in w for w in stat["pan"]["why"]), stat
assert stat["tilt"]["status"] == "ok" and stat["tilt"]["why"] == [], stat
assert by["power"][0]["tilt"]["current"] == 0x11512, by["power"]
regs = by["regs"][0]["pan"]
assert regs["XACTUAL"]["value"] == 20000 and regs["XACTUAL"]["number"] == 0x21, regs
assert regs["DRV_STATUS"]["fields"]["stst"] == 1, regs
assert regs["CHOPCONF"]["fields"]["mres"] == 2, regs
assert by["read"][0]["pan"]["CHOPCONF.mres"] == 2, by["read"]
assert len(by["watch"]) == 1 and by["watch"][0]["tilt"]["motion"] == "standstill", by["watch"]
assert by["run"][0]["tilt"]["speed"] == 1000 and by["stop"][0]["tilt"]["stop"] is True
# Every line is one of these objects: nothing else went to stdout.
assert len(objs) == sum(len(v) for v in by.values())
PY
    fi
    ;;
sim_setup_failure)
    run_sim -c "$work/no_rotation.conf" stat
    expect_rc 4 "setup without RotationSteps"
    expect_err "configuration of the pan axis failed" "setup without RotationSteps"
    expect_err "configuration of the tilt axis failed" "setup without RotationSteps"
    expect_quiet "setup without RotationSteps"
    ;;
sim_faults)
    # Faults of the simulated head, each in its own key file of the simulator.
    printf '[SimPan]\nSensor=flag_missing\n' >"$work/no_pan_flag.sim"
    printf '[SimDevice]\nOpenErrno=ENOENT\n' >"$work/no_device.sim"
    printf '[SimPan]\nSlipSteps=2000\nSlipAtPosition=18000\n' >"$work/pan_slips.sim"

    for command in "home pos" "demo"; do
        # shellcheck disable=SC2086
        PANTILT_SIM_CONFIG=$work/no_pan_flag.sim run_sim -c "$keyfile" $command
        expect_rc 3 "$command without a pan flag"
        expect_line "home pan=failed tilt=ok time=.*" "$command without a pan flag"
        expect_err "home: homing failed (pan failed, tilt ok)" "$command without a pan flag"
        expect_no_line "pos=" "$command without a pan flag: nothing runs after the failure"
    done

    PANTILT_SIM_CONFIG=$work/no_device.sim run_sim -c "$keyfile" read pan 0x21
    expect_rc 2 "device refused"
    expect_err "cannot open the head" "device refused"
    expect_quiet "device refused"

    # Lost steps on the first leg of the patrol: the next pass over the flag finds them.
    PANTILT_SIM_CONFIG=$work/pan_slips.sim run_sim -c "$keyfile" demo
    expect_rc 5 "demo with lost pan steps"
    expect_line "demo: pan pos=[0-9]+ expected=[0-9]+ status=error FAILED" "demo with lost pan steps"
    expect_line "demo: FAILED \([0-9]+ checks\)" "demo with lost pan steps"
    expect_no_line "demo: ok" "demo with lost pan steps"
    ;;
sim_demo)
    run_sim -c "$keyfile" demo
    expect_rc 0 "demo"
    expect_line "home pan=ok tilt=ok time=.*" "demo"
    expect_line "demo: ok" "demo"
    expect_no_line "FAILED" "demo"
    expect_line "demo: final pan pos=0 status=ok motion=standstill" "demo"
    expect_line "demo: final tilt pos=57600 status=ok motion=standstill" "demo"
    ;;
*)
    echo "unknown group $group"
    exit 2
    ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
