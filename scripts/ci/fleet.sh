#!/bin/sh
# CI: the fleet (scripts/fleet.sh) at 100 cameras on one bridge, plain and with delay and loss
# on every fourth link, each with 10 discoveries alone before the run; fails when the fleet
# client's checks fail (a camera not found by the repeated Probe, a command lost without an
# error, an alarm missing or false, a Stop unanswered) or when a phase fails. The figures
# (latencies, idle cost) are printed, not judged: other stages load the machine meanwhile.
set -eu
cd "$(dirname "$0")/../.."
scripts/install-deps.sh --fleet
cmake -S . -B build-fleet -G Ninja -DMCPT_WERROR=ON -DMCPT_BUILD_TESTS=OFF -DMCPT_BUILD_BENCH=OFF
cmake --build build-fleet -j "${JOBS:-2}" --target pantiltd pantilt-onvifd pantilt-sim-head \
    pantilt_sim
n=${FLEET_N:-100}
echo "== the fleet at $n cameras"
bash scripts/fleet.sh "$n" --build build-fleet --probes 10
echo "== the fleet at $n cameras, delay and loss on every fourth link"
bash scripts/fleet.sh "$n" --faults --build build-fleet --probes 10
