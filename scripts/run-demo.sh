#!/bin/sh
# Sets up a fresh Debian machine, builds, and runs the demo on the simulated head.
# The demo has its own build directory (build-demo), so that the tests' build keeps its
# options; the build log is shown only when the build fails.
set -eu
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
build="build-demo"
log=$build/build.log

scripts/install-deps.sh
mkdir -p "$build"
echo "run-demo: building the tool and the simulated head in $build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMCPT_GPIO=standin -DMCPT_BUILD_SIM=ON \
    -DMCPT_BUILD_TESTS=OFF -DMCPT_BUILD_BENCH=OFF -DMCPT_SANITIZE=OFF &&
    cmake --build "$build" -j "$jobs"; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "run-demo: the build failed (log: $log)" >&2
    exit 1
fi
exec scripts/demo.sh "$build"
