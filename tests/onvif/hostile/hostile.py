#!/usr/bin/env python3
"""Hostile requests against the real gateway: each gets its HTTP status and SOAP fault, and
the simulated head does not move for any of them. A legitimate move at the end shows that
the trace would have shown motion.

Usage: hostile.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import http.client
import os
import socket
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
from fixture import envelope, username_token, PW_TEXT, USERS  # noqa: E402

PTZ = "/onvif/ptz_service"
DEVICE = "/onvif/device_service"
PROFILE = "PanTiltProfile"
NS_ENV = "{http://www.w3.org/2003/05/soap-envelope}"


class Reply:
    def __init__(self, status, headers, body):
        self.status = status        # HTTP status, or "closed" when the gateway hung up
        self.headers = headers      # lower-case name -> list of values
        self.body = body

    def fault(self):
        """(code, [subcodes...]) of a SOAP fault, or None."""
        try:
            root = ET.fromstring(self.body)
        except ET.ParseError:
            return None
        f = root.find("%sBody/%sFault" % (NS_ENV, NS_ENV))
        if f is None:
            return None
        code = f.find("%sCode" % NS_ENV)
        value = code.findtext("%sValue" % NS_ENV, "").strip()
        subs = []
        node = code.find("%sSubcode" % NS_ENV)
        while node is not None:
            subs.append(node.findtext("%sValue" % NS_ENV, "").strip())
            node = node.find("%sSubcode" % NS_ENV)
        return value, subs


def http_request(gw, path, body, headers=None, method="POST", source=None):
    """One request on a connection of its own, from the address source (127.0.0.1 unless
    told: rows that guess passwords come from addresses of their own, so that the brake they
    meet holds no other row)."""
    c = fixture.SourcedHTTPConnection("127.0.0.1", gw.port, timeout=15, source=source)
    h = {"Content-Type": "application/soap+xml; charset=utf-8"}
    h.update(headers or {})
    data = body.encode() if isinstance(body, str) else body
    c.request(method, path, body=data if method == "POST" else None, headers=h)
    r = c.getresponse()
    hs = {}
    for k, v in r.getheaders():
        hs.setdefault(k.lower(), []).append(v)
    reply = Reply(r.status, hs, r.read())
    c.close()
    return reply


def as_user(name):
    return username_token(name, USERS[name][1])


def soap(gw, body, header=None, path=PTZ, headers=None, source=None):
    """A SOAP request with the Operator's UsernameToken unless another header is given."""
    return http_request(gw, path, envelope(body, as_user("op") if header is None else header),
                        headers, source=source)


GET_STATUS = ("<tptz:GetStatus><tptz:ProfileToken>%s</tptz:ProfileToken></tptz:GetStatus>"
              % PROFILE)


def operator_still_served(gw, reply):
    """reply, unless the Operator's next GetStatus from 127.0.0.1 is not served."""
    after = soap(gw, GET_STATUS)
    if after.status != 200:
        return Reply("the Operator is refused afterwards: %s" % after.status, {}, after.body)
    return reply


def digest_header(gw, mangle, source):
    """An HTTP Digest answer for the Operator, with the right password, passed through
    mangle(header) before it is sent."""
    first = http_request(gw, PTZ, envelope(absolute()), source=source)
    challenges = [c for c in first.headers.get("www-authenticate", []) if "SHA-256" in c]
    if first.status != 401 or not challenges:
        return Reply("no digest challenge: %s" % first.status, {}, first.body)
    auth = fixture.digest_authorization(challenges[0], "op", USERS["op"][1], "POST", PTZ)
    return http_request(gw, PTZ, envelope(absolute()), {"Authorization": mangle(auth)},
                        source=source)


def with_response(value):
    import re
    return lambda auth: re.sub(r'response="[0-9a-f]*"', 'response="%s"' % value, auth)


def one_byte_digest(gw):
    """A PasswordDigest of one byte: the first byte of the right one."""
    import base64
    token = as_user("op")
    start = token.index('#PasswordDigest">') + len('#PasswordDigest">')
    end = token.index("</wsse:Password>")
    first = base64.b64decode(token[start:end])[:1]
    token = token[:start] + base64.b64encode(first).decode() + token[end:]
    return operator_still_served(gw, soap(gw, absolute(), token, source="127.0.0.11"))


def flood_ahead(gw):
    """A viewer's 300 valid tokens created 290 s ahead: each refused, and the Operator is
    still served (before, the viewer's burst raised the cache's floor for everyone)."""
    replies = [http_request(gw, DEVICE, envelope(
        '<GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/>',
        username_token("viewer", USERS["viewer"][1], created=fixture.iso_utc(290))),
        source="127.0.0.12") for _ in range(300)]
    statuses = set(r.status for r in replies)
    if statuses != {400}:
        return Reply("flood answered %s" % sorted(statuses), {}, b"")
    return operator_still_served(gw, replies[-1])


