#!/bin/sh
# One verdict per move: each move of the table, on each kind of axis (endless, limited,
# mirrored limited), gets the same verdict from every front end: the direct tool, the tool
# through the service (pantilt --service) and a raw D-Bus call (gdbus). A refused move leaves
# the head as it was: the controller got no target and no ramp mode, and the simulated head's
# trace shows no motion.
# Usage: verdict_table.sh PANTILT PANTILTD SIM_LIBRARY KEYFILE [EMULATOR]
set -u
tool=$1 service=$2 sim=$3 keyfile=$4 emulator=${5:-}
support=$(dirname "$0")/../support
. "$support/bus_script.sh"
sim=$(preload_with_runtime "$sim")
deadline_s=20

# The mirrored limited axis: the example head with FlipCoord on the tilt.
flipped=$work/flipped.conf
awk '/^\[/ { group = $0 } group == "[TiltMotorBackend]" && /^FlipCoord=/ { $0 = "FlipCoord=true" }
     { print }' "$keyfile" >"$flipped"
grep -q '^FlipCoord=true' "$flipped" || { fail "no mirrored key file"; exit 1; }

# kind|service options|key file|axis|tool words|method|arguments|verdict
# Speeds are given where the move is accepted, so that it ends quickly.
table() {
    cat <<ROWS
endless|-|$keyfile|pan|move pan to 100000 s 200000|AbsoluteMove|100000 200000 s|ok
endless|-|$keyfile|pan|move pan to 200000 p 200000|AbsoluteMove|200000 200000 p|ok
endless|-|$keyfile|pan|move pan to 230400|AbsoluteMove|230400 50000 s|invalid
endless|-|$keyfile|pan|move pan by 300000 200000|RelativeMove|300000 200000|ok
endless|-|$keyfile|pan|move pan by 1000 529459|RelativeMove|1000 529459|invalid
endless|-|$keyfile|pan|run pan 20000|ContinuousMove|20000|ok
endless|-|$keyfile|pan|run pan -529459|ContinuousMove|-- -529459|invalid
unhomed|--no-home|$keyfile|pan|move pan to 1000|AbsoluteMove|1000 50000 s|not_homed
unhomed|--no-home|$keyfile|tilt|move tilt by 1000|RelativeMove|1000 50000|not_homed
unhomed|--no-home|$keyfile|pan|run pan 1000|ContinuousMove|1000|not_homed
unhomed|--no-home|$keyfile|tilt|move tilt by 500 20000 recover|RecoveryMove|500 20000|ok
unhomed|--no-home|$keyfile|tilt|move tilt by 115201 recover|RecoveryMove|115201 50000|invalid
unhomed|--no-home|$keyfile|pan|move pan by -230401 recover|RecoveryMove|-- -230401 50000|invalid
limited|-|$keyfile|tilt|move tilt to 100000 s 200000|AbsoluteMove|100000 200000 s|ok
limited|-|$keyfile|tilt|move tilt to 200000|AbsoluteMove|200000 50000 s|invalid
limited|-|$keyfile|tilt|move tilt to 1000 p|AbsoluteMove|1000 50000 p|invalid
limited|-|$keyfile|tilt|move tilt to 100000 n|AbsoluteMove|100000 50000 n|invalid
limited|-|$keyfile|tilt|move tilt to 1000 n 200000|AbsoluteMove|1000 200000 n|ok
limited|-|$keyfile|tilt|move tilt by 200000|RelativeMove|200000 50000|invalid
limited|-|$keyfile|tilt|move tilt by -50000 200000|RelativeMove|-- -50000 200000|ok
limited|-|$keyfile|tilt|move tilt by -60000|RelativeMove|-- -60000 50000|invalid
mirrored|-|$flipped|tilt|move tilt to 100000 s 200000|AbsoluteMove|100000 200000 s|ok
mirrored|-|$flipped|tilt|move tilt to 200000|AbsoluteMove|200000 50000 s|invalid
mirrored|-|$flipped|tilt|move tilt to 1000 p|AbsoluteMove|1000 50000 p|invalid
mirrored|-|$flipped|tilt|move tilt to 100000 n|AbsoluteMove|100000 50000 n|invalid
mirrored|-|$flipped|tilt|move tilt to 1000 n 200000|AbsoluteMove|1000 200000 n|ok
mirrored|-|$flipped|tilt|move tilt by 200000|RelativeMove|200000 50000|invalid
mirrored|-|$flipped|tilt|move tilt by -50000 200000|RelativeMove|-- -50000 200000|ok
mirrored|-|$flipped|tilt|move tilt by -60000|RelativeMove|-- -60000 50000|invalid
ROWS
}

