#!/usr/bin/env python3
"""The gateway against Debian's python3-zeep, a general SOAP client that knows nothing of
ONVIF but its WSDLs: the official Device, Media, Media2 and PTZ WSDLs (tests/onvif/wsdl),
WS-Security UsernameToken with PasswordDigest made by zeep itself, and the PTZ use of a
video system (presets by the returned and by a chosen token, field-of-view moves), every move
checked where it ends in the simulated head's trace. The event WSDL is not driven here: it
imports the OASIS WS-BaseNotification and WS-Resource WSDLs by URL, which the tests do not
hold; events_test.py and compat_test.py check the event service's answers against its schema.

Usage: zeep_client.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE"""

import datetime
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "hostile"))
import fixture  # noqa: E402
import onvif_schema  # noqa: E402
from fixture import USERS  # noqa: E402
from head_trace import Trace  # noqa: E402

from zeep import Client, Settings  # noqa: E402
from zeep.exceptions import Fault  # noqa: E402
from zeep.transports import Transport  # noqa: E402
from zeep.wsse.username import UsernameToken  # noqa: E402

ROTATION = 230400
TILT_ZERO = 57600
FOV_SPACE = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov"
DEADLINE_S = 20
BINDINGS = {
    "device": ("ver10/device/wsdl/devicemgmt.wsdl", "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding",
               "device_service"),
    "media": ("ver10/media/wsdl/media.wsdl", "{http://www.onvif.org/ver10/media/wsdl}MediaBinding",
              "media_service"),
    "media2": ("ver20/media/wsdl/media.wsdl", "{http://www.onvif.org/ver20/media/wsdl}Media2Binding",
               "media2_service"),
    "ptz": ("ver20/ptz/wsdl/ptz.wsdl", "{http://www.onvif.org/ver20/ptz/wsdl}PTZBinding", "ptz_service"),
}

failures = []
passes = []
calls = []


def check(condition, what):
    (passes if condition else failures).append(what)
    print(("ok: " if condition else "FAIL: ") + what)
    return condition


class LocalTransport(Transport):
    """The WSDLs' external imports from the stand-ins; nothing from the network."""

    def load(self, url):
        if url in onvif_schema.EXTERNAL:
            url = os.path.join(onvif_schema.WSDL_DIR, "external", onvif_schema.EXTERNAL[url])
        elif url.startswith(("http://", "https://")):
            raise IOError("no network here: " + url)
        return super().load(url)


class Services:
    def __init__(self, port, user):
        name, password = user, USERS[user][1]
        base = "http://127.0.0.1:%d/onvif/" % port
        transport = LocalTransport(timeout=15, operation_timeout=15)
        self.services = {}
        for key, (wsdl, binding, path) in BINDINGS.items():
            client = Client(os.path.join(onvif_schema.WSDL_DIR, wsdl), transport=transport,
                            wsse=UsernameToken(name, password, use_digest=True),
                            settings=Settings(strict=True, xml_huge_tree=False))
            self.services[key] = client.create_service(binding, base + path)

    def __call__(self, service, operation, **kwargs):
        """One call, recorded with its result for the report."""
        result = getattr(self.services[service], operation)(**kwargs)
        calls.append("%s.%s(%s) -> %s" % (service, operation,
                                          ", ".join("%s=%r" % kv for kv in kwargs.items()),
                                          short(result)))
        return result


def short(result):
    text = repr(result).replace("\n", " ")
    return text if len(text) < 160 else text[:157] + "..."


def pantilt(x, y, zoom=None):
    v = {"PanTilt": {"x": x, "y": y}}
    if zoom is not None:
        v["Zoom"] = {"x": zoom}
    return v


def status_at(onvif, token, x, y):
    """GetStatus until it shows the head at rest at (x, y): a RelativeMove starts from there."""
    end = time.monotonic() + DEADLINE_S
    last = None
    while time.monotonic() < end:
        last = onvif("ptz", "GetStatus", ProfileToken=token)
        pt = last.Position.PanTilt
        if abs(pt.x - x) < 1e-6 and abs(pt.y - y) < 1e-6 and last.MoveStatus.PanTilt == "IDLE":
            return True
        time.sleep(0.05)
    return check(False, "GetStatus never showed (%g, %g) at rest: %s" % (x, y, short(last)))