def braked_guesses(gw):
    """Wrong Operator passwords from one address, then the right one from there: refused
    unchecked (the pair is held), one log line for the address; the Operator is served from
    its own address."""
    source = "127.0.0.13"
    before = gw.log().count("from %s:" % source)
    for _ in range(8):
        soap(gw, absolute(), username_token("op", "guess"), source=source)
    right = soap(gw, absolute(), as_user("op"), source=source)
    lines = gw.log().count("from %s:" % source) - before
    if lines != 1:
        return Reply("%d log lines for %s, expected 1" % (lines, source), {}, b"")
    if b"too many wrong passwords" not in right.body and right.status == 400:
        return Reply("refused, but not by the brake", {}, right.body)
    return operator_still_served(gw, right)


def no_header(body):
    return lambda gw: http_request(gw, PTZ, envelope(body).replace("<s:Header></s:Header>", ""))


def absolute(x="0.5", y="0", speed=None, token=PROFILE, space=""):
    sp = ('<tptz:Speed><tt:PanTilt x="%s" y="0.5"/></tptz:Speed>' % speed
          if speed is not None else "")
    tok = "<tptz:ProfileToken>%s</tptz:ProfileToken>" % token if token is not None else ""
    return ('<tptz:AbsoluteMove>%s<tptz:Position><tt:PanTilt x="%s" y="%s"%s/></tptz:Position>'
            '%s</tptz:AbsoluteMove>' % (tok, x, y, space, sp))


def relative(x, y="0"):
    return ('<tptz:RelativeMove><tptz:ProfileToken>%s</tptz:ProfileToken><tptz:Translation>'
            '<tt:PanTilt x="%s" y="%s"/></tptz:Translation></tptz:RelativeMove>' % (PROFILE, x, y))


def continuous(x, y="0", timeout=None):
    t = "<tptz:Timeout>%s</tptz:Timeout>" % timeout if timeout else ""
    return ('<tptz:ContinuousMove><tptz:ProfileToken>%s</tptz:ProfileToken><tptz:Velocity>'
            '<tt:PanTilt x="%s" y="%s"/></tptz:Velocity>%s</tptz:ContinuousMove>'
            % (PROFILE, x, y, t))


def raw(body):
    return lambda gw: http_request(gw, PTZ, body)


def replayed_token(gw):
    """A token that served one GetStatus, sent again with a move."""
    token = as_user("op")
    first = soap(gw, "<tptz:GetStatus><tptz:ProfileToken>%s</tptz:ProfileToken>"
                     "</tptz:GetStatus>" % PROFILE, token)
    if first.status != 200:
        return Reply("first use refused: %s" % first.status, {}, first.body)
    return soap(gw, absolute(), token)


def digest(gw, password, nc_twice=False, algorithm="SHA-256", token=None):
    """HTTP Digest: the challenge, then an answer (with the Operator's name), and with token
    a UsernameToken in the answer's SOAP header as well."""
    body = envelope(absolute())
    first = http_request(gw, PTZ, body)
    challenges = [c for c in first.headers.get("www-authenticate", [])
                  if "algorithm=%s" % algorithm in c]
    if first.status != 401 or not challenges:
        return Reply("no digest challenge: %s" % first.status, {}, first.body)
    auth = fixture.digest_authorization(challenges[0], "op", password, "POST", PTZ,
                                        algorithm=algorithm)
    if nc_twice:
        ok = http_request(gw, PTZ, envelope("<tptz:GetStatus><tptz:ProfileToken>%s"
                                            "</tptz:ProfileToken></tptz:GetStatus>" % PROFILE),
                          {"Authorization": auth})
        if ok.status != 200:
            return Reply("first use refused: %s" % ok.status, {}, ok.body)
    if token is not None:
        body = envelope(absolute(), token)
    return http_request(gw, PTZ, body, {"Authorization": auth})


def basic(gw):
    import base64
    creds = base64.b64encode(("op:" + USERS["op"][1]).encode()).decode()
    return http_request(gw, PTZ, envelope(absolute()), {"Authorization": "Basic " + creds})


def slow_headers(gw):
    """Slowloris: a request line and headers a byte at a time, never finished."""
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=1)
    start = time.monotonic()
    data = b"POST /onvif/ptz_service HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 1000
    try:
        for b in data:
            s.send(bytes([b]))
            time.sleep(0.02)
            if time.monotonic() - start > 15:
                return Reply("still open after 15 s", {}, b"")
        return Reply("still open after the whole header", {}, b"")
    except (BrokenPipeError, ConnectionResetError):
        return Reply("closed", {}, b"")
    finally:
        s.close()


def slow_body(gw):
    """A body announced and then held back."""
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=15)
    head = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
            "Content-Length: 2000\r\n\r\n" % PTZ).encode()
    s.sendall(head + envelope(absolute()).encode()[:100])
    start = time.monotonic()
    try:
        data = s.recv(65536)
        while data and not data.startswith(b"HTTP/1.1 408"):
            data = s.recv(65536)
        return Reply("closed" if time.monotonic() - start < 12 else "closed late", {}, b"")
    except socket.timeout:
        return Reply("still open after 15 s", {}, b"")
    except ConnectionResetError:
        return Reply("closed", {}, b"")
    finally:
        s.close()


