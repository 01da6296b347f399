#!/usr/bin/env python3
"""A video management system for a fleet of simulated heads: finds the cameras by
WS-Discovery (one Probe, then a Probe with SOAP-over-UDP's repeats), logs in to each
(WS-Security UsernameToken with PasswordDigest), subscribes to its supervision events
(a PullPoint per camera), saves three presets on each and runs a patrol: every camera goes
through the three presets at once, twice, each move awaited until GetStatus shows it landed.
During the patrol it sends lost steps to the heads marked "lost-steps" and a driver fault to
the one marked "driver-fault" (pantilt-sim-head --inject on the head's socket), and expects
an alarm from exactly those cameras on that axis, none from any other. One Stop per camera
ends it.

Usage: client.py --manifest M --report R [--probe-only] [--discovery-runs K]
                 [--time-limit S] [--sim-head PATH] [--request-timeout S] ...

The manifest (JSON) names the cameras: index, addr, port, user, password, head_socket,
inject ("lost-steps", "driver-fault" or null), link_fault; and interface_addr, the address
the Probes leave from. The report (JSON) gives the figures and every error met; nothing is
left out without a word: each command lands, or fails with its error in the report.

Exit status 0 only when every camera was found (by the Probe with its repeats), every command landed or failed with a
reported error, every expected alarm came and no other, and every Stop was answered; 1
otherwise; 2 on a usage error. Whatever happens, the client gives up within --time-limit.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import discovery  # noqa: E402
from onvif_session import NS, PROFILE, Session, utc_seconds  # noqa: E402

DEVICE, PTZ, EVENTS = "/onvif/device_service", "/onvif/ptz_service", "/onvif/events_service"
SUPERVISION = "ptev:Supervision//."
# Pan and tilt in degrees of the three presets: the pan crosses its reference flag (about 0)
# on the way from the first to the second and from the second to the third, where the
# supervision checks the steps.
PRESETS = [(-40.0, -20.0), (40.0, 20.0), (-100.0, 0.0)]
PRESET_TOKENS = ["fleet-1", "fleet-2", "fleet-3"]
# A landed move: IDLE and within this much of the target in the generic space (0.36 degrees
# of pan), which covers GetStatus lagging a poll behind.
LANDED_TOLERANCE = 0.002
STATUS_PERIOD_S = 0.1
# Seconds of the time limit kept for the closing Stops.
STOP_RESERVE_S = 4.0


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return round(v[k], 1)


class Ledger:
    """Every command and its outcome, shared by all threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.errors = []
        self.retried = []  # reads sent again, each with the failure that made it
        self.sent = {}  # group: commands sent
        self.commands = {}  # group: [(camera index, ok, latency_ms)]
        self.land_ms = []

    def error(self, text):
        with self.lock:
            self.errors.append(text)
        print("error: " + text, file=sys.stderr, flush=True)

    def retry(self, cam, path, error):
        with self.lock:
            self.retried.append("camera %d: %s sent again after: %s" % (cam.index, path, error))

    def sending(self, group):
        with self.lock:
            self.sent[group] = self.sent.get(group, 0) + 1

    def command(self, group, cam, what, answer, failure=None):
        """The outcome of a command: its answer, and failure when it was answered but did
        not do what it asked (a move that did not land)."""
        ok = answer.ok and failure is None
        with self.lock:
            self.commands.setdefault(group, []).append((cam.index, ok,
                                                        answer.seconds * 1000.0))
        if not answer.ok:
            self.error("camera %d: %s: %s (after %.0f ms, %d attempt(s))"
                       % (cam.index, what, answer.error, answer.seconds * 1000.0,
                          answer.attempts))
        elif failure is not None:
            self.error("camera %d: %s: %s" % (cam.index, what, failure))
        return ok

    def summary(self, group):
        items = self.commands.get(group, [])
        lat = [ms for _, ok, ms in items if ok]
        failed = sum(1 for _, ok, _ in items if not ok)
        per_camera = {}
        for index, ok, ms in items:
            if ok:
                per_camera.setdefault(index, []).append(ms)
        worst = [percentile(v, 99) for v in per_camera.values()]
        # Sent but neither answered nor failed with an error (counted where each command's
        # sending is): none may be.
        lost = self.sent.get(group, 0) - len(items) if group in ("patrol", "stop") else None
        return {"commands": len(items), "landed": len(items) - failed, "failed_reported": failed,
                "lost": lost, "p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99),
                "worst_camera_p99_ms": max(worst) if worst else None}


