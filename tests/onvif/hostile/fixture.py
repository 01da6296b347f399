"""The gateway as users meet it, for the hostile-request table and the benchmark: a private
message bus, pantiltd on the simulated head (with its trace), users made with
pantilt-onvifd --add-user, and pantilt-onvifd on loopback ports it picks itself (Port=0, read
back from its log)."""

import base64
import datetime
import hashlib
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "support"))
from gateway_ports import wait_ports  # noqa: E402
from sim_preload import sim_preload  # noqa: E402

USERS = {  # name: (level, password)
    "admin": ("Administrator", "admin pass 1"),
    "op": ("Operator", "operator pass 2"),
    "viewer": ("User", "viewer pass 3"),
}

NS_ENV = "http://www.w3.org/2003/05/soap-envelope"
NS_TPTZ = "http://www.onvif.org/ver20/ptz/wsdl"
NS_TT = "http://www.onvif.org/ver10/schema"
NS_WSSE = ("http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd")
NS_WSU = ("http://docs.oasis-open.org/wss/2004/01/"
          "oasis-200401-wss-wssecurity-utility-1.0.xsd")
PW_DIGEST = ("http://docs.oasis-open.org/wss/2004/01/"
             "oasis-200401-wss-username-token-profile-1.0#PasswordDigest")
PW_TEXT = ("http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordText")


def iso_utc(offset_s=0.0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_s)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def username_token(user, password, created=None, nonce=None, password_type=PW_DIGEST):
    """The wsse:Security header of one request (PasswordDigest unless told)."""
    nonce = nonce if nonce is not None else os.urandom(16)
    created = created if created is not None else iso_utc()
    if password_type == PW_DIGEST:
        secret = base64.b64encode(
            hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    else:
        secret = password
    return ('<wsse:Security xmlns:wsse="%s" xmlns:wsu="%s"><wsse:UsernameToken>'
            '<wsse:Username>%s</wsse:Username><wsse:Password Type="%s">%s</wsse:Password>'
            '<wsse:Nonce>%s</wsse:Nonce><wsu:Created>%s</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security>'
            % (NS_WSSE, NS_WSU, user, password_type, secret,
               base64.b64encode(nonce).decode(), created))


def envelope(body, header=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<s:Envelope xmlns:s="%s" xmlns:tptz="%s" xmlns:tt="%s">'
            '<s:Header>%s</s:Header><s:Body>%s</s:Body></s:Envelope>'
            % (NS_ENV, NS_TPTZ, NS_TT, header, body))


def digest_authorization(challenge, user, password, method, uri, nc=1, algorithm="SHA-256"):
    """An Authorization header answering a WWW-Authenticate Digest challenge."""
    params = {}
    for part in challenge[len("Digest "):].split(","):
        k, _, v = part.strip().partition("=")
        params[k] = v.strip('"')
    h = (lambda s: hashlib.sha256(s.encode()).hexdigest()) if algorithm == "SHA-256" \
        else (lambda s: hashlib.md5(s.encode()).hexdigest())
    cnonce = base64.b64encode(os.urandom(9)).decode()
    ha1 = h("%s:%s:%s" % (user, params["realm"], password))
    ha2 = h("%s:%s" % (method, uri))
    response = h("%s:%s:%08x:%s:auth:%s" % (ha1, params["nonce"], nc, cnonce, ha2))
    return ('Digest username="%s", realm="%s", nonce="%s", uri="%s", algorithm=%s, '
            'qop=auth, nc=%08x, cnonce="%s", response="%s"'
            % (user, params["realm"], params["nonce"], uri, algorithm, nc, cnonce, response))


WEB_ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                          "onvif", "web")


# Linux's IP_BIND_ADDRESS_NO_PORT (not in every Python's socket module): a bind to a source
# address takes its port only at connect(), by the whole address pair. Without it each bind to
# (address, 0) needs a port that no socket of that address holds, and the TIME-WAIT sockets
# that parallel suites leave on loopback exhaust those.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def connect_from(source, host, port, timeout):
    """A TCP connection to (host, port) from the address source (None: the kernel's choice)."""
    if source is None:
        return socket.create_connection((host, port), timeout=timeout)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect((host, port))
    except BaseException:
        s.close()
        raise
    return s


