#!/usr/bin/env python3
"""The events' latency: 20 PullPoint subscribers wait on the gateway while the simulated head's
pan loses steps; each one's delay from pantiltd's signal on the bus to the PullMessages answer
that holds the finding. Target: every one within 500 ms.

Usage: run_events_bench.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE [ROUNDS] [--check]
--check: exit 1 when a round misses the target.
"""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "onvif", "events"))
import events_test  # noqa: E402

SUBSCRIBERS = 20
TARGET_S = 0.5


def main():
    args = [a for a in sys.argv[1:] if a != "--check"]
    check = "--check" in sys.argv[1:]
    rounds = int(args[4]) if len(args) > 4 else 3
    worst = []
    for r in range(rounds):
        # One finding per head: the slip happens once, so each round has a head of its own.
        gw = events_test.start(args[:4], n_extra=SUBSCRIBERS)
        try:
            latencies, _ = events_test.fan_out(gw, SUBSCRIBERS)
        finally:
            gw.close()
        if latencies is None or any(x is None for x in latencies):
            print("round %d: not every subscriber got the finding" % r)
            worst.append(float("inf"))
            continue
        done = sorted(latencies)
        worst.append(done[-1])
        print("round %d: %d subscribers, median %.1f ms, max %.1f ms after pantiltd's signal"
              % (r, len(done), 1000 * done[len(done) // 2], 1000 * done[-1]))
    met = all(w <= TARGET_S for w in worst)
    print("target (each within %d ms): %s" % (1000 * TARGET_S, "met" if met else "MISSED"))
    return 1 if check and not met else 0


if __name__ == "__main__":
    sys.exit(main())
