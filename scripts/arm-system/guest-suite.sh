#!/bin/sh
# In the emulated ARM machine, run by its init: the whole suite from the shared build tree. Its
# output and exit status go back through the shared result directory; then the machine powers
# itself off. Scratch directories that failed tests keep in /tmp go back too (RESULT_DIR/kept).
# Usage: guest-suite.sh RESULT_DIR BUILD_DIR JOBS [CTEST_ARGUMENT...]
set -u
out=$1 build=$2 jobs=$3
shift 3
export HOME=/root LANG=C.UTF-8 USER=root LOGNAME=root
echo "$(uname -srm), $(nproc) CPUs, $(awk '/MemTotal/ { print int($2 / 1024) }' /proc/meminfo) MiB" \
    >"$out/started"
echo "pantilt: ctest in $build on $(cat "$out/started")" >/dev/console
# Tests without a timeout of their own get 300 s: a hang fails, it never holds the run up.
# Each test runs once: a test that fails once fails the run.
rc=0
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 300 "$@") \
    >"$out/ctest.log" 2>&1 || rc=$?
if [ "$rc" != 0 ]; then
    mkdir -p "$out/kept"
    cp -a /tmp/. "$out/kept/" 2>/dev/null
fi
echo "$rc" >"$out/rc.new"
mv "$out/rc.new" "$out/rc"
sync
echo "pantilt: ctest exit $rc, powering off" >/dev/console
echo o >/proc/sysrq-trigger
sleep 60
