#!/usr/bin/env python3
"""The web page over HTTPS through the gateway's HTTP front: a TLS connection is kept between
requests, the front's refusals reach the client through TLS, and plain HTTP on the HTTPS port
gets no answer.

Usage: tls_front.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE ASSETS
"""

import os
import re
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "onvif",
                                "hostile"))
import fixture  # noqa: E402


def answer(sock):
    """(status line, head) of one answer with a Content-Length body, read whole."""
    data = b""
    while b"\r\n\r\n" not in data:
        d = sock.recv(4096)
        if not d:
            return None, b""
        data += d
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    n = int(m.group(1)) if m else 0
    while len(rest) < n:
        d = sock.recv(4096)
        if not d:
            break
        rest += d
    return head.split(b"\r\n")[0].decode(), head


def main():
    onvifd, pantiltd, sim, keyfile, assets = sys.argv[1:6]
    failures = []

    def check(ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            failures.append(what)

    work = fixture.tempfile.mkdtemp(prefix="web-tls-")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    web = ("[Web]\nEnabled=true\nListen=127.0.0.1\nPort=0\nCertificate=%s\nPrivateKey=%s\n"
           "Assets=%s\n" % (cert, key, assets))
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, extra_config=web)
    try:
        gw.wait_ready()
        port = None
        for _ in range(200):
            m = re.search(r"the web page on port (\d+)", gw.log())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        check(port is not None, "the page listens (%s)" % gw.log()[-300:])
        ctx = ssl.create_default_context(cafile=cert)
        ctx.check_hostname = False
        tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
        statuses = []
        for _ in range(3):
            tls.sendall(b"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            statuses.append(answer(tls)[0])
        check(statuses == ["HTTP/1.1 401 Unauthorized"] * 3,
              "three requests on one TLS connection: %s" % statuses)
        tls.sendall(b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n")
        status, head = answer(tls)
        check(status == "HTTP/1.1 501 Not Implemented" and b"Connection: close" in head,
              "an unknown transfer coding through TLS: 501, and the connection ends (%s)" % status)
        tls.close()
        tls = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
        tls.sendall(b"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: "
                    + b"a" * 9000 + b"\r\n\r\n")
        status, _ = answer(tls)
        check(status == "HTTP/1.1 431 Request Header Fields Too Large",
              "a header field over 8 KiB through TLS: 431 (%s)" % status)
        tls.close()
        plain = socket.create_connection(("127.0.0.1", port), timeout=10)
        plain.sendall(b"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        try:
            got = plain.recv(4096)
        except ConnectionResetError:
            got = b""
        plain.close()
        check(not got.startswith(b"HTTP/"), "plain HTTP on the HTTPS port: no answer (%r)" % got[:40])
        check(gw.gateway.poll() is None, "the gateway runs on")
    finally:
        gw.close()
        fixture.shutil.rmtree(work, ignore_errors=True)
    print("web over TLS: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
