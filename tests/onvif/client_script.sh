#!/bin/sh
# The gateway against a real ONVIF client: pantiltd on the simulated head and a private bus,
# pantilt-onvifd in front of it on loopback, and the npm package "onvif" driving it
# (client_test.js), in two phases around a restart of the gateway.
# Usage: client_script.sh GATEWAY PANTILTD SIM_LIBRARY KEYFILE NODE_MODULES [EMULATOR]
set -u
gateway=$1 service=$2 sim=$3 keyfile=$4 modules=$5 emulator=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
support=$here/../support
. "$support/bus_script.sh"
sim=$(preload_with_runtime "$sim")
command -v node >/dev/null || { echo "FAIL: node is missing (scripts/install-deps.sh)"; exit 1; }
[ -d "$modules/onvif" ] || { echo "FAIL: no npm client in $modules (the onvif.npm_ci fixture)"; exit 1; }

start_session_bus
DBUS_SESSION_BUS_ADDRESS=$bus
export DBUS_SESSION_BUS_ADDRESS

gateway_pid=""
gateway_rc=0
stop_gateway() {
    gateway_rc=0
    if [ -n "$gateway_pid" ]; then
        kill -TERM "$gateway_pid" 2>/dev/null
        wait "$gateway_pid" 2>/dev/null
        gateway_rc=$?
    fi
    gateway_pid=""
}
trap 'stop_gateway; cleanup' EXIT

PANTILT_SIM_CLOCK=real PANTILT_SIM_SPEEDUP=10 PANTILT_SIM_TRACE="$work/trace.csv" \
    LD_PRELOAD="$sim" "$service" --address "$bus" -c "$keyfile" 2>"$work/pantiltd.err" &
service_pid=$!

cat >"$work/onvif.conf" <<CONF
[Network]
Listen=127.0.0.1
Port=0
MaxConnections=4
RequestTimeout=2
[Security]
UsersFile=$work/users
[Discovery]
Enabled=false
[PTZ]
StateFile=$work/state
DefaultTimeout=PT2S
CONF
user=operator-admin
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" | "$gateway" -c "$work/onvif.conf" --add-user "$user" --level Administrator \
    >"$work/out" 2>"$work/err" || fail "--add-user"

ready() {
    [ "$(gdbus call --session -d org.halvern.PanTilt1 -o /org/halvern/PanTilt1 \
        -m org.freedesktop.DBus.Properties.Get org.halvern.PanTilt1.Head State 2>&1)" = "(<'ready'>,)" ]
}
listening() { grep -q "listening on http://127.0.0.1:" "$work/gateway.err"; }

start_gateway() {
    : >"$work/gateway.err"
    "$gateway" -c "$work/onvif.conf" --bus-address "$bus" 2>"$work/gateway.err" &
    gateway_pid=$!
    wait_for 20 listening || { cat "$work/gateway.err"; fail "the gateway did not listen"; exit 1; }
    port=$(sed -n 's|.*listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/gateway.err" | head -n 1)
}

client() {
    NODE_PATH=$modules ONVIF_PORT=$port ONVIF_MAX_CONNECTIONS=4 ONVIF_USER=$user ONVIF_PASSWORD=$password \
        SIM_TRACE="$work/trace.csv" STATE_OUT="$work/client.json" \
        node "$here/client_test.js" "$1" || {
        echo "--- gateway log"; cat "$work/gateway.err"
        echo "--- pantiltd log"; tail -n 20 "$work/pantiltd.err"
        fail "client phase $1"
    }
}

wait_for 120 ready || { cat "$work/pantiltd.err"; fail "pantiltd did not become ready"; exit 1; }
start_gateway
client main
[ "$failures" -eq 0 ] || exit 1
# The presets and home must survive the gateway's restart.
stop_gateway
[ "$gateway_rc" -eq 0 ] || { cat "$work/gateway.err"; fail "the gateway left with $gateway_rc after SIGTERM"; }
grep -q "^\[Preset " "$work/state" || fail "no preset in the state file"

# Every way out ends a continuous move of the gateway's, tilt short of its border. SIGTERM:
# the gateway stops both axes. SIGKILL: pantiltd stops both, whose client left the bus (a
# continuous intent belongs to its caller, on the limited tilt as on the pan).
rests() { awk -F, -v a="$1" '$2 == a { v = $5 } END { exit v == 0 ? 0 : 1 }' "$work/trace.csv"; }
tilt_at() { awk -F, '$2 == 1 { c = $3 } END { print c }' "$work/trace.csv"; }
for signal in TERM KILL; do
    start_gateway
    client leave-running
    kill -$signal "$gateway_pid"
    wait "$gateway_pid" 2>/dev/null
    gateway_pid=""
    wait_for 10 rests 0 || fail "pan still runs after SIG$signal to the gateway"
    wait_for 10 rests 1 || fail "tilt still runs after SIG$signal to the gateway"
    [ "$(tilt_at)" -gt 0 ] || fail "tilt ran to its border although its move ended with the gateway"
    if [ $signal = TERM ]; then
        grep -q "stopping the continuous move" "$work/gateway.err" || fail "no stop line after SIGTERM"
    fi
done

start_gateway
client after-restart
client limits
stop_gateway
[ "$gateway_rc" -eq 0 ] || { cat "$work/gateway.err"; fail "the gateway left with $gateway_rc after SIGTERM"; }

[ "$failures" -eq 0 ] || exit 1
echo "all ONVIF client checks passed"
