#!/usr/bin/env python3
"""The real gateway found by WS-Discovery, in a network namespace of its own (loopback with a
multicast route, nothing else): Hello at start with the device service address it listens
on, a ProbeMatch to a Probe for a PTZ NetworkVideoTransmitter with the ONVIF scopes, that
address answering, and Bye when it stops.

With the npm ONVIF client's node_modules given, its Discovery.probe must find the device too.

Usage: discovery_netns.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE [NODE_MODULES]
Needs root (ip netns); exits 77 without it.
"""

import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile"))
import fixture  # noqa: E402

GROUP, PORT = "239.255.255.250", 3702
D = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
A = "http://schemas.xmlsoap.org/ws/2004/08/addressing"


def outside():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        print("SKIP: a network namespace needs root and ip")
        return 77
    ns = "onvif-discovery-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        for cmd in (["ip", "link", "set", "lo", "up", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
            subprocess.run(["ip", "netns", "exec", ns] + cmd, check=True)
        return subprocess.run(["ip", "netns", "exec", ns, sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:],
                              env=dict(os.environ, ONVIF_TEST_NETNS=ns)).returncode
    finally:
        subprocess.run(["ip", "netns", "del", ns])


def wait_for(sock, needles, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.1)
        if ready:
            data = sock.recv(65536).decode(errors="replace")
            if all(n in data for n in needles):
                return data
    return None


NODE_PROBE = """
const { Discovery } = require('onvif');
Discovery.on('error', () => {});
Discovery.probe({ timeout: 3000, resolve: false }, (err, found) => {
    if (err) { console.error(String(err)); process.exit(1); }
    console.log(JSON.stringify(found));
});
"""


def node_probe(node_modules):
    """What the npm client's Discovery.probe finds, as JSON text."""
    r = subprocess.run(["node", "-e", NODE_PROBE], capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, NODE_PATH=node_modules))
    return r.returncode, r.stdout + r.stderr


def inside():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    node_modules = sys.argv[5] if len(sys.argv) > 5 else None
    failures = []
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("", PORT))
    listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(GROUP) + socket.inet_aton("127.0.0.1"))
    prober = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    prober.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, discovery=True)
    try:
        xaddr = "http://127.0.0.1:%d/onvif/device_service" % gw.port
        hello = wait_for(listener, ["Hello>", xaddr])
        if hello is None:
            failures.append("no Hello with %s" % xaddr)
        message_id = "urn:uuid:%s" % uuid.uuid4()
        probe = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/'
                 'soap-envelope" xmlns:a="%s" xmlns:d="%s" xmlns:dn="http://www.onvif.org/'
                 'ver10/network/wsdl"><s:Header><a:MessageID>%s</a:MessageID><a:To>urn:'
                 'schemas-xmlsoap-org:ws:2005:04:discovery</a:To><a:Action>%s/Probe</a:Action>'
                 '</s:Header><s:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types>'
                 '<d:Scopes>onvif://www.onvif.org/type/ptz</d:Scopes></d:Probe></s:Body>'
                 '</s:Envelope>' % (A, D, message_id, D))
        prober.sendto(probe.encode(), (GROUP, PORT))
        match = wait_for(prober, ["ProbeMatches", message_id])
        if match is None:
            failures.append("no ProbeMatch")
        else:
            for needle in [xaddr, "onvif://www.onvif.org/type/ptz",
                           "onvif://www.onvif.org/name/", "onvif://www.onvif.org/hardware/",
                           "dn:NetworkVideoTransmitter", "tds:Device"]:
                if needle not in match:
                    failures.append("ProbeMatch lacks %s" % needle)
        if node_modules is not None:
            rc, found = node_probe(node_modules)
            if rc != 0 or xaddr not in found or "onvif://www.onvif.org/type/ptz" not in found:
                failures.append("the npm client's Discovery.probe did not find %s: %s"
                                % (xaddr, found[:500]))
            else:
                print("ok   the npm client's Discovery.probe finds %s" % xaddr)
        r = subprocess.run(["python3", "-c", "import sys, urllib.request; "
                            "r = urllib.request.urlopen(urllib.request.Request(sys.argv[1], "
                            "data=sys.argv[2].encode(), headers={'Content-Type': "
                            "'application/soap+xml'}), timeout=10); print(r.status)",
                            xaddr, fixture.envelope('<GetSystemDateAndTime xmlns="http://www.'
                                                    'onvif.org/ver10/device/wsdl"/>')],
                           capture_output=True, text=True, timeout=30)
        if r.stdout.strip() != "200":
            failures.append("the announced address does not answer: %s %s" % (r.stdout,
                                                                                r.stderr))
        rc = gw.stop_gateway()
        if rc != 0:
            failures.append("gateway ended with %s" % rc)
        if wait_for(listener, ["Bye>"]) is None:
            failures.append("no Bye")
    finally:
        gw.close()
    for f in failures:
        print("FAIL " + f)
    print("discovery in a network namespace: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(inside() if os.environ.get("ONVIF_TEST_NETNS") else outside())
