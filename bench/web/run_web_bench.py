#!/usr/bin/env python3
"""The web page's poll-to-page delay beside a plain D-Bus subscriber of pantiltd, and many
pages of different users following one held move, with pantiltd on the simulated head (real
time) and the gateway serving the page: web_follow does the measuring (see its header), this
sets the stage, with one user per page (the first an Operator, who holds the move; the rest
Users). Before the moves, the CPU that pantiltd and the bus take while the head rests with the
gateway on the bus (a machine may run many heads).

With --browser NODE_DIR (a folder where puppeteer-core is installed, such as the browser
test's build/tests/web/node), the page itself in headless Chromium follows the first move too,
a user of its own, and its own figures (from the poll to its handling of the state, on the
page's clock) are set beside the subscriber's of the same move.

Usage: run_web_bench.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE WEB_FOLLOW
                        [--pages N] [--seconds S] [--no-idle] [--browser NODE_DIR] [--check]
--check: exit 1 when a target is missed (the page's p95 at most 1.3 times the subscriber's, on
its event stream and, with --browser, in Chromium; every page follows every poll; pantiltd at
rest below 0.5 % of a core). Without it the
figures are printed and only a failed run (a login, a stream, a command, a missed update)
ends with 1.
"""

import json
import os
import secrets
import select
import signal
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


def run_follow(command, timeout):
    """web_follow's figures ({name: value}) and whether its run went through."""
    r = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    sys.stderr.write(r.stderr)
    figures = {}
    for line in r.stdout.splitlines():
        name, value, _unit = line.split()
        figures[name] = float(value)
    return figures, r.returncode == 0


class Browser:
    """page_follow.mjs: the page in Chromium, logged in, its figures emptied once ready."""

    def __init__(self, node_dir, url, user, password):
        env = dict(os.environ, PANTILT_WEB_URL=url, PANTILT_USER=user, PANTILT_PASSWORD=password,
                   PANTILT_NODE_DIR=os.path.abspath(node_dir))
        self.node = subprocess.Popen(["node", os.path.join(here, "page_follow.mjs")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     start_new_session=True)
        line = self._line(30)
        if line != "ready":
            self.close()
            raise RuntimeError("the page in Chromium: %s" % (line or "no answer in 30 s"))

    def _line(self, seconds):
        ready, _, _ = select.select([self.node.stdout], [], [], seconds)
        return self.node.stdout.readline().strip() if ready else None

    def stats(self):
        self.node.stdin.write("stats\n")
        self.node.stdin.flush()
        line = self._line(10) or ""
        return json.loads(line[len("stats "):]) if line.startswith("stats ") else None

    def close(self):
        try:
            self.node.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.node.pid, signal.SIGKILL)
            self.node.wait()


def main():
    onvifd, pantiltd, sim, keyfile, follow = sys.argv[1:6]
    rest = sys.argv[6:]
    pages = int(option(rest, "--pages", "100"))
    seconds = option(rest, "--seconds", "10")
    check = "--check" in rest
    browser_dir = option(rest, "--browser", None)
    users = {"page000": ("Operator", secrets.token_hex(8))}
    for i in range(1, pages):
        users["page%03d" % i] = ("User", secrets.token_hex(8))
    if browser_dir is not None:
        users["browser"] = ("User", secrets.token_hex(8))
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
                if name.startswith("page"):
                    f.write("%s %s\n" % (name, users[name][1]))
        command = [follow, "--port", str(gw.web_port), "--bus", gw.bus, "--users", users_file,
                   "--seconds", seconds]
        timeout = int(seconds) * 4 + 120
        if browser_dir is None:
            got, run_ok = run_follow(command + ["--pages", str(pages)], timeout)
            figures.update(got)
        else:
            # The first move with the page in Chromium beside the first page's stream, then
            # the pages alone.
            page = Browser(browser_dir, "http://127.0.0.1:%d/" % gw.web_port, "browser",
                           users["browser"][1])
            try:
                got, run_ok = run_follow(command + ["--pages", "1"], timeout)
                figures.update(got)
                stats = page.stats()
            finally:
                page.close()
            if stats is None or stats["count"] == 0:
                print("the page in Chromium gave no figures (%s)" % stats)
                run_ok = False
            else:
                figures["browser_updates"] = stats["count"]
                figures["browser_page_p50"] = stats["p50"]
                figures["browser_page_p95"] = stats["p95"]
                figures["browser_page_max"] = stats["max"]
                figures["browser_out_of_order"] = stats["out_of_order"]
                for p in ("p50", "p95"):
                    if figures.get("one_dbus_" + p):
                        figures["browser_ratio_" + p] = (figures["browser_page_" + p]
                                                         / figures["one_dbus_" + p])
            if run_ok and pages > 1:
                got, run_ok = run_follow(command + ["--pages", str(pages), "--skip-one"], timeout)
                figures.update({k: v for k, v in got.items() if not k.startswith("one_")})
        if not run_ok:
            print("the run failed")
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
    if "browser_ratio_p95" in figures:
        targets.append(("the page in Chromium: p95 at most %.1fx the D-Bus subscriber's (%.2fx)"
                        % (RATIO_P95, figures["browser_ratio_p95"]),
                        figures["browser_ratio_p95"] <= RATIO_P95))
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
