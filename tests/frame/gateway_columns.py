"""The intent table's columns for the gateway's two front ends: ONVIF (SOAP, through
pantilt-onvifd) and the web page's API (its JSON requests, through the gateway's page). Both
run against the table's pantiltd on its bus; the drivers are tests/onvif/frontends.py, which
turn the rows' host counts into what a client of each front end sends (degrees, generic
spaces, a preset's token).

A row that a front end cannot express is "n/a" in its column, like a two-axis row of the
per-axis D-Bus methods:
- ONVIF: a position beyond an endless axis's revolution (its degrees name every place of the
  axis, so there is no such request), a relative move of more than half a turn (the generic
  translation spans ±180°), a direction rule (ONVIF's absolute moves take the shorter way;
  rows whose direction changes nothing are kept);
- the web page: relative moves (it has none), and both axes in one request (only a preset
  moves both).
Values outside a space that a client can still send (a tilt beyond its degree range) are sent:
the gateway refuses them before pantiltd is asked, and nothing moves.
"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "onvif"))
import frontends  # noqa: E402

PASSWORD = "table admin pass"
MAX_SPEED = 200000  # the gateway's default [Pan]/[Tilt] MaxSpeed: ONVIF speed 1.0
RUN_S = 5.0
SPEEDUP = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gateway:
    """pantilt-onvifd with its web page on the table's bus: started once, it follows pantiltd
    as the table restarts it for each axis kind."""

    def __init__(self, onvifd, bus, work):
        self.port, self.web_port = free_port(), free_port()
        self.config = os.path.join(work, "onvif.conf")
        users = os.path.join(work, "onvif-users")
        with open(self.config, "w") as f:
            f.write("[Network]\nListen=127.0.0.1\nPort=%d\n[Security]\nUsersFile=%s\n"
                    "[Discovery]\nEnabled=false\n[PTZ]\nStateFile=%s\nMaxPresets=100\n"
                    "[Web]\nEnabled=true\nListen=127.0.0.1\nPort=%d\n"
                    % (self.port, users, os.path.join(work, "onvif-state"), self.web_port))
        r = subprocess.run([onvifd, "-c", self.config, "--add-user", "admin", "--level",
                            "Administrator"], input=PASSWORD + "\n", capture_output=True,
                           text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("--add-user: " + r.stdout + r.stderr)
        self.log = open(os.path.join(work, "onvifd.log"), "w")
        self.proc = subprocess.Popen([onvifd, "-c", self.config, "--bus-address", bus],
                                     stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)
        until = time.monotonic() + 20
        while time.monotonic() < until:
            try:
                socket.create_connection(("127.0.0.1", self.web_port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("pantilt-onvifd does not listen")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)
        self.log.close()


def gateway_columns(Service, NOT_ONE_CALL, onvifd):
    """The two column classes on the table's Service base."""

    class GatewayColumn(Service):
        gateway = None
        n_presets = 0

        def start(self, kind, keyfile):
            super().start(kind, keyfile)
            e = self.env
            if GatewayColumn.gateway is None:
                GatewayColumn.gateway = Gateway(onvifd, e.bus, e.work)
                e_close = e.close

                def close():
                    GatewayColumn.gateway.close()
                    e_close()
                e.close = close
            # The gateway's proxies take the new pantiltd's frame once it is ready.
            probe = frontends.OnvifFrontEnd(GatewayColumn.gateway.port, "admin", PASSWORD, None)
            e.wait_for(lambda: probe.call("<tptz:GetStatus><tptz:ProfileToken>PanTiltProfile"
                                          "</tptz:ProfileToken></tptz:GetStatus>")[0])

        def skips(self, row):
            return self.cannot(row)

        def command(self, kind, row):
            e = self.env
            frame = frontends.read_frame(e.bus)
            d = self.driver(frame)
            axis = kind.axis
            if row["move"] == "home":
                ok, text = d.home()
                return ("ok" if ok else "error: " + text), text
            pan, tilt = row["move"]
            mine = (pan, tilt)[axis]
            if mine is not None and mine["kind"] == "continuous":
                # Whether the axis runs is seen while the move is still the client's: before
                # its Timeout (ONVIF) or its release (the web page's held arrow) can end it.
                seen = {}

                def running():
                    seen["moving"] = e.wait_for(lambda: e.moving(axis), 1)
                ok, text = d.continuous(**{frontends.AXES[axis]: mine["velocity"],
                                           "seconds": RUN_S / SPEEDUP, "while_running": running})
                if not ok:
                    return "invalid", text
                e.wait_for(lambda: not e.moving(axis), 10)
                if row["verdict"] == "runs":
                    return ("runs" if seen.get("moving") else "stopped by itself"), text
                return "ok", text
            if any(x is not None and x["kind"] == "relative" for x in (pan, tilt)):
                ok, text = d.relative(pan=pan["distance"] if pan else 0,
                                      tilt=tilt["distance"] if tilt else 0,
                                      speed=self.speed(pan or tilt))
            else:
                ok, text = self.absolute(d, pan, tilt)
            return ("ok" if ok else "invalid"), text

        @staticmethod
        def speed(intent):
            return intent.get("speed", 50000) / MAX_SPEED

    class Onvif(GatewayColumn):
        name = "ONVIF"

        def driver(self, frame):
            return frontends.OnvifFrontEnd(GatewayColumn.gateway.port, "admin", PASSWORD, frame,
                                           max_speed=MAX_SPEED)

        @staticmethod
        def cannot(row):
            if row["move"] == "home":
                return False
            for x in row["move"]:
                if x is None:
                    continue
                if x["kind"] == "absolute" and not 0 <= x["position"] < 230400:
                    return True  # beyond the revolution of the endless pan
                if x["kind"] == "relative" and abs(x["distance"]) > 115200:
                    return True  # more than the generic translation's half turn
            return False

        def absolute(self, d, pan, tilt):
            speed = self.speed(pan or tilt)
            return d.absolute(pan=pan["position"] if pan else None,
                              tilt=tilt["position"] if tilt else None, speed=min(speed, 1.0))

    class WebApi(GatewayColumn):
        name = "web API"

        def driver(self, frame):
            return frontends.WebFrontEnd(GatewayColumn.gateway.web_port, "admin", PASSWORD, frame)

        @staticmethod
        def cannot(row):
            if row["move"] == "home":
                return False
            given = [x for x in row["move"] if x is not None]
            return len(given) != 1 or given[0]["kind"] == "relative" or \
                (given[0]["kind"] == "absolute" and not 0 <= given[0]["position"] < 230400)

        def absolute(self, d, pan, tilt):
            return d.absolute(pan=pan["position"] if pan else None,
                              tilt=tilt["position"] if tilt else None)

    return [Onvif, WebApi]