def declared_too_long(expect_continue):
    """A Content-Length above the limit: refused at once, before any of the body, whether
    the client waits for 100 Continue or not."""
    def run(gw):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=15)
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
                   "Content-Length: 50000000\r\n%s\r\n"
                   % (PTZ, "Expect: 100-continue\r\n" if expect_continue else "")).encode())
        start = time.monotonic()
        try:
            data = s.recv(4096)
        except socket.timeout:
            return Reply("still open after 15 s", {}, b"")
        except ConnectionResetError:
            data = b""
        finally:
            s.close()
        if data.startswith(b"HTTP/1."):
            return Reply(int(data.split(b" ")[1]), {}, b"")
        return Reply("closed" if time.monotonic() - start < 12 else "closed late", {}, b"")
    return run


MAX_CONNECTIONS = 16
MAX_PER_PEER = 8
REQUEST_TIMEOUT_S = 2


# ---- framing: requests written byte for byte -------------------------------------------------

DATE_BODY = envelope('<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>')


class Answers:
    """The answers on one connection, read in turn through one buffer: a reader made per
    answer would lose the bytes of the next answer that its buffer took in with this one
    (both arrive in one read whenever the client reads after the server wrote both)."""

    class _Kept:
        def __init__(self, f):
            self._f = f

        def __getattr__(self, name):
            return getattr(self._f, name)

        def close(self):
            pass  # the answer ends; the connection's buffer stays for the next one

    def __init__(self, sock):
        self._f = sock.makefile("rb")

    def makefile(self, mode="rb", *args, **kwargs):
        return Answers._Kept(self._f)

    def close(self):
        self._f.close()


def read_answer(sock):
    """The next answer on sock (a socket for a connection's only answer, or its Answers) as a
    Reply ("closed" when the gateway hung up without one)."""
    r = http.client.HTTPResponse(sock)
    try:
        r.begin()
    except (http.client.RemoteDisconnected, ConnectionResetError, http.client.BadStatusLine):
        return Reply("closed", {}, b"")
    hs = {}
    for k, v in r.getheaders():
        hs.setdefault(k.lower(), []).append(v)
    return Reply(r.status, hs, r.read())


def raw_request(data):
    """A request of exactly these bytes; the answer the gateway gives to it."""
    def run(gw):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=15)
        try:
            s.sendall(data if isinstance(data, bytes) else data.encode())
            return read_answer(s)
        finally:
            s.close()
    return run


def framed(fields, body=DATE_BODY.encode(), path=DEVICE, line="POST %s HTTP/1.1"):
    """A request with these header lines (after Host and Content-Type) and this body as is."""
    head = (line % path + "\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
            + "".join(f + "\r\n" for f in fields) + "\r\n")
    return raw_request(head.encode() + body)


def chunked(chunks):
    """A chunked body from (size line, data) pairs, the last chunk and the empty trailer."""
    return b"".join(b"%s\r\n%s\r\n" % (size, data) for size, data in chunks) + b"0\r\n\r\n"


def served_chunked(gw):
    """The control of the chunk rows: a well-formed chunked request is served."""
    body = DATE_BODY.encode()
    half = len(body) // 2
    return framed(["Transfer-Encoding: chunked"],
                  chunked([(b"%x" % half, body[:half]), (b"%X;ext=1" % (len(body) - half),
                                                         body[half:])]))(gw)


def pipelined(gw):
    """Two requests in one write: both answered, in order, on the one connection."""
    one = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
           "Content-Length: %d\r\n\r\n%s" % (DEVICE, len(DATE_BODY), DATE_BODY)).encode()
    info = envelope('<GetHostname xmlns="http://www.onvif.org/ver10/device/wsdl"/>')
    two = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
           "Content-Length: %d\r\n\r\n%s" % (DEVICE, len(info), info)).encode()
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=15)
    try:
        s.sendall(one + two)
        answers = Answers(s)
        first, second = read_answer(answers), read_answer(answers)
        answers.close()
    finally:
        s.close()
    if first.status != 200 or second.status != 200:
        return Reply("answers %s, %s" % (first.status, second.status), {}, b"")
    if b"GetSystemDateAndTimeResponse" not in first.body or \
            b"GetHostnameResponse" not in second.body:
        return Reply("answers out of order", {}, b"")
    return Reply("both answered in order", {}, b"")


def expect_continue(gw):
    """A client that waits for 100 Continue before its body gets it, then its answer."""
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
    try:
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
                   "Expect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                   % (DEVICE, len(DATE_BODY))).encode())
        first = b""
        while b"\r\n\r\n" not in first:
            d = s.recv(4096)
            if not d:
                return Reply("closed before 100 Continue", {}, b"")
            first += d
        if not first.startswith(b"HTTP/1.1 100 "):
            return Reply("no 100 Continue: %r" % first[:40], {}, b"")
        s.sendall(DATE_BODY.encode())
        return read_answer(s)
    finally:
        s.close()


