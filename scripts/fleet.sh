#!/bin/bash
# A fleet of N simulated cameras on one machine, each in a network namespace of its own on one
# bridge, driven by the fleet client (tests/fleet/client.py) as a video management system in
# a namespace of its own; one line per phase, a table at the end. See docs/fleet.md.
#
# Usage: scripts/fleet.sh N [--faults] [--keep-dir DIR] [--seconds S] [--client PROGRAM]
#                           [--speedup X] [--rate HZ] [--idle S] [--build DIR] [--probes K]
#                           [-- CLIENT_ARGS...]
#   --faults      every fourth camera's link gets 50 ms +- 20 ms of delay each way and 2 % loss
#                 each way (vde_switch and wirefilter between two taps)
#   --keep-dir    work in DIR and keep it (logs, key files, manifest, report)
#   --seconds     the whole run's limit (default 240 + 2 s per camera); then it is stopped
#   --client      the client program (default tests/fleet/client.py), run by python3 with
#                 --manifest M --report R and CLIENT_ARGS in the client's namespace
#   --speedup     the simulated heads' speed-up (default 10), --rate pantiltd's poll rate
#   --idle        seconds of the idle window (default 10)
#   --probes      K discoveries alone (the client's --probe-only) before the run: how many of
#                 them one Probe and the repeated Probe find every camera; any repeated Probe
#                 that misses one fails the run
#   --build       the build tree with the programs (default ROOT/build; else the installed)
# Exit status: the client's (0: every check held), 1 a failed phase, 2 bad usage, 77 not root.
#
# Everything started here is stopped by its pid on every way out (EXIT, INT, TERM, HUP), and
# the namespaces are deleted. Against a kill -9 of this script, a reaper in a session of its
# own cleans up once this script's pid is gone, and every start cleans what an earlier run
# left (its record in $FLEET_STATE, default /run/pantilt-fleet, names its processes by
# their work folder and its namespaces by their prefix). `scripts/fleet.sh --clean` only
# cleans.
#
# Network: namespace ptf-RUN-hub holds the bridge; camera i is ptf-RUN-i at
# 10.203.(i/240).(i%240+10)/16, the client ptf-RUN-vms at 10.203.255.1; nothing else is ever
# addressed.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/fleet.sh
state=${FLEET_STATE:-/run/pantilt-fleet}

say() { echo "fleet: $*"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# --- Clean-up, shared by the end of a run, its reaper and the next run --------------------

# pids_of WORK: every live process whose command line names WORK, or whose output goes there
# (all of a run's: the cameras' programs name their folder, the link filters their socket
# folder, the client its manifest, ping writes its log there).
pids_of() {
    local work=$1 p args comm
    for p in /proc/[0-9]*; do
        p=${p#/proc/}
        [ "$p" = $$ ] && continue
        # Builtins only: a scan of a thousand processes forks nothing.
        mapfile -d '' args 2>/dev/null <"/proc/$p/cmdline" || continue
        case " ${args[*]} " in
            *"$work/"*) echo "$p" ;;
            *)
                read -r comm 2>/dev/null <"/proc/$p/comm"
                [ "$comm" = ping ] && case "$(readlink "/proc/$p/fd/1")" in
                    "$work/"*) echo "$p" ;;
                esac
                ;;
        esac
    done
}

