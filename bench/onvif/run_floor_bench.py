#!/usr/bin/env python3
"""The gateway beside its floor: a minimal libsoup server (onvif_floor) answering the same
envelopes, driven by the same load generator in the same run, one after the other.

Figures: GetStatus p50 at 1, 50 and 200 clients (10 Hz each, kept connections); back-to-back
requests on one kept connection; a series of 20 set-up calls on one connection; and for
each, the server's CPU time per call (all its threads, from /proc/PID/task/*/schedstat), which
varies less than the wall time on a loaded machine. With --callgrind, also the instructions
per request of both on back-to-back requests (valgrind's callgrind, counted only while the
load runs), and how many of the gateway's are its SOAP side (server.c's handler: parsing,
authentication, the operation, the answer) rather than HTTP.

Usage: run_floor_bench.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE LOAD FLOOR
                          [--check] [--callgrind]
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
    """CPU time of all the process's threads, to the nanosecond (schedstat's run time)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e9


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


def annotate(out_file):
    """(total instructions, inclusive instructions of the gateway's SOAP handler or None)."""
    files = sorted(f for f in os.listdir(os.path.dirname(out_file))
                   if f.startswith(os.path.basename(out_file)))
    if not files:
        return None, None
    r = subprocess.run(["callgrind_annotate", "--inclusive=yes",
                        os.path.join(os.path.dirname(out_file), files[-1])],
                       capture_output=True, text=True, timeout=120)
    total = handler = None
    for line in r.stdout.splitlines():
        count = line.split(" ", 1)[0].replace(",", "")
        if "PROGRAM TOTALS" in line:
            total = int(count)
        elif ":handler [" in line and "pantilt-onvifd]" in line and handler is None:
            handler = int(count)
    return total, handler


def counted_run(pid, load, port, user, password, out_file):
    """Back-to-back requests with callgrind counting only while they run."""
    subprocess.run(["callgrind_control", "-i", "on", str(pid)], capture_output=True, timeout=60)
    r = subprocess.run([load, "--port", str(port), "--user", user, "--password", password,
                        "--clients", "1", "--seconds", "5", "--back-to-back"],
                       capture_output=True, text=True, timeout=120)
    subprocess.run(["callgrind_control", "-d", str(pid)], capture_output=True, timeout=60)
    requests = 0
    for line in r.stdout.splitlines():
        if line.startswith("getstatus_requests "):
            requests = int(float(line.split()[1]))
    total, handler = annotate(out_file)
    return requests, total, handler


def callgrind(onvifd, pantiltd, sim, keyfile, load, floor, answers, user, password):
    """Instructions per back-to-back GetStatus: the gateway (in all, and without its SOAP
    handler) and the floor."""
    work = tempfile.mkdtemp(prefix="onvif-callgrind-")
    wrapper = os.path.join(work, "onvifd")
    gw_out, floor_out = os.path.join(work, "gateway.cg"), os.path.join(work, "floor.cg")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\ncase "$*" in *--add-user*) exec %s "$@";; esac\n'
                'exec valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=%s %s "$@"\n'
                % (onvifd, gw_out, onvifd))
    os.chmod(wrapper, 0o755)
    figures = {}
    gw = fixture.Gateway(wrapper, pantiltd, sim, keyfile, request_timeout=30,
                         max_connections=256, max_per_peer=256)
    try:
        gw.wait_ready(seconds=180)
        figures["gateway"] = counted_run(gw.gateway.pid, load, gw.port, user, password, gw_out)
    finally:
        gw.close()
    fl = subprocess.Popen(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                           "--callgrind-out-file=" + floor_out, floor, answers],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        port = int(fl.stdout.readline())
        figures["floor"] = counted_run(fl.pid, load, port, user, password, floor_out)
    finally:
        fl.kill()
        fl.wait()
    shutil.rmtree(work, ignore_errors=True)
    (gn, gt, gh), (fn, ft, _) = figures["gateway"], figures["floor"]
    if not (gn and fn and gt and ft and gh):
        print("callgrind: no counts (%s)" % figures)
        return
    per_gw, per_soap, per_floor = gt / gn, gh / gn, ft / fn
    print("instructions per back-to-back GetStatus (callgrind, %d and %d requests):" % (gn, fn))
    print("  gateway in all      %8.0f  (%.2fx the floor)" % (per_gw, per_gw / per_floor))
    print("  of it, SOAP side    %8.0f  (parse, authentication, operation, answer)" % per_soap)
    print("  gateway's HTTP side %8.0f  (%.2fx the floor)" % (per_gw - per_soap,
                                                          (per_gw - per_soap) / per_floor))
    print("  floor               %8.0f" % per_floor)


def main():
    onvifd, pantiltd, sim, keyfile, load, floor = sys.argv[1:7]
    check = "--check" in sys.argv[7:]
    counts = "--callgrind" in sys.argv[7:]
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
    try:
        if counts:
            callgrind(onvifd, pantiltd, sim, keyfile, load, floor, answers, user, password)
    finally:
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