class Camera:
    def __init__(self, entry):
        self.index = int(entry["index"])
        self.addr = entry["addr"]
        self.port = int(entry.get("port", 8080))
        self.user, self.password = entry["user"], entry["password"]
        self.head_socket = entry.get("head_socket")
        self.inject = entry.get("inject")
        self.link_fault = bool(entry.get("link_fault"))
        self.endpoint = None
        self.xaddr = None
        self.paths = {"ptz": PTZ, "events": EVENTS}
        self.subscription = None
        self.presets = {}  # token: (x, y) as stored
        self.alarms = []  # (topic, axis, kind, latency_s, text)
        self.alarm_lock = threading.Lock()
        self.alarm_seen = threading.Event()
        self.pull_errors = 0
        self.injected_at = None

    def session(self, timeout, ledger, deadline=None):
        return Session(self.addr, self.port, self.user, self.password, timeout=timeout,
                       on_retry=lambda path, error: ledger.retry(self, path, error),
                       deadline=RUNNING["deadline"] if deadline is None else deadline)


def path_of(xaddr, fallback):
    p = urllib.parse.urlparse(xaddr or "").path
    return p or fallback


# ---- Discovery ----

def discover(cams, iface, window, deadline, ledger):
    by_addr = {c.addr: c for c in cams}

    def matched(found):
        got = set()
        for epr, info in found.items():
            for x in info["xaddrs"]:
                host = urllib.parse.urlparse(x).hostname
                if host in by_addr:
                    got.add(host)
        return got

    want = lambda found: len(matched(found)) == len(cams)
    one = discovery.Probe(iface, repeat=False, window=window, want=want, deadline=deadline)
    repeated = discovery.Probe(iface, repeat=True, window=window, want=want, deadline=deadline)
    for e in one.send_errors + repeated.send_errors:
        ledger.error(e)
    # The cameras as the repeated Probe found them (the one Probe's answers where it missed).
    endpoints = {}
    for probe in (one, repeated):
        for epr, info in probe.found.items():
            for x in info["xaddrs"]:
                u = urllib.parse.urlparse(x)
                c = by_addr.get(u.hostname)
                if c is None:
                    continue
                if c.xaddr is None:
                    c.xaddr, c.endpoint = x, epr
                    if u.port is not None:
                        c.port = u.port
                if epr != c.endpoint:
                    ledger.error("camera %d answers as %s and as %s" % (c.index, c.endpoint, epr))
    for c in cams:
        if c.endpoint is not None:
            endpoints.setdefault(c.endpoint, []).append(c.index)
    for epr, idx in endpoints.items():
        if len(idx) > 1:
            ledger.error("cameras %s answer with one endpoint address %s" % (idx, epr))
    for c in cams:
        if c.xaddr is None:
            ledger.error("camera %d (%s) was not found by discovery" % (c.index, c.addr))
    return {
        "found_one_probe": len(matched(one.found)),
        "found_repeated": len(matched(repeated.found)),
        "discovery_s": round(repeated.seconds_to_all, 3) if repeated.seconds_to_all else None,
        "discovery": {"one_probe_s": round(one.seconds_to_all, 3) if one.seconds_to_all else None,
                      "copies_sent": repeated.sent, "duplicates_dropped":
                      one.duplicates + repeated.duplicates,
                      "answers_of_others": one.stray + repeated.stray,
                      "endpoints": len(endpoints)},
    }


# ---- Log-in and events ----

