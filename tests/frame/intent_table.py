#!/usr/bin/env python3
"""One table of intents x axis kinds x front ends, on the simulated head.

Each intent (absolute, relative, continuous for 5 s, home, both axes at once with one refused,
...) is given on each kind of axis (endless and limited, each with FlipCoord off and on) through
each front end: the tool on the device, the tool through pantiltd, and raw D-Bus calls (the
per-axis methods and Head.Move). Every row expects one verdict and one final controller count
per axis in every column, read from the simulated head's trace, and no end-stop contact.

The columns are classes with one method, give(kind, row) -> Outcome; another front end (the
ONVIF gateway, the web page's API) is one more class in COLUMNS.

Usage: intent_table.py PANTILT PANTILTD SIM_LIBRARY KEYFILE HOLD_CALL [PANTILT_ONVIFD]
(PANTILT_ONVIFD: adds the gateway's columns, ONVIF and the web page's API.)
(HOLD_CALL: the raw client that stays on the bus while its continuous move runs; gdbus leaves
at once, and a continuous move belongs to its caller.)
Exit 0 when every row agrees, 1 otherwise, 77 when the bus tools are missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from sim_preload import sim_preload  # noqa: E402

R = 230400  # RotationSteps of the default head
PAN, TILT = 0, 1
AXIS_WORDS = ("pan", "tilt")
DEADLINE_S = 20.0
# pantiltd homes both axes before it is ready: a sanitizer build on a loaded machine takes
# many times as long as a plain one.
READY_S = 60.0
RUN_S = 5.0  # the continuous intents run this long (the intent's own length)


# --- The frame, as the table states its expectations ------------------------------------------

class Kind:
    """An axis kind: which axis of the default head it is, and whether it is mirrored."""

    def __init__(self, name, axis, flipped):
        self.name, self.axis, self.flipped = name, axis, flipped
        self.endless = axis == PAN
        self.max_pos = R if self.endless else 115200

    def count(self, host):
        """The controller count at rest of a host position (folded on an endless axis)."""
        c = self.max_pos - host if self.flipped else host
        return c % R if self.endless else c

    def home_host(self):
        return 0 if self.endless else 57600


KINDS = [Kind("endless", PAN, False), Kind("endless-mirrored", PAN, True),
         Kind("limited", TILT, False), Kind("limited-mirrored", TILT, True)]


def other_home(kind):
    """The other axis is the default head's, unmirrored, at its home."""
    return 57600 if kind.axis == PAN else 0


# --- The rows ---------------------------------------------------------------------------------
# Each row is a function of the kind giving: the words of the tool, the intents of Head.Move
# (pan, tilt) as GVariant text, the per-axis calls [(axis, method, args)], the verdict, and the
# final host positions (axis under test, other axis), None where timing sets it (an endless run).

def dict_text(d):
    if d is None:
        return "@a{sv} {}"
    items = []
    for k, v in d.items():
        if isinstance(v, str):
            items.append("'%s': <'%s'>" % (k, v))
        elif k == "speed":
            items.append("'%s': <uint32 %d>" % (k, v))
        else:
            items.append("'%s': <%d>" % (k, v))
    return "{" + ", ".join(items) + "}"


