"""WS-Discovery as a video system runs it: a multicast Probe for NetworkVideoTransmitters,
sent once or with SOAP-over-UDP's repeats, and the ProbeMatches that answer it.

SOAP-over-UDP sends a multicast message MULTICAST_UDP_REPEAT more times after the first, the
first repeat after a random delay in [UDP_MIN_DELAY, UDP_MAX_DELAY], each further delay twice
the last, at most UDP_UPPER_DELAY. Every copy carries the same MessageID, and a receiver takes
a message once whatever number of copies arrives (duplicates are known by their MessageID).
"""

import random
import select
import socket
import time
import uuid
import xml.etree.ElementTree as ET

GROUP, PORT = "239.255.255.250", 3702
MULTICAST_UDP_REPEAT = 2
UDP_MIN_DELAY, UDP_MAX_DELAY, UDP_UPPER_DELAY = 0.050, 0.250, 0.500
D = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
A = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
NS = {"s": "http://www.w3.org/2003/05/soap-envelope", "a": A, "d": D}


def probe_message(message_id):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s" xmlns:a="%s" '
            'xmlns:d="%s" xmlns:dn="http://www.onvif.org/ver10/network/wsdl"><s:Header>'
            '<a:MessageID>%s</a:MessageID><a:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery'
            '</a:To><a:Action>%s/Probe</a:Action></s:Header><s:Body><d:Probe><d:Types>'
            'dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>'
            % (NS["s"], A, D, message_id, D)).encode()


def repeat_delays(rng=random):
    """The waits before each repeat of a multicast message."""
    delays, t = [], rng.uniform(UDP_MIN_DELAY, UDP_MAX_DELAY)
    for _ in range(MULTICAST_UDP_REPEAT):
        delays.append(t)
        t = min(2 * t, UDP_UPPER_DELAY)
    return delays


def parse_matches(data):
    """(MessageID, RelatesTo, [(endpoint address, [xaddrs])]) of a ProbeMatches datagram, or
    None for anything else."""
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return None
    header = root.find("s:Header", NS)
    matches = root.find("s:Body/d:ProbeMatches", NS)
    if header is None or matches is None:
        return None
    found = []
    for m in matches.findall("d:ProbeMatch", NS):
        epr = (m.findtext("a:EndpointReference/a:Address", "", NS) or "").strip()
        xaddrs = (m.findtext("d:XAddrs", "", NS) or "").split()
        found.append((epr, xaddrs))
    return ((header.findtext("a:MessageID", "", NS) or "").strip(),
            (header.findtext("a:RelatesTo", "", NS) or "").strip(), found)


class Probe:
    """One Probe (repeat=True: with its repeats) from interface address iface. Runs until
    want(found) holds or window seconds after the last copy went out, whichever is first.

    found: {endpoint address: {"xaddrs", "at" (s after the first send)}}; duplicates: copies
    of an answer already taken; stray: datagrams that answer nothing of ours."""

    def __init__(self, iface, repeat, window, want=None, deadline=None):
        self.message_id = "urn:uuid:%s" % uuid.uuid4()
        self.found, self.duplicates, self.stray, self.sent = {}, 0, 0, 0
        self.send_errors = []
        self.seconds_to_all = None
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((iface, 0))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
            self._run(s, repeat, window, want, deadline)
        finally:
            s.close()

    def _send(self, s, data):
        try:
            s.sendto(data, (GROUP, PORT))
            self.sent += 1
        except OSError as e:
            self.send_errors.append("sending the Probe: %s" % e)

    def _run(self, s, repeat, window, want, deadline):
        data = probe_message(self.message_id)
        start = time.monotonic()
        sends = [start]
        if repeat:
            for d in repeat_delays():
                sends.append(sends[-1] + d)
        seen_ids = set()
        end = sends[-1] + window
        if deadline is not None:
            end = min(end, deadline)
        while True:
            now = time.monotonic()
            while sends and sends[0] <= now:
                sends.pop(0)
                self._send(s, data)
            if now >= end or (want is not None and not sends and want(self.found)):
                return
            wake = min([end] + sends[:1])
            ready, _, _ = select.select([s], [], [], max(0.0, wake - now))
            if not ready:
                continue
            packet = s.recv(65536)
            at = time.monotonic() - start
            parsed = parse_matches(packet)
            if parsed is None or parsed[1] != self.message_id:
                self.stray += 1
                continue
            mid, _, matches = parsed
            if mid in seen_ids:
                self.duplicates += 1
                continue
            seen_ids.add(mid)
            for epr, xaddrs in matches:
                if epr not in self.found:
                    self.found[epr] = {"xaddrs": xaddrs, "at": at}
            if want is not None and self.seconds_to_all is None and want(self.found):
                self.seconds_to_all = at