def half_closed(data):
    """These bytes, then the client's end of sending at once (a half-close): the answer still
    comes."""
    def run(gw):
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            return read_answer(s)
        finally:
            s.close()
    return run


def http10(gw):
    """An HTTP/1.0 request without keep-alive: answered, then the connection ends."""
    s = socket.create_connection(("127.0.0.1", gw.port), timeout=10)
    try:
        s.sendall(("POST %s HTTP/1.0\r\nContent-Type: application/soap+xml\r\n"
                   "Content-Length: %d\r\n\r\n%s" % (DEVICE, len(DATE_BODY), DATE_BODY)).encode())
        r = read_answer(s)
        if r.status != 200:
            return r
        return Reply("answered, then closed" if s.recv(1) == b"" else "left open", {}, b"")
    finally:
        s.close()


def unread_pipeline(gw):
    """Requests pipelined without ever reading an answer: once the answers back up, the
    connection is cut within the request time limit instead of holding its slot for ever."""
    one = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
           "Content-Length: %d\r\n\r\n%s" % (DEVICE, len(DATE_BODY), DATE_BODY)).encode()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(20)
    s.connect(("127.0.0.1", gw.port))
    start = time.monotonic()
    try:
        while time.monotonic() - start < 20:
            s.sendall(one * 100)
    except (BrokenPipeError, ConnectionResetError):
        return Reply("closed" if time.monotonic() - start < 15 else "closed late", {}, b"")
    except socket.timeout:
        pass
    finally:
        s.close()
    return Reply("still open after 20 s", {}, b"")


def gateway_connections(gw):
    """The connections the gateway holds on its port: its side of each, established or with
    the client gone and not yet closed by the gateway (the kernel's table)."""
    held = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == gw.port and fields[3] in ("01", "08"):
                held += 1
    return held


def wait_unconnected(gw, seconds=30):
    """Until the earlier rows' connections have ended (some only at the request time limit)
    and every slot is free; bounded for a loaded machine."""
    deadline = time.monotonic() + seconds
    while gateway_connections(gw) > 0 and time.monotonic() < deadline:
        time.sleep(0.05)