def intents(kind):
    a, w = kind.axis, AXIS_WORDS[kind.axis]
    o, ow = 1 - a, AXIS_WORDS[1 - a]
    home = kind.home_host()
    rows = []

    def row(name, words, move, calls, verdict, end, end_other=None, wait=True):
        rows.append(dict(name=name, words=words, move=move, calls=calls, verdict=verdict,
                         end=end, end_other=other_home(kind) if end_other is None else end_other,
                         wait=wait))

    def pair(mine, theirs):
        return (mine, theirs) if a == PAN else (theirs, mine)

    if kind.endless:
        to = 200000
        row("absolute, the shorter way across the flag", "move %s to %d s 200000" % (w, to),
            pair({"kind": "absolute", "position": to, "speed": 200000, "direction": "s"}, None),
            [(a, "AbsoluteMove", "%d 200000 s" % to)], "ok", to)
        row("absolute to the flag centre", "move %s to 0 n 200000" % w,
            pair({"kind": "absolute", "position": 0, "speed": 200000, "direction": "n"}, None),
            [(a, "AbsoluteMove", "0 200000 n")], "ok", 0)
        row("absolute beyond the revolution", "move %s to %d" % (w, R),
            pair({"kind": "absolute", "position": R, "speed": 50000}, None),
            [(a, "AbsoluteMove", "%d 50000 s" % R)], "invalid", home)
        row("relative over more than a turn", "move %s by 300000 200000" % w,
            pair({"kind": "relative", "distance": 300000, "speed": 200000}, None),
            [(a, "RelativeMove", "300000 200000")], "ok", (home + 300000) % R)
        row("continuous for 5 s", "run %s 20000 wait %s %d" % (w, w, RUN_S),
            pair({"kind": "continuous", "velocity": 20000}, None),
            [(a, "ContinuousMove", "20000")], "runs", None, wait=False)
        row("both axes, the pan refused", "move pan to %d move tilt to 60000" % R,
            ({"kind": "absolute", "position": R, "speed": 50000},
             {"kind": "absolute", "position": 60000, "speed": 50000}),
            [(PAN, "AbsoluteMove", "%d 50000 s" % R), (TILT, "AbsoluteMove", "60000 50000 s")],
            "invalid", home)
    else:
        row("absolute within the travel", "move %s to 100000 s 200000" % w,
            pair({"kind": "absolute", "position": 100000, "speed": 200000}, None),
            [(a, "AbsoluteMove", "100000 200000 s")], "ok", 100000)
        row("absolute to the border", "move %s to 0 s 200000" % w,
            pair({"kind": "absolute", "position": 0, "speed": 200000}, None),
            [(a, "AbsoluteMove", "0 200000 s")], "ok", 0)
        row("absolute outside the travel", "move %s to 200000" % w,
            pair({"kind": "absolute", "position": 200000, "speed": 50000}, None),
            [(a, "AbsoluteMove", "200000 50000 s")], "invalid", home)
        row("relative within the travel", "move %s by 50000 200000" % w,
            pair({"kind": "relative", "distance": 50000, "speed": 200000}, None),
            [(a, "RelativeMove", "50000 200000")], "ok", home + 50000)
        row("relative beyond the border", "move %s by 100000 200000" % w,
            pair({"kind": "relative", "distance": 100000, "speed": 200000}, None),
            [(a, "RelativeMove", "100000 200000")], "invalid", home)
        row("continuous up for 5 s: stops at the border", "run %s 30000 wait %s %d" % (w, w, RUN_S),
            pair({"kind": "continuous", "velocity": 30000}, None),
            [(a, "ContinuousMove", "30000")], "ok", 115200)
        row("continuous down for 5 s: stops at the border",
            "run %s -30000 wait %s %d" % (w, w, RUN_S),
            pair({"kind": "continuous", "velocity": -30000}, None),
            [(a, "ContinuousMove", "-- -30000")], "ok", 0)
        row("both axes, the tilt refused", "move pan to 1000 move tilt to 200000",
            ({"kind": "absolute", "position": 1000, "speed": 50000},
             {"kind": "absolute", "position": 200000, "speed": 50000}),
            [(PAN, "AbsoluteMove", "1000 50000 s"), (TILT, "AbsoluteMove", "200000 50000 s")],
            "invalid", home, end_other=0)
    row("both axes accepted", "move %s to 40000 s 200000 move %s to %d s 200000" % (
            w, ow, 100000 if o == TILT else 40000),
        pair({"kind": "absolute", "position": 40000, "speed": 200000},
             {"kind": "absolute", "position": 100000 if o == TILT else 40000, "speed": 200000}),
        [(a, "AbsoluteMove", "40000 200000 s"),
         (o, "AbsoluteMove", "%d 200000 s" % (100000 if o == TILT else 40000))],
        "ok", 40000, end_other=100000 if o == TILT else 40000)
    row("home", "home", "home", "home", "ok", home)
    # A preset: saved where an absolute move left the axis, then gone back to from home. Only
    # the gateway's front ends keep presets; the other columns have none ("n/a").
    row("preset: saved, left, gone back to", "preset", "preset", "preset", "ok",
        200000 if kind.endless else 100000)
    return rows


