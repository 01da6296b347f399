#!/usr/bin/env python3
"""Connections as video systems use them, against the real gateway: several requests over one
persistent HTTP/1.1 connection (open, Digest with its challenge, UsernameToken, faults), that
connection still counted against MaxConnections while it idles, room again once it ends, no
descriptor left behind by clients that leave between requests, and the request time limit to
its exact length (an idle connection is not cut before RequestTimeout, whatever the phase of
the clock, and a request that arrives just inside it is served).

Usage: connections.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import http.client
import os
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import envelope, username_token, USERS  # noqa: E402

DEVICE = "/onvif/device_service"
MAX_CONNECTIONS = 12
REQUEST_TIMEOUT_S = 2
DATE = envelope('<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
INFO = envelope('<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>')


class Failures(list):
    def check(self, ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.append(what)


def request_bytes(body, path=DEVICE):
    data = body.encode()
    return (("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
             "Content-Length: %d\r\n\r\n" % (path, len(data))).encode() + data)


def wait_closed(sock, seconds):
    """The time at which the gateway closes sock, or None if it is still open after seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.05)
        if ready:
            try:
                if sock.recv(4096) == b"":
                    return time.monotonic()
            except ConnectionResetError:
                return time.monotonic()
    return None


def post(conn, body, headers=None):
    """One request on an open http.client connection: (status, response, body, will_close)."""
    h = {"Content-Type": "application/soap+xml; charset=utf-8"}
    h.update(headers or {})
    conn.request("POST", DEVICE, body=body.encode(), headers=h)
    r = conn.getresponse()
    data = r.read()
    return r.status, r, data, r.will_close


def served(port, seconds=5):
    """A fresh connection answers GetSystemDateAndTime (retried until seconds pass)."""
    deadline = time.monotonic() + seconds
    while True:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            if post(c, DATE)[0] == 200:
                return True
        except (OSError, http.client.HTTPException):
            pass
        finally:
            c.close()
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


def keep_alive(gw, failures):
    """Nine requests of every kind over one connection; it is returned open."""
    c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
    c.connect()
    sock = c.sock
    local = sock.getsockname()
    steps = [("GetSystemDateAndTime",) + post(c, DATE)[::3],
             ("GetSystemDateAndTime again",) + post(c, DATE)[::3]]
    # HTTP Digest as clients do it: the challenge, then answers with rising nonce counts.
    status, r, _, will_close = post(c, INFO)
    steps.append(("Digest challenge", status, will_close))
    challenge = [v for k, v in r.getheaders()
                 if k.lower() == "www-authenticate" and "SHA-256" in v]
    for nc in (1, 2, 3):
        if challenge:
            auth = fixture.digest_authorization(challenge[0], "viewer", USERS["viewer"][1],
                                                "POST", DEVICE, nc=nc)
            steps.append(("Digest answer nc=%d" % nc,)
                         + post(c, INFO, {"Authorization": auth})[::3])
    # A UsernameToken, a refusal and a malformed document: the connection stays.
    info = '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>'
    steps.append(("UsernameToken",)
                 + post(c, envelope(info, username_token("viewer", USERS["viewer"][1])))[::3])
    steps.append(("wrong password",)
                 + post(c, envelope(info, username_token("viewer", "guess")))[::3])
    steps.append(("malformed XML",) + post(c, DATE[:-10])[::3])
    expected = [200, 200, 401, 200, 200, 200, 200, 400, 400]
    failures.check([s[1] for s in steps] == expected,
                   "statuses over one connection %s, expected %s"
                   % ([s[1] for s in steps], expected))
    failures.check(not any(s[2] for s in steps),
                   "no answer closes the connection: %s" % [s[0] for s in steps if s[2]])
    failures.check(c.sock is sock and sock.getsockname() == local,
                   "%d requests over the one TCP connection from port %d" % (len(steps), local[1]))
    return c


def counted(gw, keep, failures):
    """The idle kept-alive connection holds its slot: with MaxConnections - 1 more open, the
    next one is closed at once; once the kept one ends there is room again."""
    others = [socket.create_connection(("127.0.0.1", gw.port), timeout=5)
              for _ in range(MAX_CONNECTIONS - 1)]
    try:
        extra = socket.create_connection(("127.0.0.1", gw.port), timeout=5)
        failures.check(wait_closed(extra, 2) is not None,
                       "beyond the limit, with the kept-alive connection idle: closed at once")
        extra.close()
        failures.check(wait_closed(others[0], 0.2) is None, "the connections within the limit stay")
        status = post(keep, DATE)[0]
        failures.check(status == 200, "the kept-alive connection is still served (%s)" % status)
        keep.close()
        failures.check(served(gw.port), "its end makes room for a new connection")
    finally:
        for s in others:
            s.close()


def open_descriptors(gw):
    return len(os.listdir("/proc/%d/fd" % gw.gateway.pid))


