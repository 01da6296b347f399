#!/usr/bin/env python3
"""The gateway's figures: GetStatus latency under 50 clients at 10 Hz each, the D-Bus read
behind it, idle CPU and memory of pantilt-onvifd, with pantiltd on the simulated head.

Usage: run_onvif_bench.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE LOAD [--check]
--check: exit 1 when a target is missed (p99 < 5 ms, p50 over D-Bus < 1 ms, idle CPU
< 0.5 %, RSS < 16 MB).
"""

import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "onvif", "hostile"))
import fixture  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime + stime


def memory_kib(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                out[k] = int(v.split()[0])
    return out


def main():
    onvifd, pantiltd, sim, keyfile, load = sys.argv[1:6]
    check = "--check" in sys.argv[6:]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10,
                         max_connections=128)
    figures = {}
    try:
        gw.wait_ready()
        pid = gw.gateway.pid
        time.sleep(1)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(10)
        figures["idle_cpu_percent"] = 100 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        figures["rss_idle_kib"] = memory_kib(pid)["VmRSS"]
        user, (level, password) = "viewer", fixture.USERS["viewer"]
        c0, t0 = cpu_seconds(pid), time.monotonic()
        r = subprocess.run([load, "--port", str(gw.port), "--user", user, "--password",
                            password, "--clients", "50", "--rate", "10", "--seconds", "10",
                            "--bus", gw.bus], capture_output=True, text=True, timeout=120)
        figures["load_cpu_percent"] = 100 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        sys.stderr.write(r.stderr)
        for line in r.stdout.splitlines():
            name, value, unit = line.split()
            figures["%s_%s" % (name, unit) if unit != "ms" else name + "_ms"] = float(value)
        mem = memory_kib(pid)
        figures["rss_after_load_kib"] = mem["VmRSS"]
        figures["rss_peak_kib"] = mem["VmHWM"]
        if r.returncode != 0:
            print("load generator failed (%d)" % r.returncode)
    finally:
        gw.close()
    for k in sorted(figures):
        print("%-28s %10.3f" % (k, figures[k]))
    added = figures.get("getstatus_p50_ms", 99) - figures.get("dbus_getall_p50_ms", 0)
    targets = [
        ("GetStatus p99 < 5 ms", figures.get("getstatus_p99_ms", 99) < 5),
        ("gateway adds < 1 ms at p50 over the D-Bus read (%.3f ms)" % added, added < 1),
        ("idle CPU < 0.5 %", figures["idle_cpu_percent"] < 0.5),
        ("RSS < 16 MB", figures.get("rss_peak_kib", 1 << 30) < 16 * 1024),
        ("no failed requests", figures.get("getstatus_errors_count", 1) == 0),
    ]
    for name, ok in targets:
        print("%-4s %s" % ("met" if ok else "MISS", name))
    return 1 if check and not all(ok for _, ok in targets) else 0


if __name__ == "__main__":
    sys.exit(main())
