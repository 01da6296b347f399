#!/usr/bin/env python3
"""The gateway's presets on the real gateway, by direct SOAP: tokens a client chooses (digits
or an XML name) create presets that GotoPreset and RemovePreset take, the store's rule gives
its faults, a leftover symbolic link under the state file's old temporary name neither blocks
a save nor is written through, an old key file's frame keys get their message, and a
field-of-view RelativeMove turns the lens's field into microsteps. Every move is checked where
it ends in the simulated head's trace.

Re-referencing is answered once homing has begun, and its end (success, and failure on a head
whose pan flag is missing) comes from pantiltd's State and HomingFinished.

Usage: ptz_store.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE
"""

import http.client
import shutil
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402
from fixture import envelope, username_token, USERS  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import frontends  # noqa: E402

PROFILE = "<tptz:ProfileToken>PanTiltProfile</tptz:ProfileToken>"
NS = {"env": "http://www.w3.org/2003/05/soap-envelope", "tptz": fixture.NS_TPTZ, "tt": fixture.NS_TT}
ROTATION = 230400
TILT_ZERO = 57600
FOV = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov"

failures = []


def check(ok, what):
    print("%-4s %s" % ("ok" if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def soap(gw, body, user="admin"):
    c = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=15)
    c.request("POST", "/onvif/ptz_service",
              body=envelope(body, username_token(user, USERS[user][1])).encode(),
              headers={"Content-Type": "application/soap+xml; charset=utf-8"})
    r = c.getresponse()
    root = ET.fromstring(r.read())
    c.close()
    return root


def subcodes(root):
    """The fault's subcodes, [] for an answer."""
    code = root.find("env:Body/env:Fault/env:Code", NS)
    subs = []
    node = code.find("env:Subcode", NS) if code is not None else None
    while node is not None:
        subs.append(node.findtext("env:Value", "", NS).strip())
        node = node.find("env:Subcode", NS)
    return subs


def set_preset(gw, token=None, name=None):
    t = "<tptz:PresetToken>%s</tptz:PresetToken>" % token if token is not None else ""
    n = "<tptz:PresetName>%s</tptz:PresetName>" % name if name is not None else ""
    root = soap(gw, "<tptz:SetPreset>%s%s%s</tptz:SetPreset>" % (PROFILE, n, t))
    return root.findtext("env:Body/tptz:SetPresetResponse/tptz:PresetToken", None, NS), subcodes(root)


def presets(gw):
    root = soap(gw, "<tptz:GetPresets>%s</tptz:GetPresets>" % PROFILE, "viewer")
    return {p.get("token"): p.findtext("tt:Name", "", NS)
            for p in root.findall("env:Body/tptz:GetPresetsResponse/tptz:Preset", NS)}


def last_rows(gw):
    last = {}
    for r in gw.trace_rows():
        last[r[1]] = (int(r[2]), int(r[4]))
    return last


def rests_at(gw, pan, tilt, seconds=20):
    """Both axes at rest at the counts (pan within one revolution)."""
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        last = last_rows(gw)
        if "0" in last and "1" in last and last["0"][1] == 0 and last["1"][1] == 0 and \
                last["0"][0] % ROTATION == pan % ROTATION and last["1"][0] == tilt:
            return True
        time.sleep(0.05)
    print("     the head rests at %s, not at (%d, %d)" % (last, pan, tilt))
    return False


def idle(gw, seconds=20):
    """pantiltd's status (the gateway's cache of it) shows both axes at rest."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        root = soap(gw, "<tptz:GetStatus>%s</tptz:GetStatus>" % PROFILE, "viewer")
        if root.findtext("env:Body/tptz:GetStatusResponse/tptz:PTZStatus/tt:MoveStatus/tt:PanTilt",
                         "", NS) == "IDLE":
            return True
        time.sleep(0.05)
    return False


def reference(gw):
    t0 = time.monotonic()
    root = soap(gw, "<tptz:SendAuxiliaryCommand>%s<tptz:AuxiliaryData>Reference|Run"
                    "</tptz:AuxiliaryData></tptz:SendAuxiliaryCommand>" % PROFILE)
    answer = root.findtext("env:Body/tptz:SendAuxiliaryCommandResponse/tptz:AuxiliaryResponse", "", NS)
    return answer == "Reference|Started" and time.monotonic() - t0 < 2


def wait_log(gw, text, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in gw.log():
            return True
        time.sleep(0.05)
    return False


def wait_state(gw, state, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        r = subprocess.run(["gdbus", "call", "--address", gw.bus, "-d", "org.halvern.PanTilt1",
                            "-o", "/org/halvern/PanTilt1", "-m", "org.freedesktop.DBus.Properties.Get",
                            "org.halvern.PanTilt1.Head", "State"], capture_output=True, text=True, timeout=10)
        if "'%s'" % state in r.stdout:
            return True
        time.sleep(0.1)
    return False


def status_error(gw, seconds=30):
    """GetStatus's Error once the head rests (None without one), waiting out homing."""
    deadline = time.monotonic() + seconds
    error = None
    while time.monotonic() < deadline:
        root = soap(gw, "<tptz:GetStatus>%s</tptz:GetStatus>" % PROFILE, "viewer")
        error = root.findtext("env:Body/tptz:GetStatusResponse/tptz:PTZStatus/tt:Error", None, NS)
        if error is None or "homing" not in error or "failed" in error:
            return error
        time.sleep(0.05)
    return error


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    # An old key file: the frame's keys in the gateway's [Tilt], which it no longer reads.
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10, web=True,
                         extra_config="MaxPresets=3\n[Tilt]\nZeroPosition=1000\nMinDegrees=-45\n"
                                      "[Media]\nHorizontalFov=50\nVerticalFov=30\n")
    try:
        log = gw.log()
        for key in ("ZeroPosition", "MinDegrees"):
            check("[Tilt] %s is not read here any more" % key in log and "pantilt.conf" in log,
                  "the gateway names [Tilt] %s and where it moved" % key)
        check("MaxDegrees" not in log, "no message for a key the file does not set")
        # A link under the old fixed temporary name, to a file the gateway must not write.
        state = os.path.join(gw.work, "state")
        victim = os.path.join(gw.work, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        os.symlink(victim, state + ".new")
        gw.wait_ready()
        check(rests_at(gw, 0, TILT_ZERO), "homed at the flag centre and the tilt's flag edge")

        # Tokens the client chooses.
        token, faults = set_preset(gw, "7", "seven")
        check(token == "7" and faults == [], "SetPreset with the unknown token 7 creates it (%s %s)"
              % (token, faults))
        with open(victim) as f:
            check(f.read() == "untouched", "the saved state did not go through the leftover link")
        check(os.path.islink(state + ".new") and not os.path.islink(state),
              "the state file is a file of its own, the link left alone")
        with open(state) as f:
            check("[Preset 7]" in f.read(), "the state file holds the chosen token")
        token, faults = set_preset(gw, None, "door")
        check(token == "preset-1", "a preset without a token gets one made (%s)" % token)
        for bad_token, what in (("1a", "digits then a letter"), ("a:b", "a colon"),
                                ("x" * 65, "65 characters"), ("-1", "a sign")):
            token, faults = set_preset(gw, bad_token, "bad")
            check(token is None and faults[-1:] == ["ter:NoToken"],
                  "an unknown token that is no valid one (%s): NoToken (%s)" % (what, faults))
        token, faults = set_preset(gw, "x", "two&#10;lines")
        check(faults[-1:] == ["ter:InvalidPresetName"], "a name with a line break (%s)" % faults)
        token, faults = set_preset(gw, "x", "door")
        check(faults[-1:] == ["ter:PresetExist"], "a name another preset holds (%s)" % faults)
        token, faults = set_preset(gw, "slot_2", "slot two")
        check(token == "slot_2", "an XML name as the token (%s %s)" % (token, faults))
        token, faults = set_preset(gw, "9", "nine")
        check(faults[-1:] == ["ter:TooManyPresets"], "MaxPresets 3 in use (%s)" % faults)
        check(presets(gw) == {"7": "seven", "preset-1": "door", "slot_2": "slot two"},
              "GetPresets: %s" % presets(gw))

        # The chosen token is taken by GotoPreset and RemovePreset.
        root = soap(gw, "<tptz:AbsoluteMove>%s<tptz:Position><tt:PanTilt x=\"0.25\" y=\"0.25\"/>"
                        "</tptz:Position></tptz:AbsoluteMove>" % PROFILE, "op")
        check(subcodes(root) == [] and rests_at(gw, 28800, TILT_ZERO + 14400),
              "AbsoluteMove (0.25, 0.25): the frame's degrees of the head's key file, not the "
              "gateway's old [Tilt] keys")
        check(idle(gw), "the status shows the head at rest")
        token, faults = set_preset(gw, "7", None)
        check(token == "7" and faults == [], "SetPreset of 7 again, where the head stands now")
        check(presets(gw)["7"] == "seven", "its name kept")
        root = soap(gw, "<tptz:AbsoluteMove>%s<tptz:Position><tt:PanTilt x=\"0\" y=\"0\"/>"
                        "</tptz:Position></tptz:AbsoluteMove>" % PROFILE, "op")
        check(rests_at(gw, 0, TILT_ZERO), "back at (0, 0)")
        root = soap(gw, "<tptz:GotoPreset>%s<tptz:PresetToken>7</tptz:PresetToken></tptz:GotoPreset>"
                    % PROFILE, "op")
        check(subcodes(root) == [] and rests_at(gw, 28800, TILT_ZERO + 14400), "GotoPreset 7")
        root = soap(gw, "<tptz:RemovePreset>%s<tptz:PresetToken>7</tptz:PresetToken></tptz:RemovePreset>"
                    % PROFILE)
        check(subcodes(root) == [], "RemovePreset 7")
        root = soap(gw, "<tptz:GotoPreset>%s<tptz:PresetToken>7</tptz:PresetToken></tptz:GotoPreset>"
                    % PROFILE, "op")
        check(subcodes(root)[-1:] == ["ter:NoToken"], "GotoPreset of the removed 7: NoToken")

        # Field of view: the lens of [Media] is 50 x 30 degrees; -1 pan is half of it, -25
        # degrees (16000 microsteps), +0.5 tilt a quarter, 7.5 degrees (4800).
        check(idle(gw), "at rest before the field-of-view move")
        root = soap(gw, "<tptz:RelativeMove>%s<tptz:Translation><tt:PanTilt x=\"-1\" y=\"0.5\" "
                        "space=\"%s\"/></tptz:Translation></tptz:RelativeMove>" % (PROFILE, FOV), "op")
        check(subcodes(root) == [] and rests_at(gw, 28800 - 16000, TILT_ZERO + 14400 + 4800),
              "a field-of-view RelativeMove (%s)" % subcodes(root))
        root = soap(gw, "<tptz:RelativeMove>%s<tptz:Translation><tt:PanTilt x=\"1.5\" y=\"0\" "
                        "space=\"%s\"/></tptz:Translation></tptz:RelativeMove>" % (PROFILE, FOV), "op")
        check(subcodes(root)[-1:] == ["ter:InvalidTranslation"], "beyond the field-of-view space")
        root = soap(gw, "<tptz:GetConfigurationOptions><tptz:ConfigurationToken>PTZConfig"
                        "</tptz:ConfigurationToken></tptz:GetConfigurationOptions>", "viewer")
        uris = [u.text for u in root.iter("{%s}URI" % fixture.NS_TT)]
        check(FOV in uris, "GetConfigurationOptions lists the field-of-view space")

        # The web page: the same store, the same rule, pantiltd's degrees.
        frame = frontends.read_frame(gw.bus)
        web = frontends.WebFrontEnd(gw.web_port, "admin", USERS["admin"][1], frame)
        session = web._request("/api/session")[1]
        check(session.get("tilt_min_deg") == -90 and session.get("tilt_max_deg") == 90,
              "the page's tilt range is pantiltd's frame, not the old [Tilt] keys (%s)" % session)
        listed = {p["name"]: (p["pan_deg"], p["tilt_deg"]) for p in web.presets()}
        check(listed.get("slot two") == (0, 0) and listed.get("door") == (0, 0),
              "the page lists the ONVIF presets in the frame's degrees (%s)" % listed)
        ok, text = web.preset_save("two\nlines")
        check(not ok and "control character" in text, "the page refuses a name by the store's rule (%s)" % text)
        check(idle(gw), "at rest before the page saves a preset")
        ok, text = web.preset_save("from the page")
        check(ok, "the page saves a preset (%s)" % text)
        check(set(presets(gw).values()) == {"door", "slot two", "from the page"},
              "ONVIF lists the page's preset: one store (%s)" % presets(gw))
        ok, text = web.preset_save("one too many")
        check(not ok and "in use" in text, "the page meets MaxPresets too (%s)" % text)
        ok, text = web.absolute(tilt=TILT_ZERO - 32000)
        check(ok and rests_at(gw, 28800 - 16000, TILT_ZERO - 32000),
              "the page moves the tilt to -50 degrees, inside pantiltd's frame (%s)" % text)
        ok, text = web.preset_go("door")
        check(ok and rests_at(gw, 0, TILT_ZERO), "the page goes to the ONVIF preset door (%s)" % text)

        # Re-referencing: answered once homing has begun, its end from pantiltd's
        # HomingFinished.
        check(reference(gw), "Reference|Run answered at once with Reference|Started")
        check(wait_log(gw, "re-referencing on the flags done"), "the gateway logs HomingFinished's success")
        check(status_error(gw) is None, "the head ready again after homing")
    finally:
        gw.close()

    # A head whose pan flag is missing: homing fails, and the gateway says so.
    sim_conf = os.path.join(os.path.dirname(keyfile), "sim-default.conf")
    conf_dir = tempfile.mkdtemp(prefix="onvif-sim-")
    conf = os.path.join(conf_dir, "sim.conf")
    with open(conf, "w") as f:
        f.write(open(sim_conf).read() + "\n[SimPan]\nSensor=flag_missing\n")
    os.environ["PANTILT_SIM_CONFIG"] = conf
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10)
    try:
        check(wait_state(gw, "failed"), "pantiltd's homing fails without the pan's flag")
        error = status_error(gw)
        check(error is not None and "homing failed" in error, "GetStatus says homing failed (%s)" % error)
        check(reference(gw), "Reference|Run answered at once on the failed head")
        check(wait_log(gw, "re-referencing failed"), "the gateway logs HomingFinished's failure")
    finally:
        gw.close()
        del os.environ["PANTILT_SIM_CONFIG"]
        shutil.rmtree(conf_dir, ignore_errors=True)
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all preset store checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
