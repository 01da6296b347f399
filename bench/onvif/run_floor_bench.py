#!/usr/bin/env python3
"""The gateway beside its floor: a minimal libsoup server (onvif_floor) answering the same
envelopes, driven by the same load generator in the same run, one after the other.

Figures: GetStatus p50 at 1, 50 and 200 clients (10 Hz each, kept connections); back-to-back
requests on one kept connection; a series of 20 set-up calls on one connection; and for
each, the server's CPU time per request (user + system, from /proc), which varies less than
the wall time on a loaded machine.

Usage: run_floor_bench.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE LOAD FLOOR [--check]
--check: exit 1 when a target is missed (p50 at most 1.2x the floor at 1, 50 and 200
clients; back-to-back and the series at most 1.5x).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "onvif", "hostile"))
import fixture  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")

# (name, load generator options, figure it prints, target ratio)
SCENARIOS = [
    ("getstatus_1_client", ["--clients", "1", "--rate", "10", "--seconds", "5", "--keep-alive"],
     "getstatus", 1.2),
    ("getstatus_50_clients", ["--clients", "50", "--rate", "10", "--seconds", "5", "--keep-alive"],
     "getstatus", 1.2),
    ("getstatus_200_clients", ["--clients", "200", "--rate", "10", "--seconds", "5",
                               "--keep-alive"], "getstatus", 1.2),
    ("back_to_back", ["--clients", "1", "--seconds", "3", "--back-to-back"], "getstatus", 1.5),
    ("setup_series_20", ["--clients", "1", "--rate", "20", "--seconds", "5", "--series"],
     "series", 1.5),
]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def run_load(load, port, pid, user, password, options, figure):
    c0 = cpu_seconds(pid)
    r = subprocess.run([load, "--port", str(port), "--user", user, "--password", password]
                       + options, capture_output=True, text=True, timeout=120)
    cpu = cpu_seconds(pid) - c0
    out = {}
    for line in r.stdout.splitlines():
        name, value, _unit = line.split()
        out[name] = float(value)
    requests = out.get(figure + "_requests", 0)
    calls = requests * (20 if figure == "series" else 1)
    return {"p50_ms": out.get(figure + "_p50", -1), "p99_ms": out.get(figure + "_p99", -1),
            "requests": requests, "errors": out.get(figure + "_errors", 1),
            "cpu_us_per_call": 1e6 * cpu / calls if calls else -1, "rc": r.returncode,
            "stderr": r.stderr}


def main():
    onvifd, pantiltd, sim, keyfile, load, floor = sys.argv[1:7]
    check = "--check" in sys.argv[7:]
    user, (_level, password) = "viewer", fixture.USERS["viewer"]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10,
                         max_connections=256, max_per_peer=256)
    answers = tempfile.mkdtemp(prefix="onvif-floor-")
    floor_proc = None
    rows = []
    try:
        gw.wait_ready()
        r = subprocess.run([load, "--port", str(gw.port), "--user", user, "--password", password,
                            "--capture", answers], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            print("capturing the gateway's answers failed:\n" + r.stderr)
            return 1
        floor_proc = subprocess.Popen([floor, answers], stdout=subprocess.PIPE, text=True)
        floor_port = int(floor_proc.stdout.readline())
        for name, options, figure, target in SCENARIOS:
            g = run_load(load, gw.port, gw.gateway.pid, user, password, options, figure)
            f = run_load(load, floor_port, floor_proc.pid, user, password, options, figure)
            rows.append((name, g, f, target))
            time.sleep(0.5)
    finally:
        if floor_proc is not None:
            floor_proc.kill()
            floor_proc.wait()
        gw.close()
        shutil.rmtree(answers, ignore_errors=True)
    print("%-24s %10s %10s %7s %8s %12s %12s %7s" % (
        "scenario", "p50 ms", "floor ms", "ratio", "target", "cpu us/call", "floor us", "ratio"))
    missed = 0
    for name, g, f, target in rows:
        ratio = g["p50_ms"] / f["p50_ms"] if f["p50_ms"] > 0 else float("inf")
        cpu_ratio = (g["cpu_us_per_call"] / f["cpu_us_per_call"]
                     if f["cpu_us_per_call"] > 0 else float("inf"))
        ok = ratio <= target and g["errors"] == 0 and f["errors"] == 0
        missed += not ok
        print("%-24s %10.3f %10.3f %7.2f %8s %12.1f %12.1f %7.2f %s" % (
            name, g["p50_ms"], f["p50_ms"], ratio, "%.1fx" % target, g["cpu_us_per_call"],
            f["cpu_us_per_call"], cpu_ratio, "met" if ok else "MISS"))
        for who, x in (("gateway", g), ("floor", f)):
            if x["errors"] or x["rc"]:
                print("  %s: %d errors, load generator %d\n%s" % (who, x["errors"], x["rc"],
                                                                   x["stderr"][-2000:]))
    return 1 if check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
