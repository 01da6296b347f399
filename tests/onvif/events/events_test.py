#!/usr/bin/env python3
"""The gateway's event service against the real gateway, pantiltd and the simulated head:
every answer and every event message validates against the official schemas; a subscription
receives a preset's Invoked and Reached, a lost-steps finding injected in the simulated head
and the Error that re-referencing clears; 20 PullPoint subscribers each receive that finding
(the latency from pantiltd's signal is measured and printed; bench/onvif holds its target);
subscriptions end by themselves at their termination time and are capped; a push subscriber on
a local HTTP server receives Notify messages, and a redirecting consumer is not followed.

Usage: events_test.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
Needs python3-xmlschema and python3-lxml (scripts/install-deps.sh).
"""

import datetime
import http.client
import http.server
import os
import queue
import re
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "hostile"))
sys.path.insert(0, os.path.join(HERE, ".."))
import fixture  # noqa: E402
from fixture import username_token, USERS  # noqa: E402

NS = {
    "env": "http://www.w3.org/2003/05/soap-envelope",
    "tev": "http://www.onvif.org/ver10/events/wsdl",
    "wsnt": "http://docs.oasis-open.org/wsn/b-2",
    "wsa": "http://www.w3.org/2005/08/addressing",
    "tt": "http://www.onvif.org/ver10/schema",
    "tds": "http://www.onvif.org/ver10/device/wsdl",
    "tptz": "http://www.onvif.org/ver20/ptz/wsdl",
    "wstop": "http://docs.oasis-open.org/wsn/t-1",
    "tns1": "http://www.onvif.org/ver10/topics",
    "ptev": "http://www.halvern.org/ns/pantilt/events",
}
EVENTS = "/onvif/events_service"
CONCRETE_SET = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet"
TOPICS = ["tns1:PTZController/PTZPresets/Invoked", "tns1:PTZController/PTZPresets/Reached",
          "tns1:PTZController/PTZPresets/Aborted", "tns1:PTZController/PTZPresets/Left",
          "tns1:PTZController/MoveStatus", "ptev:Supervision/Finding", "ptev:Supervision/Error",
          "ptev:Supervision/Homing", "ptev:Supervision/DriverFault"]
# Generous: a hang fails within seconds, a slow machine still passes.
WAIT_S = 20

failures = []
checked = []  # (what, document) of every answer and message, validated at the end


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return cond


def envelope(body, header=""):
    decl = " ".join('xmlns:%s="%s"' % kv for kv in NS.items())
    return ('<?xml version="1.0" encoding="UTF-8"?><env:Envelope %s><env:Header>%s</env:Header>'
            '<env:Body>%s</env:Body></env:Envelope>' % (decl, header, body))


class Answer:
    def __init__(self, status, body, seconds):
        self.status, self.body, self.seconds = status, body, seconds
        self.root = ET.fromstring(body) if body.strip().startswith(b"<") else ET.fromstring(
            "<e:Envelope xmlns:e='%s'><e:Body/></e:Envelope>" % NS["env"])

    def fault(self):
        f = self.root.find("env:Body/env:Fault", NS) if self.root is not None else None
        if f is None:
            return None
        return [v.text.strip() for v in f.iter("{%s}Value" % NS["env"])]

    def first(self):
        return self.root.find("env:Body", NS)[0]


def soap(gw, path, body, user="viewer", what=None, timeout=30):
    header = username_token(user, USERS[user][1]) if user is not None else ""
    c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=timeout)
    t = time.monotonic()
    c.request("POST", path, body=envelope(body, header).encode(),
              headers={"Content-Type": "application/soap+xml; charset=utf-8"})
    r = c.getresponse()
    a = Answer(r.status, r.read(), time.monotonic() - t)
    c.close()
    if a.status == 200 and what is not None:
        checked.append((what, a.body))
    return a


def local_path(address):
    return re.sub(r"^http://[^/]+", "", address)


def subscribe_pull(gw, user="viewer", termination="PT60S", topic=None, what="CreatePullPointSubscription"):
    flt = ('<tev:Filter><wsnt:TopicExpression Dialect="%s">%s</wsnt:TopicExpression></tev:Filter>'
           % (CONCRETE_SET, topic)) if topic is not None else ""
    a = soap(gw, EVENTS, "<tev:CreatePullPointSubscription>%s<tev:InitialTerminationTime>%s"
             "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>" % (flt, termination),
             user, what)
    if a.status != 200:
        return a, None
    return a, local_path(a.first().find("tev:SubscriptionReference/wsa:Address", NS).text)