def login(cam, ledger):
    s = cam.session(RUNNING["timeout"], ledger)
    try:
        a = s.call(DEVICE, "<tds:GetCapabilities><tds:Category>All</tds:Category>"
                   "</tds:GetCapabilities>", read=True, signed=False)
        if not ledger.command("setup", cam, "GetCapabilities", a):
            return False
        caps = a.body().find("tds:Capabilities", NS)
        cam.paths["ptz"] = path_of(caps.findtext("tt:PTZ/tt:XAddr", "", NS), PTZ)
        cam.paths["events"] = path_of(caps.findtext("tt:Events/tt:XAddr", "", NS), EVENTS)
        a = s.call(DEVICE, "<tds:GetDeviceInformation/>", read=True)
        if not ledger.command("setup", cam, "GetDeviceInformation (log-in)", a):
            return False
        a = s.call(cam.paths["events"],
                   '<tev:CreatePullPointSubscription><tev:Filter><wsnt:TopicExpression '
                   'Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">%s'
                   '</wsnt:TopicExpression></tev:Filter><tev:InitialTerminationTime>PT1H'
                   '</tev:InitialTerminationTime></tev:CreatePullPointSubscription>'
                   % SUPERVISION)
        if not ledger.command("setup", cam, "CreatePullPointSubscription", a):
            return False
        address = a.body().findtext("tev:SubscriptionReference/wsa:Address", "", NS)
        cam.subscription = path_of(address, None)
        if cam.subscription is None:
            ledger.error("camera %d: the subscription has no address" % cam.index)
            return False
        return True
    finally:
        s.close()


def alarm_of(message):
    """(topic, axis, kind, utc seconds, text) when a NotificationMessage is an alarm: a
    finding, a driver fault, or an axis's Error set. None for anything else."""
    topic = (message.findtext("wsnt:Topic", "", NS) or "").strip()
    msg = message.find("wsnt:Message/tt:Message", NS)
    if msg is None:
        return None
    items = lambda path: {i.get("Name"): i.get("Value") for i in msg.findall(path, NS)}
    source, data = items("tt:Source/tt:SimpleItem"), items("tt:Data/tt:SimpleItem")
    leaf = topic.split("/")[-1]
    if leaf == "Error" and data.get("State") != "true":
        return None
    if leaf not in ("Finding", "DriverFault", "Error"):
        return None
    return (topic, source.get("Axis"), data.get("Kind"), utc_seconds(msg.get("UtcTime", "")),
            data.get("Text") or data.get("Reason") or "")


def pull_events(cam, ledger, stop):
    # Each pull is sent once: a pull whose answer is lost may have taken messages with it, so
    # its failure is an error of the run, never a silent retry.
    s = cam.session(RUNNING["timeout"] + 2, ledger)
    failures_in_row = 0
    try:
        while not stop.is_set() and time.monotonic() < RUNNING["deadline"]:
            a = s.call(cam.subscription, "<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout>"
                       "<tev:MessageLimit>100</tev:MessageLimit></tev:PullMessages>")
            received = time.time()
            if not a.ok:
                cam.pull_errors += 1
                failures_in_row += 1
                ledger.error("camera %d: PullMessages: %s" % (cam.index, a.error))
                if failures_in_row >= 5:
                    ledger.error("camera %d: events given up after 5 failed pulls" % cam.index)
                    return
                stop.wait(0.2)
                continue
            failures_in_row = 0
            for m in a.root.iter("{%s}NotificationMessage" % NS["wsnt"]):
                alarm = alarm_of(m)
                if alarm is None:
                    continue
                topic, axis, kind, utc, text = alarm
                latency = received - utc if utc is not None else None
                with cam.alarm_lock:
                    cam.alarms.append((topic, axis, kind, latency, text))
                cam.alarm_seen.set()
    finally:
        s.close()


