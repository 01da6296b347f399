#!/bin/sh
# Runs scripts/demo.sh in virtual time and checks what it leaves: the plot of the patrol and
# the supervision's catch of the injected lost steps in the second patrol.
# Usage: demo_test.sh SOURCE_DIR BUILD_DIR HAVE_PLOT(yes|no)
set -u
src=$1 build=$2 have_plot=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$src/tests/support/script_checks.sh"

PANTILT_SIM_CLOCK=virtual PANTILT_DEMO_DIR=$work/demo sh "$src/scripts/demo.sh" "$build" \
    >"$work/out" 2>"$work/err"
rc=$?
expect_rc 0 "demo.sh"
expect_line "demo: the supervision caught the lost steps:" "demo.sh"
expect_line "demo:   [0-9.]+,pan,,,,,\"finding: PAN init neg [0-9]+ out of range \(9100\.\.10100\)\"" "demo.sh"
expect_line "demo: succeeded" "demo.sh"
[ -s "$work/demo/patrol.csv" ] || fail "demo.sh: no trace of the patrol"
if [ "$have_plot" = yes ]; then
    expect_line "demo: plot of the patrol: $work/demo/patrol.svg" "demo.sh"
    [ -s "$work/demo/patrol.svg" ] || fail "demo.sh: the plot is missing or empty"
    head -c 300 "$work/demo/patrol.svg" | grep -q '<svg' || fail "demo.sh: the plot is no SVG"
fi
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
[ "$have_plot" = yes ] || { echo "plot not checked: this pantilt is built without PLplot"; exit 77; }
echo "all checks passed"