def lands(tr, mark, pan, tilt, what):
    ok_pan = tr.rests_at(0, pan, mark, rotation=ROTATION)
    ok_tilt = tr.rests_at(1, tilt, mark)
    return check(ok_pan and ok_tilt, "%s: lands at pan %d, tilt %d (trace: %s, %s)"
                 % (what, pan, tilt, tr.last(0), tr.last(1)))


def setup_calls(onvif, port):
    caps = onvif("device", "GetCapabilities", Category=["All"])
    check(caps.PTZ.XAddr == "http://127.0.0.1:%d/onvif/ptz_service" % port, "GetCapabilities: the PTZ XAddr")
    services = onvif("device", "GetServices", IncludeCapability=False)
    namespaces = [s.Namespace for s in services]
    check("http://www.onvif.org/ver20/media/wsdl" in namespaces and
          "http://www.onvif.org/ver20/ptz/wsdl" in namespaces, "GetServices lists Media2 and PTZ")
    info = onvif("device", "GetDeviceInformation")
    check(info.SerialNumber not in ("", "0"), "GetDeviceInformation: SerialNumber %s" % info.SerialNumber)
    nics = onvif("device", "GetNetworkInterfaces")
    check(len(nics) >= 1 and all(n.Info.HwAddress for n in nics),
          "GetNetworkInterfaces: %s" % [(n.token, n.Info.HwAddress) for n in nics])
    profiles = onvif("media", "GetProfiles")
    check(len(profiles) == 1 and profiles[0].PTZConfiguration.token == "PTZConfig",
          "GetProfiles: one profile with the PTZ configuration")
    token = profiles[0].token
    uri = onvif("media", "GetStreamUri", ProfileToken=token,
                StreamSetup={"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}})
    check(uri.Uri.startswith("rtsp://"), "GetStreamUri: %s" % uri.Uri)
    snap = onvif("media", "GetSnapshotUri", ProfileToken=token)
    check(snap.Uri.startswith("http://"), "GetSnapshotUri: %s" % snap.Uri)
    profiles2 = onvif("media2", "GetProfiles", Type=["All"])
    check(profiles2[0].Configurations.PTZ.token == "PTZConfig", "Media2 GetProfiles: the PTZ configuration")
    uri2 = onvif("media2", "GetStreamUri", Protocol="RTSP", ProfileToken=token)
    check(uri2 == uri.Uri, "Media2 GetStreamUri: the same stream")
    nodes = onvif("ptz", "GetNodes")
    check(nodes[0].token == "PTZNode" and nodes[0].HomeSupported, "GetNodes: PTZNode with a home")
    options = onvif("ptz", "GetConfigurationOptions", ConfigurationToken="PTZConfig")
    uris = [s.URI for s in options.Spaces.AbsolutePanTiltPositionSpace]
    check(any(u.endswith("PositionGenericSpace") for u in uris), "GetConfigurationOptions: the generic space")
    return token


def moves(onvif, token, tr):
    # Absolute with a speed that carries a zoom speed too, as video systems send it.
    mark = tr.mark()
    onvif("ptz", "AbsoluteMove", ProfileToken=token, Position=pantilt(0.5, 0.25, 0),
          Speed=pantilt(0.8, 0.8, 0.8))
    lands(tr, mark, 57600, TILT_ZERO + 14400, "AbsoluteMove (0.5, 0.25), Speed with Zoom")
    status_at(onvif, token, 0.5, 0.25)
    # Relative: -0.25 pan is -45 degrees, -0.125 tilt is -11.25 degrees (tilt +-1 is +-90).
    mark = tr.mark()
    onvif("ptz", "RelativeMove", ProfileToken=token, Translation=pantilt(-0.25, -0.125, 0),
          Speed=pantilt(0.5, 0.5, 1))
    lands(tr, mark, 28800, TILT_ZERO + 7200, "RelativeMove (-0.25, -0.125), Speed with Zoom")
    status_at(onvif, token, 0.25, 0.125)


def presets_by_returned_token(onvif, token, tr):
    preset = onvif("ptz", "SetPreset", ProfileToken=token, PresetName="zeep door")
    check(bool(preset), "SetPreset returns the token %r" % preset)
    presets = onvif("ptz", "GetPresets", ProfileToken=token)
    check([p.Name for p in presets if p.token == preset] == ["zeep door"], "GetPresets lists it")
    mark = tr.mark()
    onvif("ptz", "AbsoluteMove", ProfileToken=token, Position=pantilt(-0.5, -0.5, 0))
    lands(tr, mark, -57600, TILT_ZERO - 28800, "AbsoluteMove (-0.5, -0.5)")
    mark = tr.mark()
    onvif("ptz", "GotoPreset", ProfileToken=token, PresetToken=preset, Speed=pantilt(1, 1, 1))
    lands(tr, mark, 28800, TILT_ZERO + 7200, "GotoPreset by the returned token, Speed with Zoom")
    onvif("ptz", "RemovePreset", ProfileToken=token, PresetToken=preset)
    check(all(p.token != preset for p in onvif("ptz", "GetPresets", ProfileToken=token)),
          "RemovePreset: gone")


def presets_by_chosen_token(onvif, token, tr):
    """SetPreset with a PresetToken of the client's choosing ("1") creates it; GotoPreset and
    RemovePreset take it; a GotoPreset of it once removed is a fault."""
    status_at(onvif, token, 0.25, 0.125)
    chosen = onvif("ptz", "SetPreset", ProfileToken=token, PresetToken="1", PresetName="zeep slot one")
    check(chosen == "1", "SetPreset with PresetToken 1 creates it under that token: %r" % chosen)
    check([p.Name for p in onvif("ptz", "GetPresets", ProfileToken=token) if p.token == "1"]
          == ["zeep slot one"], "GetPresets lists preset 1")
    mark = tr.mark()
    onvif("ptz", "AbsoluteMove", ProfileToken=token, Position=pantilt(-0.5, -0.5, 0))
    lands(tr, mark, -57600, TILT_ZERO - 28800, "AbsoluteMove (-0.5, -0.5)")
    mark = tr.mark()
    onvif("ptz", "GotoPreset", ProfileToken=token, PresetToken="1", Speed=pantilt(1, 1, 1))
    lands(tr, mark, 28800, TILT_ZERO + 7200, "GotoPreset 1")
    onvif("ptz", "RemovePreset", ProfileToken=token, PresetToken="1")
    check(all(p.token != "1" for p in onvif("ptz", "GetPresets", ProfileToken=token) or []),
          "RemovePreset 1: gone")
    try:
        onvif("ptz", "GotoPreset", ProfileToken=token, PresetToken="1")
        check(False, "GotoPreset of the removed preset 1 is refused")
    except Fault as e:
        codes = [q.localname for q in e.subcodes or []]
        check(codes[-1:] == ["NoToken"], "GotoPreset of the removed preset 1: ter:NoToken (%s, %s)"
              % (e.message, codes))


def home(onvif, token, tr):
    status_at(onvif, token, 0.25, 0.125)
    onvif("ptz", "SetHomePosition", ProfileToken=token)
    mark = tr.mark()
    onvif("ptz", "AbsoluteMove", ProfileToken=token, Position=pantilt(0, -0.25, 0),
          Speed=pantilt(1, 1, 1))
    lands(tr, mark, 0, TILT_ZERO - 14400, "AbsoluteMove (0, -0.25)")
    mark = tr.mark()
    onvif("ptz", "GotoHomePosition", ProfileToken=token, Speed=pantilt(0.7, 0.7, 0.7))
    lands(tr, mark, 28800, TILT_ZERO + 7200, "GotoHomePosition, Speed with Zoom")


def folded(count):
    """The endless pan's count in (-ROTATION/2, ROTATION/2]: where it stands in a revolution."""
    count %= ROTATION
    return count - ROTATION if count > ROTATION // 2 else count


def status_idle_at(onvif, token, x, y):
    """GetStatus until it shows the head at rest at (x, y) within a microstep; the last one."""
    end = time.monotonic() + DEADLINE_S
    last = None
    while time.monotonic() < end:
        last = onvif("ptz", "GetStatus", ProfileToken=token)
        pt = last.Position.PanTilt
        if abs(pt.x - x) < 1e-5 and abs(pt.y - y) < 1e-5 and last.MoveStatus.PanTilt == "IDLE":
            return True, last
        time.sleep(0.05)
    return False, last


def continuous_and_stop(onvif, token, tr):
    """A ContinuousMove with a long Timeout, and a Stop at once: the pan stands again well
    before the Timeout would stop it (30 s); a loaded machine may take seconds to show it.
    Resting beyond its first revolution, the endless pan has its count folded back by whole
    revolutions at a later poll (no motion): it stays where it stands modulo a revolution."""
    mark = tr.mark()
    onvif("ptz", "ContinuousMove", ProfileToken=token, Velocity=pantilt(0.3, 0, 0),
          Timeout=datetime.timedelta(seconds=30))
    onvif("ptz", "Stop", ProfileToken=token, PanTilt=True, Zoom=True)
    stood = tr.rests(0, mark, seconds=10)
    check(stood is not None, "ContinuousMove then Stop at once: pan stands at %s" % stood)
    if stood is None:
        return
    rested = tr.mark()
    time.sleep(0.5)
    # Anchored on pantiltd's answer after the wait: it shows the head at rest where it stood.
    idle, status = status_idle_at(onvif, token, folded(stood) / (ROTATION / 2), 0.125)
    after = [r for r in tr.rows(rested) if r[0] == 0]
    check(idle and tr.last(0)[1] == 0 and all(v == 0 for _, _, v in after) and
          all((c - stood) % ROTATION == 0 for _, c, _ in after + [(0,) + tr.last(0)]),
          "... and stays there (trace %s, counts since %s, %s)"
          % (tr.last(0), sorted({c for _, c, _ in after}), short(status)))
    check(all(v == 0 for a, _, v in tr.rows(mark) if a == 1), "... tilt did not move (velocity y 0)")


def fov_relative_moves(onvif, token, tr):
    """RelativeMove in TranslationSpaceFov, offered by GetConfigurationOptions: on the default
    lens (60 x 34 degrees), +0.5 pan is a quarter of the field, 15 degrees (9600 microsteps),
    +0.25 tilt an eighth, 4.25 degrees (2720), from where the head stands."""
    options = onvif("ptz", "GetConfigurationOptions", ConfigurationToken="PTZConfig")
    uris = [s.URI for s in options.Spaces.RelativePanTiltTranslationSpace]
    check(FOV_SPACE in uris, "GetConfigurationOptions offers the field-of-view translation: %s" % uris)
    pan, tilt = tr.last(0)[0], tr.last(1)[0]
    mark = tr.mark()
    onvif("ptz", "RelativeMove", ProfileToken=token,
          Translation={"PanTilt": {"x": 0.5, "y": 0.25, "space": FOV_SPACE}})
    lands(tr, mark, pan + 9600, tilt + 2720, "RelativeMove (0.5, 0.25) in TranslationSpaceFov")


def main():
    if len(sys.argv) != 5:
        print(__doc__)
        return 2
    onvifd, pantiltd, sim, keyfile = sys.argv[1:]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10)
    try:
        gw.wait_ready()
        tr = Trace(gw.trace)
        onvif = Services(gw.port, "admin")
        token = setup_calls(onvif, gw.port)
        moves(onvif, token, tr)
        presets_by_returned_token(onvif, token, tr)
        presets_by_chosen_token(onvif, token, tr)
        home(onvif, token, tr)
        continuous_and_stop(onvif, token, tr)
        fov_relative_moves(onvif, token, tr)
    except Exception as e:  # noqa: BLE001 - any error is a failure, with the logs
        failures.append(repr(e))
        print("FAIL: %r" % e)
    finally:
        print("--- zeep calls")
        for c in calls:
            print(c)
        if failures:
            print("--- gateway log\n" + gw.log())
        gw.close()
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