def messages_of(answer):
    """(topic, operation, {source}, {data}) of each NotificationMessage."""
    out = []
    for m in answer.root.iter("{%s}NotificationMessage" % NS["wsnt"]):
        msg = m.find("wsnt:Message/tt:Message", NS)
        items = lambda el: {i.get("Name"): i.get("Value") for i in el} if el is not None else {}
        out.append((m.find("wsnt:Topic", NS).text, msg.get("PropertyOperation"),
                    items(msg.find("tt:Source", NS)), items(msg.find("tt:Data", NS))))
    return out


def pull(gw, path, user="viewer", timeout="PT5S", limit=50):
    return soap(gw, path, "<tev:PullMessages><tev:Timeout>%s</tev:Timeout><tev:MessageLimit>%d"
                "</tev:MessageLimit></tev:PullMessages>" % (timeout, limit), user, "PullMessages")


def pull_until(gw, path, want, seen, user="viewer"):
    """Pulls until a message for which want(message) holds; all messages go into seen."""
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        a = pull(gw, path, user, "PT2S")
        if not check(a.status == 200, "PullMessages answered %s" % a.status):
            return None
        found = None
        for m in messages_of(a):
            seen.append(m)
            if found is None and want(m):
                found = m
        if found is not None:
            return found
    return None


def dbus(gw, path, iface, method, *args):
    return subprocess.run(["gdbus", "call", "--address", gw.bus, "-d", "org.halvern.PanTilt1",
                           "-o", path, "-m", "%s.%s" % (iface, method)] + list(args),
                          capture_output=True, text=True, timeout=30)


def wait_pan(gw, position):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        out = dbus(gw, "/org/halvern/PanTilt1/pan", "org.freedesktop.DBus.Properties", "GetAll",
                   "org.halvern.PanTilt1.Axis").stdout
        if "'Moving': <false>" in out and ("'Position': <%d>" % position) in out:
            return True
        time.sleep(0.05)
    return False


# ---- The service, its topic set, and the device's view of it ----

def test_service(gw):
    a = soap(gw, EVENTS, "<tev:GetServiceCapabilities/>", None, "GetServiceCapabilities")
    check(a.status == 200 and a.first().find("tev:Capabilities", NS).get("MaxPullPoints") == "26",
          "GetServiceCapabilities is open and gives MaxPullPoints")
    a = soap(gw, EVENTS, "<tev:GetEventProperties/>", "viewer", "GetEventProperties")
    check(a.status == 200, "GetEventProperties answers a User")
    text = a.body.decode()
    for t in TOPICS:
        leaf = t.split("/")[-1]
        check(re.search(r'<%s:%s wstop:topic="true">' % (t.split(":")[0], leaf), text) is not None,
              "the topic set holds %s" % t)
    check(soap(gw, EVENTS, "<tev:GetEventProperties/>", None).status == 401,
          "GetEventProperties without credentials is challenged")
    a = soap(gw, "/onvif/device_service", "<tds:GetCapabilities><tds:Category>Events</tds:Category>"
             "</tds:GetCapabilities>", None, "GetCapabilities Events")
    x = a.first().find("tds:Capabilities/tt:Events/tt:XAddr", NS)
    check(x is not None and x.text.endswith(EVENTS), "GetCapabilities gives the event XAddr")
    a = soap(gw, "/onvif/device_service", "<tds:GetCapabilities/>", None, "GetCapabilities All")
    x = a.first().find("tds:Capabilities/tt:Events/tt:XAddr", NS)
    check(x is not None, "GetCapabilities without a category gives the events too")
    a = soap(gw, "/onvif/device_service", "<tds:GetServices><tds:IncludeCapability>false"
             "</tds:IncludeCapability></tds:GetServices>", None, "GetServices without capabilities")
    a = soap(gw, "/onvif/device_service", "<tds:GetServices><tds:IncludeCapability>true"
             "</tds:IncludeCapability></tds:GetServices>", None, "GetServices")
    check(any(s.findtext("tds:Namespace", "", NS) == NS["tev"] and
              s.findtext("tds:XAddr", "", NS).endswith(EVENTS) for s in a.first()),
          "GetServices lists the event service")


