#!/usr/bin/env python3
"""What video systems ask of the gateway, against the real gateway on the simulated head:
every served operation's answer validated against the official schemas, the Device set-up
reads checked against the system, Media and Media2, the services it does not serve, and the
PTZ rules where they are easy to get wrong (zoom in a Speed, a Speed without PanTilt, a
continuous tilt alone with a timeout, pantiltd's refusal in the fault), each checked in the
head's trace.

Usage: compat_test.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
Needs python3-xmlschema and python3-lxml (scripts/install-deps.sh)."""

import hashlib
import hmac
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "hostile"))
import fixture  # noqa: E402
import gateway_ports  # noqa: E402
import onvif_schema  # noqa: E402
from head_trace import Trace  # noqa: E402
from fixture import USERS, username_token  # noqa: E402
from onvif_schema import fault_codes, fault_reason  # noqa: E402

NS = {
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "trt": "http://www.onvif.org/ver10/media/wsdl",
    "tr2": "http://www.onvif.org/ver20/media/wsdl",
    "tptz": "http://www.onvif.org/ver20/ptz/wsdl",
    "tt": "http://www.onvif.org/ver10/schema",
    "timg": "http://www.onvif.org/ver20/imaging/wsdl",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wsa": "http://www.w3.org/2005/08/addressing",
    "env": "http://www.w3.org/2003/05/soap-envelope",
}
PATH = {"tds": "/onvif/device_service", "trt": "/onvif/media_service",
        "tr2": "/onvif/media2_service", "tptz": "/onvif/ptz_service",
        "timg": "/onvif/imaging_service", "tev": "/onvif/events_service",
        "wsnt": "/onvif/events_service"}
SPACE = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/"
PROFILE = "<%s:ProfileToken>PanTiltProfile</%s:ProfileToken>"
TILT_ZERO = 57600
TILT_TRAVEL = 115200
ROTATION = 230400
DEADLINE_S = 20
LOCATION = "Hall 2/North"
SNAPSHOT = "http://192.0.2.7/snapshot.jpg?size=full"
SERIAL_KEY = b"pantilt-onvifd SerialNumber"

failures = []
passes = []
schemas = onvif_schema.Schemas()


def check(condition, what):
    if condition:
        print("ok: " + what)
        passes.append(what)
    else:
        print("FAIL: " + what)
        failures.append(what)
    return condition


def envelope(body, header=""):
    decls = " ".join('xmlns:%s="%s"' % kv for kv in NS.items())
    return ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope %s><env:Header>%s</env:Header>'
            '<env:Body>%s</env:Body></env:Envelope>' % (decls, header, body))


