#!/bin/sh
# memcheck over every test binary of a build and over one tool session on the simulated head.
# Fails on any memory error and on any definite or indirect leak; GLib's one-time allocations
# are suppressed by scripts/valgrind.supp (each entry says why).
# Usage: scripts/valgrind.sh BUILD_DIR   (a host build without sanitizers, e.g. build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"

memcheck() {
    name=$1
    shift
    valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
        --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
        --suppressions="$root/scripts/valgrind.supp" --gen-suppressions=all \
        --log-file="$logs/$name.log" "$@" >"$logs/$name.out" 2>&1
}

# The allocation-counting test replaces malloc, calloc and realloc for its whole process to
# count calls; memcheck must replace the same functions to follow every block, so under
# memcheck the counter sees nothing and its blocks are unknown to memcheck. It is not run here.
tests=$(find "$build/tests" -type f -perm -u+x -name 'test_*' ! -name 'test_no_allocation' | sort)
echo "valgrind: test_no_allocation skipped: it replaces malloc itself, as memcheck does"

failed=0
pids=""
for t in $tests; do
    name=$(basename "$t")
    # From the test's own build folder, where it writes what it draws (never the tree).
    (cd "$(dirname "$t")" && memcheck "$name" "$t" --gtest_brief=1 ||
        { echo "valgrind: $name FAILED (log: $logs/$name.log)"; exit 1; }) &
    pids="$pids $!"
    # Bounded parallelism: wait for the oldest once enough run.
    set -- $pids
    if [ $# -ge "$jobs" ]; then
        wait "$1" || failed=1
        shift
        pids="$*"
    fi
done
for p in $pids; do wait "$p" || failed=1; done

# One tool session on the simulated head: configure, home, report, a short move, report.
PANTILT_SIM_CLOCK=virtual LD_PRELOAD="$build/sim/head/libpantilt_sim.so" \
    memcheck tool_session "$build/tools/pantilt" -c examples/pantilt.conf \
    home pos stat move pan to 12000 p 20000 wait pos stat ||
    { echo "valgrind: tool session FAILED (log: $logs/tool_session.log)"; failed=1; }

for log in "$logs"/*.log; do
    printf '%-28s %s | %s\n' "$(basename "$log" .log)" \
        "$(grep -m1 'ERROR SUMMARY' "$log" | sed 's/^==[0-9]*== //')" \
        "$(grep -m1 -E 'definitely lost|All heap blocks were freed' "$log" | sed 's/^==[0-9]*== *//')"
done
[ "$failed" -eq 0 ] || { echo "valgrind: memcheck found problems" >&2; exit 1; }
echo "valgrind: no errors, no definite or indirect leaks"
