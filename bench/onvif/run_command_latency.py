#!/usr/bin/env python3
"""The gateway's command latency beside a single D-Bus call to pantiltd, with pantiltd on the
simulated head: the same two-axis absolute move through ONVIF and as one Head.Move, to the
reply and to the first register write in the head's trace.

Usage: run_command_latency.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE LATENCY
                              [--rounds N] [--check]
--check: exit 1 when the gateway takes more than 1.5 times the D-Bus call at p50 (reply or
first write).
"""

import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "onvif", "hostile"))
import fixture  # noqa: E402

TARGET = 1.5


def main():
    onvifd, pantiltd, sim, keyfile, latency = sys.argv[1:6]
    rest = sys.argv[6:]
    check = "--check" in rest
    rounds = rest[rest.index("--rounds") + 1] if "--rounds" in rest else "100"
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10, speedup=1)
    figures = {}
    try:
        gw.wait_ready()
        user, (level, password) = "op", fixture.USERS["op"]
        r = subprocess.run([latency, "--port", str(gw.port), "--user", user, "--password", password,
                            "--bus", gw.bus, "--trace", gw.trace, "--rounds", rounds],
                           capture_output=True, text=True, timeout=600)
        sys.stderr.write(r.stderr)
        for line in r.stdout.splitlines():
            name, value, _unit = line.split()
            figures[name] = float(value)
        if r.returncode != 0:
            print("the latency run failed (%d)" % r.returncode)
    finally:
        gw.close()
    for k in sorted(figures):
        print("%-24s %10.3f" % (k, figures[k]))
    targets = [
        ("reply p50 at most %.1fx the D-Bus call's (%.2fx)" % (TARGET, figures.get("ratio_reply_p50", 99)),
         figures.get("ratio_reply_p50", 99) <= TARGET),
        ("first write p50 at most %.1fx the D-Bus call's (%.2fx)" % (TARGET, figures.get("ratio_write_p50", 99)),
         figures.get("ratio_write_p50", 99) <= TARGET),
        ("no failed commands", figures.get("onvif_errors", 1) == 0 and figures.get("dbus_errors", 1) == 0),
    ]
    for name, ok in targets:
        print("%-4s %s" % ("met" if ok else "MISS", name))
    return 1 if check and not all(ok for _, ok in targets) else 0


if __name__ == "__main__":
    sys.exit(main())