def post(port, prefix, body, user="admin"):
    """One request (UsernameToken of user, or none) to the service of prefix, or to a path
    (a subscription's): (status, bytes)."""
    header = username_token(user, USERS[user][1]) if user else ""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        c.request("POST", prefix if prefix.startswith("/") else PATH[prefix], body=envelope(body, header).encode(),
                  headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def post_host(port, host, body):
    """An open request with the Host header given (http.client would add the port)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        c.putrequest("POST", PATH["tds"], skip_host=True)
        data = envelope(body).encode()
        c.putheader("Host", host)
        c.putheader("Content-Type", "application/soap+xml; charset=utf-8")
        c.putheader("Content-Length", str(len(data)))
        c.endheaders(data)
        return c.getresponse().read()
    finally:
        c.close()


def call(port, prefix, body, user="admin"):
    """A request whose answer (or fault) must validate; the body element (lxml)."""
    status, data = post(port, prefix, body, user)
    try:
        element = schemas.check(data)
    except onvif_schema.SchemaError as e:
        check(False, "%s: %s" % (body[:60], e))
        raise
    return status, element


def text_of(element, path):
    found = element.find(path, {k: v for k, v in NS.items()})
    return None if found is None else (found.text or "").strip()


def served_operations():
    """(prefix, name) of every operation in the gateway's table (operations.c)."""
    source = open(os.path.join(HERE, "..", "..", "onvif", "operations.c")).read()
    by_macro = {"ONVIF_NS_TDS": "tds", "ONVIF_NS_TRT": "trt", "ONVIF_NS_TR2": "tr2",
                "ONVIF_NS_TPTZ": "tptz", "ONVIF_NS_TEV": "tev", "ONVIF_NS_WSNT": "wsnt"}
    ops = []
    for macro, name in re.findall(r'\{(ONVIF_NS_\w+), "(\w+)"', source):
        ops.append((by_macro.get(macro, macro), name))
    return ops


# ---- Device set-up reads ----

def system_interfaces():
    """name: (mac, [ipv4], [ipv6]) of the system's interfaces but loopback, from iproute2."""
    out = json.loads(subprocess.run(["ip", "-j", "addr"], capture_output=True, text=True,
                                    check=True).stdout)
    result = {}
    for link in out:
        if "LOOPBACK" in link.get("flags", []):
            continue
        v4 = sorted(a["local"] for a in link.get("addr_info", []) if a["family"] == "inet")
        v6 = sorted(a["local"] for a in link.get("addr_info", []) if a["family"] == "inet6")
        result[link["ifname"]] = (link.get("address", ""), v4, v6)
    return result


def test_device(gw):
    port = gw.port
    _, info = call(port, "tds", "<tds:GetDeviceInformation/>")
    serial = text_of(info, "tds:SerialNumber")
    with open("/etc/machine-id") as f:
        machine_id = f.read().strip()
    expected = hmac.new(SERIAL_KEY, (machine_id or socket.gethostname()).encode(),
                        hashlib.sha256).hexdigest()[:16].upper()
    check(serial == expected, "SerialNumber %s is the keyed hash of the machine id" % serial)
    check(serial != "0" and machine_id.upper() not in serial and serial not in machine_id.upper(),
          "SerialNumber is neither 0 nor the raw machine id")

    # Other programs may add or remove interfaces meanwhile (network namespaces of tests):
    # the interfaces the system had before and after the call must be given as they are.
    before = system_interfaces()
    _, nics = call(port, "tds", "<tds:GetNetworkInterfaces/>")
    after = system_interfaces()
    got = {}
    for n in nics.findall("tds:NetworkInterfaces", NS):
        v4 = sorted(text_of(a, "tt:Address") for a in n.findall("tt:IPv4/tt:Config/*", NS)
                    if a.find("tt:Address", NS) is not None)
        v6 = sorted(text_of(a, "tt:Address") for a in n.findall("tt:IPv6/tt:Config/*", NS)
                    if a.find("tt:Address", NS) is not None)
        got[n.get("token")] = (text_of(n, "tt:Info/tt:HwAddress"), v4, v6)
    if not before and not after:  # a host with loopback alone: then it is listed
        before = after = {"lo": ("00:00:00:00:00:00", ["127.0.0.1"], ["::1"])}
    stable = {k: v for k, v in before.items() if after.get(k) == v}
    check(all(got.get(k) == v for k, v in stable.items()) and
          all(k in before or k in after for k in got) and stable,
          "GetNetworkInterfaces is the system's %s: %s" % (stable, got))

    _, protocols = call(port, "tds", "<tds:GetNetworkProtocols/>")
    check([(text_of(p, "tt:Name"), text_of(p, "tt:Port"))
           for p in protocols.findall("tds:NetworkProtocols", NS)] == [("HTTP", str(port))],
          "GetNetworkProtocols: HTTP on the gateway's port %d" % port)
    _, mode = call(port, "tds", "<tds:GetDiscoveryMode/>")
    check(text_of(mode, "tds:DiscoveryMode") == "NonDiscoverable",
          "GetDiscoveryMode follows [Discovery] Enabled=false")

    _, dns = call(port, "tds", "<tds:GetDNS/>")
    servers = []
    try:
        with open("/etc/resolv.conf") as f:
            servers = [line.split()[1] for line in f if line.startswith("nameserver")
                       and len(line.split()) > 1]
    except OSError:
        pass
    check([text_of(d, "tt:IPv4Address") or text_of(d, "tt:IPv6Address")
           for d in dns.findall("tds:DNSInformation/tt:DNSManual", NS)] == servers,
          "GetDNS lists resolv.conf's name servers %s" % servers)

    _, gwy = call(port, "tds", "<tds:GetNetworkDefaultGateway/>")
    routes = subprocess.run(["ip", "-4", "-j", "route", "show", "default"], capture_output=True,
                            text=True).stdout.strip() or "[]"
    want_v4 = [r["gateway"] for r in json.loads(routes) if "gateway" in r]
    check([e.text for e in gwy.findall("tds:NetworkGateway/tt:IPv4Address", NS)] == want_v4,
          "GetNetworkDefaultGateway: the default IPv4 routes' gateways %s" % want_v4)
    call(port, "tds", "<tds:GetNTP/>")

    # GetUsers: names and levels for an Administrator, never a password.
    _, users = call(port, "tds", "<tds:GetUsers/>")
    listed = sorted((text_of(u, "tt:Username"), text_of(u, "tt:UserLevel"))
                    for u in users.findall("tds:User", NS))
    check(listed == sorted((n, lv) for n, (lv, _) in USERS.items()),
          "GetUsers lists every user with its level: %s" % listed)
    check(users.find(".//tt:Password", NS) is None and
          all(p.encode() not in onvif_schema.etree.tostring(users) for _, p in USERS.values()),
          "GetUsers gives no secret")
    status, fault = call(port, "tds", "<tds:GetUsers/>", user="op")
    check(status == 400 and fault_codes(fault)[:2] == ["Sender", "NotAuthorized"],
          "GetUsers is refused to an Operator")

    # The Set counterparts, and the user management, are refused as not supported.
    for body in ("<tds:SetDNS><tds:FromDHCP>false</tds:FromDHCP></tds:SetDNS>",
                 "<tds:SetNTP><tds:FromDHCP>false</tds:FromDHCP></tds:SetNTP>",
                 "<tds:SetNetworkDefaultGateway/>",
                 "<tds:SetNetworkInterfaces><tds:InterfaceToken>eth0</tds:InterfaceToken>"
                 "<tds:NetworkInterface/></tds:SetNetworkInterfaces>",
                 "<tds:SetNetworkProtocols/>",
                 "<tds:SetDiscoveryMode><tds:DiscoveryMode>Discoverable</tds:DiscoveryMode>"
                 "</tds:SetDiscoveryMode>",
                 "<tds:CreateUsers/>", "<tds:DeleteUsers/>", "<tds:SetUser/>"):
        status, fault = call(port, "tds", body)
        check(status == 500 and fault_codes(fault)[:2] == ["Receiver", "ActionNotSupported"],
              "%s: env:Receiver/ter:ActionNotSupported" % body[:28])

    # XAddrs name the host and port the client used: without a port in its Host header, none.
    for host, base in (("camera.example", "http://camera.example"),
                       ("camera.example:%d" % port, "http://camera.example:%d" % port),
                       ("[2001:db8::7]", "http://[2001:db8::7]")):
        answer = schemas.check(post_host(port, host, "<tds:GetServices><tds:IncludeCapability>false"
                                                     "</tds:IncludeCapability></tds:GetServices>"))
        xaddrs = [text_of(s, "tds:XAddr") for s in answer.findall("tds:Service", NS)]
        check(xaddrs and all(x.startswith(base + "/onvif/") for x in xaddrs),
              "Host %s gives the XAddrs %s" % (host, xaddrs))

    # Scopes: the configured location, percent-encoded.
    _, scopes = call(port, "tds", "<tds:GetScopes/>")
    items = [text_of(s, "tt:ScopeItem") for s in scopes.findall("tds:Scopes", NS)]
    check("onvif://www.onvif.org/location/Hall%202%2FNorth" in items,
          "GetScopes holds the configured Location: %s" % items)


# ---- Media, Media2, services not served ----

def test_media(gw):
    port = gw.port
    _, snap = call(port, "trt", "<trt:GetSnapshotUri>%s</trt:GetSnapshotUri>" % (PROFILE % ("trt", "trt")))
    check(text_of(snap, "trt:MediaUri/tt:Uri") == SNAPSHOT, "GetSnapshotUri from [Media] SnapshotUri")
    _, snap2 = call(port, "tr2", "<tr2:GetSnapshotUri>%s</tr2:GetSnapshotUri>" % (PROFILE % ("tr2", "tr2")))
    check(text_of(snap2, "tr2:Uri") == SNAPSHOT, "Media2 GetSnapshotUri")
    _, uri2 = call(port, "tr2", "<tr2:GetStreamUri><tr2:Protocol>RTSP</tr2:Protocol>%s</tr2:GetStreamUri>"
                   % (PROFILE % ("tr2", "tr2")))
    check(text_of(uri2, "tr2:Uri") == "rtsp://0.0.0.0/stream", "Media2 GetStreamUri")
    _, profiles2 = call(port, "tr2", "<tr2:GetProfiles><tr2:Type>All</tr2:Type></tr2:GetProfiles>")
    check([p.get("token") for p in profiles2.findall("tr2:Profiles", NS)] == ["PanTiltProfile"] and
          profiles2.find("tr2:Profiles/tr2:Configurations/tr2:PTZ", NS).get("token") == "PTZConfig",
          "Media2 GetProfiles: the one profile with its PTZ configuration")
    # The default resolution (no Width or Height in the key file).
    _, enc = call(port, "trt", "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>"
                  "VideoEncoderConfig</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>")
    check((text_of(enc, "trt:Configuration/tt:Resolution/tt:Width"),
           text_of(enc, "trt:Configuration/tt:Resolution/tt:Height")) == ("1920", "1080"),
          "the default resolution is 1920x1080")
    status, fault = call(port, "trt", "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>"
                         "other</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>")
    check(fault_codes(fault)[1:] == ["InvalidArgVal", "NoConfig"], "an unknown encoder token: NoConfig")
    # A service this device does not have.
    status, fault = call(port, "timg", "<timg:GetImagingSettings><timg:VideoSourceToken>VideoSource"
                         "</timg:VideoSourceToken></timg:GetImagingSettings>")
    check(status == 500 and fault_codes(fault)[:2] == ["Receiver", "ActionNotSupported"],
          "Imaging: a SOAP fault env:Receiver/ter:ActionNotSupported")
    # The event service is served: its operations answer, one it lacks is not supported.
    status, props = call(port, "tev", "<tev:GetEventProperties/>")
    check(status == 200 and onvif_schema.etree.QName(props).localname == "GetEventPropertiesResponse",
          "Events: GetEventProperties is served")
    status, fault = call(port, "tev", "<tev:GetEventBrokers/>")
    check(status == 500 and fault_codes(fault)[:2] == ["Receiver", "ActionNotSupported"],
          "Events: an operation it lacks is env:Receiver/ter:ActionNotSupported")
    status, fault = call(port, "tds", "<x:GetAnything xmlns:x=\"urn:example:not-onvif\"/>")
    check(fault_codes(fault)[:2] == ["Sender", "Namespace"], "a namespace of no ONVIF service: ter:Namespace")


def second_gateway(gw, name, extra):
    """Another pantilt-onvifd on the same bus, users and head, with more key file lines; its
    port, once it listens."""
    config = os.path.join(gw.work, name + ".conf")
    with open(config, "w") as f:
        f.write("[Network]\nListen=127.0.0.1\nPort=0\n[Security]\nUsersFile=%s\n"
                "[Discovery]\nEnabled=false\n[PTZ]\nStateFile=%s\n%s"
                % (gw.users, os.path.join(gw.work, name + ".state"), extra))
    log_path = os.path.join(gw.work, name + ".log")
    with open(log_path, "w") as log:
        p = subprocess.Popen([gw.onvifd, "-c", config, "--bus-address", gw.bus],
                             stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    gw.procs.append(p)
    try:
        return gateway_ports.wait_ports(p, log_path)[0]
    except RuntimeError as e:
        raise RuntimeError("the %s gateway: %s" % (name, e)) from None


def test_encodings(gw):
    """The H264 element exactly when the stream is H264; the options name the one encoding."""
    for encoding, element in (("H264", "H264"), ("JPEG", "JPEG"), ("MPEG4", "MPEG4")):
        port = second_gateway(gw, "enc-" + encoding.lower(),
                              "[Media]\nEncoding=%s\nWidth=1280\nHeight=720\n" % encoding)
        _, enc = call(port, "trt", "<trt:GetVideoEncoderConfigurations/>")
        c = enc.find("trt:Configurations", NS)
        check(text_of(c, "tt:Encoding") == encoding and
              (c.find("tt:H264", NS) is not None) == (encoding == "H264"),
              "%s: Encoding %s, an H264 element %s" % (encoding, encoding,
                                                       "present" if encoding == "H264" else "absent"))
        _, opts = call(port, "trt", "<trt:GetVideoEncoderConfigurationOptions>"
                       "<trt:ConfigurationToken>VideoEncoderConfig</trt:ConfigurationToken>"
                       "</trt:GetVideoEncoderConfigurationOptions>")
        present = [e for e in ("JPEG", "MPEG4", "H264") if opts.find("trt:Options/tt:" + e, NS) is not None]
        check(present == [element] and
              text_of(opts, "trt:Options/tt:%s/tt:ResolutionsAvailable/tt:Width" % element) == "1280",
              "%s: the options give that encoding alone at 1280x720: %s" % (encoding, present))
        _, scopes = call(port, "tds", "<tds:GetScopes/>")
        check(not any("/location/" in (text_of(s, "tt:ScopeItem") or "")
                      for s in scopes.findall("tds:Scopes", NS)),
              "%s: no location scope without a configured Location" % encoding)


# ---- PTZ rules in the head's trace ----

def move(port, body, user="op"):
    status, element = call(port, "tptz", body, user)
    return status, element


def absolute(x, y, speed=""):
    return ('<tptz:AbsoluteMove>%s<tptz:Position><tt:PanTilt x="%s" y="%s"/></tptz:Position>%s'
            '</tptz:AbsoluteMove>' % (PROFILE % ("tptz", "tptz"), x, y, speed))


def test_ptz(gw):
    port = gw.port
    tr = Trace(gw.trace)
    # A zoom speed beside the pan/tilt speed: ignored, and the move runs at the pan/tilt speed.
    mark = tr.mark()
    status, _ = move(port, absolute(0.25, 0.25, '<tptz:Speed><tt:PanTilt x="0.5" y="0.5"/>'
                                    '<tt:Zoom x="0.5"/></tptz:Speed>'))
    check(status == 200, "AbsoluteMove with Speed PanTilt 0.5 and Zoom 0.5 is taken")
    check(tr.rests(0, mark) == 28800 and tr.rests(1, mark) == TILT_ZERO + 14400,
          "... and lands at pan 28800, tilt %d" % (TILT_ZERO + 14400))
    half = tr.top_speed(0, mark)
    # Without a Speed: the default speed (1.0).
    mark = tr.mark()
    move(port, absolute(0, 0))
    check(tr.rests(0, mark) == 0 and tr.rests(1, mark) == TILT_ZERO, "AbsoluteMove without Speed to (0, 0)")
    full = tr.top_speed(0, mark)
    # A Speed holding only Zoom x="1": no PanTilt, so the default speed, not zero.
    mark = tr.mark()
    status, _ = move(port, absolute(0.25, 0, '<tptz:Speed><tt:Zoom x="1"/></tptz:Speed>'))
    check(status == 200 and tr.rests(0, mark) == 28800,
          "AbsoluteMove with a Speed of Zoom x=1 alone lands at pan 28800")
    zoom_only = tr.top_speed(0, mark)
    # Peaks sampled once a millisecond on the ramp: equal within a few percent.
    check(abs(zoom_only - full) <= 0.03 * full and half < 0.7 * full,
          "a Speed without PanTilt moves at the default speed (top %d, default %d, half %d)"
          % (zoom_only, full, half))

    # A zoom in a position, translation or velocity is out of space; nothing moves.
    mark = tr.mark()
    for body, subcode in (
            (absolute(0, 0).replace("</tptz:Position>", '<tt:Zoom x="0.5"/></tptz:Position>'),
             "InvalidPosition"),
            ('<tptz:RelativeMove>%s<tptz:Translation><tt:PanTilt x="0.1" y="0"/><tt:Zoom x="0.1"/>'
             '</tptz:Translation></tptz:RelativeMove>' % (PROFILE % ("tptz", "tptz")), "InvalidTranslation"),
            ('<tptz:ContinuousMove>%s<tptz:Velocity><tt:PanTilt x="0.1" y="0"/><tt:Zoom x="-0.2"/>'
             '</tptz:Velocity></tptz:ContinuousMove>' % (PROFILE % ("tptz", "tptz")), "InvalidVelocity"),
            (absolute(0, 0, '<tptz:Speed><tt:PanTilt x="0.5" y="0.5"/><tt:Zoom x="1.5"/></tptz:Speed>'),
             "InvalidSpeed"),
            (absolute(0, 0, '<tptz:Speed><tt:Zoom x="fast"/></tptz:Speed>'), "InvalidSpeed")):
        status, fault = move(port, body)
        check(status == 400 and fault_codes(fault)[1:] == ["InvalidArgVal", subcode],
              "%s: %s" % (subcode, fault_reason(fault) if status == 400 else status))
    refused = mark

    # A continuous tilt alone with a Timeout: the timer stops it long before its border.
    start = tr.last(1)[0]
    mark = tr.mark()
    status, _ = move(port, '<tptz:ContinuousMove>%s<tptz:Velocity><tt:PanTilt x="0" y="0.002"/>'
                     '</tptz:Velocity><tptz:Timeout>PT0.5S</tptz:Timeout></tptz:ContinuousMove>'
                     % (PROFILE % ("tptz", "tptz")))
    stopped = tr.rests(1, mark)
    # At 0.002 of MaxSpeed the border is 57600 steps and seconds away; the timeout ends it early.
    check(status == 200 and stopped is not None and start < stopped < TILT_TRAVEL - 20000,
          "a continuous tilt alone stops at its Timeout: from %s to %s, border %d"
          % (start, stopped, TILT_TRAVEL))
    check(all(r[2] == 0 for r in tr.rows(mark) if r[0] == 0), "... and pan did not move")
    # The refused zooms came before this move, which the trace shows run and stop: a move of
    # theirs would stand in the rows before it.
    check(stopped is not None and not tr.moved(refused, until=mark),
          "nothing moved for the refused zooms")

    # pantiltd's refusal reaches the client in its own words: at the top of the tilt's travel,
    # a relative move up that would end beyond it (pantiltd judges it on the count it reads).
    mark = tr.mark()
    status, _ = move(port, absolute(0, 1))
    check(status == 200 and tr.rests(1, mark) == TILT_TRAVEL, "AbsoluteMove to the tilt's top border")
    mark = tr.mark()
    status, fault = move(port, '<tptz:RelativeMove>%s<tptz:Translation><tt:PanTilt x="0.1" y="0.5"/>'
                               '</tptz:Translation></tptz:RelativeMove>' % (PROFILE % ("tptz", "tptz")))
    reason = fault_reason(fault) if status != 200 else ""
    check(status == 400 and fault_codes(fault)[1:] == ["InvalidArgVal", "InvalidTranslation"] and
          re.match(r"^pantiltd refused the move: .*tilt move by \d+ from %d would end at \d+, "
                   r"outside the travel 0\.\.%d" % (TILT_TRAVEL, TILT_TRAVEL), reason) is not None,
          "a move pantiltd refused: its text in the fault: %r" % reason)
    check(not tr.moved(mark), "... and neither axis moved")


# ---- Every operation's answer against the schemas ----

def sweep(gw):
    p = {s: PROFILE % (s, s) for s in ("trt", "tr2", "tptz")}
    token = {}
    # The subscriptions' own addresses, from their answers; the push consumer is a port on
    # loopback where nothing listens (its pushes fail within PushTimeout).
    sub = {}
    nothing, refused = fixture.refused_port()
    consumer = "http://127.0.0.1:%d/consumer" % refused
    requests = [
        ("tds", "GetSystemDateAndTime", "<tds:GetSystemDateAndTime/>"),
        ("tds", "GetCapabilities", "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"),
        ("tds", "GetServices", "<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>"),
        ("tds", "GetServiceCapabilities", "<tds:GetServiceCapabilities/>"),
        ("tds", "GetDeviceInformation", "<tds:GetDeviceInformation/>"),
        ("tds", "GetScopes", "<tds:GetScopes/>"),
        ("tds", "GetHostname", "<tds:GetHostname/>"),
        ("tds", "GetNetworkInterfaces", "<tds:GetNetworkInterfaces/>"),
        ("tds", "GetDNS", "<tds:GetDNS/>"),
        ("tds", "GetNTP", "<tds:GetNTP/>"),
        ("tds", "GetNetworkDefaultGateway", "<tds:GetNetworkDefaultGateway/>"),
        ("tds", "GetNetworkProtocols", "<tds:GetNetworkProtocols/>"),
        ("tds", "GetDiscoveryMode", "<tds:GetDiscoveryMode/>"),
        ("tds", "GetWsdlUrl", "<tds:GetWsdlUrl/>"),
        ("tds", "GetUsers", "<tds:GetUsers/>"),
        ("tds", "SetNetworkInterfaces", "<tds:SetNetworkInterfaces/>"),
        ("tds", "SetDNS", "<tds:SetDNS/>"),
        ("tds", "SetNTP", "<tds:SetNTP/>"),
        ("tds", "SetNetworkDefaultGateway", "<tds:SetNetworkDefaultGateway/>"),
        ("tds", "SetNetworkProtocols", "<tds:SetNetworkProtocols/>"),
        ("tds", "SetDiscoveryMode", "<tds:SetDiscoveryMode/>"),
        ("tds", "CreateUsers", "<tds:CreateUsers/>"),
        ("tds", "DeleteUsers", "<tds:DeleteUsers/>"),
        ("tds", "SetUser", "<tds:SetUser/>"),
        ("trt", "GetServiceCapabilities", "<trt:GetServiceCapabilities/>"),
        ("trt", "GetProfiles", "<trt:GetProfiles/>"),
        ("trt", "GetProfile", "<trt:GetProfile>%s</trt:GetProfile>" % p["trt"]),
        ("trt", "GetVideoSources", "<trt:GetVideoSources/>"),
        ("trt", "GetStreamUri", "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream>"
                                "<tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup>"
                                "%s</trt:GetStreamUri>" % p["trt"]),
        ("trt", "GetSnapshotUri", "<trt:GetSnapshotUri>%s</trt:GetSnapshotUri>" % p["trt"]),
        ("trt", "GetVideoSourceConfigurations", "<trt:GetVideoSourceConfigurations/>"),
        ("trt", "GetVideoEncoderConfigurations", "<trt:GetVideoEncoderConfigurations/>"),
        ("trt", "GetVideoEncoderConfiguration", "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>"
                                                "VideoEncoderConfig</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"),
        ("trt", "GetVideoEncoderConfigurationOptions", "<trt:GetVideoEncoderConfigurationOptions>%s"
                                                       "</trt:GetVideoEncoderConfigurationOptions>" % p["trt"]),
        ("tr2", "GetServiceCapabilities", "<tr2:GetServiceCapabilities/>"),
        ("tr2", "GetProfiles", "<tr2:GetProfiles/>"),
        ("tr2", "GetStreamUri", "<tr2:GetStreamUri><tr2:Protocol>RtspUnicast</tr2:Protocol>%s</tr2:GetStreamUri>"
                                % p["tr2"]),
        ("tr2", "GetSnapshotUri", "<tr2:GetSnapshotUri>%s</tr2:GetSnapshotUri>" % p["tr2"]),
        ("tptz", "GetServiceCapabilities", "<tptz:GetServiceCapabilities/>"),
        ("tptz", "GetNodes", "<tptz:GetNodes/>"),
        ("tptz", "GetNode", "<tptz:GetNode><tptz:NodeToken>PTZNode</tptz:NodeToken></tptz:GetNode>"),
        ("tptz", "GetConfigurations", "<tptz:GetConfigurations/>"),
        ("tptz", "GetConfiguration", "<tptz:GetConfiguration><tptz:PTZConfigurationToken>PTZConfig"
                                     "</tptz:PTZConfigurationToken></tptz:GetConfiguration>"),
        ("tptz", "GetConfigurationOptions", "<tptz:GetConfigurationOptions><tptz:ConfigurationToken>PTZConfig"
                                            "</tptz:ConfigurationToken></tptz:GetConfigurationOptions>"),
        ("tptz", "GetStatus", "<tptz:GetStatus>%s</tptz:GetStatus>" % p["tptz"]),
        ("tptz", "AbsoluteMove", absolute(0.1, 0.1)),
        ("tptz", "RelativeMove", "<tptz:RelativeMove>%s<tptz:Translation><tt:PanTilt x=\"-0.05\" y=\"0\"/>"
                                 "</tptz:Translation></tptz:RelativeMove>" % p["tptz"]),
        ("tptz", "ContinuousMove", "<tptz:ContinuousMove>%s<tptz:Velocity><tt:PanTilt x=\"0.1\" y=\"0\"/>"
                                   "</tptz:Velocity><tptz:Timeout>PT1S</tptz:Timeout></tptz:ContinuousMove>"
                                   % p["tptz"]),
        ("tptz", "Stop", "<tptz:Stop>%s</tptz:Stop>" % p["tptz"]),
        ("tptz", "SetPreset", "<tptz:SetPreset>%s<tptz:PresetName>sweep</tptz:PresetName></tptz:SetPreset>"
                              % p["tptz"]),
        ("tptz", "GetPresets", "<tptz:GetPresets>%s</tptz:GetPresets>" % p["tptz"]),
        ("tptz", "GotoPreset", lambda: "<tptz:GotoPreset>%s<tptz:PresetToken>%s</tptz:PresetToken>"
                                       "</tptz:GotoPreset>" % (p["tptz"], token["preset"])),
        ("tptz", "RemovePreset", lambda: "<tptz:RemovePreset>%s<tptz:PresetToken>%s</tptz:PresetToken>"
                                         "</tptz:RemovePreset>" % (p["tptz"], token["preset"])),
        ("tptz", "SetHomePosition", "<tptz:SetHomePosition>%s</tptz:SetHomePosition>" % p["tptz"]),
        ("tptz", "GotoHomePosition", "<tptz:GotoHomePosition>%s</tptz:GotoHomePosition>" % p["tptz"]),
        ("tptz", "SendAuxiliaryCommand", "<tptz:SendAuxiliaryCommand>%s<tptz:AuxiliaryData>Reference|Run"
                                         "</tptz:AuxiliaryData></tptz:SendAuxiliaryCommand>" % p["tptz"]),
        ("tev", "GetServiceCapabilities", "<tev:GetServiceCapabilities/>"),
        ("tev", "GetEventProperties", "<tev:GetEventProperties/>"),
        ("tev", "CreatePullPointSubscription", "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>"
                                               "PT60S</tev:InitialTerminationTime></tev:CreatePullPointSubscription>"),
        ("tev", "PullMessages", "<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout><tev:MessageLimit>10"
                                "</tev:MessageLimit></tev:PullMessages>", "pull"),
        ("tev", "SetSynchronizationPoint", "<tev:SetSynchronizationPoint/>", "pull"),
        ("wsnt", "Subscribe", "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>%s</wsa:Address>"
                              "</wsnt:ConsumerReference><wsnt:InitialTerminationTime>PT60S"
                              "</wsnt:InitialTerminationTime></wsnt:Subscribe>" % consumer),
        ("wsnt", "Renew", "<wsnt:Renew><wsnt:TerminationTime>PT120S</wsnt:TerminationTime></wsnt:Renew>",
         "push"),
        ("wsnt", "Unsubscribe", "<wsnt:Unsubscribe/>", "push"),
    ]
    covered = {(r[0], r[1]) for r in requests}
    missing = [op for op in served_operations() if op not in covered]
    check(not missing, "every operation of the gateway's table is in this sweep (missing: %s)" % missing)
    answered = 0
    for service, name, body, *at in requests:
        if name in ("SetPreset", "SetHomePosition"):
            # SetPreset and SetHomePosition take where the head stands: after the moves, once
            # GetStatus (pantiltd's poll) shows it at rest.
            end = time.monotonic() + DEADLINE_S
            while time.monotonic() < end:
                _, st = call(gw.port, "tptz", "<tptz:GetStatus>%s</tptz:GetStatus>" % p["tptz"])
                if text_of(st, "tptz:PTZStatus/tt:MoveStatus/tt:PanTilt") == "IDLE":
                    break
                time.sleep(0.05)
        text = body() if callable(body) else body
        status, element = call(gw.port, sub[at[0]] if at else service, text)
        local = onvif_schema.etree.QName(element).localname
        expect_fault = name.startswith(("Set", "Create", "Delete")) and service == "tds"
        ok = (local == "Fault") if expect_fault else (local == name + "Response")
        check(ok, "%s %s: %s validates (%s)" % (service, name, local,
                                                fault_reason(element) if local == "Fault" else status))
        if name == "GetServices":
            # Each service's capabilities inside (xs:any there) against its own schema.
            inner = [c for c in element.iterfind("tds:Service/tds:Capabilities/*", NS)]
            for c in inner:
                qn = onvif_schema.etree.QName(c)
                errors = list(schemas.schema(qn.namespace).iter_errors(onvif_schema.etree.tostring(c).decode()))
                check(not errors, "GetServices: the %s capabilities validate %s" % (qn.namespace, errors[:1]))
            services = element.findall("tds:Service", NS)
            check(len(inner) == len(services) >= 4, "GetServices gives the capabilities of each of its %d services"
                  % len(services))
        if name in ("CreatePullPointSubscription", "Subscribe") and local == name + "Response":
            address = text_of(element, "%s:SubscriptionReference/wsa:Address" % service)
            sub["pull" if service == "tev" else "push"] = re.sub(r"^http://[^/]+", "", address or "")
        if name == "SetPreset" and local == "SetPresetResponse":
            token["preset"] = text_of(element, "tptz:PresetToken")
        answered += ok
    print("%d of %d operations answered as expected, every answer valid" % (answered, len(requests)))
    nothing.close()


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    onvifd, pantiltd, sim, keyfile = sys.argv[1:]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10,
                         extra_config="[Device]\nLocation=%s\n[Media]\nSnapshotUri=%s\n"
                                      % (LOCATION, SNAPSHOT))
    try:
        gw.wait_ready()
        test_device(gw)
        test_media(gw)
        test_encodings(gw)
        test_ptz(gw)
        sweep(gw)
    except Exception as e:  # noqa: BLE001 - any error is a failure with the logs
        failures.append(repr(e))
        print("FAIL: %r" % e)
    finally:
        if failures:
            print("--- gateway log\n" + gw.log())
        gw.close()
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
