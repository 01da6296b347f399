"""The ports pantilt-onvifd listens on, read back from its log. The tests start it with Port=0
in [Network] and [Web]: the kernel picks the ports when the gateway binds them, so no other
test's process can take them between a choice and the bind."""

import re
import time

ONVIF = re.compile(r"listening on http://(?:\[[^\]]*\]|[^:/\[]+):(\d+)/onvif/device_service")
WEB = re.compile(r"the web page on port (\d+)")


def wait_ports(proc, log_path, web=False, seconds=60, offset=0):
    """(ONVIF port, web page port or None) once the gateway's log from offset on names them
    (it names a port once its socket listens). RuntimeError with that log if the gateway
    exits first or does not listen within seconds."""
    deadline = time.monotonic() + seconds
    while True:
        exited = proc.poll() is not None
        with open(log_path, errors="replace") as f:
            f.seek(offset)
            text = f.read()
        onvif = ONVIF.search(text)
        page = WEB.search(text) if web else None
        if onvif is not None and (page is not None or not web):
            return int(onvif.group(1)), int(page.group(1)) if page is not None else None
        if exited:
            raise RuntimeError("pantilt-onvifd exited with %s: %s" % (proc.returncode, text))
        if time.monotonic() > deadline:
            raise RuntimeError("pantilt-onvifd does not listen%s within %d s: %s"
                               % (" with its web page" if web else "", seconds, text))
        time.sleep(0.05)
