#!/usr/bin/env python3
"""The fleet client against one real camera: the simulated head as its own process
(pantilt-sim-head), pantiltd on it over a private bus, and pantilt-onvifd with discovery on,
all in a network namespace of their own (loopback with a multicast route, nothing else; a
user namespace makes one without root). The client must find the camera by its multicast
Probe, log in, subscribe, patrol its presets once, get the lost-steps alarm it injects from
that camera's pan, and stop it; the report must say so, and a second camera in the manifest
that does not exist must make the client fail with that camera named, within its time limit.

Usage: client_test.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM PANTILT_SIM_HEAD HEAD_KEYFILE
Exits 77 (skip) where no network namespace can be made.
"""

import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from sim_preload import sim_preload  # noqa: E402

# A hang fails fast: the whole run is bounded well inside ctest's limit.
READY_S = 20
CLIENT_LIMIT_S = 15

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)
    return cond


def repeat_rules():
    """The waits before the repeats: the first within [UDP_MIN_DELAY, UDP_MAX_DELAY], each
    next twice the last up to UDP_UPPER_DELAY, MULTICAST_UDP_REPEAT of them."""
    sys.path.insert(0, HERE)
    import random
    import discovery
    rng = random.Random(7)
    bad = []
    for _ in range(1000):
        d = discovery.repeat_delays(rng)
        if (len(d) != 2 or not 0.050 <= d[0] <= 0.250 or
                abs(d[1] - min(2 * d[0], 0.500)) > 1e-9):
            bad.append(d)
    check(not bad, "the repeats' delays keep SOAP-over-UDP's rule: %s" % bad[:3])


def outside():
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        print("SKIP: needs unshare and ip")
        return 77
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if probe.returncode != 0:
        print("SKIP: no network namespace here: %s" % probe.stderr.decode().strip())
        return 77
    return subprocess.run(["unshare", "-rn", sys.executable, os.path.abspath(__file__)] +
                          sys.argv[1:], env=dict(os.environ, FLEET_TEST_NETNS="1")).returncode


class Camera:
    """The four programs of one camera; close() stops them, newest first."""

    def __init__(self, onvifd, pantiltd, sim, sim_head, keyfile, work):
        self.work, self.procs, self.logs = work, [], []
        self.socket = os.path.join(work, "head.sock")
        self.password = secrets.token_hex(12)
        self.bus = self._spawn_bus()
        self._spawn("head", [sim_head, "-s", self.socket, "-x", "10"], os.environ)
        self._wait(lambda: os.path.exists(self.socket), "the head's socket")
        env = dict(os.environ, LD_PRELOAD=sim_preload(sim), PANTILT_SIM_SOCKET=self.socket)
        self.pantiltd = self._spawn("pantiltd", [pantiltd, "--address", self.bus, "-c", keyfile],
                                    env)
        config = os.path.join(work, "onvif.conf")
        with open(config, "w") as f:
            f.write("[Network]\nListen=127.0.0.1\nPort=8080\n[Security]\nUsersFile=%s\n"
                    "[Discovery]\nEnabled=true\n[PTZ]\nStateFile=%s\n"
                    % (os.path.join(work, "users"), os.path.join(work, "state")))
        r = subprocess.run([onvifd, "-c", config, "--add-user", "vms", "--level",
                            "Administrator"], input=self.password + "\n", capture_output=True,
                           text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("--add-user: %s%s" % (r.stdout, r.stderr))
        self.onvifd = self._spawn("onvifd", [onvifd, "-c", config, "--bus-address", self.bus],
                                  os.environ)
        self._wait(lambda: "listening on http://127.0.0.1:8080/" in self.log("onvifd"),
                   "the gateway listening")
        self._wait(self._ready, "pantiltd ready")

    def _spawn_bus(self):
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        return p.stdout.readline().strip()

    def _spawn(self, name, argv, env):
        log = open(os.path.join(self.work, name + ".log"), "w")
        self.logs.append(log)
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), errors="replace") as f:
            return f.read()

    def _ready(self):
        r = subprocess.run(["gdbus", "call", "--address", self.bus, "-d", "org.halvern.PanTilt1",
                            "-o", "/org/halvern/PanTilt1", "-m",
                            "org.freedesktop.DBus.Properties.Get", "org.halvern.PanTilt1.Head",
                            "State"], capture_output=True, text=True, timeout=10)
        return "'ready'" in r.stdout

    def _wait(self, cond, what):
        deadline = time.monotonic() + READY_S
        while not cond():
            for p in self.procs:
                if p.poll() is not None:
                    raise RuntimeError("%s: %s ended (%s)" % (what, p.args[0], p.returncode))
            if time.monotonic() > deadline:
                raise RuntimeError("no %s within %d s" % (what, READY_S))
            time.sleep(0.05)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for log in self.logs:
            log.close()


