#!/bin/sh
# Builds the Debian packages from this tree the way Debian builds its own (dpkg-buildpackage,
# debhelper), in a build directory of their own: build-deb/ARCH/src is a copy of the tree,
# build-deb/ARCH/ receives the packages. The tree itself stays as it is.
# Usage: build-deb.sh [--arch ARCH] [--version VERSION] [--out DIR]
#   --arch ARCH       cross build for ARCH (armhf): build profile "cross", without the tests,
#                     which run under emulation in the ARM build of scripts/run-tests.sh
#   --version VERSION the packages' version instead of debian/changelog's
#   --out DIR         build there instead of build-deb/ARCH
# JOBS sets the parallel jobs (default: every core); DEB_BUILD_OPTIONS and DEB_BUILD_PROFILES
# are passed on (nocheck leaves the tests out).
set -eu
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
arch=$(dpkg --print-architecture)
host=$arch
version=""
out=""
while [ $# -gt 0 ]; do
    case $1 in
    --arch) arch=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "build-deb: unknown argument '$1'" >&2; exit 2 ;;
    esac
done
out=${out:-build-deb/$arch}

rm -rf "$out"
mkdir -p "$out/src"
# The tree as git sees it (committed and new files, no build directories).
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -C "$out/src" -xf -
else
    tar --exclude='./build*' --exclude='./ci-logs' -cf - . | tar -C "$out/src" -xf -
fi
if [ -n "$version" ]; then
    sed -i "1s/([^)]*)/($version)/" "$out/src/debian/changelog"
fi

options="parallel=$jobs ${DEB_BUILD_OPTIONS:-}"
profiles=${DEB_BUILD_PROFILES:-}
set -- -us -uc -b
if [ "$arch" != "$host" ]; then
    profiles="$profiles cross nocheck"
    options="$options nocheck"
    set -- "$@" -a"$arch"
fi
echo "build-deb: $arch packages in $out (jobs $jobs${profiles:+, profiles$profiles})"
(cd "$out/src" && DEB_BUILD_OPTIONS="$options" DEB_BUILD_PROFILES="$(echo $profiles)" \
    dpkg-buildpackage "$@")
ls "$out"/*.deb
