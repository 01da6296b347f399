#!/usr/bin/env python3
"""The users file read again on SIGHUP by the running gateway: a user added with --add-user
(whose message says so) counts after the signal and not before; a file that is refused leaves
the users as they were, with a log line; a user taken out of the file is refused; a nonce used
before a reload cannot be replayed after it; a file that is gone leaves only the open
operations.

Usage: users_reload.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import http.client
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import envelope, username_token, USERS  # noqa: E402

DEVICE = "/onvif/device_service"
INFO = '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
DATE = '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
LATE = ("late", "Operator", "late pass 9")


class Failures(list):
    def check(self, ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.append(what)


def status(gw, body, header=""):
    c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=15)
    try:
        c.request("POST", DEVICE, body=envelope(body, header).encode(),
                  headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def as_user(gw, name, password):
    return status(gw, INFO, username_token(name, password))


def reload(gw, pattern, seconds=20):
    """SIGHUP, then until the gateway logs the next line that matches pattern."""
    before = len(re.findall(pattern, gw.log()))
    gw.gateway.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if len(re.findall(pattern, gw.log())) > before:
            return True
        if gw.gateway.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile)
    failures = Failures()
    try:
        name, level, password = LATE
        r = subprocess.run([onvifd, "-c", gw.config, "--add-user", name, "--level", level],
                           input=password + "\n", capture_output=True, text=True, timeout=30)
        failures.check(r.returncode == 0 and "SIGHUP" in r.stdout,
                       "--add-user says that a running gateway takes the user on SIGHUP: %r"
                       % r.stdout.strip())
        failures.check(as_user(gw, name, password) == 400, "the new user is refused before SIGHUP")
        used = username_token("viewer", USERS["viewer"][1])
        failures.check(status(gw, INFO, used) == 200, "a viewer's token is served once")

        failures.check(reload(gw, r"reload: 4 users from "), "SIGHUP: the file read again")
        failures.check(as_user(gw, name, password) == 200, "the new user is served after SIGHUP")
        failures.check(status(gw, INFO, used) == 400,
                       "the token used before the reload is a replay after it")

        # Refused files: readable by others, then malformed. The users stay as they were.
        os.chmod(gw.users, 0o644)
        failures.check(reload(gw, r"reload: .*group or others.*keeping the 4 users from before"),
                       "a file that others can read is refused with a log line")
        os.chmod(gw.users, 0o600)
        with open(gw.users) as f:
            text = f.read()
        with open(gw.users, "a") as f:
            f.write("[User broken]\nLevel=Nobody\n")
        failures.check(reload(gw, r"reload: .*broken.*keeping the 4 users from before"),
                       "a malformed file is refused with a log line")
        failures.check(as_user(gw, name, password) == 200 and as_user(gw, "op", USERS["op"][1]) == 200,
                       "after the refusals the users from before are served")

        # A user taken out of the file.
        kept = re.sub(r"\[User late\][^\[]*", "", text)
        with open(gw.users, "w") as f:
            f.write(kept)
        failures.check(reload(gw, r"reload: 3 users from "), "SIGHUP with a user taken out")
        failures.check(as_user(gw, name, password) == 400 and as_user(gw, "op", USERS["op"][1]) == 200,
                       "the user taken out is refused, the others are served")

        # No file: only the open operations.
        os.unlink(gw.users)
        failures.check(reload(gw, r"reload: no users file"), "SIGHUP without a users file")
        failures.check(as_user(gw, "op", USERS["op"][1]) != 200 and status(gw, DATE) == 200,
                       "without the file only the open operations are served")

        rc = gw.stop_gateway()
        failures.check(rc == 0, "the gateway ends cleanly after SIGTERM (%s)" % rc)
        if failures:
            print(gw.log()[-3000:])
    finally:
        gw.close()
    print("users reload checks: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