# stop_pids SECONDS PID...: SIGTERM, then SIGKILL to whoever is left after SECONDS; prints
# how many needed the SIGKILL.
stop_pids() {
    local limit=$1 p left end killed=0
    shift
    [ $# -eq 0 ] && { echo 0; return; }
    kill -TERM "$@" 2>/dev/null
    end=$(($(date +%s%N) / 1000000 + limit * 1000))
    while :; do
        left=""
        for p in "$@"; do kill -0 "$p" 2>/dev/null && left="$left $p"; done
        [ -z "$left" ] && break
        if [ "$(($(date +%s%N) / 1000000))" -ge "$end" ]; then
            # shellcheck disable=SC2086
            kill -KILL $left 2>/dev/null
            killed=$(echo $left | wc -w)
            break
        fi
        sleep 0.05
    done
    echo "$killed"
}

# clean_run RECORD: stops what the run of RECORD (lines: run id, work folder, keep flag)
# started and deletes its namespaces; prints one line of what it did.
clean_run() {
    local record=$1 run work keep cams=() others=() p pids nsn=0 killed=0 ns name
    run=$(sed -n 1p "$record")
    work=$(sed -n 2p "$record")
    keep=$(sed -n 3p "$record")
    if [ -n "$work" ] && [ -d "$work" ]; then
        # The gateways and pantiltd first (pantiltd ramps the axes down through the head
        # server), then the head servers, buses and link filters.
        for p in $(pids_of "$work"); do
            name=$(cat "/proc/$p/comm" 2>/dev/null)
            case "$name" in
                pantilt-onvifd | pantiltd | camera.sh) cams+=("$p") ;;
                *) others+=("$p") ;;
            esac
        done
        killed=$(stop_pids 10 "${cams[@]}")
        killed=$((killed + $(stop_pids 5 "${others[@]}")))
        # Whatever started in between (a camera that was starting).
        pids=$(pids_of "$work")
        # shellcheck disable=SC2086
        [ -n "$pids" ] && killed=$((killed + $(stop_pids 2 $pids)))
    fi
    for ns in $(ip netns list 2>/dev/null | awk -v p="ptf-$run-" 'index($1, p) == 1 { print $1 }'); do
        ip netns del "$ns" 2>/dev/null && nsn=$((nsn + 1))
    done
    [ "$keep" = keep ] || { [ -n "$work" ] && rm -rf "$work"; }
    rm -f "$record"
    echo "$(( ${#cams[@]} + ${#others[@]} )) processes stopped ($killed by SIGKILL), $nsn namespaces deleted"
}

# A record whose owner is gone (or is another program now) is a run to clean.
record_orphaned() {
    local owner start
    owner=$(sed -n 4p "$1")
    start=$(sed -n 5p "$1")
    [ -n "$owner" ] || return 0
    # Gone, another program, or dead and not yet reaped (a zombie).
    [ "$(awk '$3 != "Z" { print $22 }' "/proc/$owner/stat" 2>/dev/null)" != "$start" ]
}

clean_leftovers() {
    local record
    [ -d "$state" ] || return 0
    for record in "$state"/run-*; do
        [ -e "$record" ] || continue
        record_orphaned "$record" || continue
        say "an earlier run ($(sed -n 1p "$record"), owner pid $(sed -n 4p "$record")) left" \
            "things behind: $(clean_run "$record")"
    done
}

if [ "${1:-}" = --reap ]; then
    # The reaper: waits (in a session of its own) until the owner of RECORD is gone, then
    # cleans, unless the owner removed the record itself.
    record=$2
    while [ -e "$record" ] && ! record_orphaned "$record"; do sleep 1; done
    [ -e "$record" ] && echo "fleet: reaper: the run ended without cleaning up: $(clean_run "$record")" >&2
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "fleet: needs root (network namespaces); skipped" >&2
    exit 77
fi
if [ "${1:-}" = --clean ]; then
    clean_leftovers
    exit 0
fi

# --- Command line ---------------------------------------------------------------------------

usage() { sed -n 's/^# \{0,1\}//; 6,21p' "$self" >&2; exit 2; }
[ $# -ge 1 ] || usage
n=$1
shift
case "$n" in '' | *[!0-9]*) usage ;; esac
# N + 2 namespaces: the machine's limits are raised for 250.
[ "$n" -ge 1 ] && [ "$n" -le 248 ] || { echo "fleet: N must be 1..248" >&2; exit 2; }
faults=false keep_dir="" seconds="" client=$root/tests/fleet/client.py speedup=10 rate="" idle_s=10 probes=0
build=$root/build
client_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --faults) faults=true ;;
        --keep-dir) keep_dir=${2:?}; shift ;;
        --seconds) seconds=${2:?}; shift ;;
        --client) client=${2:?}; shift ;;
        --speedup) speedup=${2:?}; shift ;;
        --rate) rate=${2:?}; shift ;;
        --idle) idle_s=${2:?}; shift ;;
        --probes) probes=${2:?}; shift ;;
        --build) build=${2:?}; shift ;;
        --) shift; client_args=("$@"); break ;;
        *) usage ;;
    esac
    shift
