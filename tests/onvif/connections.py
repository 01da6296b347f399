#!/usr/bin/env python3
"""Connections against the real gateway: the request time limit to its exact length (an idle
connection is not cut before RequestTimeout, whatever the phase of the clock, and a request
that arrives just inside it is served).

Usage: connections.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import http.client
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import envelope  # noqa: E402

DEVICE = "/onvif/device_service"
MAX_CONNECTIONS = 12
REQUEST_TIMEOUT_S = 2
DATE = envelope('<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>')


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


def idle_cut_at_the_limit(gw, failures):
    """Eight idle connections opened an eighth of a second apart, so that their ends fall on
    every phase of the second: none is cut before RequestTimeout from its opening (the
    gateway accepts only after the client's connect returns), and none lives on for long."""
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
    early = [x for x in lived if x is not None and x < REQUEST_TIMEOUT_S]
    failures.check(not early and None not in lived,
                   "idle connections cut after %s s (limit %d s)"
                   % (["%.3f" % x if x is not None else "never" for x in lived],
                      REQUEST_TIMEOUT_S))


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
        idle_cut_at_the_limit(gw, failures)
        served_just_inside(gw, failures)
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
