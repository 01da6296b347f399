#!/bin/sh
# The gateway's figures, once: GetStatus latency from 50 clients at 10 Hz each, the D-Bus
# read behind it, idle CPU and memory; a command's latency beside one D-Bus call to pantiltd;
# the events' latency to 20 pull points; the gateway beside a minimal libsoup server
# answering the same envelopes (1, 50 and 200 clients, back-to-back requests, a series of 20
# set-up calls), the memory of 100k requests with an unknown transfer coding, and the web
# page's poll-to-page delay beside a D-Bus subscriber with 1 and 100 pages (a
# benchmark: the figures are printed, not judged, as other stages load the machine at the
# same time).
set -eu
cd "$(dirname "$0")/../.."
cmake -S . -B build-onvif-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMCPT_GPIO=standin -DMCPT_BUILD_TESTS=OFF
cmake --build build-onvif-bench -j "${JOBS:-2}" --target pantilt-onvifd pantiltd pantilt_sim \
    onvif_getstatus_load onvif_floor onvif_command_latency web_follow
python3 bench/onvif/run_onvif_bench.py build-onvif-bench/onvif/pantilt-onvifd \
    build-onvif-bench/service/pantiltd build-onvif-bench/sim/head/libpantilt_sim.so \
    examples/pantilt.conf build-onvif-bench/bench/onvif/onvif_getstatus_load
python3 bench/onvif/run_command_latency.py build-onvif-bench/onvif/pantilt-onvifd \
    build-onvif-bench/service/pantiltd build-onvif-bench/sim/head/libpantilt_sim.so \
    examples/pantilt.conf build-onvif-bench/bench/onvif/onvif_command_latency
python3 bench/onvif/run_floor_bench.py build-onvif-bench/onvif/pantilt-onvifd \
    build-onvif-bench/service/pantiltd build-onvif-bench/sim/head/libpantilt_sim.so \
    examples/pantilt.conf build-onvif-bench/bench/onvif/onvif_getstatus_load \
    build-onvif-bench/bench/onvif/onvif_floor
python3 bench/onvif/run_coding_leak.py build-onvif-bench/onvif/pantilt-onvifd \
    build-onvif-bench/service/pantiltd build-onvif-bench/sim/head/libpantilt_sim.so \
    examples/pantilt.conf
python3 bench/onvif/run_events_bench.py build-onvif-bench/onvif/pantilt-onvifd \
    build-onvif-bench/service/pantiltd build-onvif-bench/sim/head/libpantilt_sim.so \
    examples/pantilt.conf 3
python3 bench/web/run_web_bench.py build-onvif-bench/onvif/pantilt-onvifd \
    build-onvif-bench/service/pantiltd build-onvif-bench/sim/head/libpantilt_sim.so \
    examples/pantilt.conf build-onvif-bench/bench/web/web_follow
