"""The gateway's two front ends as drivers of one table of intents: ONVIF (SOAP over HTTP with
a UsernameToken) and the web page's JSON API (a login session with its CSRF token). Each
intent takes host counts of pantiltd's frame, as the tool and gdbus do, converts them the way
a client of that front end must (degrees, generic spaces), and answers (accepted, text): True
when the front end took the request, False with its fault or error text.

    frame = read_frame(bus)                 # pantiltd's Axis properties, per axis name
    onvif = OnvifFrontEnd(port, "op", password, frame, max_speed=200000)
    web = WebFrontEnd(web_port, "admin", password, frame)
    onvif.absolute(pan=57600, tilt=86400)   # one request for both axes
    onvif.relative(tilt=-1000); onvif.continuous(tilt=40000, seconds=5)
    onvif.preset_save("p1"); onvif.preset_go("p1"); onvif.home()

What a front end cannot express answers None instead of a verdict: the web page has no
relative move, and its moves go one axis per request (a preset is its one two-axis move).
"""

import base64
import hashlib
import http.client
import json
import os
import subprocess
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

NS = {"env": "http://www.w3.org/2003/05/soap-envelope",
      "tptz": "http://www.onvif.org/ver20/ptz/wsdl", "tt": "http://www.onvif.org/ver10/schema"}
AXES = ("pan", "tilt")
SPACE_DEGREES = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/SphericalPositionSpaceDegrees"


def read_frame(bus):
    """{axis: {rotation, zero, min, max, endless}} from pantiltd's Axis properties."""
    frame = {}
    for axis in AXES:
        props = {}
        for name in ("RotationSteps", "ZeroPosition", "MinDegrees", "MaxDegrees", "EndsJoined", "Position"):
            out = subprocess.run(["gdbus", "call", "--address", bus, "-d", "org.halvern.PanTilt1",
                                  "-o", "/org/halvern/PanTilt1/" + axis, "-m",
                                  "org.freedesktop.DBus.Properties.Get", "org.halvern.PanTilt1.Axis",
                                  name], capture_output=True, text=True, timeout=10).stdout
            # "(<uint32 230400>,)", "(<-90.0>,)", "(<true>,)"
            value = out.strip().strip("(),<>").split()[-1]
            props[name] = value == "true" if value in ("true", "false") else float(value)
        frame[axis] = {"rotation": int(props["RotationSteps"]), "zero": int(props["ZeroPosition"]),
                       "min": props["MinDegrees"], "max": props["MaxDegrees"],
                       "endless": props["EndsJoined"], "position": int(props["Position"])}
    return frame


def degrees(frame, axis, count):
    """The frame's degrees of a host count: folded into (-180, 180] on an endless axis."""
    f = frame[axis]
    d = count - f["zero"]
    if f["endless"]:
        d %= f["rotation"]
        if d > f["rotation"] // 2:
            d -= f["rotation"]
    return d * 360.0 / f["rotation"]


