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
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


def run_client(manifest, work, sim_head, name):
    mpath = os.path.join(work, name + "-manifest.json")
    rpath = os.path.join(work, name + "-report.json")
    with open(mpath, "w") as f:
        json.dump(manifest, f)
    os.chmod(mpath, 0o600)
    t0 = time.monotonic()
    r = subprocess.run([sys.executable, os.path.join(HERE, "client.py"), "--manifest", mpath,
                        "--report", rpath, "--rounds", "1", "--window", "2",
                        "--alarm-wait", "8", "--time-limit", str(CLIENT_LIMIT_S),
                        "--sim-head", sim_head],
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
        rc, rep, _ = run_client(manifest, work, sim_head, "one")
        check(rc == 0, "the client succeeds against one camera (exit %d)" % rc)
        check(rep.get("found_one_probe") == 1 and rep.get("found_repeated") == 1,
              "the camera is found by the one Probe and by the repeated one")
        patrol = rep.get("patrol", {})
        check(patrol.get("commands") == 3 and patrol.get("landed") == 3,
              "the three patrol moves are answered and land: %s" % patrol)
        alarms = rep.get("alarms", {})
        check(alarms.get("received") == 1 and alarms.get("false") == 0 and
              alarms.get("kinds") == {"lost-steps": ["lost-steps"]},
              "the injected lost steps come back as that camera's pan alarm: %s" % alarms)
        check(isinstance(alarms.get("p99_ms"), (int, float)) and 0 <= alarms["p99_ms"] < 5000,
              "the alarm's latency is measured from its finding's time")
        check(rep.get("stops") == {"sent": 1, "ok": 1}, "one Stop, answered")
        check(rep.get("errors") == [], "no error in the report: %s" % rep.get("errors"))
        trace = subprocess.run(["gdbus", "call", "--address", cam.bus, "-d",
                                "org.halvern.PanTilt1", "-o", "/org/halvern/PanTilt1/pan", "-m",
                                "org.freedesktop.DBus.Properties.Get",
                                "org.halvern.PanTilt1.Axis", "Moving"],
                               capture_output=True, text=True, timeout=10).stdout
        check("<false>" in trace, "the pan stands after the client's Stop")

        # A camera in the manifest that does not answer: named, and the client fails in time.
        ghost = dict(entry, index=1, addr="127.0.0.2", inject=None,
                     head_socket=os.path.join(work, "none.sock"))
        manifest["cameras"] = [dict(entry, inject=None), ghost]
        rc, rep, seconds = run_client(manifest, work, sim_head, "ghost")
        check(rc == 1, "a missing camera fails the run (exit %d)" % rc)
        check(rep.get("found_repeated") == 1 and
              any("camera 1 (127.0.0.2) was not found" in e for e in rep.get("errors", [])),
              "the report names the camera not found")
        check(rep.get("stops", {}).get("ok") == 1, "the camera that is there is stopped")
        check(seconds < CLIENT_LIMIT_S + 5, "the client ends within its limit (%.1f s)" % seconds)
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
