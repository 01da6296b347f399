#!/bin/sh
# Compares the ABI of the built library with the record in abi/ and fails on any difference.
# Usage: scripts/abi-check.sh BUILD_DIR           compare (host g++ build with debug info)
#        scripts/abi-check.sh BUILD_DIR --update  rewrite the record after an intended change
# An intended change is announced in the same commit: new symbols in a new version node of
# src/libmotorcontrol_pan_tilt_halvern.map, an incompatible change with a new SONAME (the
# major number of the project VERSION); then the record is rewritten with --update.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
cd "$root"
name=libmotorcontrol_pan_tilt_halvern
lib=$(readlink -f "$build/src/$name.so")
record="abi/$name.abi"

if [ "${2:-}" = "--update" ]; then
    abidw --no-corpus-path --no-comp-dir-path --short-locs --type-id-style hash \
        --headers-dir include --drop-private-types --out-file "$record" "$lib"
    echo "abi-check: record written to $record"
    exit 0
fi

status=0
abidiff --headers-dir1 include --headers-dir2 include "$record" "$lib" >"$build/abidiff.txt" 2>&1 ||
    status=$?
if [ "$status" -ne 0 ]; then
    cat "$build/abidiff.txt" >&2
    # abidiff's status is a bit set: 1 tool error, 2 usage error, 4 ABI change, 8 incompatible.
    [ $((status & 8)) -ne 0 ] && echo "abi-check: incompatible ABI change" >&2
    [ $((status & 4)) -ne 0 ] && echo "abi-check: the ABI differs from $record" >&2
    [ $((status & 3)) -ne 0 ] && echo "abi-check: abidiff could not compare" >&2
    echo "abi-check: if the change is intended, announce it in the version script or SONAME" \
        "and run scripts/abi-check.sh $1 --update" >&2
    exit 1
fi
echo "abi-check: $(basename "$lib") matches $record"
