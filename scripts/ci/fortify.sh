#!/bin/sh
# A hardened build, as distributions build: the library and the tool with -O2
# -D_FORTIFY_SOURCE=2, where the library logs through __syslog_chk. The tool and diagnosis
# tests run on it, and the findings the tool reports (stat's reasons, the trace's findings,
# diagnose's table) are those of a build without fortification, line for line.
set -eu
cd "$(dirname "$0")/../.."
jobs=${JOBS:-2}
common="-G Ninja -DMCPT_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMCPT_BUILD_BENCH=OFF"
# shellcheck disable=SC2086
cmake -S . -B build-fortify $common -DCMAKE_C_FLAGS="-O2 -D_FORTIFY_SOURCE=2" \
    -DCMAKE_CXX_FLAGS="-O2 -D_FORTIFY_SOURCE=2"
cmake --build build-fortify -j "$jobs"
# shellcheck disable=SC2086
cmake -S . -B build-unfortified $common -DCMAKE_C_FLAGS="-O2 -U_FORTIFY_SOURCE" \
    -DCMAKE_CXX_FLAGS="-O2 -U_FORTIFY_SOURCE"
cmake --build build-unfortified -j "$jobs" --target pantilt pantilt_sim

lib=build-fortify/src/libmotorcontrol_pan_tilt_halvern.so.1
nm -D --undefined-only "$lib" | grep -q ' __syslog_chk' ||
    { echo "FAIL: the fortified library does not call __syslog_chk"; exit 1; }
lib=build-unfortified/src/libmotorcontrol_pan_tilt_halvern.so.1
! nm -D --undefined-only "$lib" | grep -q ' __syslog_chk' ||
    { echo "FAIL: the unfortified library calls __syslog_chk"; exit 1; }
echo "the fortified library logs through __syslog_chk, the other through syslog"

ctest --test-dir build-fortify --output-on-failure --no-tests=error -j "$jobs" \
    -R '^(core|tool)[._]|^(tool_session|tool_number|tool_completion|core_[a-z_]+)\.'

# The same findings from both builds: each scenario's output with the timings masked.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
keyfile=examples/pantilt.conf
printf '[SimPan]\nSlipSteps=2000\nSlipAtPosition=18000\n' >"$work/pan_slips.sim"
printf '[SimPan]\nSensor=flag_missing\n' >"$work/no_pan_flag.sim"
printf '[SimTilt]\nClockHz=16000000\n' >"$work/fast_clock.sim"
scenario() { # BUILD NAME SIM_CONFIG ARGS...
    build=$1 name=$2 config=$3
    shift 3
    PANTILT_SIM_CLOCK=virtual PANTILT_SIM_CONFIG=$config \
        LD_PRELOAD="$PWD/$build/sim/head/libpantilt_sim.so" "$build/tools/pantilt" "$@" \
        </dev/null >"$work/$build.$name" 2>&1 || true
    sed -E -i 's/[0-9]+\.[0-9]+ s/T s/g; s/time_s,.*//' "$work/$build.$name"
}
failed=0
for build in build-fortify build-unfortified; do
    scenario $build slips "$work/pan_slips.sim" -c $keyfile home move pan by 20000 wait \
        move pan by -20000 wait move pan by 20000 wait stat pan
    scenario $build no_flag "$work/no_pan_flag.sim" -c $keyfile home stat
    scenario $build diagnose "$work/fast_clock.sim" -q -c $keyfile diagnose passes 2 patrol 2
done
for name in slips no_flag diagnose; do
    if ! cmp -s "$work/build-fortify.$name" "$work/build-unfortified.$name"; then
        echo "FAIL: $name: the fortified build reports other findings:"
        diff "$work/build-unfortified.$name" "$work/build-fortify.$name" || true
        failed=1
    fi
done
grep -q "why: PAN position error" "$work/build-fortify.slips" ||
    { echo "FAIL: slips: no finding reported"; cat "$work/build-fortify.slips"; failed=1; }
grep -q "tilt  homing      FAULT    clock out of range" "$work/build-fortify.diagnose" ||
    { echo "FAIL: diagnose: the clock fault not named"; cat "$work/build-fortify.diagnose"; failed=1; }
[ "$failed" -eq 0 ] && echo "the same findings from both builds"
exit "$failed"
