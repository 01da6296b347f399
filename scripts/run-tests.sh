#!/bin/sh
# Sets up a fresh Debian machine, builds with warnings as errors and passes every test:
# on this machine (g++), and on the 32-bit ARM target under qemu-arm, in both time ABIs.
# Its build directories are its own (build, build-arm, build-arm-time64) and it sets every option the tests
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

# The 32-bit ARM target in both of Debian armhf's time ABIs, each in its own build directory:
# plain (32-bit time_t) and 64-bit time, where glibc binds ioctl, nanosleep and the clock calls
# to their time64 names. The two run side by side, each on half the cores, each to its own log.
arm_jobs=$(( jobs > 1 ? jobs / 2 : 1 ))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
arm_build() {
    dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
        -DMCPT_WERROR=ON -DMCPT_BUILD_BENCH=OFF -DMCPT_BUILD_TESTS=ON -DMCPT_BUILD_SIM=ON \
        -DMCPT_SANITIZE=OFF "$@" &&
        cmake --build "$dir" -j "$arm_jobs" &&
        ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$arm_jobs"
}
echo "== 32-bit ARM builds, tests under user-mode emulation: build-arm (plain), build-arm-time64"
arm_build build-arm -DMCPT_ARM_TIME64=OFF >"$logs/plain" 2>&1 &
plain_pid=$!
arm_build build-arm-time64 -DMCPT_ARM_TIME64=ON >"$logs/time64" 2>&1 &
time64_pid=$!
plain_rc=0
time64_rc=0
wait "$plain_pid" || plain_rc=$?
wait "$time64_pid" || time64_rc=$?
echo "== build-arm (plain time ABI): exit $plain_rc"
cat "$logs/plain"
echo "== build-arm-time64 (64-bit time ABI): exit $time64_rc"
cat "$logs/time64"
[ "$plain_rc" = 0 ] && [ "$time64_rc" = 0 ]
