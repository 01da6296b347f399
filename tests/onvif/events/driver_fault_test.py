#!/usr/bin/env python3
"""Driver faults as alarms, end to end: pantiltd on the simulated head served by its own
process (pantilt-sim-head), the gateway in front. A fault set in the head at a moment the test
chooses (pantilt-sim-head --inject) reaches a PullPoint subscriber as ptev:Supervision/
DriverFault and as a Finding of kind driver-fault on that axis, with the faults named; its
clearing comes once, the other axis says nothing, and pantiltd keeps both findings.

Usage: driver_fault_test.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE PANTILT_SIM_HEAD
"""

import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import events_test as ev  # noqa: E402
from events_test import check  # noqa: E402


def inject(simhead, sock, axis, fault):
    r = subprocess.run([simhead, "--inject", sock, axis, fault], capture_output=True, text=True,
                       timeout=20)
    return check(r.returncode == 0, "--inject %s %s: %s%s" % (axis, fault, r.stdout, r.stderr))


def alarms(seen):
    """(topic leaf, axis, text) of the driver-fault messages seen."""
    out = []
    for topic, _, source, data in seen:
        if topic == "ptev:Supervision/DriverFault":
            out.append(("DriverFault", source.get("Axis"), data.get("Text")))
        elif topic == "ptev:Supervision/Finding" and data.get("Kind") == "driver-fault":
            out.append(("Finding", source.get("Axis"), data.get("Text")))
    return out


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    onvifd, pantiltd, sim, keyfile, simhead = sys.argv[1:]
    work = tempfile.mkdtemp(prefix="driver-fault-")
    sock = os.path.join(work, "head.sock")
    log = open(os.path.join(work, "head.log"), "w")
    head = subprocess.Popen([simhead, "-s", sock, "-x", "20"], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)
    gw = None
    try:
        deadline = time.monotonic() + ev.WAIT_S
        while not os.path.exists(sock) and time.monotonic() < deadline and head.poll() is None:
            time.sleep(0.02)
        if not check(os.path.exists(sock), "the head server listens"):
            return 1
        os.environ["PANTILT_SIM_SOCKET"] = sock
        gw = ev.fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=30)
        gw.wait_ready()
        _, path = ev.subscribe_pull(gw, topic="ptev:Supervision//.")
        check(path is not None, "a PullPoint subscription on the supervision topics")
        seen = []
        ev.pull(gw, path, timeout="PT0S")
        # An overtemperature shutdown with its pre-warning on tilt.
        inject(simhead, sock, "tilt", "driver=ot,otpw")
        want = ("DriverFault", "tilt", "driver fault: ot, otpw")
        m = ev.pull_until(gw, path, lambda m: want in alarms([m]), seen)
        check(m is not None, "the DriverFault of tilt arrives: %s" % alarms(seen))
        # The chip has cooled: both clear.
        inject(simhead, sock, "tilt", "driver=")
        want_clear = ("DriverFault", "tilt", "driver fault cleared")
        m = ev.pull_until(gw, path, lambda m: want_clear in alarms([m]), seen)
        check(m is not None, "its clearing arrives: %s" % alarms(seen))
        # Nothing more comes: a pull that waits a moment brings no other driver fault.
        seen.extend(ev.messages_of(ev.pull(gw, path, timeout="PT1S")))
        got = alarms(seen)
        check(sorted(got) == sorted([want, ("Finding", "tilt", "driver fault: ot, otpw"),
                                     want_clear, ("Finding", "tilt", "driver fault cleared")]),
              "each once, as a Finding of kind driver-fault and as a DriverFault, on tilt only: %s"
              % got)
        r = ev.dbus(gw, "/org/halvern/PanTilt1", "org.halvern.PanTilt1.Head", "RecentFindings")
        kept = r.stdout
        first = kept.find("'tilt', 'driver-fault', 'driver fault: ot, otpw'")
        second = kept.find("'tilt', 'driver-fault', 'driver fault cleared'")
        check(0 <= first < second, "pantiltd keeps both findings, in order: %s" % kept)
        check("'pan', 'driver-fault'" not in kept, "none on pan: %s" % kept)
        ev.soap(gw, path, "<wsnt:Unsubscribe/>")
    finally:
        if ev.failures and gw is not None:
            print(gw.log()[-3000:])
        if gw is not None:
            gw.close()
        head.terminate()
        try:
            head.wait(timeout=10)
        except subprocess.TimeoutExpired:
            head.kill()
            head.wait()
        log.close()
        subprocess.run(["rm", "-rf", work])
    print("FAILED: %d" % len(ev.failures) if ev.failures else "PASSED")
    return 1 if ev.failures else 0


if __name__ == "__main__":
    sys.exit(main())