class OnvifFrontEnd:
    def __init__(self, port, user, password, frame, max_speed=200000):
        self.port, self.user, self.password = port, user, password
        self.frame, self.max_speed = frame, max_speed

    def _token(self):
        nonce = os.urandom(16)
        t = time.gmtime()
        created = time.strftime("%Y-%m-%dT%H:%M:%S", t) + ".%03dZ" % (int(time.time() * 1000) % 1000)
        secret = base64.b64encode(hashlib.sha1(nonce + created.encode() + self.password.encode()).digest())
        return ('<wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-'
                'wssecurity-secext-1.0.xsd" xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-'
                '200401-wss-wssecurity-utility-1.0.xsd"><wsse:UsernameToken><wsse:Username>%s'
                '</wsse:Username><wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-'
                '200401-wss-username-token-profile-1.0#PasswordDigest">%s</wsse:Password>'
                '<wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created></wsse:UsernameToken>'
                '</wsse:Security>' % (self.user, secret.decode(), base64.b64encode(nonce).decode(), created))

    def call(self, body):
        """(accepted, text, root) of one PTZ request."""
        env = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s" xmlns:tptz="%s" '
               'xmlns:tt="%s"><s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>'
               % (NS["env"], NS["tptz"], NS["tt"], self._token(), body))
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        c.request("POST", "/onvif/ptz_service", body=env.encode(),
                  headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        r = c.getresponse()
        root = ET.fromstring(r.read())
        c.close()
        fault = root.find("env:Body/env:Fault", NS)
        if fault is None:
            return True, "", root
        return False, "".join(fault.find("env:Reason", NS).itertext()).strip(), root

    def _profile(self, op, inner):
        return "<tptz:%s><tptz:ProfileToken>PanTiltProfile</tptz:ProfileToken>%s</tptz:%s>" % (op, inner, op)

    def absolute(self, pan=None, tilt=None, speed=1.0):
        # ONVIF's PanTilt has both axes: an axis left out stays where pantiltd has it.
        pan = pan if pan is not None else self.frame["pan"]["position"]
        tilt = tilt if tilt is not None else self.frame["tilt"]["position"]
        x, y = degrees(self.frame, "pan", pan), degrees(self.frame, "tilt", tilt)
        return self.call(self._profile("AbsoluteMove",
                                       '<tptz:Position><tt:PanTilt x="%r" y="%r" space="%s"/></tptz:Position>'
                                       '<tptz:Speed><tt:PanTilt x="%r" y="%r"/></tptz:Speed>'
                                       % (x, y, SPACE_DEGREES, speed, speed)))[:2]

    def relative(self, pan=0, tilt=0, speed=1.0):
        # The generic translation: ±1 is half the axis's degree range. A zero component stops
        # its axis, as ONVIF asks.
        def generic(axis, count):
            f = self.frame[axis]
            return count * 360.0 / f["rotation"] / ((f["max"] - f["min"]) / 2)
        return self.call(self._profile("RelativeMove",
                                       '<tptz:Translation><tt:PanTilt x="%r" y="%r"/></tptz:Translation>'
                                       '<tptz:Speed><tt:PanTilt x="%r" y="%r"/></tptz:Speed>'
                                       % (generic("pan", pan), generic("tilt", tilt), speed, speed)))[:2]

    def continuous(self, pan=0, tilt=0, seconds=5, until=None):
        """Velocities in microsteps/s; the move stops itself after its Timeout (`seconds`).
        With until: the call returns at once, and the caller ends the move with stop()."""
        return self.call(self._profile("ContinuousMove",
                                       '<tptz:Velocity><tt:PanTilt x="%r" y="%r"/></tptz:Velocity>'
                                       '<tptz:Timeout>PT%gS</tptz:Timeout>'
                                       % (pan / self.max_speed, tilt / self.max_speed, seconds)))[:2]

    def stop(self):
        return self.call(self._profile("Stop", "<tptz:PanTilt>true</tptz:PanTilt>"))[:2]

    def preset_save(self, name):
        ok, text, root = self.call(self._profile("SetPreset", "<tptz:PresetName>%s</tptz:PresetName>" % name))
        if ok:
            self._token_of = getattr(self, "_token_of", {})
            self._token_of[name] = root.findtext("env:Body/tptz:SetPresetResponse/tptz:PresetToken", "", NS)
        return ok, text

    def preset_go(self, name, speed=1.0):
        token = getattr(self, "_token_of", {}).get(name, name)
        return self.call(self._profile("GotoPreset", "<tptz:PresetToken>%s</tptz:PresetToken>"
                                       "<tptz:Speed><tt:PanTilt x=\"%r\" y=\"%r\"/></tptz:Speed>"
                                       % (token, speed, speed)))[:2]

    def home(self):
        return self.call(self._profile("SendAuxiliaryCommand",
                                       "<tptz:AuxiliaryData>Reference|Run</tptz:AuxiliaryData>"))[:2]


class WebFrontEnd:
    def __init__(self, port, user, password, frame, held_timeout_ms=500):
        self.port, self.frame, self.held_timeout_ms = port, frame, held_timeout_ms
        status, answer, headers = self._request("/api/login", {"user": user, "password": password})
        if status != 200:
            raise RuntimeError("web login: %s %s" % (status, answer))
        cookie = [v for k, v in headers if k.lower() == "set-cookie"][0]
        self.cookie = cookie.split(";")[0]
        self.csrf = answer["csrf"]

    def _request(self, path, form=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        headers = {}
        if getattr(self, "cookie", None):
            headers["Cookie"] = self.cookie
            headers["X-CSRF-Token"] = self.csrf
        if form is None:
            c.request("GET", path, headers=headers)
        else:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            c.request("POST", path, body=urllib.parse.urlencode(form), headers=headers)
        r = c.getresponse()
        text = r.read().decode()
        c.close()
        try:
            answer = json.loads(text) if text else {}
        except ValueError:
            answer = {"error": text}
        return r.status, answer, r.getheaders()

    def _verdict(self, path, form):
        status, answer, _ = self._request(path, form)
        return status in (200, 202), answer.get("error", "") if isinstance(answer, dict) else ""

    def absolute(self, pan=None, tilt=None, speed=None):
        if pan is not None and tilt is not None:
            return None  # one axis per request on this page
        axis, count = ("pan", pan) if pan is not None else ("tilt", tilt)
        return self._verdict("/api/move", {"axis": axis, "deg": repr(degrees(self.frame, axis, count))})

    def relative(self, pan=0, tilt=0, speed=None):
        return None

    def continuous(self, pan=0, tilt=0, seconds=5, until=None):
        """A held arrow: held for `seconds`, or until until() holds (at most `seconds`), then
        released with Stop. While it is held, a thread of its own renews it three times per
        held-move timeout, so that the caller's pace never lets the page's dead-man end the
        move. The page's arrows run at its own HeldMoveSpeed; only the sign is the caller's."""
        if (pan != 0) == (tilt != 0):
            return None
        axis, v = ("pan", pan) if pan != 0 else ("tilt", tilt)
        form = {"axis": axis, "dir": "+" if v > 0 else "-"}
        first = self._verdict("/api/jog", form)
        if not first[0]:
            return first
        end = time.monotonic() + seconds
        released = threading.Event()

        def renew():
            while not released.wait(self.held_timeout_ms / 3000.0):
                self._verdict("/api/jog", form)
        renewer = threading.Thread(target=renew, daemon=True)
        renewer.start()
        try:
            while time.monotonic() < end and not (until is not None and until()):
                time.sleep(0.02)
        finally:
            released.set()
            renewer.join()
            self._verdict("/api/stop", {"axis": axis})
        return first

    def stop(self):
        return self._verdict("/api/stop", {})

    def presets(self):
        return self._request("/api/presets")[1]

    def preset_save(self, name):
        return self._verdict("/api/preset/save", {"name": name})

    def preset_go(self, name, speed=None):
        token = next((p["token"] for p in self.presets() if p["name"] == name), name)
        return self._verdict("/api/preset/go", {"token": token})

    def home(self):
        return self._verdict("/api/home", {})
