#!/bin/sh
# Sets up a fresh Debian machine, builds, and runs the demo on the simulated head.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DMCPT_BUILD_TESTS=OFF
cmake --build build -j "$jobs"
exec scripts/demo.sh build
