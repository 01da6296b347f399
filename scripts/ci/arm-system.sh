#!/bin/sh
# CI: the whole suite on the emulated ARM machine (its own cross build, build-arm-system/, and
# the cached root filesystem image); fails on any failed test or a machine that hangs.
set -eu
cd "$(dirname "$0")/../.."
exec scripts/arm-system-test.sh
