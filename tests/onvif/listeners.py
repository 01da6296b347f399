#!/usr/bin/env python3
"""Each listener fails alone: the web page's listener that cannot start (its port in use,
its address not on this machine, as non-root a key the gateway cannot read) is logged with
the reason and tried again, while ONVIF serves; once the port is free the page comes up by
itself, with no restart of the gateway.

Usage: listeners.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE WEB_ASSETS
"""

import http.client
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import envelope  # noqa: E402

DATE = '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/>'


class Failures(list):
    def check(self, ok, what):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.append(what)


def onvif_serves(gw):
    c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
    try:
        c.request("POST", "/onvif/device_service", body=envelope(DATE).encode(),
                  headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        r = c.getresponse()
        return r.status == 200 and b"GetSystemDateAndTimeResponse" in r.read()
    finally:
        c.close()


def page_status(port):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/")
        r = c.getresponse()
        r.read()
        c.close()
        return r.status
    except OSError:
        return None


def wait_log(gw, pattern, seconds=60):
    """Whether pattern shows in the gateway's log while it runs; the bound is for a loaded
    machine, the wait ends as soon as the line is there."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if re.search(pattern, gw.log()):
            return True
        if gw.gateway.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def web_config(assets, port, address="127.0.0.1", extra=""):
    return ("[Web]\nEnabled=true\nListen=%s\nPort=%d\nAssets=%s\n%s"
            % (address, port, assets, extra))


def make_certificate():
    """A self-signed certificate and its key in a directory of their own, or None."""
    d = fixture.tempfile.mkdtemp(prefix="onvif-tls-")
    cert, key = os.path.join(d, "web.crt"), os.path.join(d, "web.key")
    try:
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-subj", "/CN=pantilt", "-days", "2", "-keyout", key, "-out", cert],
                           capture_output=True, timeout=60)
    except FileNotFoundError:
        return None
    return (cert, key) if r.returncode == 0 else None


def main():
    onvifd, pantiltd, sim, keyfile, assets = sys.argv[1:6]
    failures = Failures()

    # The port in use: held by a socket of the test's own until it lets go. It lies outside
    # the ephemeral range, so that once let go no other program is handed it by a bind to
    # port 0 or an outgoing connection before the gateway takes it.
    port, holder = fixture.reserved_port()
    holder.listen(1)
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, extra_config=web_config(assets, port))
    try:
        failures.check(wait_log(gw, r"web: .*(in use|Address already).*tried again in \d+ s"),
                       "a web port in use is logged with the reason and a retry")
        failures.check(onvif_serves(gw), "ONVIF serves while the web page cannot start")
        failures.check(gw.gateway.poll() is None, "the gateway keeps running")
        holder.close()
        # The next try comes at most the last announced delay after the port is free (the
        # delay doubles up to 60 s, so how far it has grown depends on how long this took);
        # the bound adds room for a loaded machine, and the wait ends as soon as the page
        # answers.
        announced = [int(n) for n in re.findall(r"tried again in (\d+) s", gw.log())]
        deadline = time.monotonic() + (announced[-1] if announced else 60) + 30
        while time.monotonic() < deadline and page_status(port) != 200:
            time.sleep(0.1)
        failures.check(page_status(port) == 200, "the page comes up once its port is free")
        failures.check(re.search(r"the web page on port %d" % port, gw.log()) is not None,
                       "its start is logged")
        failures.check(onvif_serves(gw), "ONVIF still serves")
        failures.check(gw.stop_gateway() == 0, "the gateway leaves cleanly")
    finally:
        gw.close()

    # An address that is not on this machine (not up yet, at boot), with a certificate, as a
    # listener beyond loopback needs; as non-root also a key that the gateway cannot read.
    tls = make_certificate()
    if tls is None:
        print("skip: no openssl for the certificate")
    else:
        cert, key = tls
        extra = "Certificate=%s\nPrivateKey=%s\n" % (cert, key)
        gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile,
                             extra_config=web_config(assets, 0, "192.0.2.77", extra))
        try:
            failures.check(wait_log(gw, r"web: .*192\.0\.2\.77.*tried again in \d+ s"),
                           "an address not on this machine is logged with the reason and a retry")
            failures.check(onvif_serves(gw), "ONVIF serves while the web address is not up")
            failures.check(gw.gateway.poll() is None, "the gateway keeps running")
        finally:
            gw.close()
        if os.geteuid() != 0:
            os.chmod(key, 0)
            gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile,
                                 extra_config=web_config(assets, 0, "127.0.0.1", extra))
            try:
                failures.check(wait_log(gw, r"web: the gateway's user cannot read its "
                                            r"certificate or key.*Permission denied.*tried again"),
                               "a key the gateway cannot read is refused with that reason")
                failures.check(onvif_serves(gw), "ONVIF serves with an unreadable web key")
            finally:
                gw.close()

    print("listener checks: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
