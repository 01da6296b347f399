#!/usr/bin/env python3
"""A ContinuousMove's timeout stops its own run and nothing else. On the limited tilt a run
ends at the border long before its timeout; the next move on the tilt, the web page's held
arrow or another client's AbsoluteMove, is slow enough to be still on its way when that
timeout comes, and must still be on its way after it. So must the page's held arrow that takes
the endless pan over from a run still going. A run that goes on by itself is still stopped by
its timeout.

Usage: continuous_timeout.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import USERS  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import frontends  # noqa: E402

TIMEOUT_S = 2.0  # the ContinuousMove's Timeout, in the client's time
SLOW = 1000      # microsteps/s of the move after the run: 115200 steps take 5.8 s at 20x
TILT_HOME = 57600
TILT_BORDER = 115200
PAN = "/org/halvern/PanTilt1/pan"
TILT = "/org/halvern/PanTilt1/tilt"

failures = []


def check(ok, what):
    print("%-4s %s" % ("ok" if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def gdbus(gw, path, method, *args):
    r = subprocess.run(["gdbus", "call", "--address", gw.bus, "-d", "org.halvern.PanTilt1",
                        "-o", path, "-m", method] + list(args),
                       capture_output=True, text=True, timeout=10)
    return (r.stdout + r.stderr).strip()


def prop(gw, path, name):
    return gdbus(gw, path, "org.freedesktop.DBus.Properties.Get", "org.halvern.PanTilt1.Axis",
                 name)


def moving(gw, path):
    return "true" in prop(gw, path, "Moving")


def position(gw, path):
    return int(prop(gw, path, "Position").strip("(),<>").split()[-1])


def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return False


def at_home(gw):
    """The tilt back at its home, at rest, before a case."""
    gdbus(gw, TILT, "org.halvern.PanTilt1.Axis.AbsoluteMove", str(TILT_HOME), "300000", "s")
    return wait_for(lambda: not moving(gw, TILT) and position(gw, TILT) == TILT_HOME, 20)


def listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def web_jog(axis, direction):
    def start(gw, web):
        return web._verdict("/api/jog", {"axis": axis, "dir": direction})
    return start


def web_stop(axis):
    def stop(gw, web):
        web._verdict("/api/stop", {"axis": axis})
    return stop


def bus_move_down(gw, web):
    out = gdbus(gw, TILT, "org.halvern.PanTilt1.Axis.AbsoluteMove", "0", str(SLOW), "s")
    return out == "()", out


def bus_stop(gw, web):
    gdbus(gw, TILT, "org.halvern.PanTilt1.Axis.Stop")


# (what follows the run, the run's axis, its velocity, whether the run has ended first, start
# the next move, stop it). On the limited tilt the run ends at the border; on the endless pan
# the page's held arrow takes over while the run goes on.
CASES = [
    ("the web page's held arrow after a tilt run", TILT, 200000, True, web_jog("tilt", "-"),
     web_stop("tilt")),
    ("another client's AbsoluteMove after a tilt run", TILT, 200000, True, bus_move_down, bus_stop),
    ("the web page's held arrow during a pan run", PAN, 20000, False, web_jog("pan", "-"),
     web_stop("pan")),
]


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    # The page's own dead-man outlasts the case, so that only the ContinuousMove's timeout
    # could stop its held arrow.
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, web=True,
                         web_config="HeldMoveTimeout=10000\nHeldMoveSpeed=%d\n" % SLOW)
    web_port = gw.web_port
    try:
        gw.wait_ready()
        onvif = frontends.OnvifFrontEnd(gw.port, "op", USERS["op"][1], None)
        check(wait_for(lambda: listens(web_port), 20), "the web page listens")
        web = frontends.WebFrontEnd(web_port, "op", USERS["op"][1], None)
        for name, path, velocity, ended, start, stop in CASES:
            check(at_home(gw), "%s: the tilt rests at its home first" % name)
            axis = "tilt" if path == TILT else "pan"
            ok, text = onvif.continuous(seconds=TIMEOUT_S, **{axis: velocity})
            answered = time.monotonic()
            check(ok, "%s: ContinuousMove with Timeout PT%gS is taken (%s)" % (name, TIMEOUT_S, text))
            if ended:
                check(wait_for(lambda: not moving(gw, path), TIMEOUT_S / 2) and
                      position(gw, path) == TILT_BORDER,
                      "%s: the run ends at the border before its timeout" % name)
            ok, text = start(gw, web)
            check(ok, "%s: taken (%s)" % (name, text))
            check(wait_for(lambda: moving(gw, path), 2), "%s: the axis moves" % name)
            # Past the run's timeout: the slow move is still far from its end.
            time.sleep(max(0.0, answered + TIMEOUT_S + 1.0 - time.monotonic()))
            still = moving(gw, path)
            where = position(gw, path)
            check(still and (path == PAN or 0 < where < TILT_BORDER),
                  "%s: still runs after the run's timeout (moving %s at %d)" % (name, still, where))
            stop(gw, web)
            check(wait_for(lambda: not moving(gw, path), 5), "%s: stopped" % name)
        # The dead-man itself: a run that goes on is stopped at its timeout.
        ok, text = onvif.continuous(pan=20000, seconds=TIMEOUT_S)
        answered = time.monotonic()
        check(ok and wait_for(lambda: moving(gw, PAN), 2), "a run of the endless pan starts")
        check(wait_for(lambda: not moving(gw, PAN), TIMEOUT_S + 3) and
              time.monotonic() - answered >= TIMEOUT_S * 0.9,
              "the endless pan's run is stopped at its timeout")
    finally:
        gw.close()
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