def test_pull_point(gw):
    a, path = subscribe_pull(gw)
    if not check(path is not None, "CreatePullPointSubscription answers"):
        return
    first = messages_of(pull(gw, path))
    got = {(t, tuple(sorted(s.items()))): (op, d) for t, op, s, d in first}
    check(got.get(("tns1:PTZController/MoveStatus", (("PTZConfigurationToken", "PTZConfig"),)))
          == ("Initialized", {"PanTilt": "IDLE"}), "a new subscription is told the move state")
    for axis in ("pan", "tilt"):
        check(got.get(("ptev:Supervision/Error", (("Axis", axis),))) ==
              ("Initialized", {"State": "false", "Reason": ""}), "and the Error of %s" % axis)
    check(got.get(("ptev:Supervision/Homing", ())) == ("Initialized", {"State": "done", "Reason": ""}),
          "and the homing state")
    # Nothing more waits: a pull with a short timeout ends by its timeout, empty.
    a = pull(gw, path, timeout="PT0.5S")
    check(a.status == 200 and messages_of(a) == [] and a.seconds >= 0.45,
          "an empty pull waits for its timeout (%.2f s)" % a.seconds)
    a = soap(gw, path, "<tev:SetSynchronizationPoint/>", "viewer", "SetSynchronizationPoint")
    check(a.status == 200 and len(messages_of(pull(gw, path))) == 4,
          "a synchronization point tells the four property states again")
    a = soap(gw, path, "<wsnt:Renew><wsnt:TerminationTime>PT120S</wsnt:TerminationTime></wsnt:Renew>",
             "viewer", "Renew")
    check(a.status == 200 and a.first().find("wsnt:TerminationTime", NS) is not None, "Renew")
    # Someone else's subscription is no subscription.
    other = pull(gw, path, user="op", timeout="PT0S")
    check(other.fault() is not None and "ter:ResourceUnknown" in other.fault(),
          "another user cannot pull it: %s" % other.fault())
    a = soap(gw, path, "<wsnt:Unsubscribe/>", "viewer", "Unsubscribe")
    check(a.status == 200, "Unsubscribe")
    gone = pull(gw, path, timeout="PT0S")
    check(gone.fault() is not None and "ter:ResourceUnknown" in gone.fault(), "gone after Unsubscribe")
    # Filters.
    a, only = subscribe_pull(gw, topic="ptev:Supervision//.")
    topics = {m[0] for m in messages_of(pull(gw, only))}
    check(topics == {"ptev:Supervision/Error", "ptev:Supervision/Homing"},
          "a filter on the supervision gets only its topics: %s" % topics)
    soap(gw, only, "<wsnt:Unsubscribe/>")
    for expr, dialect, sub in [("tns1:Nothing/Here", CONCRETE_SET, "ter:TopicNotSupported"),
                               ("tns1:PTZController/MoveStatus", "urn:xpath", "ter:TopicExpressionDialectUnknown"),
                               ("no prefix", CONCRETE_SET, "ter:InvalidTopicExpression")]:
        a = soap(gw, EVENTS, '<tev:CreatePullPointSubscription><tev:Filter><wsnt:TopicExpression '
                 'Dialect="%s">%s</wsnt:TopicExpression></tev:Filter></tev:CreatePullPointSubscription>'
                 % (dialect, expr))
        check(a.fault() is not None and sub in a.fault(), "filter %r: %s" % (expr, a.fault()))
    a = soap(gw, EVENTS, "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>"
             "2001-01-01T00:00:00Z</tev:InitialTerminationTime></tev:CreatePullPointSubscription>")
    check(a.fault() is not None and "ter:UnacceptableTerminationTime" in a.fault(),
          "a termination time in the past is refused")


def test_vanishing_client(gw):
    """Clients that hang up while their pull waits leave the gateway serving."""
    _, path = subscribe_pull(gw, topic="ptev:Supervision/Finding")
    pull(gw, path, timeout="PT0S")
    body = envelope("<tev:PullMessages><tev:Timeout>PT1S</tev:Timeout><tev:MessageLimit>5"
                    "</tev:MessageLimit></tev:PullMessages>",
                    username_token("viewer", USERS["viewer"][1])).encode()
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", gw.port))
        s.sendall(b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
                  b"Content-Length: %d\r\n\r\n" % (path.encode(), len(body)) + body)
        s.close()
    # The last pull taken over answers the ones before; this one waits out its own timeout.
    a = pull(gw, path, timeout="PT2S")
    check(a.status == 200 and gw.gateway.poll() is None, "the gateway serves after vanished pulls")
    check(soap(gw, path, "<wsnt:Unsubscribe/>").status == 200, "and the subscription is still there")


