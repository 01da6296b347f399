#!/bin/bash
# The bash completion of pantilt: what each position of a command line completes to.
# Usage: completion_test.sh COMPLETION_FILE
set -u
# shellcheck source=/dev/null
. "$1"
failures=0

# expect "WORDS" "WANTED" : completing the last of WORDS gives exactly WANTED (sorted).
expect() {
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _pantilt
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    local want
    want=$(printf '%s\n' $2 | sort | tr '\n' ' ')
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$1': got '$got', wanted '$want'"
        failures=$((failures + 1))
    fi
}

expect "pantilt ho" "home"
expect "pantilt d" "demo diagnose"
expect "pantilt --j" "--json"
expect "pantilt -c k.conf move " "pan tilt"
expect "pantilt move pan " "by to"
expect "pantilt read tilt DRV" "DRV_STATUS"
expect "pantilt write pan ramp" "RAMPMODE RAMP_STAT"
expect "pantilt read pan MSLUTS" "MSLUTSEL MSLUTSTART"
expect "pantilt stop b" "both"
expect "pantilt power tilt m" "max move"
expect "pantilt help sh" "shell"
expect "pantilt --se" "--service"
expect "pantilt --bus" "--bus-address="
expect "pantilt --con" "--config="
expect "pantilt --service move tilt " "by to"
expect "pantilt read pan CHOPCONF.mr" "CHOPCONF.mres"
expect "pantilt write tilt sw_mode.en_s" "SW_MODE.en_softstop"
expect "pantilt read pan DRV_STATUS.o" "DRV_STATUS.ot DRV_STATUS.otpw DRV_STATUS.ola DRV_STATUS.olb"
expect "pantilt move pan to 1000 " "p n s"
expect "pantilt move tilt by 1000 re" "recover regs read"
expect "pantilt diagnose pa" "passes patrol"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