class SourcedHTTPConnection(http.client.HTTPConnection):
    """http.client's connection, made by connect_from from a source address of the test's."""

    def __init__(self, host, port, timeout=15, source=None):
        super().__init__(host, port, timeout=timeout)
        self.from_address = source

    def connect(self):
        self.sock = connect_from(self.from_address, self.host, self.port, self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def refused_port():
    """A loopback port where nothing listens, held so for as long as the socket lives: bound,
    never listening, so a connection to it is refused and no other process can take it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]


def reserved_port():
    """A loopback port outside the kernel's ephemeral range, held by a socket bound to it but
    not listening: a connection to it is refused, and no other program's bind to port 0 or
    outgoing connection can be given it while the socket stays open. (port, socket)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    import random
    for port in random.sample(range(max(1024, low - 12000), low), 2000):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port, s
        except OSError:
            s.close()
    raise RuntimeError("no loopback port free below %d" % low)


class Gateway:
    """pantiltd on the simulated head behind pantilt-onvifd; both stopped by close()."""

    def __init__(self, onvifd, pantiltd, sim_library, head_keyfile, request_timeout=2,
                 max_connections=64, speedup=20, extra_config="", discovery=False,
                 max_per_peer=None, users=None, web=False, web_config=""):
        self.work = tempfile.mkdtemp(prefix="onvif-gw-")
        self.onvifd = onvifd
        self.procs = []
        self.pantiltd_log = self.gateway_log = None
        self.trace = os.path.join(self.work, "trace.csv")
        self.web = web
        self.web_config = web_config
        self.port = self.web_port = None
        try:
            self._start(pantiltd, sim_library, head_keyfile, request_timeout, max_connections,
                        speedup, extra_config, discovery, max_per_peer, users)
        except BaseException:
            # Nothing of ours outlives a failed start (a bus left running holds the test's
            # output open, and the test runner waits for it).
            self.close()
            raise

    def _start(self, pantiltd, sim_library, head_keyfile, request_timeout, max_connections,
               speedup, extra_config, discovery, max_per_peer, users):
        self.bus = self._start_bus()
        env = dict(os.environ, PANTILT_SIM_CLOCK="real", PANTILT_SIM_SPEEDUP=str(speedup),
                   PANTILT_SIM_TRACE=self.trace, LD_PRELOAD=sim_preload(sim_library))
        self.pantiltd_log = open(os.path.join(self.work, "pantiltd.log"), "w")
        self.pantiltd = self._spawn([pantiltd, "--address", self.bus, "-c", head_keyfile],
                                    env, self.pantiltd_log)
        self.users = os.path.join(self.work, "users")
        self.config = os.path.join(self.work, "onvif.conf")
        if self.web:
            extra_config += ("[Web]\nEnabled=true\nListen=127.0.0.1\nPort=0\nAssets=%s\n%s"
                             % (WEB_ASSETS, self.web_config))
        with open(self.config, "w") as f:
            f.write("[Network]\nListen=127.0.0.1\nPort=0\nMaxConnections=%d\n"
                    "RequestTimeout=%d\nMaxRequestKiB=64\n%s"
                    "[Security]\nUsersFile=%s\n[Discovery]\nEnabled=%s\n"
                    "[PTZ]\nStateFile=%s\n%s"
                    % (max_connections, request_timeout,
                       "MaxConnectionsPerPeer=%d\n" % max_per_peer if max_per_peer else "",
                       self.users,
                       "true" if discovery else "false", os.path.join(self.work, "state"),
                       extra_config))
        for name, (level, password) in (USERS if users is None else users).items():
            self.add_user(name, level, password)
        self.gateway_log = open(os.path.join(self.work, "onvifd.log"), "w")
        self._start_gateway()

    def _start_gateway(self):
        """pantilt-onvifd on the key file; returns once it listens on the ports its log
        names (on Port=0, a restart gets ports of its own)."""
        self.gateway_log.flush()
        offset = self.gateway_log.tell()
        self.gateway = self._spawn([self.onvifd, "-c", self.config, "--bus-address", self.bus],
                                   dict(os.environ), self.gateway_log)
        self.port, self.web_port = wait_ports(self.gateway,
                                              os.path.join(self.work, "onvifd.log"),
                                              web=self.web, offset=offset)

    def _spawn(self, argv, env, log):
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def _start_bus(self):
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        return p.stdout.readline().strip()

    def add_user(self, name, level, password):
        r = subprocess.run([self.onvifd, "-c", self.config, "--add-user", name, "--level", level],
                           input=password + "\n", capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("--add-user %s: %s%s" % (name, r.stdout, r.stderr))

    def wait_ready(self, seconds=120):
        """Until pantiltd has homed the head: from then on, any motion is the gateway's."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            r = subprocess.run(["gdbus", "call", "--address", self.bus, "-d",
                                "org.halvern.PanTilt1", "-o", "/org/halvern/PanTilt1", "-m",
                                "org.freedesktop.DBus.Properties.Get",
                                "org.halvern.PanTilt1.Head", "State"],
                               capture_output=True, text=True, timeout=10)
            if "'ready'" in r.stdout:
                return
            if self.pantiltd.poll() is not None:
                raise RuntimeError("pantiltd exited")
            time.sleep(0.1)
        raise RuntimeError("pantiltd did not become ready")

    def wait_settled(self, seconds=20):
        """Until the trace's last row of each axis shows it standing: the rows of the homing's
        last motion are written (they come with pantiltd's polls, not with its State)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            last = {}
            for r in self.trace_rows():
                last[r[1]] = r[4]
            if last.get("0") == "0" and last.get("1") == "0":
                return
            time.sleep(0.05)
        raise RuntimeError("the trace does not show both axes standing within %d s" % seconds)

    def log(self):
        self.gateway_log.flush()
        with open(os.path.join(self.work, "onvifd.log")) as f:
            return f.read()

    def trace_rows(self):
        """The simulated head's trace: (time, axis, count, mechanical, vactual, ...) rows."""
        rows = []
        try:
            with open(self.trace) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) >= 5 and parts[1] in ("0", "1"):
                        rows.append(parts)
        except FileNotFoundError:
            pass
        return rows

    def stop_gateway(self, seconds=20):
        """SIGTERM to pantilt-onvifd; its exit status (a sanitizer report makes it non-zero)."""
        self.gateway.send_signal(signal.SIGTERM)
        try:
            return self.gateway.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.gateway.kill()
            self.gateway.wait()
            return "hung"

    def restart_gateway(self, sig=signal.SIGTERM, seconds=20):
        """Ends pantilt-onvifd with sig and starts it again on the same key file; the exit
        status of the old one."""
        self.gateway.send_signal(sig)
        try:
            rc = self.gateway.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.gateway.kill()
            rc = "hung"
            self.gateway.wait()
        self._start_gateway()
        return rc

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for log in (self.pantiltd_log, self.gateway_log):
            if log is not None:
                log.close()
        if os.environ.get("ONVIF_KEEP_WORK") is None:
            shutil.rmtree(self.work, ignore_errors=True)


class WebClient:
    """The web page's API as the page uses it: a login form, the session cookie, the event
    stream."""

    def __init__(self, gw, source=None):
        self.gw = gw
        self.source = source
        self.cookie = None
        self.csrf = None

    def _connection(self, timeout=15):
        return SourcedHTTPConnection("127.0.0.1", self.gw.web_port, timeout=timeout,
                                     source=self.source)

    def request(self, method, path, body=None):
        import json
        c = self._connection()
        headers = {}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        if self.cookie:
            headers["Cookie"] = self.cookie
        if self.csrf:
            headers["X-CSRF-Token"] = self.csrf
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            data = r.read()
            for k, v in r.getheaders():
                if k.lower() == "set-cookie" and v.startswith("pantilt_session="):
                    value = v.split(";")[0]
                    self.cookie = value if value != "pantilt_session=" else None
            try:
                parsed = json.loads(data) if data else None
            except ValueError:
                parsed = None
            return r.status, parsed
        finally:
            c.close()

    def login(self, user, password):
        import urllib.parse
        self.cookie = None
        status, reply = self.request("POST", "/api/login",
                                     urllib.parse.urlencode({"user": user, "password": password}))
        if status == 200 and isinstance(reply, dict):
            self.csrf = reply.get("csrf")
        return status

    def logout(self):
        return self.request("POST", "/api/logout", "")[0]

    def session(self):
        status, reply = self.request("GET", "/api/session")
        return status, reply

    def open_stream(self, timeout=10):
        """GET /api/events: (status, socket) with the first event read when the status is
        200; the caller closes the socket."""
        s = connect_from(self.source, "127.0.0.1", self.gw.web_port, timeout)
        s.sendall(("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n\r\n"
                   % (self.gw.web_port, self.cookie or "")).encode())
        data = b""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in data and time.monotonic() < deadline:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        status = int(data.split(b" ")[1]) if data.startswith(b"HTTP/1.") else 0
        if status == 200:
            while b"event: state" not in data and time.monotonic() < deadline:
                chunk = s.recv(4096)
                if not chunk:
                    return 0, s
                data += chunk
        return status, s


def stream_ended(s, seconds=10):
    """Whether the server ends an event stream within seconds (reads until the end)."""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            s.settimeout(max(deadline - time.monotonic(), 0.01))
            chunk = s.recv(65536)
            if not chunk:
                return True
            if chunk.endswith(b"0\r\n\r\n"):
                return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True
    return False
