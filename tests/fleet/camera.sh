#!/bin/bash
# One camera of the fleet, in the network namespace this runs in: a message bus of its own,
# the simulated head as its own process (pantilt-sim-head, with this camera's faults in its
# key file), pantiltd on it and the ONVIF gateway with its own users file, state and machine
# id, discovery on.
#
# Usage: camera.sh up DIR INDEX ADDR
#   Writes DIR/head.conf, DIR/pantilt.conf, DIR/onvif.conf, DIR/onvif-users (user "vms", the
#   password in DIR/password, 0600) and DIR/machine-id; starts the four programs, each pid
#   appended to DIR/pids (every command line names DIR, so a later clean-up can tell ours from
#   a reused pid); returns 0 once pantiltd reports "ready" and the gateway accepts connections
#   on ADDR:8080, else 1 with the reason within $FLEET_CAMERA_DEADLINE seconds (default 30).
#   The processes stay running; the caller stops them by their pids.
# Environment: FLEET_BUILD (build tree, default ROOT/build; the installed programs when it
#   holds none), FLEET_SPEEDUP (the head's speed-up, default 10), FLEET_HEAD_FAULTS (more
#   key-file text for the head, each key under its group's header), FLEET_RATE (pantiltd's
#   polls per second, its default when unset).
# Root only: the camera's machine id is bind-mounted over /etc/machine-id in a mount namespace
# of its own, so that each camera has its own discovery address and serial number, as
# separate machines do.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)

die() { echo "camera $index: $*" >&2; exit 1; }

[ "${1:-}" = up ] && [ $# -eq 4 ] || { echo "usage: camera.sh up DIR INDEX ADDR" >&2; exit 2; }
dir=$2 index=$3 addr=$4
case "$index" in '' | *[!0-9]*) echo "camera.sh: INDEX must be a number" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "camera.sh: needs root (a mount namespace of its own)" >&2; exit 77; }

# A mount namespace of our own: the bind mount below and everything started here stay in it.
if [ -z "${FLEET_CAMERA_MNTNS:-}" ]; then
    FLEET_CAMERA_MNTNS=1 exec unshare --mount --propagation private "$0" "$@"
fi
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] ||
    { echo "camera.sh: no mount namespace of its own" >&2; exit 1; }

mkdir -p "$dir" || die "cannot make $dir"
dir=$(cd "$dir" && pwd)
deadline=$(($(date +%s) + ${FLEET_CAMERA_DEADLINE:-30}))
speedup=${FLEET_SPEEDUP:-10}

# The programs: the build tree's, else the installed ones.
build=${FLEET_BUILD:-$root/build}
if [ -x "$build/service/pantiltd" ]; then
    pantiltd=$build/service/pantiltd
    onvifd=$build/onvif/pantilt-onvifd
    simhead=$build/sim/head/pantilt-sim-head
    simlib=$build/sim/head/libpantilt_sim.so
    keyfile=$root/examples/pantilt.conf
else
    pantiltd=$(command -v pantiltd || echo /usr/sbin/pantiltd)
    onvifd=$(command -v pantilt-onvifd || echo /usr/sbin/pantilt-onvifd)
    simhead=$(command -v pantilt-sim-head || true)
    simlib=$(find /usr/lib -name libpantilt_sim.so 2>/dev/null | head -n 1)
    keyfile=/etc/pantilt/pantilt.conf
fi
for f in "$pantiltd" "$onvifd" "$simhead" "$simlib" "$keyfile"; do
    [ -n "$f" ] && [ -e "$f" ] || die "missing program or file: '${f}' (build first, or install)"
done
# A head library built with the address sanitizer needs its runtime loaded ahead of it.
asan_runtime=$(ldd "$simlib" 2>/dev/null | awk '/libasan|libclang_rt\.asan/ { print $3; exit }')
preload="${asan_runtime:+$asan_runtime }$simlib"

# This camera's machine: its own id (32 hex digits, as systemd writes it), seen only here.
[ -s "$dir/machine-id" ] || echo "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')" >"$dir/machine-id"
mount --bind "$dir/machine-id" /etc/machine-id || die "cannot bind the machine id"

