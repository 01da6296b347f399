#!/bin/sh
# Runs the demo of the pantilt tool on the simulated head, in real time.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build in the source tree; builds nothing)
# PANTILT_SIM_SPEEDUP (default 4) runs the simulated head that many times faster than life.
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

speedup=${PANTILT_SIM_SPEEDUP:-4}
echo "demo: simulated head $sim"
echo "demo: key file $keyfile, real time sped up ${speedup}x"
echo "demo: pantilt -v -c $keyfile demo"
echo
status=0
PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=$speedup LD_PRELOAD=$sim \
    "$tool" -v -c "$keyfile" demo || status=$?
echo
if [ "$status" -eq 0 ]; then
    echo "demo: succeeded"
else
    echo "demo: failed with exit code $status" >&2
fi
exit "$status"
