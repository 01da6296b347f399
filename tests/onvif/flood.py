#!/usr/bin/env python3
"""One viewer account against the others: from its own address it floods valid tokens
(created as far ahead as allowed, and 290 s ahead), guesses the administrator's, the
operator's and made-up users' passwords with UsernameTokens, HTTP Digest and the web login,
logs in to the web page again and again and opens event streams. Meanwhile an administrator
and an operator keep working from theirs: every one of their requests is served, before,
during and after the flood, and the administrator's web session and event stream live on.

The flood's phases are counted, not timed: "during" lasts until every flooding thread has
done its share, however fast the machine is.

Usage: flood.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import envelope, username_token, USERS, WebClient  # noqa: E402
import hostile  # noqa: E402

WORKERS = "127.0.0.1"
VIEWER = "127.0.0.2"
INFO = '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
PRESETS = ("<tptz:GetPresets><tptz:ProfileToken>%s</tptz:ProfileToken></tptz:GetPresets>"
           % hostile.PROFILE)
SHARE = 150      # requests of each flooding thread before "during" may end
DEADLINE_S = 120


class Flood:
    def __init__(self, gw):
        self.gw = gw
        self.stop = threading.Event()
        self.counts = {}
        self.statuses = {}
        self.errors = []
        self.streams = []
        self.lock = threading.Lock()

    def count(self, name, status):
        with self.lock:
            self.counts[name] = self.counts.get(name, 0) + 1
            self.statuses.setdefault(name, {})
            self.statuses[name][status] = self.statuses[name].get(status, 0) + 1

    def run(self, name, step):
        def loop():
            try:
                while not self.stop.is_set():
                    self.count(name, step())
            except Exception as e:  # noqa: BLE001 - a flooding thread that dies is a failure
                self.errors.append("%s: %s: %s" % (name, type(e).__name__, e))
        t = threading.Thread(target=loop, name=name, daemon=True)
        t.start()
        return t

    def tokens(self):
        ahead = 9 if self.counts.get("tokens", 0) % 2 == 0 else 290
        token = username_token("viewer", USERS["viewer"][1], created=fixture.iso_utc(ahead))
        return (ahead, hostile.soap(self.gw, INFO, token, path=hostile.DEVICE,
                                    source=VIEWER).status)

    def guesses(self):
        n = self.counts.get("guesses", 0)
        user = ("admin", "op", "ghost%d" % (n % 50))[n % 3]
        r = hostile.soap(self.gw, hostile.absolute(), username_token(user, "guess %d" % n),
                         source=VIEWER)
        return (r.status, "braked" if b"too many wrong passwords" in r.body else "checked")

    def digest_guesses(self):
        first = hostile.http_request(self.gw, hostile.PTZ, envelope(hostile.absolute()),
                                     source=VIEWER)
        challenge = [c for c in first.headers.get("www-authenticate", []) if "SHA-256" in c]
        auth = fixture.digest_authorization(challenge[0], "admin", "guess", "POST", hostile.PTZ)
        return hostile.http_request(self.gw, hostile.PTZ, envelope(hostile.absolute()),
                                    {"Authorization": auth}, source=VIEWER).status

    def web(self):
        n = self.counts.get("web", 0)
        client = WebClient(self.gw, source=VIEWER)
        if n % 4 == 3:
            return ("guess", client.login("admin", "guess %d" % n))
        status = client.login("viewer", USERS["viewer"][1])
        if status == 200 and n % 4 == 1:
            stream_status, s = client.open_stream()
            if stream_status == 200:
                with self.lock:
                    self.streams.append(s)
            else:
                s.close()
            return ("stream", stream_status)
        return ("login", status)


class Work:
    """The administrator's and the operator's requests, each of which must be served."""

    def __init__(self, gw):
        self.gw = gw
        self.served = 0
        self.refused = []
        self.admin_web = WebClient(gw, source=WORKERS)

    def expect(self, what, status):
        if status == 200:
            self.served += 1
        else:
            self.refused.append("%s: %s" % (what, status))

    def digest_get_status(self):
        first = hostile.http_request(self.gw, hostile.PTZ, envelope(hostile.GET_STATUS),
                                     source=WORKERS)
        challenge = [c for c in first.headers.get("www-authenticate", []) if "SHA-256" in c]
        if first.status != 401 or not challenge:
            return first.status
        auth = fixture.digest_authorization(challenge[0], "op", USERS["op"][1], "POST",
                                            hostile.PTZ)
        return hostile.http_request(self.gw, hostile.PTZ, envelope(hostile.GET_STATUS),
                                    {"Authorization": auth}, source=WORKERS).status

    def round(self, phase):
        gw = self.gw
        self.expect(phase + " operator GetStatus", hostile.soap(
            gw, hostile.GET_STATUS, hostile.as_user("op"), source=WORKERS).status)
        self.expect(phase + " operator GetStatus (HTTP Digest)", self.digest_get_status())
        self.expect(phase + " operator RelativeMove", hostile.soap(
            gw, hostile.relative("0.001"), hostile.as_user("op"), source=WORKERS).status)
        self.expect(phase + " administrator GetPresets", hostile.soap(
            gw, PRESETS, hostile.as_user("admin"), source=WORKERS).status)
        self.expect(phase + " administrator GetDeviceInformation", hostile.soap(
            gw, INFO, hostile.as_user("admin"), path=hostile.DEVICE, source=WORKERS).status)
        self.expect(phase + " administrator's web session", self.admin_web.session()[0])
        for name in ("admin", "op"):
            client = WebClient(gw, WORKERS)
            self.expect("%s %s's web login" % (phase, name), client.login(name, USERS[name][1]))
            self.expect("%s %s's web logout" % (phase, name), client.logout())


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, web=True, request_timeout=10)
    problems = []
    flood = None
    try:
        gw.wait_ready()
        work = Work(gw)
        if work.admin_web.login("admin", USERS["admin"][1]) != 200:
            problems.append("the administrator's first web login was refused")
        status, admin_stream = work.admin_web.open_stream()
        if status != 200:
            problems.append("the administrator's event stream: %s" % status)
        for _ in range(2):
            work.round("before")
        rounds_before = work.served

        flood = Flood(gw)
        start = time.monotonic()
        threads = [flood.run("tokens", flood.tokens), flood.run("guesses", flood.guesses),
                   flood.run("digest", flood.digest_guesses), flood.run("web", flood.web)]
        during = 0
        while time.monotonic() - start < DEADLINE_S:
            work.round("during")
            during += 1
            with flood.lock:
                done = all(flood.counts.get(n, 0) >= (SHARE if n != "web" else 20)
                           for n in ("tokens", "guesses", "digest", "web"))
            if (done and during >= 3) or flood.errors:
                break
        if not done:
            problems.append("the flood did not do its share in %d s: %s"
                            % (DEADLINE_S, flood.counts))
        flood.stop.set()
        for t in threads:
            t.join(timeout=30)
        for _ in range(2):
            work.round("after")

        print("administrator and operator: %d requests served, %d refused (%d before, %d "
              "rounds during the flood)" % (work.served, len(work.refused), rounds_before,
                                            during))
        print("the viewer's flood: %s" % {k: v for k, v in sorted(flood.statuses.items())})
        problems += flood.errors
        problems += ["refused: " + r for r in work.refused]
        # What the flood met.
        tokens = flood.statuses.get("tokens", {})
        if tokens.get((290, 200), 0) != 0 or tokens.get((290, 400), 0) == 0:
            problems.append("tokens 290 s ahead were not all refused: %s" % tokens)
        if tokens.get((9, 200), 0) == 0:
            problems.append("the viewer's own tokens 9 s ahead were never served: %s" % tokens)
        web = flood.statuses.get("web", {})
        if web.get(("stream", 200), 0) > 4:
            problems.append("the viewer held %d event streams, more than 4"
                            % web.get(("stream", 200), 0))
        if web.get(("guess", 200), 0) != 0:
            problems.append("a guessed web login passed")
        guesses = flood.statuses.get("guesses", {})
        if set(s for s, _ in guesses) != {400} or guesses.get((400, "braked"), 0) == 0:
            problems.append("the guesses were not all refused, or none by the brake: %s"
                            % guesses)
        log = gw.log()
        lines = sum(1 for line in log.splitlines() if "from %s:" % VIEWER in line)
        total = sum(flood.counts.values())
        print("log: %d lines for the viewer's address, of %d flooding requests" % (lines, total))
        if lines > 4:
            problems.append("%d log lines for %s within a minute" % (lines, VIEWER))
        # The administrator's stream lives on: its heartbeat keeps coming.
        if status == 200:
            admin_stream.settimeout(5)
            try:
                alive = len(admin_stream.recv(4096)) > 0
            except OSError:
                alive = False
            admin_stream.close()
            if not alive:
                problems.append("the administrator's event stream ended")
        for s in flood.streams:
            s.close()
        if gw.gateway.poll() is not None:
            problems.append("the gateway exited")
        rc = gw.stop_gateway()
        if rc != 0:
            problems.append("the gateway ended with %s" % rc)
        for p in problems:
            print("FAIL " + p)
        if problems:
            print(gw.log()[-3000:])
    finally:
        if flood is not None:
            flood.stop.set()
        gw.close()
    print("flood: %d failures" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