def half_sent_flood(gw):
    """64 connections from one peer (127.0.0.2), each a request head never finished: the peer
    gets its share of connections (the rest are closed at once), and every request from
    another peer is served while they hang."""
    import select
    wait_unconnected(gw)
    socks = []
    opened = time.monotonic()
    try:
        for _ in range(64):
            s = fixture.connect_from("127.0.0.2", "127.0.0.1", gw.port, 5)
            try:
                s.sendall(b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Le")
            except OSError:
                pass  # refused already
            socks.append(s)
        refused = set()
        # Closed at once, not at the time limit: seen before the first accepted one's limit.
        deadline = opened + REQUEST_TIMEOUT_S - 0.25
        while time.monotonic() < deadline and len(refused) < 64 - MAX_PER_PEER:
            ready, _, _ = select.select([s for s in socks if s not in refused], [], [], 0.1)
            for s in ready:
                try:
                    if s.recv(1) == b"":
                        refused.add(s)
                except ConnectionResetError:
                    refused.add(s)
        served = 0
        for _ in range(20):
            if http_request(gw, DEVICE, DATE_BODY).status == 200:
                served += 1
    finally:
        for s in socks:
            s.close()
    if len(refused) != 64 - MAX_PER_PEER:
        return Reply("%d of 64 refused, expected %d" % (len(refused), 64 - MAX_PER_PEER), {}, b"")
    return Reply("others served" if served == 20 else "%d of 20 served" % served, {}, b"")


MUST = '<x:Trace xmlns:x="http://example.org/trace" s:mustUnderstand="%s">on</x:Trace>'


def must_understand(value):
    """A move with the Operator's token and a header block the gateway does not know."""
    return lambda gw: soap(gw, absolute(), as_user("op") + MUST % value)


def two_bodies(gw):
    """A move in the first Body, a second Body after it."""
    env = envelope(absolute(), as_user("op"))
    env = env.replace("</s:Body></s:Envelope>",
                      "</s:Body><s:Body>%s</s:Body></s:Envelope>" % absolute(x="-0.5"))
    return http_request(gw, PTZ, env)


def connection_flood(gw):
    """More connections than allowed, from three peers that each stay within their share: the
    ones beyond the limit are closed at once, and once the flood is gone the gateway answers
    again. First every connection of the earlier requests has ended (the request time limit
    has passed): each slot is free again."""
    import select
    wait_unconnected(gw)
    opened = time.monotonic()
    socks = [fixture.connect_from(peer, "127.0.0.1", gw.port, 5)
             for peer in ("127.0.0.1", "127.0.0.3", "127.0.0.4") for _ in range(MAX_PER_PEER)]
    try:
        # Refused ones close at once; the accepted ones stay until the request time limit,
        # so what closes before the first one's limit was refused.
        deadline = opened + REQUEST_TIMEOUT_S - 0.25
        closed = set()
        while time.monotonic() < deadline and len(closed) < 8:
            ready, _, _ = select.select([s for s in socks if s not in closed], [], [], 0.1)
            for s in ready:
                if s.recv(1) == b"":
                    closed.add(s)
    finally:
        for s in socks:
            s.close()
    if len(closed) != 8 or any(s not in socks[MAX_CONNECTIONS:] for s in closed):
        return Reply("%d of %d connections refused, expected the last 8" % (len(closed), len(socks)),
                     {}, b"")
    wait_unconnected(gw)
    after = http_request(gw, DEVICE, envelope(
        '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'))
    return Reply("refused beyond the limit" if after.status == 200 else
                 "no answer after the flood: %s" % after.status, {}, b"")

XXE = ('<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
       + envelope(absolute(token="&x;"))[len('<?xml version="1.0" encoding="UTF-8"?>'):])
LAUGHS = ('<?xml version="1.0"?><!DOCTYPE s:Envelope [<!ENTITY a "lol">'
          + "".join('<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10)
                    for i in range(9))
          + ']>' + envelope(absolute(token="&j;"))[len('<?xml version="1.0" encoding="UTF-8"?>'):])
EXTERNAL_DTD = ('<?xml version="1.0"?><!DOCTYPE s:Envelope SYSTEM "http://127.0.0.1:9/x.dtd">'
                + envelope(absolute())[len('<?xml version="1.0" encoding="UTF-8"?>'):])
BIG = envelope("<!--" + "x" * (65 * 1024) + "-->" + absolute(), as_user("op"))

SENDER = "env:Sender"
INVALID = ("ter:InvalidArgVal",)

# (name, request, HTTP status, fault code or None, subcodes the fault starts with)
TABLE = [
    # The document itself.
    ("malformed XML", raw(envelope(absolute())[:-20]), 400, SENDER, ("ter:WellFormed",)),
    ("not XML at all", raw("GET me the head"), 400, SENDER, ("ter:WellFormed",)),
    ("external entity", raw(XXE), 400, SENDER, ("ter:WellFormed",)),
    ("nested entity expansion", raw(LAUGHS), 400, SENDER, ("ter:WellFormed",)),
    ("external DTD", raw(EXTERNAL_DTD), 400, SENDER, ("ter:WellFormed",)),
    ("body over 64 KiB", lambda gw: http_request(gw, PTZ, BIG), 413, None, ()),
    ("declared length over the limit", declared_too_long(True), 413, None, ()),
    ("declared length over the limit, no body", declared_too_long(False), 413, None, ()),
    # Bytes that the declared encoding cannot convert: a fault, and no line from libxml2.
    ("undecodable SHIFT_JIS", raw(b'<?xml version="1.0" encoding="SHIFT_JIS"?><a>\x81\xff\x82</a>'),
     400, SENDER, ("ter:WellFormed",)),
    ("undecodable GB18030", raw(b'<?xml version="1.0" encoding="GB18030"?><a>\x81\x30\xff</a>'),
     400, SENDER, ("ter:WellFormed",)),
    ("SOAP 1.1 envelope", raw('<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/">'
                              '<e:Body/></e:Envelope>'), 400, "env:VersionMismatch", ()),
    ("empty Body", lambda gw: soap(gw, ""), 400, SENDER, ("ter:InvalidArgs",)),
    # Names.
    ("wrong namespace", lambda gw: soap(gw, absolute().replace(
        "<tptz:AbsoluteMove>", '<AbsoluteMove xmlns="http://www.onvif.org/ver10/ptz/wsdl">')
        .replace("</tptz:AbsoluteMove>", "</AbsoluteMove>")), 400, SENDER, ("ter:Namespace",)),
    ("unknown operation", lambda gw: soap(gw, "<tptz:MoveToTheMoon/>"), 500, "env:Receiver",
     ("ter:ActionNotSupported",)),
    ("missing ProfileToken", lambda gw: soap(gw, absolute(token=None)), 400, SENDER,
     ("ter:InvalidArgs",)),
    ("unknown ProfileToken", lambda gw: soap(gw, absolute(token="NoSuchProfile")), 400, SENDER,
     ("ter:InvalidArgVal", "ter:NoProfile")),
    ("unknown position space", lambda gw: soap(gw, absolute(
        space=' space="http://example.org/space"')), 400, SENDER,
     ("ter:InvalidArgVal", "ter:SpaceNotSupported")),
]
for value in ["NaN", "INF", "-INF", "1e309", "", "1.0001", "-1.0001", "abc", "0x1p-1", "1,0"]:
    TABLE.append(("position x=%r" % value, (lambda v: lambda gw: soap(gw, absolute(x=v)))(value),
                  400, SENDER, INVALID + ("ter:InvalidPosition",)))
TABLE.append(("position y=2", lambda gw: soap(gw, absolute(y="2")), 400, SENDER,
              INVALID + ("ter:InvalidPosition",)))
for value in ["NaN", "-INF", "1e309", "", "2.0001"]:
    TABLE.append(("translation x=%r" % value, (lambda v: lambda gw: soap(gw, relative(v)))(value),
                  400, SENDER, INVALID + ("ter:InvalidTranslation",)))
for value in ["NaN", "INF", "1e309", "", "1.0001"]:
    TABLE.append(("velocity x=%r" % value, (lambda v: lambda gw: soap(gw, continuous(v)))(value),
                  400, SENDER, INVALID + ("ter:InvalidVelocity",)))
for value in ["NaN", "-0.1", "1.0001", "INF", ""]:
    TABLE.append(("speed %r" % value, (lambda v: lambda gw: soap(gw, absolute(speed=v)))(value),
                  400, SENDER, INVALID + ("ter:InvalidSpeed",)))
TABLE += [
    ("timeout above the largest", lambda gw: soap(gw, continuous("0.5", timeout="PT1H")), 400,
     SENDER, INVALID + ("ter:TimeoutNotSupported",)),
    # Who is asking.
    ("no credentials", lambda gw: soap(gw, absolute(), header=""), 401, None, ()),
    ("wrong password", lambda gw: soap(gw, absolute(), username_token("op", "guess")), 400,
     SENDER, ("ter:NotAuthorized",)),
    ("unknown user", lambda gw: soap(gw, absolute(), username_token("eve", "x")), 400, SENDER,
     ("ter:NotAuthorized",)),
    ("stale Created", lambda gw: soap(gw, absolute(), username_token(
        "op", USERS["op"][1], created=fixture.iso_utc(-600))), 400, SENDER, ("ter:NotAuthorized",)),
    ("Created in the future", lambda gw: soap(gw, absolute(), username_token(
        "op", USERS["op"][1], created=fixture.iso_utc(600))), 400, SENDER, ("ter:NotAuthorized",)),
    ("replayed nonce", replayed_token, 400, SENDER, ("ter:NotAuthorized",)),
    ("PasswordText", lambda gw: soap(gw, absolute(), username_token(
        "op", USERS["op"][1], password_type=PW_TEXT)), 400, SENDER, ("ter:NotAuthorized",)),
    ("User-level caller moves", lambda gw: soap(gw, absolute(), as_user("viewer")), 400, SENDER,
     ("ter:NotAuthorized",)),
    ("User-level caller moves continuously", lambda gw: soap(gw, continuous("0.5"),
                                                              as_user("viewer")),
     400, SENDER, ("ter:NotAuthorized",)),
    ("Operator re-references the head", lambda gw: soap(gw, (
        "<tptz:SendAuxiliaryCommand><tptz:ProfileToken>%s</tptz:ProfileToken>"
        "<tptz:AuxiliaryData>Reference|Run</tptz:AuxiliaryData></tptz:SendAuxiliaryCommand>"
        % PROFILE)), 400, SENDER, ("ter:NotAuthorized",)),
    ("HTTP Digest, wrong password", lambda gw: digest(gw, "guess"), 401, None, ()),
    ("HTTP Digest MD5, wrong password", lambda gw: digest(gw, "guess", algorithm="MD5"), 401,
     None, ()),
    ("HTTP Digest, replayed nonce count", lambda gw: digest(gw, USERS["op"][1], nc_twice=True),
     401, None, ()),
    ("HTTP Basic", basic, 401, None, ()),
    ("one-byte PasswordDigest", one_byte_digest, 400, SENDER, ("ter:NotAuthorized",)),
    ("Created 11 s ahead (beyond the skew)", lambda gw: soap(gw, absolute(), username_token(
        "op", USERS["op"][1], created=fixture.iso_utc(11))), 400, SENDER, ("ter:NotAuthorized",)),
    ("a viewer's tokens 290 s ahead", flood_ahead, 400, SENDER, ("ter:NotAuthorized",)),
    ("right password after guesses from one address", braked_guesses, 400, SENDER,
     ("ter:NotAuthorized",)),
    ("HTTP Digest, empty response", lambda gw: digest_header(
        gw, with_response(""), "127.0.0.14"), 401, None, ()),
    ("HTTP Digest, one-digit response", lambda gw: digest_header(
        gw, lambda a: with_response(a.split('response="')[1][:1])(a), "127.0.0.14"), 401, None,
     ()),
    ("HTTP Digest, unterminated quoted value", lambda gw: digest_header(
        gw, lambda a: a[:-1], "127.0.0.15"), 401, None, ()),
    # A tab: the one control character that HTTP lets through in a field (the front answers
    # any other with 400, "control character in a field" below), so the Digest parser judges it.
    ("HTTP Digest, control character", lambda gw: digest_header(
        gw, lambda a: a.replace('cnonce="', 'cnonce="\t'), "127.0.0.15"), 401, None, ()),
    ("HTTP Digest, a value over 1024 characters", lambda gw: digest_header(
        gw, lambda a: a.replace('cnonce="', 'cnonce="' + "c" * 1030), "127.0.0.15"), 401, None,
     ()),
    ("protected operation without a SOAP Header", no_header(absolute()), 401, None, ()),
    ("HTTP Digest right, UsernameToken wrong", lambda gw: digest(
        gw, USERS["op"][1], token=username_token("op", "guess")), 400, SENDER,
     ("ter:NotAuthorized",)),
    # How it is asked.
    ("GET on a service", lambda gw: http_request(gw, PTZ, "", method="GET"), 405, None, ()),
    ("slow client (headers)", slow_headers, "closed", None, ()),
    ("slow client (body)", slow_body, "closed", None, ()),
    ("connection flood", connection_flood, "refused beyond the limit", None, ()),
    ("64 half-sent requests from one peer", half_sent_flood, "others served", None, ()),
    # Framing: what a strict HTTP/1.1 server refuses before any of it is parsed further.
    ("Content-Length with a space before the colon", framed(["Content-Length : %d" % len(DATE_BODY)]),
     400, None, ()),
    ("Content-Length with a sign", framed(["Content-Length: +%d" % len(DATE_BODY)]), 400, None, ()),
    ("two Content-Lengths", framed(["Content-Length: %d" % len(DATE_BODY)] * 2), 400, None, ()),
    ("Content-Length as a list", framed(["Content-Length: %d, %d" % ((len(DATE_BODY),) * 2)]), 400,
     None, ()),
    ("Content-Length and Transfer-Encoding", framed(["Content-Length: %d" % len(DATE_BODY),
                                                     "Transfer-Encoding: chunked"],
                                                    chunked([(b"%x" % len(DATE_BODY),
                                                              DATE_BODY.encode())])), 400, None, ()),
    ("Transfer-Encoding chunked, identity", framed(["Transfer-Encoding: chunked, identity"],
                                                   chunked([(b"%x" % len(DATE_BODY),
                                                             DATE_BODY.encode())])), 501, None, ()),
    ("unknown Transfer-Encoding", framed(["Transfer-Encoding: gzip"]), 501, None, ()),
    ("chunk size 0x10", framed(["Transfer-Encoding: chunked"], chunked([(b"0x10", b"x" * 16)])), 400,
     None, ()),
    ("chunk size -1", framed(["Transfer-Encoding: chunked"], chunked([(b"-1", b"")])), 400, None, ()),
    ("chunk size FFFF...", framed(["Transfer-Encoding: chunked"], chunked([(b"F" * 20, b"x")])), 400,
     None, ()),
    ("chunk without its CRLF", framed(["Transfer-Encoding: chunked"],
                                      b"4\r\nabcdXY0\r\n\r\n"), 400, None, ()),
    ("chunked body over 64 KiB", framed(["Transfer-Encoding: chunked"],
                                        chunked([(b"8000", b"x" * 0x8000)] * 3)), 413, None, ()),
    ("well-formed chunked request", served_chunked, 200, None, ()),
    ("header field over 8 KiB", framed(["X-Long: " + "a" * 9000]), 431, None, ()),
    ("head over 32 KiB", framed(["X-Long-%d: %s" % (i, "a" * 4000) for i in range(9)]), 431, None,
     ()),
    ("65 header fields", framed(["X-Field-%d: 1" % i for i in range(65)]), 431, None, ()),
    ("request line over 8 KiB", framed([], path=DEVICE + "?" + "a" * 9000), 414, None, ()),
    ("folded header field", framed(["Content-Length: %d" % len(DATE_BODY), "X-A: 1", " folded"]),
     400, None, ()),
    ("control character in a field", framed(["Content-Length: %d" % len(DATE_BODY), "X-A: a\x01b"]),
     400, None, ()),
    ("bare LF line ends", raw_request(("POST %s HTTP/1.1\nHost: x\nContent-Length: %d\n\n%s"
                                       % (DEVICE, len(DATE_BODY), DATE_BODY))), 400, None, ()),
    ("no Host", raw_request("POST %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s"
                            % (DEVICE, len(DATE_BODY), DATE_BODY)), 400, None, ()),
    ("HTTP/2.0 request line", framed(["Content-Length: %d" % len(DATE_BODY)],
                                     line="POST %s HTTP/2.0"), 505, None, ()),
    ("Expect other than 100-continue", framed(["Content-Length: %d" % len(DATE_BODY),
                                               "Expect: 200-ok"]), 417, None, ()),
    ("pipelined requests", pipelined, "both answered in order", None, ()),
    ("Expect: 100-continue", expect_continue, 200, None, ()),
    ("HTTP/1.0 request", http10, "answered, then closed", None, ()),
    ("malformed request, then a half-close", half_closed(b"POST /onvif/device_service HTTP/1.1\r\n"
                                                        b"Host: x\r\nContent-Length: +1\r\n\r\nx"),
     400, None, ()),
    ("request, then a half-close", half_closed(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d"
                                                "\r\n\r\n%s" % (DEVICE, len(DATE_BODY), DATE_BODY))
                                               .encode()), 200, None, ()),
    ("pipelined requests, answers never read", unread_pipeline, "closed", None, ()),
    # SOAP processing rules.
    ("unknown header, mustUnderstand=true", must_understand("true"), 500, "env:MustUnderstand", ()),
    ("unknown header, mustUnderstand=1", must_understand("1"), 500, "env:MustUnderstand", ()),
    ("two Bodies", two_bodies, 400, SENDER, ()),
]


