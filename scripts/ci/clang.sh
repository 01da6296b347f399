#!/bin/sh
# The whole suite built with clang, warnings as errors.
set -eu
cd "$(dirname "$0")/../.."
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DMCPT_WERROR=ON
cmake --build build-clang -j "${JOBS:-2}"
ctest --test-dir build-clang --output-on-failure --no-tests=error -j "${JOBS:-2}"