def guarded(work, cam, ledger, *args):
    """work(cam, ledger, *args) in a thread of its own: a fault of this client is an error of
    the run, never a thread that ends without a word."""
    try:
        work(cam, ledger, *args)
    except Exception as e:  # noqa: BLE001
        ledger.error("camera %d: %s failed: %s: %s" % (cam.index, work.__name__,
                                                      type(e).__name__, e))


# ---- Moves ----

def generic(pan_deg, tilt_deg):
    return pan_deg / 180.0, tilt_deg / 90.0


def status(s, cam):
    """(x, y, idle) from GetStatus, or the failed answer."""
    a = s.call(cam.paths["ptz"], "<tptz:GetStatus><tptz:ProfileToken>%s</tptz:ProfileToken>"
               "</tptz:GetStatus>" % PROFILE, read=True)
    if not a.ok:
        return a
    st = a.body().find("tptz:PTZStatus", NS)
    pt = st.find("tt:Position/tt:PanTilt", NS) if st is not None else None
    move = st.findtext("tt:MoveStatus/tt:PanTilt", "", NS) if st is not None else ""
    if pt is None:
        a.ok, a.error = False, "GetStatus without a position"
        return a
    return float(pt.get("x")), float(pt.get("y")), move.strip() == "IDLE"


def wait_landed(s, cam, target, ledger, move_deadline):
    """Until GetStatus shows the head at rest at target: None, else why it did not land
    (the deadline, or GetStatus failing)."""
    t0 = time.monotonic()
    end = t0 + move_deadline
    last = None
    while time.monotonic() < end:
        st = status(s, cam)
        if not isinstance(st, tuple):
            return "GetStatus failed: %s" % st.error
        last = st
        x, y, idle = st
        dx = abs(x - target[0])
        dx = min(dx, 2.0 - dx)  # pan is endless: -1 and 1 are one position
        if idle and dx <= LANDED_TOLERANCE and abs(y - target[1]) <= LANDED_TOLERANCE:
            with ledger.lock:
                ledger.land_ms.append((time.monotonic() - t0) * 1000.0)
            return None
        time.sleep(STATUS_PERIOD_S)
    return "did not land within %.1f s (last status %s, target %s)" % (move_deadline, last,
                                                                       target)


def save_presets(cam, ledger, move_deadline):
    s = cam.session(RUNNING["timeout"], ledger)
    try:
        for token, (pan, tilt) in zip(PRESET_TOKENS, PRESETS):
            x, y = generic(pan, tilt)
            a = s.call(cam.paths["ptz"], '<tptz:AbsoluteMove><tptz:ProfileToken>%s'
                       '</tptz:ProfileToken><tptz:Position><tt:PanTilt x="%.6f" y="%.6f"/>'
                       '</tptz:Position></tptz:AbsoluteMove>' % (PROFILE, x, y))
            failure = wait_landed(s, cam, (x, y), ledger, move_deadline) if a.ok else None
            if not ledger.command("setup", cam, "AbsoluteMove to %s" % token, a, failure):
                return False
            a = s.call(cam.paths["ptz"], '<tptz:SetPreset><tptz:ProfileToken>%s'
                       '</tptz:ProfileToken><tptz:PresetName>%s</tptz:PresetName>'
                       '<tptz:PresetToken>%s</tptz:PresetToken></tptz:SetPreset>'
                       % (PROFILE, token, token))
            if not ledger.command("setup", cam, "SetPreset %s" % token, a):
                return False
        a = s.call(cam.paths["ptz"], "<tptz:GetPresets><tptz:ProfileToken>%s"
                   "</tptz:ProfileToken></tptz:GetPresets>" % PROFILE, read=True)
        if not ledger.command("setup", cam, "GetPresets", a):
            return False
        for p in a.body().findall("tptz:Preset", NS):
            pt = p.find("tt:PTZPosition/tt:PanTilt", NS)
            if p.get("token") in PRESET_TOKENS and pt is not None:
                cam.presets[p.get("token")] = (float(pt.get("x")), float(pt.get("y")))
        missing = [t for t in PRESET_TOKENS if t not in cam.presets]
        if missing:
            ledger.error("camera %d: GetPresets lacks %s" % (cam.index, missing))
            return False
        return True
    finally:
        s.close()


