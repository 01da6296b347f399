#!/usr/bin/env python3
"""The web page's poll-to-page delay beside a plain D-Bus subscriber of pantiltd, and many
pages of different users following one held move, with pantiltd on the simulated head (real
time) and the gateway serving the page: web_follow does the measuring (see its header), this
sets the stage, with one user per page (the first an Operator, who holds the move; the rest
Users). Before the moves, the CPU that pantiltd and the bus take while the head rests with the
gateway on the bus (a machine may run many heads).

Usage: run_web_bench.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE WEB_FOLLOW
                        [--pages N] [--seconds S] [--no-idle] [--check]
--check: exit 1 when a target is missed (the page's p95 at most 1.3 times the subscriber's,
every page follows every poll, pantiltd at rest below 0.5 % of a core). Without it the
figures are printed and only a failed run (a login, a stream, a command, a missed update)
ends with 1.
"""

import os
import secrets
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "onvif", "hostile"))
import fixture  # noqa: E402

RATIO_P95 = 1.3
IDLE_CPU_PERCENT = 0.5
IDLE_SECONDS = 10


def option(rest, name, default):
    return rest[rest.index(name) + 1] if name in rest else default


def cpu_seconds(pid):
    """CPU time of all threads of a process so far, in nanoseconds' resolution (the
    scheduler's own account, /proc/PID/task/*/schedstat; the clock ticks of /proc/PID/stat
    are too coarse for a process that idles)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def main():
    onvifd, pantiltd, sim, keyfile, follow = sys.argv[1:6]
    rest = sys.argv[6:]
    pages = int(option(rest, "--pages", "100"))
    seconds = option(rest, "--seconds", "10")
    check = "--check" in rest
    users = {"page000": ("Operator", secrets.token_hex(8))}
    for i in range(1, pages):
        users["page%03d" % i] = ("User", secrets.token_hex(8))
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10, speedup=1,
                         web=True, users=users)
    figures = {}
    run_ok = False
    try:
        gw.wait_ready()
        if "--no-idle" not in rest:
            # At rest, the gateway on the bus: what pantiltd and the bus cost per second.
            bus = gw.procs[0].pid
            before = (cpu_seconds(gw.pantiltd.pid), cpu_seconds(bus), time.monotonic())
            time.sleep(IDLE_SECONDS)
            after = (cpu_seconds(gw.pantiltd.pid), cpu_seconds(bus), time.monotonic())
            span = after[2] - before[2]
            figures["idle_pantiltd_cpu_percent"] = 100 * (after[0] - before[0]) / span
            figures["idle_bus_cpu_percent"] = 100 * (after[1] - before[1]) / span
        users_file = os.path.join(gw.work, "follow-users")
        with open(users_file, "w") as f:
            for name in sorted(users):
                f.write("%s %s\n" % (name, users[name][1]))
        r = subprocess.run([follow, "--port", str(gw.web_port), "--bus", gw.bus,
                            "--users", users_file, "--pages", str(pages), "--seconds", seconds],
                           capture_output=True, text=True, timeout=int(seconds) * 4 + 120)
        sys.stderr.write(r.stderr)
        for line in r.stdout.splitlines():
            name, value, _unit = line.split()
            figures[name] = float(value)
        run_ok = r.returncode == 0
        if not run_ok:
            print("the run failed (%d)" % r.returncode)
            sys.stderr.write(gw.log()[-3000:])
    finally:
        gw.close()
    for k in sorted(figures):
        print("%-32s %10.3f" % (k, figures[k]))
    targets = [
        ("one page: p95 at most %.1fx the D-Bus subscriber's (%.2fx)"
         % (RATIO_P95, figures.get("one_ratio_p95", 99)),
         figures.get("one_ratio_p95", 99) <= RATIO_P95),
        ("%d pages opened and followed every poll (%d open, %d missed)"
         % (pages, figures.get("streams_open", 1 if pages == 1 else 0),
            figures.get("all_missed", figures.get("one_missed", -1))),
         run_ok),
    ]
    if "idle_pantiltd_cpu_percent" in figures:
        targets.append(("pantiltd at rest below %.1f %% of a core (%.3f %%)"
                        % (IDLE_CPU_PERCENT, figures["idle_pantiltd_cpu_percent"]),
                        figures["idle_pantiltd_cpu_percent"] < IDLE_CPU_PERCENT))
    for name, ok in targets:
        print("%-4s %s" % ("met" if ok else "MISS", name))
    if not run_ok:
        return 1
    return 1 if check and not all(ok for _, ok in targets) else 0


if __name__ == "__main__":
    sys.exit(main())