def clients_that_leave(gw, failures):
    """Clients that leave between two requests (as Python's and Node's do): 200 of them,
    and the gateway holds no more descriptors than before, and has all its slots."""
    # The earlier connections end first (their clients closed them).
    before, deadline = open_descriptors(gw), time.monotonic() + 5
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = open_descriptors(gw)
        if now == before:
            break
        before = now
    for _ in range(200):
        c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
        post(c, DATE)
        c.close()
    deadline = time.monotonic() + 5
    while open_descriptors(gw) > before and time.monotonic() < deadline:
        time.sleep(0.05)
    after = open_descriptors(gw)
    failures.check(after <= before, "200 clients left between requests: %d descriptors, %d before"
                   % (after, before))
    held = [socket.create_connection(("127.0.0.1", gw.port), timeout=5)
            for _ in range(MAX_CONNECTIONS)]
    try:
        ready, _, _ = select.select(held, [], [], 0.3)  # a refused one would end at once
        failures.check(not ready,
                       "all %d slots free again" % MAX_CONNECTIONS)
    finally:
        for s in held:
            s.close()
    # The next checks start once the gateway has seen these ends (else a new connection may
    # find the slots still taken).
    deadline = time.monotonic() + 5
    while open_descriptors(gw) > before and time.monotonic() < deadline:
        time.sleep(0.05)


# How much earlier than the client the gateway may start a connection's clock.
CLOCK_SKEW_S = 0.05


def idle_cut_at_the_limit(gw, failures):
    """Eight idle connections opened an eighth of a second apart, so that their ends fall on
    every phase of the second: none is cut before RequestTimeout from its opening, and none
    lives on for long. The kernel completes the handshake before either side's clock is read,
    so the gateway's start may precede the client's by a scheduling delay: 50 ms are allowed,
    far below the quarter second that a timer rounded to whole seconds fires early."""
    opened = []
    for _ in range(8):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=5)
        opened.append((s, time.monotonic()))
        time.sleep(0.125)
    lived = []
    try:
        for s, t0 in opened:
            t = wait_closed(s, REQUEST_TIMEOUT_S + 10)
            lived.append(None if t is None else t - t0)
    finally:
        for s, _ in opened:
            s.close()
    early = [x for x in lived if x is not None and x < REQUEST_TIMEOUT_S - CLOCK_SKEW_S]
    failures.check(not early and None not in lived,
                   "idle connections cut after %s s (limit %d s)"
                   % (["%.3f" % x if x is not None else "never" for x in lived],
                      REQUEST_TIMEOUT_S))


def kept_idle_cut_at_the_limit(gw, failures):
    """A kept connection that has been served and then says nothing more: cut RequestTimeout
    after its answer, not before, and the gateway goes on serving (under ASan a fault in the
    cut aborts it)."""
    c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
    status = post(c, DATE)[0]
    t0 = time.monotonic()
    t = wait_closed(c.sock, REQUEST_TIMEOUT_S + 10)
    c.close()
    lived = None if t is None else t - t0
    failures.check(status == 200 and lived is not None and
                   REQUEST_TIMEOUT_S - CLOCK_SKEW_S <= lived < REQUEST_TIMEOUT_S + 2,
                   "an idle kept connection cut %s s after its answer (status %s, limit %d s)"
                   % ("never" if lived is None else "%.3f" % lived, status, REQUEST_TIMEOUT_S))
    failures.check(served(gw.port), "served after the cut")


def listen_not_an_address(gw, failures):
    """A Listen entry that is no address: the gateway does not start, and says why."""
    config = os.path.join(gw.work, "bad-listen.conf")
    with open(config, "w") as f:
        f.write("[Network]\nListen=127.0.0.1;not-an-address\nPort=0\n[Security]\nUsersFile=%s\n"
                "[Discovery]\nEnabled=false\n[PTZ]\nStateFile=%s\n"
                % (gw.users, os.path.join(gw.work, "bad-state")))
    try:
        r = subprocess.run([gw.onvifd, "-c", config, "--bus-address", gw.bus],
                           capture_output=True, text=True, timeout=20)
        rc, err = r.returncode, r.stderr
    except subprocess.TimeoutExpired:
        rc, err = "still running after 20 s", ""
    failures.check(rc not in (0, "still running after 20 s") and
                   '"not-an-address" is no IP address' in err,
                   "Listen=not-an-address: exit %s, %r" % (rc, err[-300:]))


def served_just_inside(gw, failures):
    """Headers at once, the body's last bytes 0.4 s before the limit: the answer comes."""
    data = request_bytes(DATE)
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
    t0 = time.monotonic()
    try:
        s.sendall(data[:-10])
        time.sleep(max(0.0, REQUEST_TIMEOUT_S - 0.4 - (time.monotonic() - t0)))
        s.sendall(data[-10:])
        sent = time.monotonic() - t0
        reply = b""
        while b"GetSystemDateAndTimeResponse" not in reply:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    except OSError as e:
        reply, sent = ("%s" % e).encode(), time.monotonic() - t0
    finally:
        s.close()
    failures.check(reply.startswith(b"HTTP/1.1 200") and b"GetSystemDateAndTimeResponse" in reply,
                   "a request complete %.2f s after its connection opened (limit %d s) is served"
                   % (sent, REQUEST_TIMEOUT_S))


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, max_connections=MAX_CONNECTIONS,
                         request_timeout=REQUEST_TIMEOUT_S)
    failures = Failures()
    try:
        keep = keep_alive(gw, failures)
        counted(gw, keep, failures)
        clients_that_leave(gw, failures)
        idle_cut_at_the_limit(gw, failures)
        served_just_inside(gw, failures)
        kept_idle_cut_at_the_limit(gw, failures)
        listen_not_an_address(gw, failures)
        rc = gw.stop_gateway()
        failures.check(rc == 0, "the gateway ends cleanly after SIGTERM (%s)" % rc)
        if failures:
            print(gw.log()[-3000:])
    finally:
        gw.close()
    print("connection checks: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