def inject(cam, sim_head, ledger, fault):
    """The fault into the camera's head; True when the head took it."""
    try:
        r = subprocess.run([sim_head, "--inject", cam.head_socket, "pan", fault],
                           capture_output=True, text=True, timeout=15)
    except (OSError, subprocess.TimeoutExpired) as e:
        ledger.error("camera %d: injecting %s: %s" % (cam.index, fault, e))
        return False
    if r.returncode != 0:
        ledger.error("camera %d: injecting %s: %s" % (cam.index, fault, r.stderr.strip()))
        return False
    cam.injected_at = time.time()
    return True


def patrol(cam, ledger, args, deadline):
    """Both rounds through the presets; the camera's fault goes in once the first move has
    landed, before the pan crosses its flag."""
    s = cam.session(RUNNING["timeout"], ledger)
    try:
        step = 0
        for rnd in range(args.rounds):
            for token in PRESET_TOKENS:
                if time.monotonic() >= deadline:
                    ledger.error("camera %d: patrol cut short by the time limit" % cam.index)
                    return
                what = "GotoPreset %s (round %d)" % (token, rnd + 1)
                ledger.sending("patrol")
                a = s.call(cam.paths["ptz"], "<tptz:GotoPreset><tptz:ProfileToken>%s"
                           "</tptz:ProfileToken><tptz:PresetToken>%s</tptz:PresetToken>"
                           "</tptz:GotoPreset>" % (PROFILE, token))
                failure = None
                if a.ok:
                    failure = wait_landed(s, cam, cam.presets[token], ledger, min(
                        args.move_deadline, max(0.5, deadline - time.monotonic())))
                ledger.command("patrol", cam, what, a, failure)
                step += 1
                if step == 1 and cam.inject == "lost-steps":
                    inject(cam, args.sim_head, ledger, "slip=%d" % args.slip)
                elif step == 1 and cam.inject == "driver-fault":
                    inject(cam, args.sim_head, ledger, "driver=%s" % args.driver_fault)
    finally:
        s.close()


def stop_camera(cam, ledger):
    s = cam.session(min(RUNNING["timeout"], STOP_RESERVE_S), ledger,
                    deadline=time.monotonic() + STOP_RESERVE_S)
    try:
        ledger.sending("stop")
        a = s.call(cam.paths["ptz"], "<tptz:Stop><tptz:ProfileToken>%s</tptz:ProfileToken>"
                   "<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>false</tptz:Zoom></tptz:Stop>"
                   % PROFILE)
        return ledger.command("stop", cam, "Stop", a)
    finally:
        s.close()


# ---- Alarms ----

def expected_alarm(cam, alarm):
    topic, axis, kind, _, _ = alarm
    if axis != "pan" or cam.inject is None:
        return False
    if cam.inject == "lost-steps":
        return topic.endswith("Supervision/Finding") and kind == "lost-steps"
    # The driver's own report; what its shutdown does to the steps and the flag later is no
    # stand-in for it.
    return topic.endswith("Supervision/DriverFault") or (
        topic.endswith("Supervision/Finding") and kind == "driver-fault")


def judge_alarms(cams, ledger):
    expected = [c for c in cams if c.inject in ("lost-steps", "driver-fault")]
    received, false, latencies = 0, 0, []
    kinds = {}
    for c in cams:
        with c.alarm_lock:
            alarms = list(c.alarms)
        hits = [a for a in alarms if expected_alarm(c, a)]
        if c in expected:
            if hits:
                received += 1
                kinds[c.inject] = sorted(set(kinds.get(c.inject, [])) | {hits[0][2] or hits[0][0]})
                if hits[0][3] is not None:
                    latencies.append(hits[0][3] * 1000.0)
                else:
                    ledger.error("camera %d: its alarm has no UtcTime" % c.index)
            else:
                ledger.error("camera %d: no %s alarm on pan (got %s)"
                             % (c.index, c.inject, [(a[0], a[1], a[2]) for a in alarms]))
        for a in alarms:
            # On an injected camera its axis's own Error and further findings belong to the
            # fault; anything on another axis, or from another camera, is a false alarm.
            if c.inject is not None and a[1] == "pan":
                continue
            false += 1
            ledger.error("camera %d: false alarm %s on %s: %s %s"
                         % (c.index, a[0], a[1], a[2] or "", a[4]))
    return {"expected": len(expected), "received": received, "false": false,
            "missing": len(expected) - received, "p50_ms": percentile(latencies, 50),
            "p99_ms": percentile(latencies, 99), "kinds": kinds}


