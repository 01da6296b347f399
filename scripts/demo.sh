#!/bin/sh
# Runs the demo of the pantilt tool on the simulated head, in real time: the patrol with a trace
# and its plot, then a second patrol with lost steps injected on pan, which the supervision
# catches.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build in the source tree; builds nothing)
# PANTILT_SIM_SPEEDUP (default 4) runs the simulated head that many times faster than life;
# PANTILT_SIM_CLOCK=virtual runs it in virtual time instead. The trace, the plot and the
# simulated head's key file go to PANTILT_DEMO_DIR (default BUILD_DIR/demo).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then
    build=$(cd "$1" && pwd)
else
    build=$root/build
fi

tool=$build/tools/pantilt
sim=$(find "$build/sim" -name 'libpantilt_sim.so' 2>/dev/null | head -n 1)
keyfile=$root/examples/pantilt.conf
if [ ! -x "$tool" ] || [ -z "$sim" ]; then
    echo "demo: $build holds no pantilt tool or no simulated head; build first:" >&2
    echo "      cmake -S $root -B $build -G Ninja && cmake --build $build" >&2
    exit 1
fi
# A simulated head built with the address sanitizer needs its runtime loaded ahead of it.
asan_runtime=$(ldd "$sim" 2>/dev/null | awk '/libasan|libclang_rt\.asan/ { print $3; exit }')
preload="${asan_runtime:+$asan_runtime }$sim"
out=${PANTILT_DEMO_DIR:-$build/demo}
mkdir -p "$out"

clock=${PANTILT_SIM_CLOCK:-real}
speedup=${PANTILT_SIM_SPEEDUP:-4}
echo "demo: simulated head $sim"
echo "demo: key file $keyfile, clock $clock, real time sped up ${speedup}x"

# run_demo SIM_CONFIG TRACE: the tool's demo on the simulated head.
run_demo() {
    PANTILT_SIM_CONFIG=$1 PANTILT_SIM_CLOCK=$clock PANTILT_SIM_SPEEDUP=$speedup LD_PRELOAD=$preload \
        "$tool" --trace "$2" -c "$keyfile" demo
}

echo "demo: pantilt --trace $out/patrol.csv -c $keyfile demo"
echo
status=0
run_demo "$root/examples/sim-default.conf" "$out/patrol.csv" || status=$?
echo
if [ "$status" -ne 0 ]; then
    echo "demo: failed with exit code $status" >&2
    exit "$status"
fi

if "$tool" plot "$out/patrol.csv" -o "$out/patrol.svg"; then
    echo "demo: plot of the patrol: $out/patrol.svg"
else
    echo "demo: no plot (this pantilt has no plot command, or it failed)"
fi

# The second patrol: pan loses 2000 microsteps when it reaches mechanical position 18000, on
# the first leg; the next pass over the flag latches the edge that far off.
{
    cat "$root/examples/sim-default.conf"
    printf '\n[SimPan]\nSlipSteps=2000\nSlipAtPosition=18000\n'
} >"$out/slip.conf"
echo
echo "demo: second patrol, pan slips 2000 microsteps at mechanical 18000 ($out/slip.conf)"
echo "demo: the supervision must catch it: from the slip on, the pan checks below are expected"
echo "demo: to show status=error and FAILED"
echo
slip_status=0
run_demo "$out/slip.conf" "$out/slip.csv" || slip_status=$?
echo
"$tool" plot "$out/slip.csv" -o "$out/slip.svg" >/dev/null 2>&1 &&
    echo "demo: plot of the second patrol: $out/slip.svg"
if [ "$slip_status" -eq 5 ] && grep -q '"finding: ' "$out/slip.csv"; then
    echo "demo: the supervision caught the lost steps:"
    grep '"finding: ' "$out/slip.csv" | sed 's/^/demo:   /'
    echo "demo: succeeded"
    exit 0
fi
echo "demo: the supervision did not catch the lost steps (exit code $slip_status)" >&2
exit 1
