#!/usr/bin/env python3
"""The host's side of the systemd stage: ONVIF and the web page over the container's network.

  probe.py status URL USER PASSWORD            GetStatus: prints "pan tilt moving"
  probe.py move URL USER PASSWORD PAN TILT [TIMEOUT]  ContinuousMove (velocities -1..1)
  probe.py stop URL USER PASSWORD              Stop both axes
  probe.py login URL USER PASSWORD             the web page's login: prints the level
  probe.py webmove URL USER PASSWORD AXIS DEG   a login, then the page's move of AXIS to DEG
Exit status 0 on success, 1 with the reason on stderr."""

import base64
import hashlib
import http.cookiejar
import json
import os
import re
import ssl
import sys
import urllib.error
import urllib.parse
import urllib.request
from datetime import datetime, timezone

WSSE = ("http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-secext-1.0.xsd")
WSU = ("http://docs.oasis-open.org/wss/2004/01/"
       "oasis-200401-wss-wssecurity-utility-1.0.xsd")
DIGEST = ("http://docs.oasis-open.org/wss/2004/01/"
          "oasis-200401-wss-username-token-profile-1.0#PasswordDigest")
PTZ = "http://www.onvif.org/ver20/ptz/wsdl"
SCHEMA = "http://www.onvif.org/ver10/schema"


def envelope(user, password, body):
    nonce = os.urandom(16)
    created = datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode())
                              .digest()).decode()
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tptz="%s" xmlns:tt="%s"><s:Header>'
            '<wsse:Security xmlns:wsse="%s" xmlns:wsu="%s"><wsse:UsernameToken>'
            '<wsse:Username>%s</wsse:Username>'
            '<wsse:Password Type="%s">%s</wsse:Password>'
            '<wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security></s:Header><s:Body>%s</s:Body></s:Envelope>'
            % (PTZ, SCHEMA, WSSE, WSU, user, DIGEST, digest,
               base64.b64encode(nonce).decode(), created, body))


def soap(url, user, password, body):
    req = urllib.request.Request(url, data=envelope(user, password, body).encode(),
                                 headers={"Content-Type": "application/soap+xml; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read().decode()
    except urllib.error.HTTPError as e:
        raise SystemExit("HTTP %d: %s" % (e.code, e.read().decode(errors="replace")[:400]))


def status(url, user, password):
    text = soap(url, user, password,
                "<tptz:GetStatus><tptz:ProfileToken>PanTiltProfile</tptz:ProfileToken></tptz:GetStatus>")
    pos = re.search(r'PanTilt[^>]*x="([^"]+)"[^>]*y="([^"]+)"', text)
    moving = re.search(r"<tt:PanTilt>(\w+)</tt:PanTilt>", text)
    if pos is None:
        raise SystemExit("no position in the answer: " + text[:400])
    print(pos.group(1), pos.group(2), moving.group(1) if moving else "?")


def move(url, user, password, pan, tilt, timeout="PT10S"):
    soap(url, user, password,
         "<tptz:ContinuousMove><tptz:ProfileToken>PanTiltProfile</tptz:ProfileToken>"
         '<tptz:Velocity><tt:PanTilt x="%s" y="%s"/></tptz:Velocity>'
         "<tptz:Timeout>%s</tptz:Timeout></tptz:ContinuousMove>" % (pan, tilt, timeout))


def stop(url, user, password):
    soap(url, user, password,
         "<tptz:Stop><tptz:ProfileToken>PanTiltProfile</tptz:ProfileToken>"
         "<tptz:PanTilt>true</tptz:PanTilt></tptz:Stop>")


def login(url, user, password, quiet=False):
    # The container's certificate is its own, made in the test: trusted for this address only.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx),
                                         urllib.request.HTTPCookieProcessor(jar))
    with opener.open(url.rstrip("/") + "/", timeout=10) as r:
        if b"<html" not in r.read().lower():
            raise SystemExit("the page is no HTML page")
    data = urllib.parse.urlencode({"user": user, "password": password}).encode()
    try:
        with opener.open(url.rstrip("/") + "/api/login", data=data, timeout=10) as r:
            answer = json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        raise SystemExit("login: HTTP %d" % e.code)
    if not any(c.name == "pantilt_session" for c in jar):
        raise SystemExit("login: no session cookie")
    if not quiet:
        print(answer.get("level", "?"))
    return opener, answer


def webmove(url, user, password, axis, deg):
    opener, answer = login(url, user, password, quiet=True)
    data = urllib.parse.urlencode({"axis": axis, "deg": deg}).encode()
    req = urllib.request.Request(url.rstrip("/") + "/api/move", data=data,
                                 headers={"X-CSRF-Token": answer["csrf"]})
    try:
        with opener.open(req, timeout=10) as r:
            r.read()
    except urllib.error.HTTPError as e:
        raise SystemExit("move: HTTP %d: %s" % (e.code, e.read().decode(errors="replace")[:200]))


if __name__ == "__main__":
    commands = {"status": status, "move": move, "stop": stop, "login": login, "webmove": webmove}
    if len(sys.argv) < 5 or sys.argv[1] not in commands:
        raise SystemExit(__doc__)
    commands[sys.argv[1]](*sys.argv[2:])
