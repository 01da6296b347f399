#!/bin/sh
# CI: the Debian packages that the deb stage built (build-deb/ARCH), installed with apt into
# a Debian root filesystem booted by systemd-nspawn, and checked there from the host
# (scripts/systemd-test.sh). Runs after the deb stage, so the packages are built once.
set -eu
cd "$(dirname "$0")/../.."
scripts/install-deps.sh --systemd
exec sh scripts/systemd-test.sh "build-deb/$(dpkg --print-architecture)"
