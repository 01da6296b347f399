#!/usr/bin/env python3
"""Runs node_onvif_test.js (the npm client node-onvif) against pantilt-onvifd on the simulated
head: the gateway as fixture.py starts it, the client as the Administrator "admin".

Usage: node_onvif_run.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE NODE_MODULES"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "hostile"))
import fixture  # noqa: E402


def main():
    if len(sys.argv) != 6:
        print(__doc__)
        return 2
    onvifd, pantiltd, sim, keyfile, modules = sys.argv[1:]
    if not os.path.isdir(os.path.join(modules, "node-onvif")):
        print("FAIL: no node-onvif in %s (the onvif.npm_ci fixture)" % modules)
        return 1
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10)
    try:
        gw.wait_ready()
        env = dict(os.environ, NODE_PATH=modules, ONVIF_PORT=str(gw.port), ONVIF_USER="admin",
                   ONVIF_PASSWORD=fixture.USERS["admin"][1], SIM_TRACE=gw.trace)
        rc = subprocess.run(["node", os.path.join(HERE, "node_onvif_test.js")], env=env,
                            timeout=180).returncode
        if rc != 0:
            print("--- gateway log\n" + gw.log())
        return rc
    finally:
        gw.close()


if __name__ == "__main__":
    sys.exit(main())