# --- The head's trace ---------------------------------------------------------------------------

def trace_rows(path, skip=0):
    """Rows (axis, count, event) of a trace file from row `skip` on."""
    rows = []
    try:
        with open(path) as f:
            for i, line in enumerate(f):
                if i == 0 or i < skip:
                    continue
                p = line.rstrip("\n").split(",")
                if len(p) >= 7:
                    rows.append((int(p[1]), int(p[2]), p[6]))
    except FileNotFoundError:
        pass
    return rows


def trace_length(path):
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


class Outcome:
    def __init__(self, verdict, counts, end_stops, detail=""):
        self.verdict, self.counts, self.end_stops, self.detail = verdict, counts, end_stops, detail

    def __str__(self):
        return "%s %s%s" % (self.verdict, self.counts, " END-STOP" if self.end_stops else "")


def verdict_of_rc(rc):
    return {0: "ok", 1: "invalid", 5: "runs", 6: "not_homed"}.get(rc, "exit %d" % rc)


# --- The columns --------------------------------------------------------------------------------

class Direct:
    """The tool on the device: a fresh process on an in-process head in virtual time, homed
    first, as a user runs it."""
    name = "tool"

    def __init__(self, env):
        self.env = env

    def start(self, kind, keyfile):
        self.keyfile = keyfile

    def stop(self):
        pass

    def give(self, kind, row):
        if row["move"] == "preset":
            return Outcome(NOT_ONE_CALL, [None, None], [])
        trace = os.path.join(self.env.work, "direct.csv")
        if os.path.exists(trace):
            os.unlink(trace)
        words = row["words"].split()
        if words[:1] != ["home"]:
            words = ["home"] + words
        if row["wait"] and row["words"] != "home":
            words += ["wait"]
        env = dict(os.environ, PANTILT_SIM_CLOCK="virtual", PANTILT_SIM_TRACE=trace,
                   LD_PRELOAD=self.env.sim)
        p = subprocess.run([self.env.tool, "-c", self.keyfile] + words, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=DEADLINE_S * 3)
        rows = trace_rows(trace)
        counts = [None, None]
        for axis, count, _ in rows:
            counts[axis] = count
        stops = [r for r in rows if r[2] == "end_stop"]
        return Outcome(verdict_of_rc(p.returncode), counts, stops, p.stderr.strip())


