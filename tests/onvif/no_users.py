#!/usr/bin/env python3
"""A gateway started without a users file: the open operations are served, every protected
one and every login of the web page is refused (the gateway keeps running), nothing moves;
after a users file appears and SIGHUP, both the ONVIF services and the web page take its
users, and a later reload that removes or demotes a user ends or lowers its web sessions
and their event streams.

Usage: no_users.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import envelope, username_token, USERS, WebClient  # noqa: E402
import hostile  # noqa: E402

DATE = '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'


class Failures(list):
    def check(self, ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.append(what)


def reload(gw, pattern, seconds=20):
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
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, users={}, web=True)
    failures = Failures()
    try:
        gw.wait_ready()
        gw.wait_settled()
        rows_before = len(gw.trace_rows())
        failures.check(not os.path.exists(gw.users), "no users file")
        open_op = hostile.http_request(gw, hostile.DEVICE, envelope(DATE).replace(
            "<s:Header></s:Header>", ""))
        failures.check(open_op.status == 200, "an open operation without a SOAP Header is served")
        token = hostile.soap(gw, hostile.absolute(), username_token("op", USERS["op"][1]))
        failures.check(token.status == 400 and token.fault() is not None
                       and token.fault()[1][:1] == ["ter:NotAuthorized"],
                       "a protected operation with a UsernameToken: 400 ter:NotAuthorized (%s)"
                       % token.status)
        bare = hostile.soap(gw, hostile.absolute(), header="")
        failures.check(bare.status == 401, "a protected operation without credentials: 401")
        digest = hostile.digest(gw, USERS["op"][1])
        failures.check(digest.status == 401, "a protected operation with HTTP Digest: 401")

        web = WebClient(gw)
        for user, password in (("op", USERS["op"][1]), ("admin", ""), ("", "")):
            status = web.login(user, password)
            failures.check(status == 401, "web login %r without users: %s" % (user, status))
        failures.check(gw.gateway.poll() is None, "the gateway keeps running")
        status, _ = web.request("GET", "/")
        failures.check(status == 200, "the page is still served")
        time.sleep(0.3)
        moved = [r for r in gw.trace_rows()[rows_before:] if r[4] != "0"]
        failures.check(not moved, "nothing moved")

        # A users file appears: both take its users at SIGHUP.
        for name, (level, password) in USERS.items():
            gw.add_user(name, level, password)
        failures.check(reload(gw, r"reload: 3 users from "), "SIGHUP: three users")
        status = hostile.soap(gw, hostile.GET_STATUS).status
        failures.check(status == 200, "the Operator's token is served (%s)" % status)
        admin, viewer = WebClient(gw), WebClient(gw)
        failures.check(admin.login("admin", USERS["admin"][1]) == 200, "the web login of admin")
        failures.check(viewer.login("viewer", USERS["viewer"][1]) == 200, "the web login of viewer")
        status, stream = viewer.open_stream()
        failures.check(status == 200, "the viewer's event stream runs (%s)" % status)

        # The viewer is taken out, the administrator demoted: the viewer's session and its
        # stream end, the administrator's session goes on as an Operator.
        with open(gw.users) as f:
            text = f.read()
        text = re.sub(r"\[User viewer\][^\[]*", "", text)
        text = text.replace("Level=Administrator", "Level=Operator")
        with open(gw.users, "w") as f:
            f.write(text)
        failures.check(reload(gw, r"reload: 2 users from "), "SIGHUP: viewer gone, admin demoted")
        failures.check(fixture.stream_ended(stream), "the viewer's event stream ended")
        stream.close()
        failures.check(viewer.session()[0] == 401, "the viewer's session ended")
        status, reply = admin.session()
        failures.check(status == 200 and reply.get("level") == "Operator",
                       "the administrator's session goes on as an Operator (%s %s)"
                       % (status, reply))
        rc = gw.stop_gateway()
        failures.check(rc == 0, "the gateway ends cleanly after SIGTERM (%s)" % rc)
        if failures:
            print(gw.log()[-3000:])
    finally:
        gw.close()
    print("no users file checks: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
