#!/bin/sh
# The libFuzzer targets (clang), their static analysis, and each target for a minute.
set -eu
cd "$(dirname "$0")/../.."
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DMCPT_WERROR=ON -DMCPT_BUILD_FUZZ=ON \
    -DMCPT_BUILD_TESTS=OFF -DMCPT_BUILD_BENCH=OFF
cmake --build build-fuzz -j "${JOBS:-2}" --target fuzz_keyfile fuzz_calls fuzz_onvif \
    fuzz_onvif_discovery fuzz_onvif_http
scripts/static-analysis.sh build-fuzz fuzz
scripts/fuzz.sh build-fuzz 60