def check(name, reply, status, code, subcodes):
    problems = []
    if reply.status != status:
        problems.append("status %s, expected %s" % (reply.status, status))
    if status == 401 and not any(v.startswith("Digest ")
                                 for v in reply.headers.get("www-authenticate", [])):
        problems.append("no Digest challenge")
    if code is not None:
        fault = reply.fault()
        if fault is None:
            problems.append("no SOAP fault in %r" % reply.body[:200])
        else:
            got_code, got_subs = fault
            if got_code.split(":")[-1] != code.split(":")[-1]:
                problems.append("fault code %s, expected %s" % (got_code, code))
            got = [s.split(":")[-1] for s in got_subs[:len(subcodes)]]
            if got != [s.split(":")[-1] for s in subcodes]:
                problems.append("subcodes %s, expected %s" % (got_subs, list(subcodes)))
    return problems


def positions(rows):
    last = {}
    for r in rows:
        last[r[1]] = (r[2], r[4])
    return last


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, max_connections=MAX_CONNECTIONS,
                         max_per_peer=MAX_PER_PEER, request_timeout=REQUEST_TIMEOUT_S)
    failures = 0
    try:
        gw.wait_ready()
        gw.wait_settled()
        before_rows = len(gw.trace_rows())
        before = positions(gw.trace_rows())
        assert len(TABLE) >= 40, len(TABLE)
        for name, request, status, code, subcodes in TABLE:
            try:
                reply = request(gw)
                problems = check(name, reply, status, code, subcodes)
            except Exception as e:  # a hang or a dropped connection is a failure too
                problems = ["%s: %s" % (type(e).__name__, e)]
            if problems:
                failures += 1
                print("FAIL %-40s %s" % (name, "; ".join(problems)))
            else:
                print("ok   %-40s %s %s" % (name, status, " ".join(filter(None, (code,) + tuple(subcodes)))))
        if gw.gateway.poll() is not None:
            failures += 1
            print("FAIL the gateway exited: %s" % gw.log()[-2000:])
        # What the table makes the gateway write: one refusal line per address and minute, and
        # nothing from libxml2.
        log = gw.log()
        noisy = [line for line in log.splitlines()
                 if "encoding error" in line or "I/O error" in line or "parser error" in line]
        per_source = {}
        for line in log.splitlines():
            if "refused " in line and " from " in line:
                source = line.split(" from ")[1].split(":")[0]
                per_source[source] = per_source.get(source, 0) + 1
        if noisy or any(n > 1 for n in per_source.values()):
            failures += 1
            print("FAIL the log: %s; refusal lines per address %s" % (noisy[:3], per_source))
        else:
            print("ok   the log: no libxml2 lines, one refusal line per address %s" % per_source)
        # No row written during the table shows motion or another position.
        time.sleep(0.5)
        rows = gw.trace_rows()[before_rows:]
        moved = [r for r in rows if r[4] != "0" or before.get(r[1], (r[2],))[0] != r[2]]
        if moved:
            failures += 1
            print("FAIL the head moved during the table: %s" % moved[:3])
        else:
            print("ok   no motion in %d trace rows written during the table" % len(rows))
        # The control: a legitimate move shows up in the same trace.
        reply = soap(gw, absolute(x="0.25", y="0"))
        deadline = time.monotonic() + 20
        seen = False
        while time.monotonic() < deadline and not seen:
            after = gw.trace_rows()[before_rows:]
            seen = any(r[4] != "0" for r in after)
            time.sleep(0.1)
        if reply.status != 200 or not seen:
            failures += 1
            print("FAIL control move: status %s, motion in trace %s" % (reply.status, seen))
        else:
            print("ok   control move by the Operator shows in the trace")
        rc = gw.stop_gateway()
        if rc != 0:
            failures += 1
            print("FAIL the gateway ended with %s after SIGTERM:\n%s" % (rc, gw.log()[-4000:]))
        else:
            print("ok   the gateway ends cleanly after SIGTERM")
    finally:
        gw.close()
    print("%d hostile requests, %d failures" % (len(TABLE), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