verdict_of_rc() {
    case $1 in
        0) echo ok ;;
        1) echo invalid ;;
        6) echo not_homed ;;
        *) echo "exit $1" ;;
    esac
}
axis_number() { [ "$1" = pan ] && echo 0 || echo 1; }
# last_row TRACE AXIS FIELD: a field of the axis's last trace row (3 count, 4 mechanical, 5 vactual).
last_row() { awk -F, -v a="$2" -v f="$3" '$2 == a { v = $f } END { print v }' "$1"; }

# --- The direct tool, on an in-process head in virtual time ---------------------------------
direct() {
    rm -f "$work/direct.csv"
    PANTILT_SIM_CLOCK=virtual PANTILT_SIM_TRACE="$work/direct.csv" LD_PRELOAD="$sim" \
        "$tool" "$@" </dev/null >"$work/out" 2>"$work/err"
    rc=$?
}

# --- The service, on its own in-process head sped up, on a private bus ----------------------
service_kind=""
service_bus_pid=""
stop_kind() {
    stop_service
    [ -n "$service_bus_pid" ] && kill "$service_bus_pid" 2>/dev/null
    service_bus_pid=""
    service_kind=""
}
trap 'stop_kind; cleanup' EXIT
get() { gdbus call --address "$bus" -d org.halvern.PanTilt1 -o "$1" \
    -m org.freedesktop.DBus.Properties.Get "$2" "$3" 2>&1; }
axis_get() { get "/org/halvern/PanTilt1/$1" org.halvern.PanTilt1.Axis "$2"; }
register() {
    gdbus call --address "$bus" -d org.halvern.PanTilt1 -o "/org/halvern/PanTilt1/$1" \
        -m org.halvern.PanTilt1.Registers.ReadRegister "$2" 2>&1
}
state_is() { case "$(get /org/halvern/PanTilt1 org.halvern.PanTilt1.Head State)" in *"'$1'"*) ;; *) return 1 ;; esac; }
at_rest() { [ "$(axis_get "$1" Moving)" = "(<false>,)" ]; }
wait_for() {
    limit=$(($1 * 20))
    shift
    i=0
    while ! "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        [ $i -ge $limit ] && return 1
        sleep 0.05
    done
}
start_kind() {
    stop_kind
    dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus" 2>/dev/null
    bus=$(sed -n 1p "$work/bus")
    service_bus_pid=$(sed -n 2p "$work/bus")
    opts=$2
    [ "$opts" = - ] && opts=""
    want=ready
    [ -n "$opts" ] && want=unhomed
    # shellcheck disable=SC2086
    PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=20 PANTILT_SIM_TRACE="$work/service.csv" \
        LD_PRELOAD="$sim" "$service" --address "$bus" -c "$3" $opts 2>"$work/service.err" &
    service_pid=$!
    service_kind=$1
    wait_for $deadline_s state_is $want || fail "$1: the service did not become $want: $(cat "$work/service.err")"
}
# The axis back where homing left it (host coordinates: pan 0, tilt 57600 also when mirrored).
# An axis not homed has no position to go back to, and its verdicts need none.
restore() {
    home=0
    [ "$1" = tilt ] && home=57600
    wait_for $deadline_s at_rest "$1"
    [ "$service_kind" = unhomed ] && return
    gdbus call --address "$bus" -d org.halvern.PanTilt1 -o "/org/halvern/PanTilt1/$1" \
        -m org.halvern.PanTilt1.Axis.AbsoluteMove $home 300000 s >/dev/null 2>&1
    wait_for $deadline_s at_rest "$1" || fail "$1 did not come back to rest"
}
# What the controller was last told: target and ramp mode.
commanded() { echo "$(register "$1" 0x2D) $(register "$1" 0x20)"; }