# ---- The run ----

class Gate:
    """Opens when all n have arrived or at its time, whichever is first; ready counts those
    that arrived ready."""

    def __init__(self, n, at):
        self.n, self.at = n, at
        self.arrived = self.ready = 0
        self.open = threading.Event()
        self.lock = threading.Lock()
        if n == 0:
            self.open.set()

    def arrive(self, ready):
        """False when the gate had opened already (the patrol began without this one)."""
        with self.lock:
            late = self.open.is_set()
            self.arrived += 1
            if not late and ready:
                self.ready += 1
            if self.arrived == self.n:
                self.open.set()
        if late:
            return False
        self.wait()
        return True

    def wait(self):
        self.open.wait(timeout=max(0.0, self.at - time.monotonic()))
        self.open.set()


def default_sim_head():
    built = os.path.join(HERE, "..", "..", "build", "sim", "head", "pantilt-sim-head")
    return os.path.abspath(built) if os.access(built, os.X_OK) else "pantilt-sim-head"


# What the last resort needs to stop the heads: the cameras and the ledger of the run.
RUNNING = {"cams": [], "ledger": None, "deadline": None, "timeout": 10.0}


def stop_all_now(seconds):
    """One Stop to every camera found, in parallel, waiting seconds at most."""
    cams = [c for c in RUNNING["cams"] if c.xaddr is not None]
    ledger = RUNNING["ledger"]
    threads = [threading.Thread(target=guarded, args=(stop_camera, c, ledger), daemon=True)
               for c in cams]
    for t in threads:
        t.start()
    end = time.monotonic() + seconds
    for t in threads:
        t.join(timeout=max(0.0, end - time.monotonic()))