class Service:
    """pantiltd on its own in-process head, sped up, on a private bus: the axes are brought
    back home between rows, and each row's share of the trace is read."""

    def __init__(self, env):
        self.env = env
        self.proc = None

    def start(self, kind, keyfile):
        e = self.env
        if e.service_kind == kind.name:
            return
        e.stop_service()
        e.trace = os.path.join(e.work, "service-%s.csv" % kind.name)
        env = dict(os.environ, PANTILT_SIM_CLOCK="real", PANTILT_SIM_SPEEDUP="20",
                   PANTILT_SIM_TRACE=e.trace, LD_PRELOAD=e.sim)
        err = os.path.join(e.work, "service-%s.err" % kind.name)
        with open(err, "w") as f:
            e.service = subprocess.Popen([e.service_path, "--address", e.bus, "-c", keyfile],
                                         env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=f)
        e.service_kind = kind.name
        if not e.wait_for(lambda: e.state() == "ready", seconds=READY_S):
            with open(err) as f:
                said = f.read()
            if e.service.poll() is not None:
                raise RuntimeError("pantiltd exited with %s before it was ready: %s"
                                   % (e.service.returncode, said))
            raise RuntimeError("pantiltd was not ready within %d s (state %s): %s"
                               % (READY_S, e.state(), said))

    def stop(self):
        pass

    def restore(self, kind):
        e = self.env
        homes = [0, 57600]
        homes[kind.axis] = kind.home_host()
        if kind.axis == PAN:
            homes[TILT] = 57600
        else:
            homes[PAN] = 0
        e.gdbus("/org/halvern/PanTilt1", "org.halvern.PanTilt1.Head.Move",
                dict_text({"kind": "absolute", "position": homes[0], "speed": 300000}),
                dict_text({"kind": "absolute", "position": homes[1], "speed": 300000}))
        if not e.wait_for(lambda: e.at_rest(PAN) and e.at_rest(TILT)):
            raise RuntimeError("the axes did not come back to rest")

    def give(self, kind, row):
        e = self.env
        if row["move"] == "preset" and not getattr(self, "presets", False):
            return Outcome(NOT_ONE_CALL, [None, None], [])
        if getattr(self, "skips", None) is not None and self.skips(row):
            return Outcome(NOT_ONE_CALL, [None, None], [])
        self.restore(kind)
        before = trace_length(e.trace)
        verdict, detail = self.command(kind, row)
        if row["name"] == "home" and verdict == "ok":
            e.wait_for(lambda: e.state() == "ready", 60)
        if getattr(self, "held", None) is not None:
            # A continuous intent: its caller stays on the bus for the intent's length (5 s of
            # the head's time, sped up 20 times) and leaves, which stops the axis.
            moving = e.moving(kind.axis)
            self.held.wait(timeout=DEADLINE_S)
            self.held = None
            if verdict == "ok" and row["verdict"] == "runs":
                verdict = "runs" if moving else "stopped by itself"
        e.wait_for(lambda: e.at_rest(PAN) and e.at_rest(TILT))
        counts = [e.count(PAN), e.count(TILT)]
        stops = [r for r in trace_rows(e.trace, before) if r[2] == "end_stop"]
        return Outcome(verdict, counts, stops, detail)

    def stop_axis(self, axis):
        self.env.gdbus("/org/halvern/PanTilt1/" + AXIS_WORDS[axis],
                       "org.halvern.PanTilt1.Axis.Stop")


class ToolThroughService(Service):
    name = "tool --service"

    def command(self, kind, row):
        e = self.env
        words = row["words"].split()
        if row["wait"] and row["words"] != "home":
            words += ["wait"]
        env = dict(os.environ, PANTILT_SIM_CLOCK="real")
        p = subprocess.run([e.tool, "--service", "--bus-address=" + e.bus] + words, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=DEADLINE_S * 3)
        v = verdict_of_rc(p.returncode)
        return v, p.stderr.strip()


def bus_verdict(out):
    if out.strip() == "()":
        return "ok"
    for name, v in (("Error.InvalidArgument", "invalid"), ("Error.NotHomed", "not_homed")):
        if name in out:
            return v
    return "error: " + out.strip()


NOT_ONE_CALL = "n/a"


class RawAxisCalls(Service):
    """gdbus: the per-axis methods. A two-axis row would be two calls, which no one can judge
    whole (Head.Move is the call for it): that column is left out of those rows."""
    name = "gdbus Axis"

    @staticmethod
    def skips(row):
        return row["calls"] != "home" and len(row["calls"]) > 1

    def command(self, kind, row):
        e = self.env
        if row["calls"] == "home":
            return bus_verdict(e.gdbus("/org/halvern/PanTilt1",
                                       "org.halvern.PanTilt1.Head.GotoHome")), ""
        if len(row["calls"]) > 1:
            # Two calls cannot be judged whole: the first runs before the second is refused.
            return NOT_ONE_CALL, ""
        for axis, method, args in row["calls"]:
            if method == "ContinuousMove":
                out = e.hold_call("/org/halvern/PanTilt1/" + AXIS_WORDS[axis],
                                  "org.halvern.PanTilt1.Axis.ContinuousMove",
                                  "(%s,)" % args.replace("-- ", ""), self)
            else:
                out = e.gdbus("/org/halvern/PanTilt1/" + AXIS_WORDS[axis],
                              "org.halvern.PanTilt1.Axis." + method, *args.split())
            v = bus_verdict(out)
            if v != "ok":
                return v, out
        return "ok", ""


