#!/bin/sh
# Sets up a fresh Debian machine, builds with warnings as errors and passes every test:
# on this machine (g++), and on the 32-bit ARM target under qemu-arm.
# Its build directories are its own (build, build-arm) and it sets every option the tests
# need, so that a build made for the demo never takes their place; a run without tests fails.
set -eu
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

scripts/install-deps.sh --arm

echo "== host build (g++)"
cmake -S . -B build -G Ninja -DMCPT_WERROR=ON -DMCPT_BUILD_TESTS=ON -DMCPT_BUILD_SIM=ON \
    -DMCPT_SANITIZE=OFF
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs"

echo "== 32-bit ARM build, tests under emulation"
cmake -S . -B build-arm -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -DMCPT_WERROR=ON -DMCPT_BUILD_BENCH=OFF -DMCPT_BUILD_TESTS=ON -DMCPT_BUILD_SIM=ON \
    -DMCPT_SANITIZE=OFF
cmake --build build-arm -j "$jobs"
ctest --test-dir build-arm --output-on-failure --no-tests=error -j "$jobs"