# The head's faults: its own controller clock within the calibration range and edge jitter
# of the reference sensor, drawn from its index, both inside what homing and the supervision
# accept; a fleet of identical heads would hide what a real one shows.
clock=$((12600000 + (index * 7919) % 600000))
jitter=$(((index * 13) % 40))
{
    echo "# Head $index of the fleet: its own clock and sensor edges."
    for axis in SimPan SimTilt; do
        echo "[$axis]"
        echo "ClockHz=$clock"
        echo "EdgeJitter=$jitter"
        echo "JitterSeed=$((index + 1))"
    done
    [ -n "${FLEET_HEAD_FAULTS:-}" ] && printf '%s\n' "$FLEET_HEAD_FAULTS"
} >"$dir/head.conf"
cp "$keyfile" "$dir/pantilt.conf"
umask 077
cat >"$dir/onvif.conf" <<EOF
[Network]
Listen=$addr
Port=8080
[Security]
UsersFile=$dir/onvif-users
[Discovery]
Enabled=true
[Device]
Name=camera-$index
Location=fleet
[PTZ]
StateFile=$dir/state/state
EOF
mkdir -p "$dir/state"
[ -s "$dir/password" ] || od -An -N18 -tx1 /dev/urandom | tr -d ' \n' >"$dir/password"
chmod 600 "$dir/password"
"$onvifd" -c "$dir/onvif.conf" --add-user vms --level Administrator <"$dir/password" \
    >"$dir/add-user.log" 2>&1 || die "--add-user failed: $(cat "$dir/add-user.log")"
umask 022

started() { echo "$1" >>"$dir/pids"; }
# wait_for WHAT TEST...: until TEST holds, or the deadline.
wait_for() {
    what=$1
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || die "no $what after ${FLEET_CAMERA_DEADLINE:-30} s"
        sleep 0.05
    done
}

rm -f "$dir/bus" "$dir/head.sock"
dbus-daemon --session --nofork --address="unix:path=$dir/bus" </dev/null >"$dir/dbus.log" 2>&1 &
bus_pid=$!
started $bus_pid
"$simhead" -s "$dir/head.sock" -c "$dir/head.conf" -x "$speedup" </dev/null \
    >"$dir/head.log" 2>&1 &
head_pid=$!
started $head_pid
alive() { kill -0 "$1" 2>/dev/null || die "$2 ended: $(tail -n 5 "$3")"; }
sock_ready() { alive "$1" "$2" "$3" && [ -S "$4" ]; }
wait_for "bus" sock_ready "$bus_pid" dbus-daemon "$dir/dbus.log" "$dir/bus"
wait_for "head socket" sock_ready "$head_pid" pantilt-sim-head "$dir/head.log" \
    "$dir/head.sock"

bus="unix:path=$dir/bus"
LD_PRELOAD=$preload PANTILT_SIM_SOCKET=$dir/head.sock \
    "$pantiltd" --address "$bus" -c "$dir/pantilt.conf" ${FLEET_RATE:+--rate "$FLEET_RATE"} \
    </dev/null >"$dir/pantiltd.log" 2>&1 &
pantiltd_pid=$!
started $pantiltd_pid
"$onvifd" -c "$dir/onvif.conf" --bus-address "$bus" </dev/null >"$dir/onvifd.log" 2>&1 &
onvifd_pid=$!
started $onvifd_pid

head_ready() {
    alive "$pantiltd_pid" pantiltd "$dir/pantiltd.log" || return 1
    state=$(timeout 5 gdbus call --address "$bus" -d org.halvern.PanTilt1 -o /org/halvern/PanTilt1 \
        -m org.freedesktop.DBus.Properties.Get org.halvern.PanTilt1.Head State 2>/dev/null)
    case "$state" in
        *"'failed'"*) die "homing failed: $(tail -n 5 "$dir/pantiltd.log")" ;;
        *"'ready'"*) return 0 ;;
    esac
    sleep 0.2
    return 1
}
gateway_answers() {
    alive "$onvifd_pid" pantilt-onvifd "$dir/onvifd.log" || return 1
    grep -q "listening on http://$addr:8080/" "$dir/onvifd.log" || return 1
    # A connection accepted on the camera's address.
    (exec 3<>"/dev/tcp/$addr/8080") 2>/dev/null
}
wait_for "answer of the gateway on $addr:8080" gateway_answers
wait_for "homed head (pantiltd \"ready\")" head_ready
exit 0
