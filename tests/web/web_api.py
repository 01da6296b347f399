#!/usr/bin/env python3
"""The web page's API against pantilt-onvifd and pantiltd on the simulated head, on a private
bus: the session's device, picture, service and speed fields; the camera's snapshot through
the gateway (only the configured URI, only an image of a known type and size, within 2 s);
speeds of the commands; renaming a preset in the store; pantiltd leaving the bus (no state,
no trace rows, the geometry kept) and coming back (a fresh state and its findings); and the
standalone pantilt-web answering a login and an event stream.

Usage: web_api.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE PANTILT_WEB
"""

import http.client
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "onvif",
                                "hostile"))
import fixture  # noqa: E402
from sim_preload import sim_preload  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n" + os.urandom(3000)
failures = []


def check(ok, what):
    print("%s %s" % ("ok  " if ok else "FAIL", what))
    if not ok:
        failures.append(what)


class Camera(http.server.ThreadingHTTPServer):
    """A camera's snapshot: what it answers is set by mode; it counts the fetches."""
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), CameraHandler)
        self.mode = "png"
        self.elsewhere = ""
        self.fetches = 0
        self.paths = []
        self.lock = threading.Condition()


class CameraHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        cam = self.server
        with cam.lock:
            cam.fetches += 1
            cam.paths.append(self.path)
            mode = cam.mode
            cam.lock.notify_all()
        if mode == "slow":
            time.sleep(4)
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", cam.elsewhere)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body, ctype = PNG, "image/png"
        if mode == "html":
            body, ctype = b"<html>not an image</html>", "text/html"
        elif mode == "big":
            body, ctype = b"\xff\xd8" + b"\0" * (3 * 1024 * 1024), "image/jpeg"
        try:
            self.send_response(200)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass


def raw_get(port, path, cookie):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    try:
        c.request("GET", path, headers={"Cookie": cookie or ""})
        r = c.getresponse()
        return r.status, dict((k.lower(), v) for k, v in r.getheaders()), r.read()
    finally:
        c.close()


