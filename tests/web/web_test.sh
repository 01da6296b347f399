#!/bin/sh
# The head's web page in a real browser: pantiltd on the simulated head and a private bus,
# pantilt-onvifd in front of it serving the page ([Web]) to three users (Operator, User,
# Administrator), and headless Chromium driven by puppeteer-core.
# The simulated head loses 2000 pan microsteps at mechanical 18000 (the first leg), which the
# supervision finds at the pan's next pass over its flag.
# Usage: web_test.sh PANTILTD PANTILT_ONVIFD SIM_LIBRARY KEYFILE SIM_KEYFILE ASSETS NODE_DIR OUT_DIR
# PANTILT_BENCH_SECONDS (default 5) is how long the update-rate run holds an arrow.
# The browser test ends pantiltd (PANTILT_SERVICE_PID) to see the page without it, and starts
# one of its own (PANTILTD with the same key file, bus and simulated head) to see it come back.
set -u
service=$1 gateway=$2 sim=$3 keyfile=$4 simconf=$5 assets=$6 node_dir=$7 out=$8
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
bus_pid="" service_pid="" web_pid="" camera_pid=""
cleanup() {
    restarted=$(cat "$work/service-restarted.pid" 2>/dev/null)
    for p in $web_pid $service_pid $restarted $camera_pid $bus_pid; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/service.log" ] && tail -20 "$work/service.log" >&2; exit 1; }
for tool in dbus-daemon gdbus node npm; do
    command -v $tool >/dev/null || fail "$tool missing (scripts/install-deps.sh installs it)"
done
# A simulated head built with the address sanitizer needs its runtime loaded ahead of it.
asan_runtime=$(ldd "$sim" 2>/dev/null | awk '/libasan|libclang_rt\.asan/ { print $3; exit }')
preload="${asan_runtime:+$asan_runtime }$sim"
chromium=${CHROMIUM:-/usr/bin/chromium}
[ -x "$chromium" ] || fail "no Chromium at $chromium (scripts/install-deps.sh installs it)"

# puppeteer-core and axe-core, exactly as the lock file gives them.
mkdir -p "$node_dir" "$out"
if ! cmp -s "$here/package-lock.json" "$node_dir/package-lock.json" || [ ! -d "$node_dir/node_modules" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$node_dir/"
    (cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error) || fail "npm ci"
fi
cp "$here/browser_test.mjs" "$node_dir/"

dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus" || fail "no bus"
bus=$(sed -n 1p "$work/bus")
bus_pid=$(sed -n 2p "$work/bus")
{
    cat "$simconf"
    printf '\n[SimPan]\nSlipSteps=2000\nSlipAtPosition=18000\n'
} >"$work/sim.conf"
PANTILT_SIM_CONFIG=$work/sim.conf PANTILT_SIM_CLOCK=real PANTILT_SIM_TRACE=$work/trace.csv \
    LD_PRELOAD=$preload "$service" --address "$bus" -c "$keyfile" >"$work/service.log" 2>&1 &
service_pid=$!

# The camera's still picture (tests/web/camera.mjs), fetched by the gateway for the page.
node "$here/camera.mjs" >"$work/camera.log" 2>&1 &
camera_pid=$!
i=0
until grep -q '^port [0-9]' "$work/camera.log"; do
    i=$((i + 1))
    [ $i -gt 100 ] && fail "the test camera did not start: $(cat "$work/camera.log")"
    kill -0 "$camera_pid" 2>/dev/null || fail "the test camera ended: $(cat "$work/camera.log")"
    sleep 0.05
done
camera="http://127.0.0.1:$(sed -n 's/^port //p' "$work/camera.log")"

cat >"$work/onvif.conf" <<CONF
[Network]
Listen=127.0.0.1
Port=0
[Security]
UsersFile=$work/users
[Discovery]
Enabled=false
[PTZ]
StateFile=$work/state
[Media]
SnapshotUri=$camera/snapshot.png
StreamUri=rtsp://127.0.0.1:8554/head
[Web]
Enabled=true
Listen=127.0.0.1
Port=0
Assets=$assets
CONF
password() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
PANTILT_OP_PASSWORD=$(password) PANTILT_VIEWER_PASSWORD=$(password) PANTILT_ADMIN_PASSWORD=$(password)
export PANTILT_OP_PASSWORD PANTILT_VIEWER_PASSWORD PANTILT_ADMIN_PASSWORD
for u in "op Operator $PANTILT_OP_PASSWORD" "viewer User $PANTILT_VIEWER_PASSWORD" \
    "admin Administrator $PANTILT_ADMIN_PASSWORD"; do
    # shellcheck disable=SC2086
    set -- $u
    printf '%s\n' "$3" | ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
        "$gateway" -c "$work/onvif.conf" --add-user "$1" --level "$2" >/dev/null ||
        fail "--add-user $1"
done

state() {
    gdbus call --address "$bus" -d org.halvern.PanTilt1 -o /org/halvern/PanTilt1 \
        -m org.freedesktop.DBus.Properties.Get org.halvern.PanTilt1.Head State 2>/dev/null
}
i=0
until [ "$(state)" = "(<'ready'>,)" ]; do
    i=$((i + 1))
    [ $i -gt 300 ] && fail "pantiltd did not become ready"
    kill -0 "$service_pid" 2>/dev/null || fail "pantiltd ended"
    sleep 0.1
done

"$gateway" -c "$work/onvif.conf" --bus-address "$bus" >"$work/web.log" 2>&1 &
web_pid=$!
i=0
until grep -q "the web page on port [0-9]" "$work/web.log"; do
    i=$((i + 1))
    [ $i -gt 200 ] && fail "pantilt-onvifd did not serve the page: $(cat "$work/web.log")"
    kill -0 "$web_pid" 2>/dev/null || fail "pantilt-onvifd ended: $(cat "$work/web.log")"
    sleep 0.05
done
port=$(sed -n 's/.*the web page on port \([0-9]*\).*/\1/p' "$work/web.log" | head -n 1)

PANTILT_WEB_URL="http://127.0.0.1:$port/" PANTILT_BUS=$bus PANTILT_SERVICE_PID=$service_pid PANTILT_CAMERA=$camera \
    PANTILTD=$service PANTILT_KEYFILE=$keyfile PANTILT_PRELOAD=$preload PANTILT_RESTART_SIM_CONFIG=$simconf \
    PANTILT_RESTART_TRACE=$work/trace-restarted.csv PANTILT_RESTART_LOG=$work/service-restarted.log \
    PANTILT_RESTART_PIDFILE=$work/service-restarted.pid \
    PANTILT_SHOTS=$out CHROMIUM=$chromium timeout 300 node "$node_dir/browser_test.mjs"
rc=$?
# The simulated head's trace, complete once pantiltd has ended: the click at 90° ended with pan
# reaching XACTUAL 57600.
kill -TERM "$web_pid" 2>/dev/null
wait "$web_pid"
gateway_rc=$?
web_pid=""
[ $gateway_rc -eq 0 ] || {
    echo "FAIL: pantilt-onvifd ended with status $gateway_rc after SIGTERM" >&2
    tail -30 "$work/web.log" >&2
    rc=1
}
kill "$service_pid" 2>/dev/null
wait "$service_pid" 2>/dev/null
service_pid=""
grep -q '^[0-9]*,0,57600,[-0-9]*,[-0-9]*,[01],reached$' "$work/trace.csv" || {
    echo "FAIL: the simulated head's trace has no pan move that reached 57600" >&2
    rc=1
}
cp "$work/trace.csv" "$out/head-trace.csv"
cp "$work/trace-restarted.csv" "$out/head-trace-restarted.csv" 2>/dev/null
cp "$work/web.log" "$out/web.log" 2>/dev/null
[ $rc -eq 0 ] || {
    tail -20 "$work/web.log" >&2
    tail -20 "$work/service.log" >&2
    tail -20 "$work/service-restarted.log" >&2 2>/dev/null
}
exit $rc