done
seconds=${seconds:-$((240 + 2 * n))}
for tool in ip python3 dbus-daemon gdbus unshare curl; do
    command -v "$tool" >/dev/null || { echo "fleet: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
if [ "$faults" = true ]; then
    for tool in vde_switch wirefilter ping; do
        command -v "$tool" >/dev/null ||
            { echo "fleet: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
    done
fi
[ -e "$client" ] || { echo "fleet: no client at $client" >&2; exit 1; }
if [ -x "$build/sim/head/pantilt-sim-head" ]; then
    build=$(cd "$build" && pwd)
    sim_head=$build/sim/head/pantilt-sim-head
else
    sim_head=$(command -v pantilt-sim-head) ||
        { echo "fleet: no programs in $build and none installed; build first" >&2; exit 1; }
fi
export FLEET_BUILD=$build

# --- The run's record, its traps, its reaper and its time limit --------------------------------

clean_leftovers
mkdir -p "$state"
run=$$
if [ -n "$keep_dir" ]; then
    # A new or empty folder: the clean-up stops every process whose command line names it.
    mkdir -p "$keep_dir" && work=$(cd "$keep_dir" && pwd) || exit 1
    [ -z "$(ls -A "$work")" ] || { echo "fleet: --keep-dir $work is not empty" >&2; exit 2; }
    keep=keep
else
    work=$(mktemp -d /tmp/ptf.XXXXXX) || exit 1
    keep=""
fi
record=$state/run-$run
printf '%s\n%s\n%s\n%s\n%s\n' "$run" "$work" "$keep" $$ \
    "$(awk '{ print $22 }' /proc/$$/stat)" >"$record"

timer="" reaper="" client_pid="" status=1 finished=false
t_run=$(now)
# The script's own output, for the traps: one that fires during a command whose output goes
# to a file would write there.
exec 3>&1 4>&2
finish() {
    trap '' INT TERM HUP
    exec 1>&3 2>&4
    [ -n "$timer" ] && kill "$timer" 2>/dev/null
    [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null
    [ -n "${pinger:-}" ] && kill -TERM "$pinger" 2>/dev/null
    local t
    t=$(now)
    if [ -e "$record" ]; then
        say "teardown: $(clean_run "$record") in $(since "$t") s"
    fi
    [ -n "$reaper" ] && kill "$reaper" 2>/dev/null
    [ "$finished" = true ] || say "stopped before the end (exit $status)"
    exit "$status"
}
trap finish EXIT
trap 'status=130; exit' INT
trap 'status=143; exit' TERM
trap 'status=129; exit' HUP
setsid "$self" --reap "$record" </dev/null >/dev/null 2>&1 &
reaper=$!
# The limit: a watch that ends as soon as this script is gone (its pid alone could be another
# program's by then).
owner_start=$(awk '{ print $22 }' /proc/$$/stat)
(
    end=$(($(date +%s) + seconds))
    while [ "$(awk '$3 != "Z" { print $22 }' /proc/$$/stat 2>/dev/null)" = "$owner_start" ]; do
        if [ "$(date +%s)" -ge "$end" ]; then
            echo "fleet: the run's limit of $seconds s is over" >&2
            kill -TERM $$
            exit 0
        fi
        sleep 1
    done
) </dev/null &
timer=$!

fail() { echo "fleet: FAIL: $*" >&2; status=1; exit 1; }
# A sleep, and a command, that a signal cuts short: bash runs a trap only once the foreground
# command has ended, but at once while it waits for a background one.
pause() { sleep "$1" & wait $!; }
background() { "$@" 0<&0 & wait $!; }

# 240 cameras per /24 (10 .. 249), so that no host part reaches 255.
addr_of() { echo "10.203.$(($1 / 240)).$(($1 % 240 + 10))"; }
mac_of() { printf '02:%02x:00:00:%02x:%02x' "$1" $(($2 / 256)) $(($2 % 256)); }
vms_addr=10.203.255.1
vms_mac=02:fe:00:00:00:01
hub=ptf-$run-hub
vms=ptf-$run-vms
link_faulted() { [ "$faults" = true ] && [ $(($1 % 4)) -eq 1 ]; }

# --- setup: namespaces, the bridge, the links ------------------------------------------------

t=$(now)
mkdir -p "$work/net"
for i in $(seq 0 $((n - 1))) vms hub; do
    ip netns add "ptf-$run-$i" || fail "ip netns add ptf-$run-$i"
done
# No IPv6 on the fleet's links: its addresses and their router solicitations are only noise.
for i in $(seq 0 $((n - 1))) vms hub; do
    ip netns exec "ptf-$run-$i" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6;
        echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6' 2>/dev/null
done
{
    # Snooping off: every port gets the discovery group, however the IGMP reports fare on a
    # lossy link.
    echo "link add br0 type bridge mcast_snooping 0"
    echo "link set br0 up"
    echo "link add vms address $(mac_of 3 0) type veth peer name eth0 address $vms_mac netns $vms"
    echo "link set vms master br0 up"
    for i in $(seq 0 $((n - 1))); do
        echo "link add v$i address $(mac_of 1 "$i") type veth peer name eth0 address $(mac_of 2 "$i") netns ptf-$run-$i"
        if link_faulted "$i"; then
            # v$i -- fb$i -- ta$i == vde_switch == wirefilter == tb$i -- br0
            echo "link add fb$i type bridge mcast_snooping 0"
            echo "tuntap add ta$i mode tap"
            echo "tuntap add tb$i mode tap"
            echo "link set v$i master fb$i up"
            echo "link set ta$i master fb$i up"
            echo "link set tb$i master br0 up"
            echo "link set fb$i up"
        else
            echo "link set v$i master br0 up"
        fi
    done
} >"$work/net/hub.batch"
ip -n "$hub" -b "$work/net/hub.batch" || fail "setting up the bridge (batch $work/net/hub.batch)"
# Each host: its address, a route for the discovery group, and static neighbours (the client
# knows every camera, each camera the client), so no ARP storm meets a hundred hosts at once.
for i in $(seq 0 $((n - 1))); do
    ip -n "ptf-$run-$i" -b - <<EOF || fail "setting up camera $i's link"
link set lo up
link set eth0 up
addr add $(addr_of "$i")/16 dev eth0
route add 224.0.0.0/4 dev eth0
neigh replace $vms_addr lladdr $vms_mac dev eth0 nud permanent
EOF
done
{
    echo "link set lo up"
    echo "link set eth0 up"
    echo "addr add $vms_addr/16 dev eth0"
    echo "route add 224.0.0.0/4 dev eth0"
    for i in $(seq 0 $((n - 1))); do
        echo "neigh replace $(addr_of "$i") lladdr $(mac_of 2 "$i") dev eth0 nud permanent"
    done
} | ip -n "$vms" -b - || fail "setting up the client's link"
filters=0
if [ "$faults" = true ]; then
    for i in $(seq 0 $((n - 1))); do
        link_faulted "$i" || continue
        # Each reads its console from a FIFO opened for reading and writing, which never ends.
        mkfifo "$work/net/sw$i.in" "$work/net/wf$i.in"
        setsid ip netns exec "$hub" vde_switch --hub --tap "ta$i" --sock "$work/net/sw$i" \
            <>"$work/net/sw$i.in" >"$work/net/sw$i.log" 2>&1 &
        filters=$((filters + 1))
    done
    for i in $(seq 0 $((n - 1))); do
        link_faulted "$i" || continue
        end=$(($(date +%s) + 10))
        until [ -S "$work/net/sw$i/ctl" ]; do
            [ "$(date +%s)" -lt "$end" ] || fail "vde_switch of link $i: $(cat "$work/net/sw$i.log")"
            sleep 0.02
        done
        setsid ip netns exec "$hub" wirefilter -v "$work/net/sw$i:tap://tb$i" -d 50+20 -l 2 \
            <>"$work/net/wf$i.in" >"$work/net/wf$i.log" 2>&1 &
    done
fi
say "setup: $((n + 2)) namespaces, bridge with $((n + 1)) ports, $filters links with" \
    "delay and loss, in $(since "$t") s"

# --- start: every camera's programs, at most 12 starting at once ---------------------------------

t=$(now)
export FLEET_SPEEDUP=$speedup
[ -n "$rate" ] && export FLEET_RATE=$rate
starters=()
for i in $(seq 0 $((n - 1))); do
    mkdir -p "$work/cam$i"
    (
        setsid ip netns exec "ptf-$run-$i" "$root/tests/fleet/camera.sh" up "$work/cam$i" "$i" \
            "$(addr_of "$i")" </dev/null >"$work/cam$i/up.log" 2>&1
        echo $? >"$work/cam$i/up.rc"
    ) &
    starters+=($!)
    # The oldest of the twelve is waited for (its pid: a bare wait would wait for the timer).
    [ "${#starters[@]}" -ge 12 ] && { wait "${starters[0]}"; starters=("${starters[@]:1}"); }
done
for p in "${starters[@]}"; do wait "$p"; done
failed=""
for i in $(seq 0 $((n - 1))); do
    [ "$(cat "$work/cam$i/up.rc" 2>/dev/null)" = 0 ] || failed="$failed $i"
done
if [ -n "$failed" ]; then
    for i in $failed; do echo "fleet: camera $i: $(tail -n 3 "$work/cam$i/up.log")" >&2; done
    fail "cameras that did not start:$failed"
fi
say "start: $n cameras homed and their gateways listening in $(since "$t") s"

# --- ready: every gateway answers the client's namespace, across the bridge ------------------

t=$(now)
probe_body='<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>'
for i in $(seq 0 $((n - 1))); do addr_of "$i"; done >"$work/addresses"
background ip netns exec "$vms" xargs -P 16 -I{} curl -s -o /dev/null -w '%{http_code}\n' \
    -m 10 --retry 3 --retry-all-errors -H 'Content-Type: application/soap+xml' \
    --data-binary "$probe_body" http://{}:8080/onvif/device_service \
    <"$work/addresses" >"$work/ready.codes"
answering=$(grep -c '^200$' "$work/ready.codes")
[ "$answering" -eq "$n" ] || fail "ready: only $answering of $n gateways answer the client"
say "ready: $n of $n gateways answer GetSystemDateAndTime from the client's namespace in" \
    "$(since "$t") s"

# --- the links' round trip --------------------------------------------------------------------

rtt() { # ADDR: "avg/mdev ms, loss %"
    background ip netns exec "$vms" ping -q -n -c 100 -i 0.02 -W 2 "$1" </dev/null \
        >"$work/ping.log" 2>&1
    ping_summary <"$work/ping.log"
}
ping_summary() {
    awk '
        /packet loss/ { for (i = 1; i <= NF; i++) if ($i ~ /%$/) loss = $i }
        /^rtt/ { split($4, v, "/"); avg = v[2]; mdev = v[4] }
        END { printf "%s ms +- %s ms, %s lost", avg == "" ? "-" : avg, mdev == "" ? "-" : mdev, loss }'
}
if [ "$faults" = true ]; then
    say "links: round trip of a delayed link (camera 1): $(rtt "$(addr_of 1)"); of a plain one" \
        "(camera 0): $(rtt "$(addr_of 0)")"
fi

# --- The manifest ------------------------------------------------------------------------------

# The discovery address the gateway makes from its machine id and port (SHA-1 name-based, in
# the layout of a version 5 UUID).
endpoint_of() {
    local h
    h=$(printf 'pantilt-onvifd:%s:8080' "$(tr -d '[:space:]' <"$1")" | sha1sum | cut -c1-32)
    printf 'urn:uuid:%s-%s-5%s-%02x%s-%s' "${h:0:8}" "${h:8:4}" "${h:13:3}" \
        $(((16#${h:16:2} & 0x3f) | 0x80)) "${h:18:2}" "${h:20:12}"
}
inject_of() {
    # One head gets a driver fault, a tenth of the others lost steps.
    if [ "$1" -eq 0 ]; then echo '"driver-fault"'
    elif [ $(($1 % 10)) -eq 1 ]; then echo '"lost-steps"'
    else echo null; fi
}
manifest=$work/manifest.json
report=$work/report.json
umask 077
{
    printf '{ "n": %d, "faults": %s, "interface_addr": "%s",\n  "cameras": [' "$n" "$faults" "$vms_addr"
    for i in $(seq 0 $((n - 1))); do
        [ "$i" -gt 0 ] && printf ','
        printf '\n    { "index": %d, "addr": "%s", "port": 8080, "user": "vms", "password": "%s",' \
            "$i" "$(addr_of "$i")" "$(cat "$work/cam$i/password")"
        printf ' "head_socket": "%s", "uuid": "%s", "inject": %s, "link_fault": %s }' \
            "$work/cam$i/head.sock" "$(endpoint_of "$work/cam$i/machine-id")" \
            "$(inject_of "$i")" "$(link_faulted "$i" && echo true || echo false)"
    done
    printf '\n  ] }\n'
} >"$manifest"
umask 022

# --- discovery alone, K times ------------------------------------------------------------------

if [ "$probes" -gt 0 ]; then
    t=$(now)
    one=0 repeated=0 missed=""
    for k in $(seq 1 "$probes"); do
        background ip netns exec "$vms" timeout -k 5 60 python3 "$client" --manifest "$manifest" \
            --report "$work/probe$k.json" --probe-only --window 1.5 --time-limit 50 \
            </dev/null >"$work/probe$k.log" 2>&1
        counts=$(python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))
print(r["found_one_probe"], r["found_repeated"])' "$work/probe$k.json" 2>/dev/null || echo "0 0")
        read -r c1 cr <<<"$counts"
        [ "$c1" -eq "$n" ] && one=$((one + 1))
        if [ "$cr" -eq "$n" ]; then repeated=$((repeated + 1)); else missed="$missed $k:$cr"; fi
        echo "$c1 $cr" >>"$work/probes.txt"
    done
    say "probes: one Probe found all $n in $one of $probes discoveries (fewest" \
        "$(sort -n "$work/probes.txt" | head -n 1 | cut -d' ' -f1)), the repeated Probe in" \
        "$repeated of $probes, in $(since "$t") s"
    [ -z "$missed" ] || fail "the repeated Probe missed cameras (discovery:found):$missed"
fi

# --- discovery, patrol: the client -------------------------------------------------------------

t=$(now)
left=$(awk -v s="$seconds" -v a="$t_run" -v b="$t" 'BEGIN { printf "%d", s - (b - a) - 30 }')
[ "$left" -gt 10 ] || fail "no time left for the client"
rm -f "$report"
pinger=""
if [ "$faults" = true ]; then
    # The delayed link's round trip while the client loads the machine.
    ip netns exec "$vms" ping -q -n -i 0.2 -W 2 -w "$left" "$(addr_of 1)" </dev/null \
        >"$work/ping-load.log" 2>&1 &
    pinger=$!
fi
ip netns exec "$vms" timeout -k 5 "$left" python3 "$client" --manifest "$manifest" \
    --report "$report" --time-limit "$((left - 10))" --sim-head "$sim_head" \
    "${client_args[@]}" </dev/null >"$work/client.log" 2>&1 &
client_pid=$!
wait "$client_pid"
client_status=$?
client_pid=""
sed 's/^/client: /' "$work/client.log"
if [ -n "$pinger" ]; then
    kill -INT "$pinger" 2>/dev/null
    wait "$pinger"
    pinger=""
    say "links: round trip of the delayed link during the client's run: $(ping_summary <"$work/ping-load.log")"
fi
t_client=$(since "$t")
[ "$client_status" -eq 124 ] && echo "fleet: the client did not end within $left s" >&2
[ -s "$report" ] || fail "the client wrote no report (exit $client_status after $t_client s)"
# report_get EXPR: a value of the report (python expression on r).
report_get() {
    python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' \
        "$report" "$1" 2>/dev/null || echo "?"
}
say "discovery: $(report_get 'r["found_one_probe"]') of $n found by one probe," \
    "$(report_get 'r["found_repeated"]') by repeated probes, all in" \
    "$(report_get 'r["discovery_s"]') s"
# The patrol's own seconds, from the client's lines: from the start of the patrol to its end.
patrol_s=$(sed -n -e 's/.*the patrol starts (\([0-9.]*\) s).*/a \1/p' \
    -e 's/^patrol done (\([0-9.]*\) s).*/b \1/p' "$work/client.log" |
    awk '$1 == "a" { a = $2 } $1 == "b" { b = $2 }
        END { if (a != "" && b != "") printf "%.1f", b - a; else printf "?" }')
say "patrol: in $patrol_s s, $(report_get '"{commands} commands, {landed} landed, {failed_reported} failed with an error, {lost} lost, p50 {p50_ms} ms, p99 {p99_ms} ms".format(**r["patrol"])');" \
    "alarms: $(report_get '"{received} of {expected}, {false} false, {missing} missing, p50 {p50_ms} ms, p99 {p99_ms} ms".format(**r["alarms"])');" \
    "stops: $(report_get '"{ok} of {sent} answered".format(**r["stops"])'); client $t_client s, exit $client_status"

# --- idle: the fleet at rest, CPU and memory of every camera's processes -----------------------

t=$(now)
pause 2
hz=$(getconf CLK_TCK)
declare -A kind_of
all_pids=()
for i in $(seq 0 $((n - 1))); do
    while read -r p; do
        [ -n "$p" ] || continue
        all_pids+=("$p")
        kind_of[$p]=$(basename "$(tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline" | head -n 1)")
    done <"$work/cam$i/pids"
done
ticks() { for p in "${all_pids[@]}"; do
        echo "$p $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo x)"; done; }
ticks >"$work/idle.0"
t0=$(now)
pause "$idle_s"
ticks >"$work/idle.1"
window=$(since "$t0")
for p in "${all_pids[@]}"; do
    echo "$p ${kind_of[$p]} $(awk '/^VmRSS/ { print $2 }' "/proc/$p/status" 2>/dev/null || echo x)"
done >"$work/idle.rss"
idle=$(python3 - "$work" "$n" "$hz" "$window" <<'PY'
import sys
work, n, hz, window = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
read = lambda name: {l.split()[0]: l.split()[1:] for l in open(f"{work}/{name}") if l.strip()}
a, b, rss = read("idle.0"), read("idle.1"), read("idle.rss")
kinds, gone = {}, 0
for p, (kind, kb) in rss.items():
    if a[p][0] == "x" or b[p][0] == "x" or kb == "x":
        gone += 1
        continue
    k = kinds.setdefault(kind, [0.0, 0.0])
    k[0] += (int(b[p][0]) - int(a[p][0])) / hz / window * 100 / n
    k[1] += int(kb) / 1024 / n
cpu = sum(k[0] for k in kinds.values())
mem = sum(k[1] for k in kinds.values())
parts = ", ".join(f"{kind} {c:.2f} % {m:.1f} MB" for kind, (c, m) in sorted(kinds.items()))
print(f"{cpu:.2f} {mem:.1f} {gone} {parts}")
PY
)
read -r idle_cpu idle_rss idle_gone idle_parts <<<"$idle"
gone_note=""
[ "${idle_gone:-0}" -eq 0 ] || gone_note="; $idle_gone processes gone"
say "idle: per camera $idle_cpu % of a core and $idle_rss MB over ${window} s ($idle_parts)$gone_note"
idle_ok=true
[ "${idle_gone:-0}" -eq 0 ] || { echo "fleet: FAIL: processes of the fleet ended on their own" >&2; idle_ok=false; }

# --- The table ---------------------------------------------------------------------------------

python3 - "$report" "$idle_cpu" "$idle_rss" "$faults" "$n" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
p, a = r.get("patrol", {}), r.get("alarms", {})
rows = [
    ("cameras", sys.argv[5]),
    ("link faults", "delay and loss on every fourth" if sys.argv[4] == "true" else "none"),
    ("found by one probe", r.get("found_one_probe")),
    ("found by repeated probes", r.get("found_repeated")),
    ("time to find all (s)", r.get("discovery_s")),
    ("patrol commands landed / failed with error / lost",
     "%s / %s / %s of %s" % (p.get("landed"), p.get("failed_reported"), p.get("lost"),
                             p.get("commands"))),
    ("patrol command latency p50 / p99 (ms)", "%s / %s" % (p.get("p50_ms"), p.get("p99_ms"))),
    ("worst camera's command latency p99 (ms)", p.get("worst_camera_p99_ms")),
    ("patrol move landed p50 / p99 (ms)", "%s / %s" % (p.get("land_p50_ms"), p.get("land_p99_ms"))),
    ("alarms received / expected, false, missing",
     "%s / %s, %s, %s" % (a.get("received"), a.get("expected"), a.get("false"), a.get("missing"))),
    ("alarm latency p50 / p99 (ms)", "%s / %s" % (a.get("p50_ms"), a.get("p99_ms"))),
    ("stops answered", "%s of %s" % (r.get("stops", {}).get("ok"), r.get("stops", {}).get("sent"))),
    ("idle CPU per camera (% of a core)", sys.argv[2]),
    ("idle RSS per camera (MB)", sys.argv[3]),
]
w = max(len(k) for k, _ in rows)
print("fleet: " + "-" * (w + 14))
for k, v in rows:
    print("fleet: %-*s  %s" % (w, k, v))
print("fleet: " + "-" * (w + 14))
for e in r.get("errors", [])[:20]:
    print("fleet: client error: %s" % e)
PY
status=$client_status
[ "$idle_ok" = true ] || status=1
[ "$client_status" -eq 0 ] || echo "fleet: FAIL: the client's checks failed (exit $client_status)" >&2
finished=true
say "run: $(since "$t_run") s in all"
exit "$status"