def run(args, manifest, report):
    ledger = Ledger()
    deadline = time.monotonic() + args.time_limit
    cams = [Camera(e) for e in manifest["cameras"]]
    RUNNING["cams"], RUNNING["ledger"] = cams, ledger
    # Every request but the closing Stops ends by the time limit less what the Stops need.
    RUNNING["deadline"] = deadline - STOP_RESERVE_S
    RUNNING["timeout"] = args.request_timeout
    iface = args.interface or manifest.get("interface_addr") or "127.0.0.1"
    report.update({"n": len(cams), "faults": bool(manifest.get("faults"))})
    # Every key from the start, so that a run that ends early (--probe-only, the time limit)
    # still reports in the same shape.
    report.update({"patrol": ledger.summary("patrol"), "alarms": judge_alarms([], ledger),
                   "stops": {"sent": 0, "ok": 0, "lost": 0}})
    report["errors"] = ledger.errors
    t0 = time.monotonic()
    runs = []
    for _ in range(max(1, args.discovery_runs)):
        runs.append(discover(cams, iface, args.window, deadline, ledger))
    # The worst of the runs: the fewest found, the longest to find them all.
    report.update(runs[-1])
    report["found_one_probe"] = min(r["found_one_probe"] for r in runs)
    report["found_repeated"] = min(r["found_repeated"] for r in runs)
    times = [r["discovery_s"] for r in runs]
    report["discovery_s"] = None if None in times else max(times)
    if len(runs) > 1:
        report["discovery_runs"] = [[r["found_one_probe"], r["found_repeated"], r["discovery_s"]]
                                    for r in runs]
    print("discovery: %d of %d by one Probe, %d by the repeated Probe, all in %s s"
          % (report["found_one_probe"], len(cams), report["found_repeated"],
             report["discovery_s"]), flush=True)
    # The repeats are what makes discovery hold on a lossy link: every camera must answer the
    # repeated Probe; what one Probe alone finds is a figure of the report.
    all_found = report["found_repeated"] == len(cams)
    if not all_found:
        ledger.error("the repeated Probe found %d of %d cameras"
                     % (report["found_repeated"], len(cams)))
    if args.probe_only:
        return all_found and not ledger.errors
    found = [c for c in cams if c.xaddr is not None]
    stop = threading.Event()
    pullers = []
    # Kept back from the time limit for the alarms on their way and the Stops.
    reserve = min(15.0, args.time_limit / 4)
    patrol_deadline = deadline - reserve
    # The patrol starts at once on every camera that is ready, when all have set up or
    # when the set-up's share of the time is over: a camera that hangs holds up no other.
    gate = Gate(len(found), min(time.monotonic() + args.setup_limit, patrol_deadline))
    patrolled = []

    def lifecycle(c):
        arrived = []
        try:
            flow(c, arrived)
        except Exception as e:  # noqa: BLE001 -- a fault of this client is an error too
            ledger.error("camera %d: the client failed: %s: %s" % (c.index, type(e).__name__, e))
            if not arrived:
                gate.arrive(False)

    def flow(c, arrived):
        ok = login(c, ledger)
        if ok:
            t = threading.Thread(target=guarded, args=(pull_events, c, ledger, stop),
                                 daemon=True)
            t.start()
            with ledger.lock:
                pullers.append(t)
            ok = save_presets(c, ledger, args.move_deadline)
        if not ok and c.inject is not None:
            ledger.error("camera %d: no patrol, so no %s injected" % (c.index, c.inject))
        arrived.append(True)
        if not gate.arrive(ok):
            ledger.error("camera %d: set up after the others had started their patrol"
                         % c.index)
            return
        if ok:
            with ledger.lock:
                patrolled.append(c)
            patrol(c, ledger, args, patrol_deadline)

    workers = [threading.Thread(target=lifecycle, args=(c,), daemon=True) for c in found]
    for w in workers:
        w.start()
    gate.wait()
    print("log-in, subscription and presets: %d of %d ready, the patrol starts (%.1f s)"
          % (gate.ready, len(cams), time.monotonic() - t0), flush=True)
    for w in workers:
        w.join(timeout=max(0.0, patrol_deadline + args.request_timeout - time.monotonic()))
    hung = [c.index for c, w in zip(found, workers) if w.is_alive()]
    if hung:
        ledger.error("cameras %s still busy at the end of the patrol's time" % hung)
    print("patrol done (%.1f s)" % (time.monotonic() - t0), flush=True)
    # The alarms still on their way.
    alarm_end = min(time.monotonic() + args.alarm_wait, deadline - reserve / 2)
    waiting = [c for c in patrolled if c.inject is not None]
    while time.monotonic() < alarm_end:
        if all(any(expected_alarm(c, a) for a in c.alarms) for c in waiting):
            break
        time.sleep(0.1)
    # Late alarms of other cameras would still be false: a last pull's worth of time.
    time.sleep(min(1.5, max(0.0, deadline - STOP_RESERVE_S - time.monotonic())))
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(found))) as pool:
        stops = list(pool.map(lambda c: stop_camera(c, ledger), found))
    stop.set()
    for t in pullers:
        t.join(timeout=args.request_timeout + 2)
    report["patrol"] = ledger.summary("patrol")
    report["patrol"]["land_p50_ms"] = percentile(ledger.land_ms, 50)
    report["patrol"]["land_p99_ms"] = percentile(ledger.land_ms, 99)
    report["setup"] = ledger.summary("setup")
    report["alarms"] = judge_alarms(cams, ledger)
    report["stops"] = {"sent": len(stops), "ok": sum(1 for s in stops if s)}
    report["retries"] = {"reads": len(ledger.retried), "pull_errors":
                         sum(c.pull_errors for c in cams), "texts": ledger.retried[:100]}
    report["seconds"] = round(time.monotonic() - t0, 1)
    patrol_ok = report["patrol"]["commands"] == args.rounds * 3 * len(cams)
    if not patrol_ok:
        ledger.error("%d patrol commands sent, %d planned" % (report["patrol"]["commands"],
                                                             args.rounds * 3 * len(cams)))
    report["stops"]["lost"] = ledger.summary("stop")["lost"] or 0
    for group in ("patrol", "stops"):
        if report[group]["lost"]:
            ledger.error("%d %s commands sent without an answer or an error"
                         % (report[group]["lost"], group))
    return (all_found and patrol_ok and not ledger.errors and
            report["alarms"]["missing"] == 0 and report["alarms"]["false"] == 0 and
            report["stops"]["ok"] == len(cams))


