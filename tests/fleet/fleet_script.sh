#!/bin/bash
# scripts/fleet.sh at two cameras: a whole run passes with every phase line and the table, and
# leaves no namespace and no process behind; a run killed by SIGKILL together with its reaper
# leaves its fleet running, which the next start (here --clean) reports and stops.
# Usage: fleet_script.sh BUILD_DIR. Root only, where namespaces can be made (exits 77 otherwise).
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
fleet=$root/scripts/fleet.sh
[ "$(id -u)" -eq 0 ] || { echo "SKIP: the fleet needs root"; exit 77; }
# A build root (a chroot, a container) may not make network or mount namespaces even as root.
probe=fleet-probe-$$
if ! ip netns add "$probe" 2>/dev/null; then
    echo "SKIP: no network namespace can be made here"
    exit 77
fi
ip netns del "$probe"
unshare --mount true 2>/dev/null || { echo "SKIP: no mount namespace can be made here"; exit 77; }
work=$(mktemp -d /tmp/fleet-test.XXXXXX)
# Its own record of runs: --clean here never meets another fleet's.
export FLEET_STATE=$work/state
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
ok() { echo "ok   $*"; }
bg=""
cleanup() {
    [ -n "$bg" ] && kill -9 "$bg" 2>/dev/null
    bash "$fleet" --clean >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

# leftovers RUN DIR: namespaces of the run and processes that name its folder.
leftovers() {
    local ns procs p
    ns=$(ip netns list | awk -v p="ptf-$1-" 'index($1, p) == 1' | wc -l)
    procs=0
    for p in /proc/[0-9]*; do
        tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qF "$2/" && procs=$((procs + 1))
    done
    echo "$ns namespaces, $procs processes"
}

# A whole run.
bash "$fleet" 2 --idle 2 --keep-dir "$work/run1" --build "$build" --seconds 100 \
    >"$work/run1.log" 2>&1 &
bg=$!
run=$bg
wait "$bg"
rc=$?
bg=""
[ "$rc" -eq 0 ] && ok "a run at two cameras passes" || fail "the run ended with $rc"
for phase in setup start ready discovery patrol idle teardown; do
    grep -q "^fleet: $phase: " "$work/run1.log" || fail "no $phase line"
done
grep -q "^fleet: found by repeated probes  *2$" "$work/run1.log" || fail "the table lacks 2 found"
grep -Eq "^fleet: idle: per camera [0-9.]+ % of a core and [0-9.]+ MB" "$work/run1.log" ||
    fail "no idle figures"
left=$(leftovers "$run" "$work/run1")
[ "$left" = "0 namespaces, 0 processes" ] && ok "nothing left after the run" ||
    fail "left after the run: $left"

# A run killed with its reaper, then cleaned by the next start.
bash "$fleet" 2 --keep-dir "$work/run2" --build "$build" --seconds 100 >"$work/run2.log" 2>&1 &
bg=$!
run=$bg
end=$((SECONDS + 60))
until grep -q "^fleet: start: " "$work/run2.log"; do
    if [ $SECONDS -ge $end ] || ! kill -0 "$bg" 2>/dev/null; then
        fail "the second run did not start its cameras: $(cat "$work/run2.log")"
        exit 1
    fi
    sleep 0.1
done
reaper=$(pgrep -f -- "--reap $FLEET_STATE/run-$run\$")
kill -9 "$bg" $reaper
wait "$bg" 2>/dev/null
bg=""
left=$(leftovers "$run" "$work/run2")
[ "$left" != "0 namespaces, 0 processes" ] && ok "a killed run leaves its fleet: $left" ||
    fail "nothing was running when the run was killed"
bash "$fleet" --clean >"$work/clean.log" 2>&1
grep -q "an earlier run ($run, .*left things behind: [1-9][0-9]* processes stopped" \
    "$work/clean.log" && ok "the next start reports the run: $(cat "$work/clean.log")" ||
    fail "the next start did not report the killed run: $(cat "$work/clean.log")"
left=$(leftovers "$run" "$work/run2")
[ "$left" = "0 namespaces, 0 processes" ] && ok "nothing left after the clean-up" ||
    fail "left after the clean-up: $left"

echo "fleet script: $failures failures"
[ "$failures" -eq 0 ]