class SilentCamera:
    """A camera that discovery finds but that never answers: its ProbeMatch names an address
    where connections are taken and nothing is ever sent back."""

    def __init__(self, addr):
        self.addr = addr
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((addr, 8080))
        self.tcp.listen(16)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind(("", 3702))
        self.udp.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                            socket.inet_aton("239.255.255.250") + socket.inet_aton("127.0.0.1"))
        self.held = []
        self.probes = []  # the MessageID of each Probe received
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done.is_set():
            ready, _, _ = select.select([self.tcp, self.udp], [], [], 0.1)
            if self.tcp in ready:
                self.held.append(self.tcp.accept()[0])
            if self.udp in ready:
                data, sender = self.udp.recvfrom(65536)
                m = re.search(rb"<a:MessageID>([^<]+)</a:MessageID>", data)
                if m is None or b"Probe>" not in data:
                    continue
                self.probes.append(m.group(1).decode())
                answer = ((
                    '<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/'
                    'soap-envelope" xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"'
                    ' xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery"><s:Header>'
                    '<a:MessageID>urn:uuid:%s</a:MessageID><a:RelatesTo>%s</a:RelatesTo>'
                    '</s:Header><s:Body><d:ProbeMatches><d:ProbeMatch><a:EndpointReference>'
                    '<a:Address>urn:uuid:00000000-0000-4000-8000-00000000000a</a:Address>'
                    '</a:EndpointReference><d:XAddrs>http://%s:8080/onvif/device_service'
                    '</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>'
                    % (uuid.uuid4(), m.group(1).decode(), self.addr)).encode())
                # Sent twice with one MessageID, as a sender that repeats its answers does.
                for _ in range(2):
                    self.udp.sendto(answer, sender)

    def close(self):
        self.done.set()
        self.thread.join(timeout=5)
        for s in self.held + [self.tcp, self.udp]:
            s.close()


def run_client(manifest, work, sim_head, name, extra=()):
    mpath = os.path.join(work, name + "-manifest.json")
    rpath = os.path.join(work, name + "-report.json")
    with open(mpath, "w") as f:
        json.dump(manifest, f)
    os.chmod(mpath, 0o600)
    t0 = time.monotonic()
    r = subprocess.run([sys.executable, os.path.join(HERE, "client.py"), "--manifest", mpath,
                        "--report", rpath, "--rounds", "1", "--window", "1.2",
                        "--alarm-wait", "8", "--time-limit", str(CLIENT_LIMIT_S),
                        "--sim-head", sim_head] + list(extra),
                       capture_output=True, text=True, timeout=CLIENT_LIMIT_S + 30)
    seconds = time.monotonic() - t0
    print(r.stdout + r.stderr, flush=True)
    try:
        with open(rpath) as f:
            report = json.load(f)
    except (OSError, ValueError) as e:
        report = {"unreadable": str(e)}
    return r.returncode, report, seconds


