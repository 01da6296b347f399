#!/bin/sh
# The Debian packages under a live systemd: a Debian root filesystem (mmdebstrap, cached)
# booted with systemd-nspawn -b, the packages installed with apt as an integrator would,
# pantilt-sim enabled with its one command, and every check made from the host: the units
# active, a clean journal, the tool for a member of group pantilt and a refusal for another
# user, --add-user then ONVIF and the web page over the container's network, a SIGKILL of
# pantiltd during a continuous move, a reboot, a web key the gateway cannot read, a purge.
#
# Usage: systemd-test.sh DEB_DIR   (the packages of this machine's architecture)
# The image is cached, keyed by its package list and recipe:
#   $PANTILT_SYSTEMD_CACHE (default /var/cache/pantilt-systemd)/<key>.tar
# Runs as root; the container's root is a copy in build-systemd/, removed at the end.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
debs=$(cd "${1:?usage: systemd-test.sh DEB_DIR}" && pwd)
cache=${PANTILT_SYSTEMD_CACHE:-/var/cache/pantilt-systemd}
guest=$top/scripts/systemd
work=$top/build-systemd
# The machine's name and network, one per clone (two clones' stages may run at once).
tag=$(echo "$top" | sha256sum | cut -c1-6)
machine=pt-$tag
veth=ve-$machine
net=$(printf '%d' "0x$(echo "$tag" | cut -c1-2)")
host_ip=10.231.$net.1
ct_ip=10.231.$net.2
onvif=http://$ct_ip:8080/onvif/ptz_service
t0=$(date +%s)
failures=0
say() { echo "== systemd [$(($(date +%s) - t0)) s] $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
fatal() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" = 0 ] || fatal "the stage runs as root (systemd-nspawn)"
command -v systemd-nspawn >/dev/null || fatal "no systemd-nspawn (package systemd-container)"
command -v mmdebstrap >/dev/null || fatal "no mmdebstrap"

# The image: Debian of the host's release with systemd and the packages' dependencies, so
# that apt installs the project's packages without a download.
recipe=2
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || fatal "no VERSION_CODENAME in /etc/os-release"
key=$( (echo "$suite $(dpkg --print-architecture) $recipe"; cat "$guest/packages" "$guest/50-host0.network") |
    sha256sum | cut -c1-16)
image=$cache/$key.tar
mkdir -p "$cache"
(
    flock 9
    if [ ! -s "$image" ]; then
        say "image $key: building with mmdebstrap"
        mmdebstrap --mode=root --variant=apt --include="$(paste -sd, "$guest/packages")" \
            --customize-hook="mkdir -p \$1/etc/systemd/network" \
            --customize-hook="copy-in $guest/50-host0.network /etc/systemd/network" \
            --customize-hook="chroot \$1 systemctl enable systemd-networkd.service" \
            --customize-hook="echo pantilt-ci >\$1/etc/hostname" \
            --customize-hook="rm -f \$1/etc/machine-id" \
            "$suite" "$cache/$key.new.tar" >"$cache/$key.log" 2>&1 ||
            { tail -20 "$cache/$key.log"; exit 1; }
        mv "$cache/$key.new.tar" "$image"
    fi
) 9>"$cache/$key.lock" || fatal "the image could not be built"
say "image $key ready"

ip link show "$veth" >/dev/null 2>&1 &&
    fatal "a machine $machine runs already (link $veth): another run of this stage, or one left behind"
root=$work/root
cleanup() {
    stop_container
    rm -rf "$work"
}
rm -rf "$work"
mkdir -p "$root"
tar -C "$root" -xf "$image"
# The machine's side of the link: a fixed address, the host as its gateway.
sed -e "s|^Address=.*|Address=$ct_ip/24|" -e "s|^Gateway=.*|Gateway=$host_ip|" \
    "$guest/50-host0.network" >"$root/etc/systemd/network/50-host0.network"
# A machine id of its own, made at the first boot.
: >"$root/etc/machine-id"

# The container, booted again after a reboot (nspawn leaves with 133 then); its leader's
# PID (the container's PID 1) in $work/leader.
boot_loop() {
    while :; do
        rm -f "$work/leader"
        systemd-nspawn -q -D "$root" -M "$machine" -b --register=no --keep-unit \
            --network-veth --bind-ro="$debs:/debs" --console=passive >>"$work/console.log" 2>&1 &
        echo $! >"$work/nspawn"
        rc=0
        wait $! || rc=$?
        if [ "$rc" != 133 ] || [ -e "$work/stop" ]; then break; fi
        echo "reboot" >>"$work/boots"
    done
    echo "$rc" >"$work/nspawn.rc"
}
stop_container() {
    [ -f "$work/loop" ] || return 0
    : >"$work/stop"
    pid=$(cat "$work/nspawn" 2>/dev/null || true)
    # SIGTERM: nspawn shuts the machine down in order.
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$(cat "$work/loop")" 2>/dev/null && [ $i -lt 150 ]; do sleep 0.2; i=$((i + 1)); done
    [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
    # A machine whose nspawn was killed keeps running on its own: its PID 1 goes too.
    leader=$(cat "$work/leader" 2>/dev/null || true)
    [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
    rm -f "$work/loop"
}
trap cleanup EXIT

# wait_boot: the new leader found, the host's side of the link configured, the boot done.
# Until the machine's systemd answers, the leader is looked for again: right after nspawn
# starts, its child may not run the machine's init yet.
wait_boot() {
    end=$(($(date +%s) + 120))
    while :; do
        [ "$(date +%s)" -lt "$end" ] || fatal "the machine did not boot within 120 s"
        pid=$(cat "$work/nspawn" 2>/dev/null || true)
        # The machine's PID 1: nspawn's child, once it runs the machine's init.
        leader=$( [ -n "$pid" ] && pgrep -P "$pid" | head -1 || true)
        case $(readlink "/proc/$leader/exe" 2>/dev/null) in */systemd) ;; *) leader="" ;; esac
        if [ -z "$leader" ] || ! ip link show "$veth" >/dev/null 2>&1 ||
            ! nsenter -t "$leader" -a true 2>/dev/null; then
            sleep 0.1
            continue
        fi
        echo "$leader" >"$work/leader"
        ip addr replace "$host_ip/24" dev "$veth" 2>/dev/null && ip link set "$veth" up 2>/dev/null ||
            { sleep 0.1; continue; }
        state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>/dev/null || true)
        case $state in
        running) return 0 ;;
        "" | offline | initializing | starting) sleep 0.2 ;;
        *)
            ct systemctl --failed --no-legend || true
            fatal "the machine's boot ended '$state', not 'running'" ;;
        esac
    done
}
ct() { nsenter -t "$(cat "$work/leader")" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

# wait_for SECONDS COMMAND...: COMMAND until it succeeds, at most SECONDS.
wait_for() {
    end=$(($(date +%s) + $1))
    shift
    until "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.2
    done
}
homed() {
    for axis in pan tilt; do
        [ "$(ct busctl get-property org.halvern.PanTilt1 /org/halvern/PanTilt1/$axis \
            org.halvern.PanTilt1.Axis Homed)" = "b true" ] || return 1
    done
}
units="pantilt-sim-head.service pantiltd.service pantilt-onvifd.service"
all_active() { for u in $units; do ct systemctl is-active --quiet "$u" || return 1; done; }
probe() { python3 "$guest/probe.py" "$@"; }
# Journal lines at warning or above. dbus-daemon raises its limit of open files to 65536 and
# warns where the machine's hard limit is lower, as where this host lacks CAP_SYS_RESOURCE:
# that line is the host's, and only then is it let through.
fd_line='Failed to set fd limit to 65536: Operation not permitted'
hard_nofile=$(awk '/^Max open files/ { print $5 }' /proc/self/limits)
if [ "$hard_nofile" = unlimited ] || [ "$hard_nofile" -ge 65536 ]; then fd_line='^$'; fi
warnings() { ct journalctl -q -p warning -o cat "$@" | grep -v -e "$fd_line" || true; }

boot_loop &
echo $! >"$work/loop"
wait_boot
say "booted: systemd $(ct systemctl --version | sed -n '1s/systemd \([0-9]*\).*/\1/p') in the container"

# --- install, as the README says -------------------------------------------------------
ct sh -c 'apt-get install -y -q \
    /debs/libmotorcontrol-pan-tilt-halvern1_*.deb /debs/motorcontrol-pan-tilt-halvern-tools_*.deb \
    /debs/pantilt-sim_*.deb /debs/pantiltd_*.deb /debs/pantilt-onvifd_*.deb' >"$work/apt.log" 2>&1 ||
    { tail -30 "$work/apt.log"; fatal "apt-get install"; }
say "installed: $(ct dpkg-query -W -f '${Package} ' libmotorcontrol-pan-tilt-halvern1 \
    motorcontrol-pan-tilt-halvern-tools pantilt-sim pantiltd pantilt-onvifd)"
ct systemctl is-active --quiet pantiltd.service && fail "pantiltd runs without a head"
ct systemctl enable --now pantilt-sim-head.service >/dev/null 2>&1 || fail "enable --now pantilt-sim-head"
wait_for 30 homed || fail "pantiltd did not home on the simulated head within 30 s"
say "pantilt-sim enabled: pantiltd homed"

for prog in "pantilt --help" "pantilt --version" "pantiltd --help" "pantiltd --version" \
    "pantilt-onvifd -V" "pantilt-sim-head --help"; do
    # shellcheck disable=SC2086
    ct pantilt-sim-run $prog >/dev/null 2>&1 || fail "pantilt-sim-run $prog"
done

# --- a user in group pantilt, and one outside it ---------------------------------------
ct useradd -m -G pantilt alice
ct useradd -m bob
if out=$(ct runuser -u alice -- pantilt-sim-run pantilt --service pos stat 2>&1); then
    say "alice: pantilt --service pos stat: $(echo "$out" | tr '\n' ' ')"
else
    fail "pantilt --service pos stat as a member of group pantilt: $out"
fi
before=$(ct busctl get-property org.halvern.PanTilt1 /org/halvern/PanTilt1/pan org.halvern.PanTilt1.Axis Position)
if out=$(ct runuser -u bob -- pantilt-sim-run pantilt --service move pan by 5000 2>&1); then
    fail "a move by a user outside group pantilt was accepted: $out"
else
    say "bob (not in group pantilt): refused: $(echo "$out" | tail -1)"
fi
after=$(ct busctl get-property org.halvern.PanTilt1 /org/halvern/PanTilt1/pan org.halvern.PanTilt1.Axis Position)
[ "$before" = "$after" ] || fail "the head moved for bob ($before -> $after)"

# --- the gateway: the first user starts it ---------------------------------------------
ct systemctl is-active --quiet pantilt-onvifd.service && fail "the gateway runs without users"
out=$(printf 'ci-secret\n' | nsenter -t "$(cat "$work/leader")" -a -- env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin pantilt-onvifd --add-user admin --level Administrator 2>&1) ||
    fail "--add-user: $out"
echo "$out" | grep -q "started it" || fail "--add-user does not say that it started the gateway: $out"
wait_for 20 probe status "$onvif" admin ci-secret || fail "ONVIF GetStatus from the host"
say "--add-user: $(echo "$out" | tail -1); GetStatus: $(probe status "$onvif" admin ci-secret)"
p0=$(probe status "$onvif" admin ci-secret | cut -d' ' -f1)
probe move "$onvif" admin ci-secret 0.5 0 PT5S || fail "ContinuousMove"
sleep 1
probe stop "$onvif" admin ci-secret || fail "Stop"
p1=$(probe status "$onvif" admin ci-secret | cut -d' ' -f1)
[ "$p0" != "$p1" ] || fail "ContinuousMove did not move pan ($p0)"
say "ONVIF move over the network: pan $p0 -> $p1"

# --- the journal: nothing at warning or above so far, and pantiltd's fields ------------
warnings=$(warnings -b)
[ -z "$warnings" ] || fail "journal lines at warning or above: $warnings"
ct journalctl -b -q -o json -t pantiltd >"$work/pantiltd.json"
python3 - "$work/pantiltd.json" <<'PY' || fail "pantiltd's journal fields"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
own = [l for l in lines if "CODE_FILE" in l]
assert own, "no line with a code location"
bad = [l["CODE_FILE"] for l in own if l["CODE_FILE"].endswith("log.c")]
assert not bad, "lines located in log.c: %d" % len(bad)
axes = set()
for l in lines:
    v = l.get("PANTILT_AXIS")
    axes.update(v if isinstance(v, list) else [v] if v else [])
assert axes == {"pan", "tilt"}, "PANTILT_AXIS values: %r" % axes
print("pantiltd's journal: %d lines with code location, PANTILT_AXIS %s" % (len(own), sorted(axes)))
PY

# --- SIGKILL of pantiltd during a continuous move --------------------------------------
probe move "$onvif" admin ci-secret 0.6 0.6 PT20S || fail "ContinuousMove before the kill"
moving() {
    for axis in pan tilt; do
        [ "$(ct busctl get-property org.halvern.PanTilt1 /org/halvern/PanTilt1/$axis \
            org.halvern.PanTilt1.Axis Moving)" = "b true" ] || return 1
    done
}
wait_for 5 moving || fail "the axes are not moving before the kill"
ct systemctl kill -s KILL pantiltd.service
sleep 3
ct journalctl -b -q -o json -u pantiltd.service >"$work/kill.json"
python3 - "$work/kill.json" <<'PY' || fail "both axes stopped within 1 s of the SIGKILL"
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
killed = [int(l["__REALTIME_TIMESTAMP"]) for l in lines
          if "status=9/KILL" in str(l.get("MESSAGE", ""))]
assert killed, "no line of the kill"
stopped = [int(l["__REALTIME_TIMESTAMP"]) for l in lines
           if l.get("MESSAGE") == "both axes stopped" and int(l["__REALTIME_TIMESTAMP"]) >= killed[-1]]
assert stopped, "no 'both axes stopped' after the kill"
dt = (stopped[0] - killed[-1]) / 1e6
print("both axes stopped %.3f s after pantiltd was killed" % dt)
assert dt < 1.0, "%.3f s" % dt
PY
wait_for 40 homed || fail "pantiltd did not come back homed after the SIGKILL"
ct systemctl is-active --quiet pantiltd.service || fail "pantiltd not back after the SIGKILL"
say "pantiltd back and homed after the SIGKILL"

# --- a web listener with a key the gateway cannot read ---------------------------------
ct openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=$ct_ip" -days 30 \
    -keyout /etc/pantilt/web.key -out /etc/pantilt/web.crt >/dev/null 2>&1 || fail "openssl req"
ct sed -i -e '/^\[Web\]/,$ s/^Enabled=.*/Enabled=true/' -e '/^\[Web\]/,$ s/^Listen=.*/Listen=0.0.0.0/' \
    /etc/pantilt/onvif.conf
ct sh -c 'printf "Certificate=/etc/pantilt/web.crt\nPrivateKey=/etc/pantilt/web.key\n" >>/etc/pantilt/onvif.conf'
ct systemctl restart pantilt-onvifd.service
sleep 3
ct systemctl is-active --quiet pantilt-onvifd.service || fail "the gateway is down with an unreadable web key"
probe status "$onvif" admin ci-secret >/dev/null || fail "ONVIF does not serve with an unreadable web key"
reason=$(ct journalctl -b -q -u pantilt-onvifd.service -p warning -o cat | grep -i 'web' | tail -1)
echo "$reason" | grep -q "cannot read its certificate or key.*web.key.*Permission denied" ||
    fail "no reason logged for the web key: '$reason'"
say "unreadable key: ONVIF serves; logged: $reason"
ct chgrp pantilt /etc/pantilt/web.key
ct chmod 0640 /etc/pantilt/web.key
wait_for 70 probe login "https://$ct_ip:8081" admin ci-secret || fail "the web page's login after the key was made readable"
say "web page login over TLS: $(probe login "https://$ct_ip:8081" admin ci-secret)"
deg_now() {
    ct busctl get-property org.halvern.PanTilt1 /org/halvern/PanTilt1/pan \
        org.halvern.PanTilt1.Axis PositionDegrees | cut -d' ' -f2
}
near_30() { awk -v d="$(deg_now)" 'BEGIN { exit !(d > 29.5 && d < 30.5) }'; }
probe webmove "https://$ct_ip:8081" admin ci-secret pan 30 || fail "a move through the web page"
wait_for 20 near_30 || fail "pan is not at 30° after the web page's move: $(deg_now)"
say "a move through the web page: pan at $(deg_now)°"
[ "$(ct systemctl show -P NRestarts pantilt-onvifd.service)" = 0 ] || fail "the gateway restarted"

# Since the start: only the lines that the kill and the unreadable key provoke.
warnings=$(warnings -b | grep -v \
    -e '^pantiltd.service: Main process exited, code=killed, status=9/KILL$' \
    -e "^pantiltd.service: Failed with result 'signal'.$" \
    -e 'cannot read its certificate or key.*web.key.*Permission denied' || true)
[ -z "$warnings" ] || fail "journal lines at warning or above that no test provoked: $warnings"

# The units' exposure as the running systemd rates it.
for u in $units; do
    printf '%s %s  ' "$u" "$(ct systemd-analyze security "$u" 2>/dev/null |
        sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
done >"$work/exposure"
say "exposure (systemd-analyze security): $(cat "$work/exposure")"

# --- a reboot: every unit back, none restarting ----------------------------------------
first=$(cat "$work/nspawn")
ct systemctl reboot
i=0
until [ -s "$work/boots" ] && [ "$(cat "$work/nspawn")" != "$first" ]; do
    i=$((i + 1)); [ $i -lt 600 ] || fatal "the container did not reboot"; sleep 0.1
done
wait_boot
wait_for 40 all_active || fail "not every unit is back after the reboot"
wait_for 30 homed || fail "pantiltd not homed after the reboot"
sleep 3
for u in $units; do
    [ "$(ct systemctl show -P NRestarts "$u")" = 0 ] || fail "$u restarts after the reboot"
done
probe status "$onvif" admin ci-secret >/dev/null || fail "ONVIF after the reboot"
warnings=$(warnings -b)
[ -z "$warnings" ] || fail "journal lines at warning or above after the reboot: $warnings"
say "rebooted: $(for u in $units; do printf '%s=%s ' "$u" "$(ct systemctl is-active "$u")"; done)"

# --- purge: nothing of the packages left -----------------------------------------------
pkgs="libmotorcontrol-pan-tilt-halvern1 motorcontrol-pan-tilt-halvern-tools pantilt-sim pantiltd pantilt-onvifd"
# shellcheck disable=SC2086
ct dpkg -L $pkgs >"$work/files"
# The administrator's own files go first: the certificate and key made above.
ct rm -f /etc/pantilt/web.key /etc/pantilt/web.crt
# shellcheck disable=SC2086
ct apt-get purge -y -q $pkgs >"$work/purge.log" 2>&1 || { tail -20 "$work/purge.log"; fail "apt-get purge"; }
left=""
while read -r f; do
    [ -e "$root$f" ] || [ -L "$root$f" ] || continue
    [ -d "$root$f" ] && continue
    left="$left $f"
done <"$work/files"
for f in /etc/pantilt /etc/pantilt/onvif-users /var/lib/pantilt-onvif \
    /etc/systemd/system/multi-user.target.wants/pantiltd.service \
    /etc/systemd/system/multi-user.target.wants/pantilt-sim-head.service; do
    if [ -e "$root$f" ] || [ -L "$root$f" ]; then left="$left $f"; fi
done
[ -z "$left" ] || fail "left after the purge:$left"
say "purged: no file of the packages left"

stop_container
say "done: $failures failures"
[ "$failures" = 0 ]
