"""One video system's session with one camera: SOAP 1.2 over a kept HTTP connection, each
request signed with a WS-Security UsernameToken (PasswordDigest), every outcome an answer or
an error with its words, never silence.

    s = Session("10.203.0.10", 8080, "vms", password, timeout=10)
    a = s.call("/onvif/ptz_service", "<tptz:GetStatus>...</tptz:GetStatus>", read=True)
    a.ok, a.status, a.fault, a.error, a.seconds, a.body()

Reads (read=True) are tried again on a failed connection or a timeout, a bounded number of
times; a command is sent once, and a failure is its answer.
"""

import datetime
import http.client
import os
import socket
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "onvif",
                                "hostile"))
from fixture import username_token  # noqa: E402

NS = {
    "env": "http://www.w3.org/2003/05/soap-envelope",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "tptz": "http://www.onvif.org/ver20/ptz/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wsa": "http://www.w3.org/2005/08/addressing",
    "tns1": "http://www.onvif.org/ver10/topics",
    "ptev": "http://www.halvern.org/ns/pantilt/events",
}
PROFILE = "PanTiltProfile"
# A kept connection idle this long is replaced before the next request: the gateway shuts
# idle ones after its RequestTimeout (10 s by default), and a command must never meet a
# connection the gateway is closing.
IDLE_REUSE_S = 4.0
READ_ATTEMPTS = 3


def envelope(body, header=""):
    decl = " ".join('xmlns:%s="%s"' % kv for kv in NS.items())
    return ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope %s><env:Header>%s</env:Header>'
            '<env:Body>%s</env:Body></env:Envelope>' % (decl, header, body))


def utc_seconds(text):
    """Seconds since the epoch of an xs:dateTime in UTC ("2027-01-03T20:01:02.5Z"); None when
    it is not one."""
    try:
        t = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except (ValueError, AttributeError):
        return None
    if t.tzinfo is None:
        return None
    return t.timestamp()


class Answer:
    """What one request came to: ok (HTTP 200 and no fault), else the fault's codes or the
    error's words."""

    def __init__(self, status=None, data=b"", error=None, seconds=0.0, attempts=1):
        self.status, self.data, self.error = status, data, error
        self.seconds, self.attempts = seconds, attempts
        self.root = None
        self.fault = None
        if data:
            try:
                self.root = ET.fromstring(data)
            except ET.ParseError as e:
                self.error = self.error or "unreadable answer (HTTP %s): %s" % (status, e)
        if self.root is not None:
            f = self.root.find("env:Body/env:Fault", NS)
            if f is not None:
                self.fault = [v.text.strip() for v in f.iter("{%s}Value" % NS["env"])
                              if v.text]
                reason = f.findtext("env:Reason/env:Text", "", NS).strip()
                self.error = "fault %s: %s" % ("/".join(self.fault), reason)
        if self.error is None and status != 200:
            self.error = "HTTP %s" % status
        self.ok = self.error is None and self.root is not None

    def body(self):
        """The first element of the Body."""
        b = self.root.find("env:Body", NS) if self.root is not None else None
        return b[0] if b is not None and len(b) else None


class Session:
    def __init__(self, host, port, user, password, timeout=10.0, source=None, on_retry=None,
                 deadline=None):
        self.host, self.port, self.user, self.password = host, port, user, password
        self.timeout, self.source = timeout, source
        # No request outlives this (time.monotonic()): a wait is cut to it, and a request
        # after it is not sent and fails with that reason.
        self.deadline = deadline
        self.conn = None
        self.last_used = 0.0
        # Told of each read sent again, with the failure that made it: (path, error).
        self.on_retry = on_retry

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def _connection(self, timeout):
        if self.conn is not None and time.monotonic() - self.last_used > IDLE_REUSE_S:
            self.close()
        if self.conn is None:
            self.conn = http.client.HTTPConnection(
                self.host, self.port, timeout=timeout,
                source_address=(self.source, 0) if self.source else None)
            self.conn.connect()
            self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        else:
            self.conn.sock.settimeout(timeout)
        return self.conn

    def _once(self, path, data, timeout):
        t0 = time.monotonic()
        try:
            c = self._connection(timeout)
            c.request("POST", path, body=data,
                      headers={"Content-Type": "application/soap+xml; charset=utf-8"})
            r = c.getresponse()
            payload = r.read()
            self.last_used = time.monotonic()
            if r.getheader("Connection", "").lower() == "close":
                self.close()
            return Answer(r.status, payload, seconds=time.monotonic() - t0)
        except (OSError, http.client.HTTPException) as e:
            self.close()
            what = "timeout" if isinstance(e, (socket.timeout, TimeoutError)) else \
                "%s: %s" % (type(e).__name__, e)
            return Answer(error=what, seconds=time.monotonic() - t0)

    def call(self, path, body, read=False, timeout=None, signed=True):
        """One request; a read is tried again up to READ_ATTEMPTS times in all when no HTTP
        answer came (each try with a fresh token, as a replayed one is refused)."""
        timeout = self.timeout if timeout is None else timeout
        attempts = READ_ATTEMPTS if read else 1
        for attempt in range(1, attempts + 1):
            if self.deadline is not None:
                left = self.deadline - time.monotonic()
                if left <= 0.05:
                    return Answer(error="not sent: the time limit is reached", attempts=attempt)
                timeout = min(timeout, left)
            header = username_token(self.user, self.password) if signed else ""
            a = self._once(path, envelope(body, header).encode(), timeout)
            a.attempts = attempt
            if a.status is not None or attempt == attempts:
                return a
            if self.on_retry is not None:
                self.on_retry(path, a.error)
        return a
