#!/bin/sh
# Static analysis, the ABI check and memcheck, on the README build (build/).
set -eu
cd "$(dirname "$0")/../.."
scripts/static-analysis.sh build src sim tools gpio service onvif
scripts/abi-check.sh build
scripts/valgrind.sh build
