#!/usr/bin/env python3
"""A client that makes its WS-Security nonce from the current second and gives each request
a new Created: a ContinuousMove, then a Stop 100 ms later with the same nonce. The Stop is
served and the head stands within 200 ms of it, as the head's trace shows; the same token
sent again is still a replay.

Usage: coarse_nonce.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import username_token, USERS  # noqa: E402
import hostile  # noqa: E402

SPEEDUP = 20  # the simulated head's time runs this much faster than the client's
STOP = ("<tptz:Stop><tptz:ProfileToken>%s</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt>"
        "</tptz:Stop>" % hostile.PROFILE)


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, speedup=SPEEDUP)
    failures = []
    try:
        gw.wait_ready()
        gw.wait_settled()
        rows_before = len(gw.trace_rows())
        # Both requests within one second of the client's clock: start early in a second.
        while time.time() % 1.0 > 0.3:
            time.sleep(0.02)
        nonce = str(int(time.time())).encode()
        move_token = username_token("op", USERS["op"][1], nonce=nonce)
        move_sent = time.monotonic()
        move = hostile.soap(gw, hostile.continuous("0.3", timeout="PT5S"), move_token)
        time.sleep(0.1)  # the client's own pace: its Stop 100 ms after the move's answer
        stop_token = username_token("op", USERS["op"][1], nonce=nonce)
        stop = hostile.soap(gw, STOP, stop_token)
        stop_answered = time.monotonic()
        print("ContinuousMove %s, Stop %s, one nonce %s" % (move.status, stop.status, nonce))
        if move.status != 200 or stop.status != 200:
            failures.append("refused: ContinuousMove %s, Stop %s" % (move.status, stop.status))
        # The head's trace: pan's motion from its first row with a velocity to the row where
        # it stands again.
        deadline = stop_answered + 10
        pan = []
        while time.monotonic() < deadline:
            pan = [r for r in gw.trace_rows()[rows_before:] if r[1] == "0"]
            moving = [r for r in pan if r[4] != "0"]
            if moving and pan[-1][4] == "0" and pan.index(moving[-1]) < len(pan) - 1:
                break
            time.sleep(0.05)
        moving = [r for r in pan if r[4] != "0"]
        if not moving:
            failures.append("the trace shows no motion of pan")
        else:
            first = int(moving[0][0])
            stood = next((int(r[0]) for r in pan[pan.index(moving[-1]):] if r[4] == "0"), None)
            if stood is None:
                failures.append("pan still moves in the trace")
            else:
                ran_ms = (stood - first) / 1000.0 / SPEEDUP
                # Moving starts at the earliest once the move is sent and must end within
                # 200 ms of the Stop's answer (a replayed Stop refused would leave it running
                # to its 5 s timeout). The bound is what this client took between the two, as
                # a loaded machine may hold it far longer than its 100 ms pace.
                bound_ms = (stop_answered - move_sent) * 1000.0 + 200
                print("pan moved for %.0f ms of the client's time (bound %.0f ms)"
                      % (ran_ms, bound_ms))
                if ran_ms > bound_ms:
                    failures.append("pan moved for %.0f ms, more than the %.0f ms from the "
                                    "move's request to the Stop's answer + 200 ms"
                                    % (ran_ms, bound_ms - 200))
        again = hostile.soap(gw, STOP, stop_token)
        if again.status != 400:
            failures.append("the Stop's token sent again: %s, not refused" % again.status)
        rc = gw.stop_gateway()
        if rc != 0:
            failures.append("the gateway ended with %s" % rc)
        for f in failures:
            print("FAIL " + f)
        if failures:
            print(gw.log()[-3000:])
    finally:
        gw.close()
    print("coarse nonce: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