def inside():
    onvifd, pantiltd, sim, sim_head, keyfile = sys.argv[1:6]
    repeat_rules()
    for cmd in (["ip", "link", "set", "lo", "up", "multicast", "on"],
                ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(cmd, check=True)
    work = tempfile.mkdtemp(prefix="fleet-client-")
    cam = None
    try:
        cam = Camera(onvifd, pantiltd, sim, sim_head, keyfile, work)
        entry = {"index": 0, "addr": "127.0.0.1", "port": 8080, "user": "vms",
                 "password": cam.password, "head_socket": cam.socket, "inject": "lost-steps",
                 "link_fault": False}
        manifest = {"n": 1, "faults": False, "interface_addr": "127.0.0.1", "cameras": [entry]}
        # First without faults in the head, so that the alarm of the last run is its own.
        # A camera in the manifest that does not answer: named, and the client fails in time.
        ghost = dict(entry, index=1, addr="127.0.0.2", inject=None,
                     head_socket=os.path.join(work, "none.sock"))
        manifest["cameras"] = [dict(entry, inject=None), ghost]
        rc, rep, seconds = run_client(manifest, work, sim_head, "ghost")
        check(rc == 1, "a missing camera fails the run (exit %d)" % rc)
        check(rep.get("alarms", {}).get("false") == 0, "a sound head raises no alarm")
        check(rep.get("found_repeated") == 1 and
              any("camera 1 (127.0.0.2) was not found" in e for e in rep.get("errors", [])),
              "the report names the camera not found")
        check(rep.get("stops", {}).get("ok") == 1, "the camera that is there is stopped")
        check(seconds < CLIENT_LIMIT_S + 5, "the client ends within its limit (%.1f s)" % seconds)


        # A camera that is found but never answers: its requests time out with that said,
        # the other camera patrols and is stopped, and the client still ends in time.
        silent = SilentCamera("127.0.0.3")
        try:
            mute = dict(entry, index=2, addr="127.0.0.3", inject=None,
                        head_socket=os.path.join(work, "none.sock"))
            manifest["cameras"] = [dict(entry, inject=None), mute]
            rc, rep, seconds = run_client(manifest, work, sim_head, "silent",
                                          ["--request-timeout", "1.5", "--setup-limit", "3"])
        finally:
            silent.close()
        check(rc == 1, "a camera that never answers fails the run (exit %d)" % rc)
        errors = rep.get("errors", [])
        check(rep.get("found_repeated") == 2, "both cameras are found")
        counts = sorted(silent.probes.count(m) for m in set(silent.probes))
        check(counts == [1, 3], "a Probe alone, then a Probe sent three times with one "
              "MessageID: %s" % counts)
        check(rep.get("discovery", {}).get("duplicates_dropped", 0) >= 2,
              "the repeated answers are dropped by their MessageID: %s" % rep.get("discovery"))
        check(any(e.startswith("camera 2: GetCapabilities: timeout") for e in errors),
              "the silent camera's timeout is in the report: %s" % errors[:3])
        check(rep.get("retries", {}).get("reads", 0) >= 1,
              "the read sent again to the silent camera is counted: %s" % rep.get("retries"))
        check(rep.get("patrol", {}).get("landed") == 3 and
              rep.get("patrol", {}).get("failed_reported") == 0,
              "the camera that answers patrols all the same: %s" % rep.get("patrol"))
        check(rep.get("stops", {}).get("ok") == 1 and rep.get("stops", {}).get("sent") == 2,
              "a Stop goes to each camera found; the one that answers is stopped: %s"
              % rep.get("stops"))
        check(seconds < CLIENT_LIMIT_S + 5, "the client ends within its limit (%.1f s)" % seconds)

        # All is well: the camera found, patrolled, its injected lost steps alarmed.
        manifest["cameras"] = [entry]
        rc, rep, _ = run_client(manifest, work, sim_head, "one")
        check(rc == 0, "the client succeeds against one camera (exit %d)" % rc)
        check(rep.get("found_one_probe") == 1 and rep.get("found_repeated") == 1,
              "the camera is found by the one Probe and by the repeated one")
        patrol = rep.get("patrol", {})
        check(patrol.get("commands") == 3 and patrol.get("landed") == 3 and
              patrol.get("lost") == 0,
              "the three patrol moves are answered and land: %s" % patrol)
        alarms = rep.get("alarms", {})
        check(alarms.get("received") == 1 and alarms.get("false") == 0 and
              alarms.get("kinds") == {"lost-steps": ["lost-steps"]},
              "the injected lost steps come back as that camera's pan alarm: %s" % alarms)
        check(isinstance(alarms.get("p99_ms"), (int, float)) and 0 <= alarms["p99_ms"] < 5000,
              "the alarm's latency is measured from its finding's time")
        check(rep.get("stops") == {"sent": 1, "ok": 1, "lost": 0}, "one Stop, answered")
        check(rep.get("errors") == [], "no error in the report: %s" % rep.get("errors"))
        trace = subprocess.run(["gdbus", "call", "--address", cam.bus, "-d",
                                "org.halvern.PanTilt1", "-o", "/org/halvern/PanTilt1/pan", "-m",
                                "org.freedesktop.DBus.Properties.Get",
                                "org.halvern.PanTilt1.Axis", "Moving"],
                               capture_output=True, text=True, timeout=10).stdout
        check("<false>" in trace, "the pan stands after the client's Stop")

        # The head has lost its steps for good (nothing re-referenced it): told of no fault
        # now, the client takes its findings as false alarms and fails.
        manifest["cameras"] = [dict(entry, inject=None)]
        rc, rep, _ = run_client(manifest, work, sim_head, "false")
        alarms = rep.get("alarms", {})
        check(rc == 1 and alarms.get("false", 0) >= 1 and alarms.get("expected") == 0,
              "alarms from a camera told of no fault are false, and fail the run: %s" % alarms)
        check(any("false alarm ptev:Supervision/Finding on pan: lost-steps" in e
                  for e in rep.get("errors", [])), "each false alarm is named in the report")

    except Exception as e:  # noqa: BLE001
        check(False, "the camera runs: %s" % e)
    finally:
        if cam is not None:
            if failures:
                for name in ("pantiltd", "onvifd", "head"):
                    print("--- %s.log\n%s" % (name, cam.log(name)[-2000:]))
            cam.close()
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED: %d" % len(failures) if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(inside() if os.environ.get("FLEET_TEST_NETNS") else outside())
