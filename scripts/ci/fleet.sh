#!/bin/sh
# CI: the fleet (scripts/fleet.sh) at 100 cameras on one bridge, plain and with delay and loss
# on every fourth link, each with 10 discoveries alone before the run; fails when the fleet
# client's checks fail (a camera not found by the repeated Probe, a command lost without an
# error, an alarm missing or false, a Stop unanswered) or when a phase fails. The figures
# (latencies, idle cost) are printed, not judged: other stages load the machine meanwhile.
# A hundred cameras at rest take about 1.5 cores; on a machine of fewer than 8 cores the fleet
# is 20 cameras, and the stage says so (FLEET_N chooses).
set -eu
cd "$(dirname "$0")/../.."
scripts/install-deps.sh --fleet
cmake -S . -B build-fleet -G Ninja -DMCPT_WERROR=ON -DMCPT_BUILD_TESTS=OFF -DMCPT_BUILD_BENCH=OFF
cmake --build build-fleet -j "${JOBS:-2}" --target pantiltd pantilt-onvifd pantilt-sim-head \
    pantilt_sim
cores=$(nproc 2>/dev/null || echo 2)
if [ -n "${FLEET_N:-}" ]; then
    n=$FLEET_N
elif [ "$cores" -ge 8 ]; then
    n=100
else
    n=20
    echo "== $cores cores: the fleet is 20 cameras here, not 100"
fi
echo "== the fleet at $n cameras"
bash scripts/fleet.sh "$n" --build build-fleet --probes 10
echo "== the fleet at $n cameras, delay and loss on every fourth link"
bash scripts/fleet.sh "$n" --faults --build build-fleet --probes 10