through_service() {
    PANTILT_SIM_CLOCK=real "$tool" --service --bus-address="$bus" "$@" </dev/null >"$work/out" 2>"$work/err"
    rc=$?
}
raw_call() {
    method=$2
    shift 2
    gdbus call --address "$bus" -d org.halvern.PanTilt1 -o "/org/halvern/PanTilt1/$axis" \
        -m "org.halvern.PanTilt1.Axis.$method" "$@" >"$work/out" 2>&1
    case "$(cat "$work/out")" in
        "()") echo ok ;;
        *Error.InvalidArgument*) echo invalid ;;
        *Error.NotHomed*) echo not_homed ;;
        *) echo "error: $(cat "$work/out")" ;;
    esac
}

# One front end through the service: the verdict, and for a refusal, nothing commanded.
service_column() {
    front=$1
    shift
    before=$(commanded "$axis")
    rows_before=$(wc -l <"$work/service.csv")
    if [ "$front" = tool ]; then
        # shellcheck disable=SC2086
        through_service $words
        got=$(verdict_of_rc $rc)
    else
        # shellcheck disable=SC2086
        got=$(raw_call "$axis" "$method" $args)
    fi
    if [ "$got" != ok ]; then
        [ "$(commanded "$axis")" = "$before" ] ||
            fail "$row: refused through $front, yet the controller was commanded"
        moved=$(awk -F, -v a="$(axis_number "$axis")" -v n="$rows_before" \
            'NR > n && $2 == a && $5 != 0 { m = 1 } END { print m + 0 }' "$work/service.csv")
        [ "$moved" = 0 ] || fail "$row: refused through $front, yet the trace shows motion"
    else
        restore "$axis"
    fi
    echo "$got"
}

# The direct tool's trace after homing alone: where a refused move must leave the axis.
homed_at() {
    PANTILT_SIM_CLOCK=virtual PANTILT_SIM_TRACE="$work/homed.csv" LD_PRELOAD="$sim" \
        "$tool" -c "$1" home </dev/null >/dev/null 2>&1
    last_row "$work/homed.csv" "$(axis_number "$2")" 4
}

table >"$work/table"
while IFS='|' read -r kind opts key axis words method args verdict; do
    row="$kind: $words"
    [ "$service_kind" = "$kind" ] || start_kind "$kind" "$opts" "$key"
    # Direct: the tool homes first unless the row is about an axis not homed.
    home_word=home
    [ "$opts" = --no-home ] && home_word=""
    # A move is waited for; a run is stopped by the tool at its end.
    wait_words="wait $axis"
    case $words in run*) wait_words="" ;; esac
    # shellcheck disable=SC2086
    direct -c "$key" $home_word $words $wait_words
    d=$(verdict_of_rc $rc)
    # A move refused before the head was touched leaves no trace rows at all; one refused
    # after homing leaves the axis where homing alone leaves it.
    mech=$(last_row "$work/direct.csv" "$(axis_number "$axis")" 4)
    if [ "$d" != ok ] && [ -n "$home_word" ] && [ -n "$mech" ]; then
        ref=$(homed_at "$key" "$axis")
        [ "$mech" = "$ref" ] || fail "$row: refused directly, yet the axis moved ($ref to $mech)"
    fi
    # Without homing, nothing at all moves the axis of a refused move.
    if [ "$d" != ok ] && [ -z "$home_word" ] && [ -f "$work/direct.csv" ]; then
        moved=$(awk -F, -v a="$(axis_number "$axis")" '$2 == a && $5 != 0 { m = 1 } END { print m + 0 }' \
            "$work/direct.csv")
        [ "$moved" = 0 ] || fail "$row: refused directly, yet the trace shows motion"
    fi
    s=$(service_column tool)
    r=$(service_column raw)
    printf '%-9s %-32s %-10s %-10s %-10s\n' "$kind" "$words" "$d" "$s" "$r"
    for got in "$d" "$s" "$r"; do
        [ "$got" = "$verdict" ] || { fail "$row: verdicts $d (direct), $s (tool through the service), $r (D-Bus); expected $verdict"; break; }
    done
done <"$work/table"
stop_kind

[ "$failures" -eq 0 ] || exit 1
echo "one verdict per move in every front end"