def test_caps(gw):
    made = []
    while len(made) < 40:
        a, path = subscribe_pull(gw, "viewer", what=None)
        if path is None:
            break
        made.append(("viewer", path))
    check(len(made) == 22 and a.fault() is not None and "ter:TooManySubscriptions" in a.fault(),
          "one user holds 22 subscriptions at most (%d)" % len(made))
    n = len(made)
    while len(made) < 40:
        a, path = subscribe_pull(gw, "op", what=None)
        if path is None:
            break
        made.append(("op", path))
    check(len(made) == 26 and a.fault() is not None, "26 in all (%d)" % len(made))
    for user, path in made:
        soap(gw, path, "<wsnt:Unsubscribe/>", user)
    check(n == 22, "caps")


def test_expiry(gw):
    # An unrenewed subscription ends at its termination time, also while a pull waits on it.
    a, path = subscribe_pull(gw, termination="PT1S")
    term = a.first().find("wsnt:TerminationTime", NS).text
    pull(gw, path, timeout="PT0S")  # the initial states
    a = pull(gw, path, timeout="PT5S")
    # By the wall clock, which the termination time is given in: however late the pull came,
    # its answer is not before that time, and not long after.
    end = datetime.datetime.strptime(term, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()
    late = time.time() - end
    check(a.fault() is not None and "ter:ResourceUnknown" in a.fault() and -0.05 < late < 2.5,
          "a pull waiting on a subscription that ends is answered then (%.2f s after %s, %s)"
          % (late, term, a.fault()))
    again = pull(gw, path, timeout="PT0S")
    check(again.fault() is not None, "the subscription is gone after its termination time")
    # A renewed one lives on past its first termination time.
    a, path = subscribe_pull(gw, termination="PT1S")
    soap(gw, path, "<wsnt:Renew><wsnt:TerminationTime>PT10S</wsnt:TerminationTime></wsnt:Renew>")
    pull(gw, path, timeout="PT0S")
    a = pull(gw, path, timeout="PT2S")
    check(a.status == 200 and a.seconds >= 1.9, "a renewed subscription outlives its first end")
    soap(gw, path, "<wsnt:Unsubscribe/>")


# ---- Presets ----

def test_preset(gw):
    a = soap(gw, "/onvif/ptz_service", "<tptz:AbsoluteMove><tptz:ProfileToken>PanTiltProfile"
             "</tptz:ProfileToken><tptz:Position><tt:PanTilt x=\"0.5\" y=\"0\"/></tptz:Position>"
             "</tptz:AbsoluteMove>", "op")
    check(a.status == 200, "AbsoluteMove to 90 degrees")
    check(wait_pan(gw, 57600), "pan stands at 57600")
    a = soap(gw, "/onvif/ptz_service", "<tptz:SetPreset><tptz:ProfileToken>PanTiltProfile"
             "</tptz:ProfileToken><tptz:PresetName>door</tptz:PresetName></tptz:SetPreset>", "admin")
    token = a.first().findtext("tptz:PresetToken", "", NS)
    soap(gw, "/onvif/ptz_service", "<tptz:AbsoluteMove><tptz:ProfileToken>PanTiltProfile"
         "</tptz:ProfileToken><tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/></tptz:Position>"
         "</tptz:AbsoluteMove>", "op")
    check(wait_pan(gw, 0), "pan back at 0")
    _, path = subscribe_pull(gw, topic="tns1:PTZController//.")
    seen = []
    a = soap(gw, "/onvif/ptz_service", "<tptz:GotoPreset><tptz:ProfileToken>PanTiltProfile"
             "</tptz:ProfileToken><tptz:PresetToken>%s</tptz:PresetToken></tptz:GotoPreset>" % token, "op")
    check(a.status == 200, "GotoPreset")
    m = pull_until(gw, path, lambda m: m[0].endswith("/Reached"), seen)
    check(m is not None and m[3] == {"PresetToken": token, "PresetName": "door"},
          "the preset is reached: %s" % (m,))
    order = [t.split("/")[-1] + ("=" + d.get("PanTilt") if "PanTilt" in d else "") for t, _, _, d in seen]
    check("Invoked" in order and order.index("Invoked") < order.index("Reached") and
          "MoveStatus=MOVING" in order, "Invoked, the move, then Reached: %s" % order)
    check(wait_pan(gw, 57600), "the head stands at the preset in pantiltd's count")
    # Moving away leaves the preset.
    soap(gw, "/onvif/ptz_service", "<tptz:AbsoluteMove><tptz:ProfileToken>PanTiltProfile"
         "</tptz:ProfileToken><tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/></tptz:Position>"
         "</tptz:AbsoluteMove>", "op")
    m = pull_until(gw, path, lambda m: m[0].endswith("/Left"), seen)
    check(m is not None and m[3]["PresetToken"] == token, "moving away is the preset's Left")
    check(wait_pan(gw, 0), "pan back at 0 again")
    soap(gw, path, "<wsnt:Unsubscribe/>")


# ---- The supervision, and 20 subscribers ----

class Monitor:
    """pantiltd's signals on the bus, with the time each arrived."""

    def __init__(self, gw):
        self.lines = queue.Queue()
        self.p = subprocess.Popen(["stdbuf", "-oL", "gdbus", "monitor", "--address", gw.bus,
                                   "--dest", "org.halvern.PanTilt1"], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put((time.monotonic(), line))

    def finding_time(self):
        """When pantiltd told of the pan's finding: its Finding signal, or the Error it set."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            try:
                t, line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if ".Finding (" in line or ("/pan:" in line and "'Error': <true>" in line):
                return t
        return None

    def close(self):
        self.p.terminate()
        self.p.wait()


def fan_out(gw, n):
    """n pull points waiting while the pan loses steps; each one's delay from pantiltd's
    signal to its PullMessages answer holding the finding (seconds)."""
    subs = [subscribe_pull(gw, "viewer", topic="ptev:Supervision/Finding", what=None)[1] for _ in range(n)]
    got = [None] * n
    ready = threading.Barrier(n + 1)

    def wait_finding(i):
        c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=WAIT_S + 10)
        ready.wait()
        deadline = time.monotonic() + WAIT_S
        while got[i] is None and time.monotonic() < deadline:
            body = envelope("<tev:PullMessages><tev:Timeout>PT10S</tev:Timeout><tev:MessageLimit>10"
                            "</tev:MessageLimit></tev:PullMessages>",
                            username_token("viewer", USERS["viewer"][1]))
            c.request("POST", subs[i], body=body.encode(),
                      headers={"Content-Type": "application/soap+xml; charset=utf-8"})
            r = c.getresponse()
            data = r.read()
            if r.status == 200 and b"ptev:Supervision/Finding" in data:
                got[i] = (time.monotonic(), data)
        c.close()

    threads = [threading.Thread(target=wait_finding, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    monitor = Monitor(gw)
    ready.wait()
    # Lost steps: out past mechanical 100000 (where the head slips) and back over the flag,
    # whose latched edge then lies 3000 microsteps from where it belongs.
    dbus(gw, "/org/halvern/PanTilt1/pan", "org.halvern.PanTilt1.Axis", "AbsoluteMove", "120000", "200000", "p")
    wait_pan(gw, 120000)
    dbus(gw, "/org/halvern/PanTilt1/pan", "org.halvern.PanTilt1.Axis", "AbsoluteMove", "0", "200000", "n")
    signal = monitor.finding_time()
    for t in threads:
        t.join()
    monitor.close()
    for s in subs:
        soap(gw, s, "<wsnt:Unsubscribe/>")
    if signal is None:
        return None, got
    return [g[0] - signal if g is not None else None for g in got], got


def test_supervision(gw, n):
    _, path = subscribe_pull(gw, topic="ptev:Supervision//.")
    seen = []
    pull(gw, path, timeout="PT0S")
    latencies, got = fan_out(gw, n)
    check(latencies is not None, "pantiltd told of the finding on the bus")
    if latencies is not None:
        check(all(x is not None for x in latencies), "all %d subscribers received the finding" % n)
        done = sorted(x for x in latencies if x is not None)
        if done:
            print("finding to %d pull points: median %.1f ms, max %.1f ms after pantiltd's signal"
                  % (len(done), 1000 * done[len(done) // 2], 1000 * done[-1]), flush=True)
            check(done[-1] < 5.0, "each within a generous bound (5 s); the 500 ms target is bench/'s")
    for g in got:
        if g is not None:
            checked.append(("PullMessages with a finding", g[1]))
    m = pull_until(gw, path, lambda m: m[0] == "ptev:Supervision/Finding", seen)
    check(m is not None and m[2] == {"Axis": "pan"} and m[3].get("Kind") == "lost-steps" and
          m[3].get("Text"), "the finding names its axis, its kind and its words: %s" % (m,))
    e = pull_until(gw, path, lambda m: m[0] == "ptev:Supervision/Error" and m[3]["State"] == "true", seen) \
        if not any(x[0] == "ptev:Supervision/Error" and x[3]["State"] == "true" for x in seen) else True
    check(e is not None, "the Error set on pan is an event")
    check(wait_pan(gw, 0), "pan came back to 0")
    # Re-referencing clears the Error.
    a = soap(gw, "/onvif/ptz_service", "<tptz:SendAuxiliaryCommand><tptz:ProfileToken>PanTiltProfile"
             "</tptz:ProfileToken><tptz:AuxiliaryData>Reference|Run</tptz:AuxiliaryData>"
             "</tptz:SendAuxiliaryCommand>", "admin")
    check(a.status == 200, "re-referencing started")
    m = pull_until(gw, path, lambda m: m[0] == "ptev:Supervision/Error" and m[2] == {"Axis": "pan"}
                   and m[3]["State"] == "false", seen)
    check(m is not None and m[1] == "Changed" and m[3]["Reason"] == "", "homing clears pan's Error")
    h = [d["State"] for t, _, _, d in seen if t == "ptev:Supervision/Homing"]
    if "done" not in h:
        pull_until(gw, path, lambda m: m[0] == "ptev:Supervision/Homing" and m[3]["State"] == "done", seen)
        h = [d["State"] for t, _, _, d in seen if t == "ptev:Supervision/Homing"]
    check("homing" in h and h.index("homing") < h.index("done") if "done" in h else False,
          "homing started, then done: %s" % h)
    soap(gw, path, "<wsnt:Unsubscribe/>")


# ---- Basic Notification ----

class Consumer:
    """A local HTTP server: /consumer takes Notify, /redirect sends it to /target."""

    def __init__(self):
        self.received = queue.Queue()
        self.hits = {"/consumer": 0, "/redirect": 0, "/target": 0, "/slow": 0}
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.hits[self.path] = outer.hits.get(self.path, 0) + 1
                if self.path == "/slow":
                    outer.release.wait(WAIT_S)  # answers only when the test ends
                    return
                if self.path == "/redirect":
                    self.send_response(307)
                    self.send_header("Location", "http://127.0.0.1:%d/target" % outer.port)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    outer.received.put(("redirect", body))
                    return
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                outer.received.put((self.path, body))

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def next(self):
        try:
            return self.received.get(timeout=WAIT_S)
        except queue.Empty:
            return None, None

    def close(self):
        self.release.set()
        self.server.shutdown()


def subscribe_push(gw, address, user="viewer"):
    a = soap(gw, EVENTS, "<wsnt:Subscribe><wsnt:ConsumerReference><wsa:Address>%s</wsa:Address>"
             "</wsnt:ConsumerReference><wsnt:InitialTerminationTime>PT60S</wsnt:InitialTerminationTime>"
             "</wsnt:Subscribe>" % address, user, "Subscribe")
    if a.status != 200:
        return a, None
    return a, local_path(a.first().find("wsnt:SubscriptionReference/wsa:Address", NS).text)


def notify_messages(body):
    root = ET.fromstring(body)
    return [m.find("wsnt:Topic", NS).text for m in root.iter("{%s}NotificationMessage" % NS["wsnt"])]


def test_push(gw):
    c = Consumer()
    try:
        a, path = subscribe_push(gw, "http://127.0.0.1:%d/consumer" % c.port)
        check(path is not None, "Subscribe with a consumer answers")
        where, body = c.next()
        check(where == "/consumer" and "tns1:PTZController/MoveStatus" in notify_messages(body),
              "the consumer is told the present states")
        if body is not None:
            checked.append(("Notify", body))
        soap(gw, "/onvif/ptz_service", "<tptz:AbsoluteMove><tptz:ProfileToken>PanTiltProfile"
             "</tptz:ProfileToken><tptz:Position><tt:PanTilt x=\"0.125\" y=\"0\"/></tptz:Position>"
             "</tptz:AbsoluteMove>", "op")
        moved = False
        deadline = time.monotonic() + WAIT_S
        while not moved and time.monotonic() < deadline:
            where, body = c.next()
            if body is None:
                break
            checked.append(("Notify", body))
            moved = b"MOVING" in body
        check(moved, "the consumer is told that the head moves")
        check(wait_pan(gw, 14400), "pan stands at 22.5 degrees")
        # A consumer that redirects is not followed.
        a, rpath = subscribe_push(gw, "http://127.0.0.1:%d/redirect" % c.port)
        deadline = time.monotonic() + WAIT_S
        while "answered HTTP 307" not in gw.log() and time.monotonic() < deadline:
            time.sleep(0.05)
        check("answered HTTP 307" in gw.log(), "the redirect was answered")
        check(c.hits["/redirect"] >= 1 and c.hits["/target"] == 0,
              "the redirect is not followed: %s" % c.hits)
        soap(gw, rpath, "<wsnt:Unsubscribe/>")
        # A consumer that does not answer has the Notify's time limit (PushTimeout, 1 s).
        t0 = time.monotonic()
        a, spath = subscribe_push(gw, "http://127.0.0.1:%d/slow" % c.port)
        gave_up = "Notify to http://127.0.0.1:%d/slow failed" % c.port
        while gave_up not in gw.log() and time.monotonic() < t0 + WAIT_S:
            time.sleep(0.05)
        took = time.monotonic() - t0
        check(gave_up in gw.log() and 0.9 <= took < 10, "a silent consumer is given up after its "
              "time limit (%.2f s)" % took)
        check(c.hits["/slow"] >= 1, "the silent consumer was reached: %s" % c.hits)
        rpath = spath
        # The cap of push subscriptions (2), and addresses that are no consumer's.
        a, third = subscribe_push(gw, "http://127.0.0.1:%d/consumer" % c.port)
        check(a.fault() is not None and "ter:TooManySubscriptions" in a.fault(), "two push subscriptions at most")
        for bad in ("ftp://127.0.0.1/x", "http://user:pw@127.0.0.1/x", "not a url"):
            a, _ = subscribe_push(gw, bad)
            check(a.fault() is not None and "ter:InvalidConsumerReference" in a.fault(),
                  "consumer %r refused" % bad)
        for p in (path, rpath):
            if p is not None:
                soap(gw, p, "<wsnt:Unsubscribe/>")
    finally:
        c.close()


def start(argv, n_extra=0):
    onvifd, pantiltd, sim, keyfile = argv[:4]
    work_conf = os.path.join(os.environ.get("TMPDIR", "/tmp"), "events-sim-%d.conf" % os.getpid())
    with open(work_conf, "w") as f:
        f.write("[SimPan]\nSlipSteps=3000\nSlipAtPosition=100000\n")
    os.environ["PANTILT_SIM_CONFIG"] = work_conf
    # The 20 pull points wait at once, each on its own kept connection from loopback: more
    # than the default per-peer limit (16), so this gateway allows what one test client needs.
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=30,
                         max_per_peer=32 + n_extra,
                         extra_config="[Events]\nMaxSubscriptions=%d\nMaxSubscriptionsPerUser=%d\n"
                                      "MaxPushSubscriptions=2\nPushTimeout=PT1S\n"
                                      % (26 + n_extra, 22 + n_extra))
    os.unlink(work_conf)
    gw.wait_ready()
    return gw


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    # Here, so that the benchmark, which imports this file, needs no schema library.
    import onvif_schema
    checker = onvif_schema.Schemas()
    gw = start(sys.argv[1:])
    try:
        test_service(gw)
        test_pull_point(gw)
        test_vanishing_client(gw)
        test_caps(gw)
        test_expiry(gw)
        test_preset(gw)
        test_push(gw)
        test_supervision(gw, 20)
        rc = gw.stop_gateway()
        check(rc == 0, "pantilt-onvifd leaves with status 0 (%s)" % rc)
    finally:
        if failures:
            print(gw.log()[-3000:])
        gw.close()
    bad = 0
    for what, doc in checked:
        errs = checker.errors(doc)
        if errs:
            bad += 1
            check(False, "%s does not validate: %s\n%s" % (what, errs[:3], doc[:1500]))
    print("%d of %d answers and messages validate against the schemas" % (len(checked) - bad, len(checked)))
    print("FAILED: %d" % len(failures) if failures else "PASSED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
