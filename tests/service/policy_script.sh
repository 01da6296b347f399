#!/bin/sh
# The bus policy on a bus configured like the system bus: root owns the name and may do
# everything, anyone may read state, nobody else may move the head or touch raw registers.
# With the policy loosened, the service itself still refuses raw registers to anyone but root.
# Usage: policy_script.sh PANTILTD SIM_LIBRARY KEYFILE POLICY [EMULATOR]
set -u
service=$1 sim=$2 keyfile=$3 policy=$4 emulator=${5:-}
support=$(dirname "$0")/../support
. "$support/bus_script.sh"
chmod 755 "$work"

if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
    echo "SKIP: needs root and setpriv"
    exit 77
fi
sim=$(preload_with_runtime "$sim")

# start_bus NAME POLICY_FILE: a bus of type system with the given policy included; replies
# and signals pass, as the system bus's own configuration lets them.
start_bus() {
    sock=$work/$1
    shift
    cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="org.freedesktop.DBus"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow send_type="signal"/>
  </policy>
  <include>$1</include>
</busconfig>
CONF
    dbus-daemon --config-file="$work/bus.conf" --fork --print-pid=1 >"$work/bus.pid" 2>/dev/null
    bus_pid=$(cat "$work/bus.pid")
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$sock
    export DBUS_SYSTEM_BUS_ADDRESS
}

# start_service [BUS OPTION...]: on the system bus unless told otherwise.
start_service() {
    [ $# -eq 0 ] && set -- --system
    PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=20 LD_PRELOAD="$sim" \
        "$service" "$@" --no-home -c "$keyfile" 2>"$work/err" &
    service_pid=$!
}

stop_all() {
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
    service_pid=""
    kill "$bus_pid" 2>/dev/null
    bus_pid=""
}

pan=/org/halvern/PanTilt1/pan
# as WHO PATH METHOD ARG...: WHO is root, nobody (65534) or daemon (1); the reply or error
# in $work/out.
as() {
    who=$1 path=$2 method=$3
    shift 3
    case $who in
        root) gdbus call --system -d org.halvern.PanTilt1 -o "$path" -m "$method" "$@" ;;
        nobody) setpriv --reuid=65534 --regid=65534 --clear-groups \
            gdbus call --system -d org.halvern.PanTilt1 -o "$path" -m "$method" "$@" ;;
        *) setpriv --reuid=1 --regid=1 --clear-groups \
            gdbus call --system -d org.halvern.PanTilt1 -o "$path" -m "$method" "$@" ;;
    esac >"$work/out" 2>&1
}
serving() { as root /org/halvern/PanTilt1 org.freedesktop.DBus.Properties.Get \
    org.halvern.PanTilt1.Head State && grep -q unhomed "$work/out"; }
wait_serving() {
    i=0
    while ! serving; do
        i=$((i + 1))
        [ $i -ge 600 ] && return 1
        sleep 0.1
    done
}

# The policy as installed.
start_bus installed "$policy"
start_service
wait_serving || fail "the service did not start on the bus"
as nobody $pan org.freedesktop.DBus.Properties.Get org.halvern.PanTilt1.Axis Position
expect_line '\(<0>,\)' "anyone reads state"
as nobody $pan org.halvern.PanTilt1.Axis.RelativeMove 100 1000
expect_line '.*org\.freedesktop\.DBus\.Error\.AccessDenied.*' "nobody may not move the head"
as nobody $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '.*org\.freedesktop\.DBus\.Error\.AccessDenied.*' "nobody may not read registers"
as nobody /org/halvern/PanTilt1 org.halvern.PanTilt1.Head.Stop
expect_line '.*org\.freedesktop\.DBus\.Error\.AccessDenied.*' "nobody may not stop the head"
as root $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '\(uint32 0,\)' "root reads registers"
as root $pan org.halvern.PanTilt1.Axis.RecoveryMove 100 1000
expect_line '\(\)' "root moves the head"
stop_all

# A policy that lets everyone call everything: the service still keeps the registers for root.
sed 's/<deny send_destination="org.halvern.PanTilt1"\/>/<allow send_destination="org.halvern.PanTilt1"\/>/' \
    "$policy" >"$work/loose.conf"
start_bus loose "$work/loose.conf"
start_service
wait_serving || fail "the service did not start on the loosened bus"
as nobody $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '.*org\.halvern\.PanTilt1\.Error\.AccessDenied: raw register access is for root only' \
    "the service refuses registers to others"
as root $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '\(uint32 0,\)' "root still reads registers"
stop_service

# The same bus named only by its address: the service still asks who is calling.
address=$DBUS_SYSTEM_BUS_ADDRESS
DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent start_service --address "$address"
wait_serving || fail "the service did not start on the bus given by its address"
as nobody $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '.*org\.halvern\.PanTilt1\.Error\.AccessDenied: raw register access is for root only' \
    "the service refuses registers to others on a bus given by its address"
as nobody $pan org.halvern.PanTilt1.Registers.WriteRegister 0x21 5
expect_line '.*AccessDenied: raw register access is for root only' "no raw write either"
as root $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '\(uint32 0,\)' "root reads registers on a bus given by its address"
stop_all

# pantiltd as its packaged non-root user (here uid 65534, which the loosened policy lets own
# the name): root and the service's own uid may use the raw registers, nobody else.
sed 's/<deny own="org.halvern.PanTilt1"\/>/<allow own="org.halvern.PanTilt1"\/>/' \
    "$work/loose.conf" >"$work/user.conf"
start_bus user "$work/user.conf"
PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=20 LD_PRELOAD="$sim" \
    setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$service" --system --no-home -c "$keyfile" 2>"$work/err" &
service_pid=$!
wait_serving || fail "the service did not start as a user of its own: $(cat "$work/err")"
as root $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '\(uint32 0,\)' "root reads registers of a service running as a user"
as nobody $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '\(uint32 0,\)' "the service's own user reads registers"
as nobody $pan org.halvern.PanTilt1.Registers.WriteRegister 0x2D 0
expect_line '\(\)' "the service's own user writes registers"
as daemon $pan org.halvern.PanTilt1.Registers.ReadRegister 0x21
expect_line '.*org\.halvern\.PanTilt1\.Error\.AccessDenied: raw register access is for root and uid 65534 only' \
    "another user may not read registers"
as daemon $pan org.halvern.PanTilt1.Registers.WriteRegister 0x21 5
expect_line '.*AccessDenied: raw register access is for root and uid 65534 only' \
    "another user may not write registers"
stop_all

[ "$failures" -eq 0 ] || exit 1
echo "all policy checks passed"
