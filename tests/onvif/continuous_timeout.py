#!/usr/bin/env python3
"""A ContinuousMove's timeout stops its own run and nothing else. On the limited tilt a run
ends at the border long before its timeout; the next move on the tilt, the web page's held
arrow or another client's AbsoluteMove, is slow enough to be still on its way when that
timeout comes, and must still be on its way after it. A run that goes on (the endless pan) is
still stopped by its timeout.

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


def web_jog_down(gw, web):
    return web._verdict("/api/jog", {"axis": "tilt", "dir": "-"})


def web_stop(gw, web):
    web._verdict("/api/stop", {"axis": "tilt"})


def bus_move_down(gw, web):
    out = gdbus(gw, TILT, "org.halvern.PanTilt1.Axis.AbsoluteMove", "0", str(SLOW), "s")
    return out == "()", out


def bus_stop(gw, web):
    gdbus(gw, TILT, "org.halvern.PanTilt1.Axis.Stop")


# The move that follows a run ended at the border: (name, start it, stop it).
FOLLOWERS = [
    ("the web page's held arrow", web_jog_down, web_stop),
    ("another client's AbsoluteMove", bus_move_down, bus_stop),
]


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    web_port = fixture.free_port()
    # The page's own dead-man outlasts the case, so that only the ContinuousMove's timeout
    # could stop its held arrow.
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile,
                         extra_config="[Web]\nEnabled=true\nListen=127.0.0.1\nPort=%d\n"
                                      "Assets=%s\nHeldMoveTimeout=10000\nHeldMoveSpeed=%d\n"
                                      % (web_port, fixture.WEB_ASSETS, SLOW))
    try:
        gw.wait_ready()
        onvif = frontends.OnvifFrontEnd(gw.port, "op", USERS["op"][1], None)
        check(wait_for(lambda: listens(web_port), 20), "the web page listens")
        web = frontends.WebFrontEnd(web_port, "op", USERS["op"][1], None)
        for name, start, stop in FOLLOWERS:
            check(at_home(gw), "%s: the tilt rests at its home first" % name)
            ok, text = onvif.continuous(tilt=200000, seconds=TIMEOUT_S)
            answered = time.monotonic()
            check(ok, "%s: ContinuousMove up with Timeout PT%gS is taken (%s)" % (name, TIMEOUT_S, text))
            check(wait_for(lambda: not moving(gw, TILT), TIMEOUT_S / 2) and
                  position(gw, TILT) == TILT_BORDER,
                  "%s: the run ends at the border before its timeout" % name)
            ok, text = start(gw, web)
            check(ok, "%s is taken (%s)" % (name, text))
            check(wait_for(lambda: moving(gw, TILT), 2), "%s: the tilt moves" % name)
            # Past the run's timeout: the slow move is still far from its end.
            time.sleep(max(0.0, answered + TIMEOUT_S + 1.0 - time.monotonic()))
            still = moving(gw, TILT)
            where = position(gw, TILT)
            check(still and 0 < where < TILT_BORDER,
                  "%s still runs after the run's timeout (moving %s at %d)" % (name, still, where))
            stop(gw, web)
            check(wait_for(lambda: not moving(gw, TILT), 5), "%s: stopped" % name)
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
