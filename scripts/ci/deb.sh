#!/bin/sh
# The Debian packages: built for this machine (with the test suite) and for armhf (cross),
# and a previous version from the same tree; lintian on both architectures; then installed,
# used, purged and upgraded in throw-away roots (tests/install/check_deb.sh), which leave this
# machine as it was.
set -eu
cd "$(dirname "$0")/../.."
out=build-deb
host=$(dpkg --print-architecture)

scripts/build-deb.sh --out "$out/$host"
DEB_BUILD_OPTIONS=nocheck scripts/build-deb.sh --version "$(dpkg-parsechangelog -S Version)~prev1" \
    --out "$out/prev"
scripts/build-deb.sh --arch armhf --out "$out/armhf"

echo "== lintian, armhf"
lintian --fail-on error,warning --display-level '>=warning' --show-overrides "$out"/armhf/*.deb
echo "== lintian and installation, $host"
sh tests/install/check_deb.sh "$out/$host" "$out/prev"

echo "== packages"
for deb in "$out/$host"/*.deb "$out"/armhf/*.deb; do
    echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