class Events:
    """An event stream read in a thread: the events in order, waited for with deadlines."""

    def __init__(self, port, cookie):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n"
                           % (port, cookie)).encode())
        self.events = []
        self.ended = False
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        data = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                data += chunk
                for m in re.finditer(rb"event: (\w+)\ndata: (.*)\n\n", data):
                    with self.cond:
                        self.events.append((m.group(1).decode(), json.loads(m.group(2))))
                        self.cond.notify_all()
                data = data[data.rfind(b"\n\n") + 2:] if b"\n\n" in data else data
        except OSError:
            pass
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait(self, pred, seconds, start=0):
        """The index of the first event from start on that pred takes, or None."""
        deadline = time.monotonic() + seconds
        with self.cond:
            while True:
                for i in range(start, len(self.events)):
                    if pred(*self.events[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    return None
                self.cond.wait(left)

    def close(self):
        self.sock.close()


def csv_rows(web):
    c = http.client.HTTPConnection("127.0.0.1", web.gw.web_port, timeout=15)
    c.request("GET", "/api/trace.csv", headers={"Cookie": web.cookie})
    text = c.getresponse().read().decode()
    c.close()
    return text


def post(web, path, **form):
    return web.request("POST", path, urllib.parse.urlencode(form))


def test_session_and_snapshot(gw, cam, other):
    viewer = fixture.WebClient(gw)
    check(viewer.login("viewer", fixture.USERS["viewer"][1]) == 200, "the viewer logs in")
    status, s = viewer.session()
    check(status == 200 and s.get("device") == {"name": "head-7", "manufacturer": "Acme",
                                                 "model": "PT-1", "firmware": s["device"]["firmware"],
                                                 "serial": "SN123"}
          and re.match(r"^\d+\.\d+", s["device"]["firmware"] or ""),
          "the session names the device (%s)" % (s or {}).get("device"))
    check(s.get("picture") == {"snapshot": True, "stream_uri": "rtsp://192.0.2.7/main"},
          "the session's picture (%s)" % s.get("picture"))
    check(s.get("service_running") is True, "the session says pantiltd runs")
    check(s.get("speed") == {"min_percent": 1, "max_percent": 100, "default_percent": 100},
          "the session's speed range (%s)" % s.get("speed"))

    status, h, body = raw_get(gw.web_port, "/api/snapshot", None)
    check(status == 401, "no snapshot without a login (%d)" % status)
    status, h, body = raw_get(gw.web_port, "/api/snapshot", viewer.cookie)
    check(status == 200 and body == PNG and h.get("content-type") == "image/png",
          "the snapshot: the camera's PNG through the gateway (%d %s)" % (status, h.get("content-type")))
    check(h.get("x-content-type-options") == "nosniff" and "default-src 'none'" in
          h.get("content-security-policy", ""), "the snapshot carries nosniff and the CSP")
    target = "http://127.0.0.1:%d/elsewhere" % other.server_address[1]
    status, h, body = raw_get(gw.web_port, "/api/snapshot?uri=" + urllib.parse.quote(target), viewer.cookie)
    check(status == 200 and body == PNG and other.fetches == 0 and
          all(p == "/snap.png" for p in cam.paths),
          "a URI in the request is never fetched (%d, other fetched %d, paths %s)"
          % (status, other.fetches, sorted(set(cam.paths))))

    def answer_to(mode):
        """The gateway's answer once it fetched in that mode (a kept image is 1 s old at most)."""
        with cam.lock:
            cam.mode = mode
            seen = cam.fetches
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            t0 = time.monotonic()
            status, h, body = raw_get(gw.web_port, "/api/snapshot", viewer.cookie)
            with cam.lock:
                fetched = cam.fetches > seen
            if fetched:
                return status, h, body, time.monotonic() - t0
            with cam.lock:
                cam.lock.wait(0.2)
        return None, {}, b"", 0

    cam.elsewhere = target
    status, h, body, _ = answer_to("redirect")
    check(status == 502 and other.fetches == 0,
          "a redirect of the camera's is not followed: 502, nothing fetched elsewhere (%s %r, %d)"
          % (status, body[:80], other.fetches))
    status, h, body, _ = answer_to("html")
    check(status == 502 and b"not a JPEG" in body, "an answer that is no image: 502 (%s %r)" % (status, body[:80]))
    status, h, body, _ = answer_to("big")
    check(status == 502 and b"2 MiB" in body, "an image above 2 MiB: 502 (%s %r)" % (status, body[:80]))
    status, h, body, took = answer_to("slow")
    check(status == 502 and took < 3.9, "a camera slower than 2 s: 502 after %.1f s (%s)" % (took, status))
    status, h, body, _ = answer_to("png")
    check(status == 200 and body == PNG, "the picture again once the camera answers (%s)" % status)


def test_speeds_and_presets(gw):
    op = fixture.WebClient(gw)
    admin = fixture.WebClient(gw)
    check(op.login("op", fixture.USERS["op"][1]) == 200, "the operator logs in")
    check(admin.login("admin", fixture.USERS["admin"][1]) == 200, "the administrator logs in")
    for path, form in (("/api/jog", {"axis": "pan", "dir": "+"}), ("/api/move", {"axis": "pan", "deg": "10"})):
        for bad in ("0", "101", "abc", "1.5", "-5", "+50", ""):
            status, reply = post(op, path, speed=bad, **form)
            check(status == 400 and "speed" in (reply or {}).get("error", ""),
                  "%s speed=%r refused: %d %s" % (path, bad, status, reply))
    status, _ = post(op, "/api/jog", axis="pan", dir="+", speed="50")
    check(status == 200, "a held move at 50 %% (%d)" % status)
    check(post(op, "/api/stop")[0] == 200, "stopped")

    check(post(admin, "/api/preset/save", name="alpha")[0] == 200, "preset alpha saved")
    check(post(admin, "/api/preset/save", name="beta")[0] == 200, "preset beta saved")
    status, presets = admin.request("GET", "/api/presets")
    tokens = {p["name"]: p["token"] for p in presets}
    check(status == 200 and set(tokens) == {"alpha", "beta"}, "both listed (%s)" % presets)
    status, reply = post(op, "/api/preset/go", token=tokens["alpha"], speed="0")
    check(status == 400, "go at speed 0 refused (%d %s)" % (status, reply))
    check(post(op, "/api/preset/go", token=tokens["alpha"], speed="100")[0] == 200, "go at 100 %")

    stream = Events(gw.web_port, admin.cookie)
    check(stream.wait(lambda e, d: e == "state", 10) is not None, "the administrator's stream runs")
    check(post(op, "/api/preset/rename", token=tokens["alpha"], name="gamma")[0] == 403,
          "an operator may not rename")
    status, _ = post(admin, "/api/preset/rename", token=tokens["alpha"], name="gamma")
    got = stream.wait(lambda e, d: e == "presets" and any(p["name"] == "gamma" for p in d), 10)
    check(status == 200 and got is not None, "renamed, and the pages are told (%d)" % status)
    with open(os.path.join(gw.work, "state")) as f:
        stored = f.read()
    check("gamma" in stored and "alpha" not in stored, "the store holds the new name")
    status, presets = admin.request("GET", "/api/presets")
    check([p["token"] for p in presets if p["name"] == "gamma"] == [tokens["alpha"]],
          "the same token under the new name")
    for form, want, what in (({"token": tokens["alpha"], "name": "beta"}, 400, "a name another has"),
                             ({"token": tokens["alpha"], "name": ""}, 400, "an empty name"),
                             ({"token": tokens["alpha"], "name": "x" * 65}, 400, "a name too long"),
                             ({"token": "preset-999", "name": "delta"}, 404, "an unknown token"),
                             ({"name": "delta"}, 404, "no token")):
        status, reply = post(admin, "/api/preset/rename", **form)
        check(status == want, "rename with %s: %d (%d %s)" % (what, want, status, reply))
    stream.close()


def restart_pantiltd(gw, pantiltd, sim, keyfile):
    env = dict(os.environ, PANTILT_SIM_CLOCK="real", PANTILT_SIM_SPEEDUP="20",
               PANTILT_SIM_TRACE=gw.trace, LD_PRELOAD=sim_preload(sim))
    gw.pantiltd = gw._spawn([pantiltd, "--address", gw.bus, "-c", keyfile], env, gw.pantiltd_log)


def test_service_gone(gw, pantiltd, sim, keyfile):
    viewer = fixture.WebClient(gw)
    check(viewer.login("viewer", fixture.USERS["viewer"][1]) == 200, "the viewer logs in")
    stream = Events(gw.web_port, viewer.cookie)
    first = stream.wait(lambda e, d: True, 10)
    check(first is not None and stream.events[first] == ("service", {"running": True}),
          "a stream begins with the service's presence (%s)" % stream.events[:1])
    i_state = stream.wait(lambda e, d: e == "state" and d.get("initial"), 10)
    i_find = stream.wait(lambda e, d: e == "findings", 10)
    check(i_state is not None and i_find is not None and i_state < i_find,
          "then the state and pantiltd's findings (%s, %s)" % (i_state, i_find))
    if i_state is not None:
        for a in stream.events[i_state][1]["axes"]:
            check("advice" in a and (a["advice"] is None) == (not a["error"]),
                  "the %s axis's advice follows its error (%s)" % (a["name"], a.get("advice")))
    before = csv_rows(viewer)
    geometry = re.findall(r"setup rotation_steps=(\d+) max_pos=(-?\d+)", before)
    check(len(geometry) == 2 and all(int(r) > 1 for r, _ in geometry), "the CSV's geometry (%s)" % geometry)

    mark = len(stream.events)
    gw.pantiltd.send_signal(signal.SIGTERM)
    gw.pantiltd.wait(timeout=20)
    gone = stream.wait(lambda e, d: e == "service" and d == {"running": False}, 5, mark)
    check(gone is not None, "pantiltd's leaving reaches the page as service: not running")
    status, s = viewer.session()
    check(status == 200 and s.get("service_running") is False, "the session says it does not run")
    at_gone = csv_rows(viewer)
    # a heartbeat or two pass while pantiltd is away
    beats = stream.wait(lambda e, d: e == "poll" and d.get("service") is False, 5, gone or mark)
    check(beats is not None, "the heartbeat says the service is gone")
    status, reply = viewer.request("GET", "/api/presets")
    later = csv_rows(viewer)
    check(later == at_gone, "no trace rows while pantiltd is away")
    check(re.findall(r"setup rotation_steps=(\d+) max_pos=(-?\d+)", later) == geometry,
          "the CSV keeps the last real geometry (%s)"
          % re.findall(r"setup rotation_steps=(\d+) max_pos=(-?\d+)", later))
    states_away = [e for e, d in stream.events[gone or mark:] if e == "state"]
    check(states_away == [], "no state events while pantiltd is away (%d)" % len(states_away))

    mark = len(stream.events)
    restart_pantiltd(gw, pantiltd, sim, keyfile)
    back = stream.wait(lambda e, d: e == "service" and d == {"running": True}, 30, mark)
    check(back is not None, "pantiltd's return reaches the page")
    fresh = stream.wait(lambda e, d: e == "state" and d.get("initial"), 10, back or mark)
    findings = stream.wait(lambda e, d: e == "findings", 10, back or mark)
    check(fresh is not None and findings is not None, "then a fresh state and its findings")
    if findings is not None:
        f = stream.events[findings][1]["findings"]
        check(isinstance(f, list) and all({"axis", "t_us", "kind", "text", "sentence", "action", "deg"} <= set(x)
                                          for x in f), "findings as the page shows them (%s)" % f[:2])
    stream.close()


def test_standalone(pantilt_web, gw, cam):
    """pantilt-web on the gateway's key file without a snapshot URI."""
    work = gw.work
    config = os.path.join(work, "alone.conf")
    with open(gw.config) as f:
        text = f.read()
    text = re.sub(r"SnapshotUri=.*\n", "", text)
    with open(config, "w") as f:
        f.write(text)
    port_file = os.path.join(work, "alone.port")
    log = open(os.path.join(work, "alone.log"), "w")
    p = subprocess.Popen([pantilt_web, "-c", config, "--bus-address", gw.bus, "--port", "0",
                          "--port-file", port_file, "--assets", fixture.WEB_ASSETS],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 20
        while not (os.path.exists(port_file) and open(port_file).read().strip()) and p.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        port = int(open(port_file).read()) if os.path.exists(port_file) else 0
        check(port > 0, "pantilt-web listens (port %d)" % port)

        class Alone:
            web_port = port
        web = fixture.WebClient(Alone)
        check(web.login("op", fixture.USERS["op"][1]) == 200, "pantilt-web: a login")
        stream = Events(port, web.cookie)
        check(stream.wait(lambda e, d: e == "state" and d.get("initial") and len(d.get("axes", [])) == 2, 10)
              is not None, "pantilt-web: an event stream with the head's state")
        status, s = web.session()
        check(status == 200 and s["picture"]["snapshot"] is False, "pantilt-web: no snapshot URI")
        status, h, body = raw_get(port, "/api/snapshot", web.cookie)
        check(status == 404, "pantilt-web: /api/snapshot without a URI is 404 (%d)" % status)
        p.send_signal(signal.SIGTERM)
        rc = p.wait(timeout=20)
        check(rc == 0, "pantilt-web ends on SIGTERM with its stream open (%s)" % rc)
        check(stream.wait(lambda e, d: False, 5) is None and stream.ended, "and the stream ends")
        stream.close()
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        log.close()


def main():
    onvifd, pantiltd, sim, keyfile, pantilt_web = sys.argv[1:6]
    cam, other = Camera(), Camera()
    for c in (cam, other):
        threading.Thread(target=c.serve_forever, daemon=True).start()
    extra = ("[Device]\nName=head-7\nManufacturer=Acme\nModel=PT-1\nSerialNumber=SN123\n"
             "[Media]\nStreamUri=rtsp://192.0.2.7/main\nSnapshotUri=http://127.0.0.1:%d/snap.png\n"
             % cam.server_address[1])
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, extra_config=extra, web=True)
    try:
        gw.wait_ready()
        test_session_and_snapshot(gw, cam, other)
        test_speeds_and_presets(gw)
        test_standalone(pantilt_web, gw, cam)
        test_service_gone(gw, pantiltd, sim, keyfile)
        check(gw.gateway.poll() is None, "the gateway runs on")
        rc = gw.stop_gateway()
        check(rc == 0, "the gateway ends cleanly (%s)" % rc)
    finally:
        gw.close()
        cam.shutdown()
        other.shutdown()
    print("web API: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
