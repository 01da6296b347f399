#!/bin/sh
# The suite built with AddressSanitizer and UndefinedBehaviorSanitizer: any report fails.
set -eu
cd "$(dirname "$0")/../.."
cmake -S . -B build-asan -G Ninja -DMCPT_WERROR=ON -DMCPT_SANITIZE=ON -DMCPT_BUILD_BENCH=OFF
cmake --build build-asan -j "${JOBS:-2}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j "${JOBS:-2}"