def write_report(path, report):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(report, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--manifest", required=True)
    p.add_argument("--report", required=True)
    p.add_argument("--probe-only", action="store_true", help="discovery alone")
    p.add_argument("--time-limit", type=float, default=300.0, help="seconds in all")
    p.add_argument("--window", type=float, default=3.0,
                   help="seconds to wait for answers after a Probe's last copy")
    p.add_argument("--move-deadline", type=float, default=30.0, help="seconds for each move")
    p.add_argument("--alarm-wait", type=float, default=15.0,
                   help="seconds after the patrol for the alarms still to come")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--discovery-runs", type=int, default=1,
                   help="discoveries in a row (each a Probe alone, then one with its repeats); "
                        "the report gives the worst")
    p.add_argument("--request-timeout", type=float, default=10.0,
                   help="seconds a request may take to its answer")
    p.add_argument("--setup-limit", type=float, default=60.0,
                   help="seconds from log-in to the patrol's start at most")
    p.add_argument("--slip", type=int, default=3000, help="microsteps lost on a lost-steps head")
    p.add_argument("--driver-fault", default="ot", help="driver faults of the driver-fault head")
    p.add_argument("--sim-head", default=default_sim_head(), help="pantilt-sim-head to inject with")
    p.add_argument("--interface", help="address the Probes leave from (default: the manifest's)")
    args = p.parse_args()
    try:
        with open(args.manifest) as f:
            manifest = json.load(f)
        if not isinstance(manifest.get("cameras"), list) or not manifest["cameras"]:
            raise ValueError("no cameras")
    except (OSError, ValueError) as e:
        print("client.py: manifest %s: %s" % (args.manifest, e), file=sys.stderr)
        return 2
    report = {"errors": []}
    done = threading.Event()

    def give_up():
        # The last resort when a phase overruns its bounds: the report says so.
        if not done.wait(args.time_limit + 10):
            report.setdefault("errors", []).append("gave up after the time limit of %.0f s"
                                                   % args.time_limit)
            if RUNNING["ledger"] is not None:
                stop_all_now(5)
            try:
                write_report(args.report, dict(report))
            except (OSError, RuntimeError, ValueError) as e:
                print("client.py: the report could not be written: %s" % e, file=sys.stderr)
            print("client.py: gave up after %.0f s" % args.time_limit, file=sys.stderr)
            os._exit(1)

    threading.Thread(target=give_up, daemon=True).start()
    try:
        ok = run(args, manifest, report)
    except Exception as e:  # noqa: BLE001 -- any failure is the report's, with its words
        report.setdefault("errors", []).append("client failed: %s: %s" % (type(e).__name__, e))
        ok = False
    done.set()
    write_report(args.report, report)
    print(json.dumps({k: report.get(k) for k in ("n", "found_one_probe", "found_repeated",
                                                 "discovery_s", "patrol", "alarms", "stops")}),
          flush=True)
    if report["errors"]:
        print("%d error(s); the first: %s" % (len(report["errors"]), report["errors"][0]),
              flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
