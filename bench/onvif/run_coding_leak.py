#!/usr/bin/env python3
"""The memory of refused transfer codings: 100k requests with an unknown Transfer-Encoding
and a 2 KiB path, each on a connection of its own (the gateway answers 501 and closes), from
8 clients at once; the gateway's RSS after a warm-up of 5k requests and after the 100k.

Usage: run_coding_leak.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE [--check]
--check: exit 1 when RSS grew by more than 1 MiB, or a request got another answer than 501.
"""

import os
import socket
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "onvif", "hostile"))
import fixture  # noqa: E402

REQUEST = ("POST /onvif/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n"
           % ("a" * 2048)).encode()
CLIENTS = 8


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def send_many(port, count, wrong):
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            s.sendall(REQUEST)
            answer = b""
            while b"\r\n" not in answer:
                d = s.recv(4096)
                if not d:
                    break
                answer += d
            if not answer.startswith(b"HTTP/1.1 501 "):
                wrong.append(answer[:40])
        finally:
            s.close()


def burst(port, total):
    wrong = []
    threads = [threading.Thread(target=send_many, args=(port, total // CLIENTS, wrong))
               for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return wrong


def main():
    onvifd, pantiltd, sim, keyfile = sys.argv[1:5]
    check = "--check" in sys.argv[5:]
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, request_timeout=10)
    try:
        gw.wait_ready()
        pid = gw.gateway.pid
        wrong = burst(gw.port, 5000)
        time.sleep(0.5)
        before = rss_kib(pid)
        t0 = time.monotonic()
        wrong += burst(gw.port, 100000)
        seconds = time.monotonic() - t0
        time.sleep(0.5)
        after = rss_kib(pid)
    finally:
        gw.close()
    grew = after - before
    print("coding_leak_requests %10d count" % 100000)
    print("coding_leak_seconds %11.1f s" % seconds)
    print("coding_leak_rss_before %8d KiB" % before)
    print("coding_leak_rss_after %9d KiB" % after)
    print("coding_leak_rss_growth %8d KiB" % grew)
    print("coding_leak_other_answers %5d count%s" % (len(wrong), " %r" % wrong[:3] if wrong else ""))
    ok = grew <= 1024 and not wrong
    print("%-4s RSS grows by at most 1 MiB over 100k refused codings, each answered 501"
          % ("met" if ok else "MISS"))
    return 1 if check and not ok else 0


if __name__ == "__main__":
    sys.exit(main())