class RawHeadMove(Service):
    """gdbus: Head.Move, one call for both axes."""
    name = "gdbus Move"

    def command(self, kind, row):
        e = self.env
        if row["move"] == "home":
            return bus_verdict(e.gdbus("/org/halvern/PanTilt1",
                                       "org.halvern.PanTilt1.Head.GotoHome")), ""
        pan, tilt = row["move"]
        if any(d is not None and d.get("kind") == "continuous" for d in (pan, tilt)):
            out = e.hold_call("/org/halvern/PanTilt1", "org.halvern.PanTilt1.Head.Move",
                              "(%s, %s)" % (dict_text(pan), dict_text(tilt)), self)
        else:
            out = e.gdbus("/org/halvern/PanTilt1", "org.halvern.PanTilt1.Head.Move",
                          dict_text(pan), dict_text(tilt))
        return bus_verdict(out), out


COLUMNS = [Direct, ToolThroughService, RawAxisCalls, RawHeadMove]


# --- The bus and the service --------------------------------------------------------------------

class Env:
    def __init__(self, tool, service, sim):
        # LD_PRELOAD for the tool and pantiltd: the simulated head (and the sanitizer's
        # runtime ahead of it in a sanitizer build).
        self.tool, self.service_path, self.sim = tool, service, sim_preload(sim)
        self.work = tempfile.mkdtemp()
        self.service = None
        self.service_kind = None
        self.trace = None
        p = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                            "--print-pid=1"], capture_output=True, text=True, check=True)
        lines = p.stdout.split("\n")
        self.bus, self.bus_pid = lines[0].strip(), int(lines[1])

    def close(self):
        self.stop_service()
        try:
            os.kill(self.bus_pid, 15)
        except OSError:
            pass
        shutil.rmtree(self.work, ignore_errors=True)

    def stop_service(self):
        if self.service is not None:
            self.service.terminate()
            self.service.wait(timeout=DEADLINE_S)
        self.service = None
        self.service_kind = None

    def gdbus(self, path, method, *args):
        p = subprocess.run(["gdbus", "call", "--address", self.bus, "-d", "org.halvern.PanTilt1",
                            "-o", path, "-m", method] + list(args), capture_output=True,
                           text=True, timeout=DEADLINE_S)
        return (p.stdout + p.stderr).strip()

    def hold_call(self, path, method, args, column):
        """The call from a client that stays on the bus for the intent's length; its reply
        line, once it has come."""
        p = subprocess.Popen([self.hold, self.bus, path, method, args,
                              str(int(RUN_S / 20 * 1000))], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        column.held = p
        return p.stdout.readline().strip()

    def prop(self, path, iface, name):
        return self.gdbus(path, "org.freedesktop.DBus.Properties.Get", iface, name)

    def state(self):
        out = self.prop("/org/halvern/PanTilt1", "org.halvern.PanTilt1.Head", "State")
        return out.split("'")[1] if out.count("'") >= 2 else out

    def moving(self, axis):
        return "true" in self.prop("/org/halvern/PanTilt1/" + AXIS_WORDS[axis],
                                   "org.halvern.PanTilt1.Axis", "Moving")

    def at_rest(self, axis):
        return not self.moving(axis)

    def count(self, axis):
        out = self.gdbus("/org/halvern/PanTilt1/" + AXIS_WORDS[axis],
                         "org.halvern.PanTilt1.Registers.ReadRegister", "0x21")
        v = int(out.strip("(),").split()[-1])
        return v - (1 << 32) if v >= 1 << 31 else v

    def wait_for(self, cond, seconds=DEADLINE_S):
        """Until cond() holds, reading pantiltd's state (bounded)."""
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            if self.service is not None and self.service.poll() is not None:
                return False
            if cond():
                return True
            time.sleep(0.02)
        return False


def keyfile_for(kind, base, work):
    group = "[PanMotorBackend]" if kind.axis == PAN else "[TiltMotorBackend]"
    out, current = [], None
    for line in open(base):
        s = line.rstrip("\n")
        if s.startswith("["):
            current = s
        if current == group and s.startswith("FlipCoord="):
            s = "FlipCoord=" + ("true" if kind.flipped else "false")
        out.append(s)
    path = os.path.join(work, kind.name + ".conf")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return path


def main():
    if len(sys.argv) not in (6, 7):
        print(__doc__)
        return 2
    tool, service, sim, keyfile, hold = sys.argv[1:6]
    if len(sys.argv) == 7:
        # The gateway's front ends: ONVIF and the web page's API (tests/frame/gateway_columns.py).
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import gateway_columns
        COLUMNS.extend(gateway_columns.gateway_columns(Service, NOT_ONE_CALL, sys.argv[6]))
    if shutil.which("dbus-daemon") is None or shutil.which("gdbus") is None:
        print("SKIP: dbus-daemon or gdbus missing")
        return 77
    env = Env(tool, service, sim)
    env.hold = hold
    failures = 0
    try:
        columns = [c(env) for c in COLUMNS]
        print("%-17s %-44s %s" % ("kind", "intent", " | ".join(c.name for c in columns)))
        for kind in KINDS:
            kf = keyfile_for(kind, keyfile, env.work)
            for c in columns:
                c.start(kind, kf)
            for row in intents(kind):
                got = [c.give(kind, row) for c in columns]
                want_counts = [None, None]
                if row["end"] is not None:
                    want_counts[kind.axis] = kind.count(row["end"])
                other = Kind("", 1 - kind.axis, False)
                want_counts[1 - kind.axis] = other.count(row["end_other"])
                problems = []
                for c, o in zip(columns, got):
                    if o.verdict == NOT_ONE_CALL:
                        continue
                    if o.verdict != row["verdict"]:
                        problems.append("%s: verdict %s, expected %s (%s)" % (
                            c.name, o.verdict, row["verdict"], o.detail))
                    for axis in (PAN, TILT):
                        w = want_counts[axis]
                        c_ = o.counts[axis]
                        # An endless axis at rest is folded into its revolution by the
                        # library's next status poll: the same place either way.
                        if axis == PAN and c_ is not None:
                            c_ %= R
                        # The direct tool refused the line before it opened the head: no
                        # trace, nothing moved.
                        if c_ is None and o.verdict != "ok" and isinstance(c, Direct):
                            continue
                        if w is not None and c_ != w:
                            problems.append("%s: %s count %s, expected %s" % (
                                c.name, AXIS_WORDS[axis], o.counts[axis], w))
                    if o.end_stops:
                        problems.append("%s: end-stop contact %s" % (c.name, o.end_stops[:2]))
                status = "ok" if not problems else "FAIL"
                print("%-17s %-44s %s  %s" % (kind.name, row["name"],
                                              " | ".join("%s %s" % (o.verdict, o.counts)
                                                         for o in got), status))
                for p in problems:
                    print("    " + p)
                failures += len(problems) > 0
    finally:
        env.close()
    if failures:
        print("%d row(s) disagree" % failures)
        return 1
    print("every row: one verdict, one final count, no end-stop contact")
    return 0


if __name__ == "__main__":
    sys.exit(main())
