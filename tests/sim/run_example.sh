#!/bin/sh
# Runs the example host program, unmodified, on the preloaded simulated head in virtual time.
# Usage: run_example.sh EXAMPLE SIM_LIBRARY KEYFILE [EMULATOR]
set -u
example=$1 sim=$2 keyfile=$3 emulator=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/script_checks.sh"
[ -n "$emulator" ] || sim=$(preload_with_runtime "$sim")

# run ENV=VALUE...: the example with the head preloaded and the given environment.
run() {
    if [ -n "$emulator" ]; then
        env "$@" $emulator -E LD_PRELOAD="$sim" "$example" "$keyfile"
    else
        env "$@" LD_PRELOAD="$sim" "$example" "$keyfile"
    fi </dev/null >"$work/out" 2>"$work/err"
    rc=$?
}


# The default head: homing, two moves per axis, both axes end where they were sent.
run PANTILT_SIM_CLOCK=virtual PANTILT_SIM_TRACE="$work/trace.csv"
expect_rc 0 "default head"
expect_line 'home: ok after [0-9.]+ s' "homing"
expect_line 't=[0-9.]+ s +pan +[1-9][0-9]* moving +tilt +[0-9]+ moving *' "motion in the polls"
expect_line 'end: pan 0 ok, tilt 40000 ok' "final positions"
[ -s "$work/err" ] && fail "default head: stderr not empty"
# While the pan runs its first move, each poll shows it further on.
awk '/^move: pan by/ { on = 1; next } /^move:/ { on = 0 }
     on && $5 == "moving" && $4 + 0 < 57600 { if ($4 + 0 <= last) bad = 1; last = $4 + 0; n++ }
     END { exit (bad || n < 10) }' "$work/out" || fail "pan position does not grow during its move"
head -n 1 "$work/trace.csv" | grep -qx 'time_us,axis,count,mechanical,vactual,sensor,event' ||
    fail "trace header"
grep -q ',0,.*,latch_l$' "$work/trace.csv" || fail "trace shows no pan latch"

# Bad environment values: a message each, and the defaults.
run PANTILT_SIM_CLOCK=virtual PANTILT_SIM_SPEEDUP=fast PANTILT_SIM_REQUEST_US=-3
expect_rc 0 "bad values"
expect_err 'PANTILT_SIM_SPEEDUP="fast" is not valid, using 1' "bad speed-up"
expect_err 'PANTILT_SIM_REQUEST_US="-3" is not valid, using 20' "bad request cost"
run PANTILT_SIM_CLOCK=sideways PANTILT_SIM_SPEEDUP=20
expect_err 'PANTILT_SIM_CLOCK="sideways" is not valid, using real' "bad clock"
expect_line 'end: pan 0 ok, tilt 40000 ok' "real time, sped up"

# A head from a key file: the tilt motor stalls, so the tilt fails its homing.
printf '[SimTilt]\nStalled=true\nStartPosition=20000\n' >"$work/stalled.conf"
run PANTILT_SIM_CLOCK=virtual PANTILT_SIM_CONFIG="$work/stalled.conf"
expect_rc 1 "stalled tilt"
expect_line 'home: failed after [0-9.]+ s' "stalled tilt fails homing"
# A key file that cannot be read, or that is in error, keeps the head from starting: the
# message names file, line and key, and the host finds no device.
run PANTILT_SIM_CLOCK=virtual PANTILT_SIM_CONFIG="$work/missing.conf"
expect_err "$work/missing.conf: " "missing key file"
expect_err 'the simulated head does not start: opening /dev/pantilt fails (No such device)' \
    "missing key file"
expect_rc 1 "missing key file"
expect_line 'mcpt_init failed' "missing key file"
printf '[SimTilt]\nStalled=true\nStartPositon=20000\n' >"$work/misspelt.conf"
run PANTILT_SIM_CLOCK=virtual PANTILT_SIM_CONFIG="$work/misspelt.conf"
expect_err "$work/misspelt.conf:3: SimTilt.StartPositon: unknown key" "misspelt key"
expect_rc 1 "misspelt key"
expect_line 'mcpt_init failed' "misspelt key"
printf '[SimDevice]\nStartErrno=EACCES\n[SimPan]\nClockHz=fast\n' >"$work/wrong_type.conf"
run PANTILT_SIM_CLOCK=virtual PANTILT_SIM_CONFIG="$work/wrong_type.conf"
expect_err "$work/wrong_type.conf:4: SimPan.ClockHz: \"fast\" is not an integer" "wrong type"
expect_err 'opening /dev/pantilt fails (Permission denied)' "errno named by the key file"
expect_line 'mcpt_init failed' "wrong type"

[ "$failures" -eq 0 ]
