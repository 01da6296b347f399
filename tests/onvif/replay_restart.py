#!/usr/bin/env python3
"""A captured token does not replay after a restart of the gateway: an Operator's
AbsoluteMove served once is refused after a clean stop (SIGTERM) and after a SIGKILL, and the
head's trace shows no motion from the replays; a client whose clock lags a second behind is
served at once after each restart.

Usage: replay_restart.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import username_token, USERS  # noqa: E402
import hostile  # noqa: E402


def settled(gw, seconds=20):
    """Until both axes stand in the trace (the last row of each has no velocity)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        last = hostile.positions(gw.trace_rows())
        if len(last) == 2 and all(v == "0" for _, v in last.values()):
            return True
        time.sleep(0.1)
    return False


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile)
    failures = []
    try:
        gw.wait_ready()
        captured = []
        for sig in (signal.SIGTERM, signal.SIGKILL):
            token = username_token("op", USERS["op"][1])
            x = "0.2" if sig == signal.SIGTERM else "-0.2"
            first = hostile.soap(gw, hostile.absolute(x=x), token)
            if first.status != 200:
                failures.append("the Operator's move was refused: %s" % first.status)
            captured.append((x, token))
            if not settled(gw):
                failures.append("the head does not settle after the move")
            rc = gw.restart_gateway(sig)
            if sig == signal.SIGTERM and rc != 0:
                failures.append("the gateway ended with %s after SIGTERM" % rc)
            rows = len(gw.trace_rows())
            for x_old, old in captured:
                again = hostile.soap(gw, hostile.absolute(x=x_old), old)
                if again.status != 400:
                    failures.append("a token from before the %s restart: %s, not refused"
                                    % (sig.name, again.status))
                else:
                    print("ok   a token from before the %s restart is refused" % sig.name)
            time.sleep(0.5)
            moved = [r for r in gw.trace_rows()[rows:] if r[4] != "0"]
            if moved:
                failures.append("the head moved after a replay: %s" % moved[:2])
            lagging = username_token("op", USERS["op"][1], created=fixture.iso_utc(-1))
            status = hostile.soap(gw, hostile.GET_STATUS, lagging).status
            if status != 200:
                failures.append("a client one second behind is refused after the %s restart: %s"
                                % (sig.name, status))
            else:
                print("ok   a client one second behind is served after the %s restart" % sig.name)
        rc = gw.stop_gateway()
        if rc != 0:
            failures.append("the gateway ended with %s" % rc)
        for f in failures:
            print("FAIL " + f)
        if failures:
            print(gw.log()[-3000:])
    finally:
        gw.close()
    print("replay after restart: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
