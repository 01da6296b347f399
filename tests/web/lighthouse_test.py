#!/usr/bin/env python3
"""Lighthouse on the head's web page: pantiltd on the simulated head and the gateway serving
the page (as for the browser test), an Administrator logged in through /api/login, and
lighthouse_test.mjs running Lighthouse (from the committed lock file, installed with npm ci)
on Debian's Chromium at 1280x800 and at 390x844, accessibility and best practices to score
100. The reports stay in OUT_DIR (lighthouse-desktop.html, lighthouse-phone.html and their
JSON).

Usage: lighthouse_test.py PANTILT_ONVIFD PANTILTD LIBPANTILT_SIM HEAD_KEYFILE NODE_DIR OUT_DIR
"""

import filecmp
import os
import shutil
import signal
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "onvif", "hostile"))
import fixture  # noqa: E402

NPM_SECONDS = 300   # a first install fetches the packages
NODE_SECONDS = 240  # both Lighthouse runs (each gives up after 90 s itself)


def install(node_dir):
    """Lighthouse and puppeteer-core exactly as the lock file gives them, once per lock."""
    os.makedirs(node_dir, exist_ok=True)
    lock = os.path.join(node_dir, "package-lock.json")
    if not (os.path.isdir(os.path.join(node_dir, "node_modules")) and os.path.exists(lock)
            and filecmp.cmp(lock, os.path.join(here, "package-lock.json"), shallow=False)):
        for name in ("package.json", "package-lock.json"):
            shutil.copy(os.path.join(here, name), node_dir)
        r = subprocess.run(["npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"],
                           cwd=node_dir, timeout=NPM_SECONDS)
        if r.returncode != 0:
            raise RuntimeError("npm ci failed (%d)" % r.returncode)
    shutil.copy(os.path.join(here, "lighthouse_test.mjs"), node_dir)


def main():
    onvifd, pantiltd, sim, keyfile, node_dir, out = sys.argv[1:7]
    chromium = os.environ.get("CHROMIUM", "/usr/bin/chromium")
    for tool in ("node", "npm", "dbus-daemon"):
        if shutil.which(tool) is None:
            print("FAIL: %s missing (scripts/install-deps.sh installs it)" % tool)
            return 1
    if not os.access(chromium, os.X_OK):
        print("FAIL: no Chromium at %s (scripts/install-deps.sh installs it)" % chromium)
        return 1
    os.makedirs(out, exist_ok=True)
    for old in os.listdir(out):
        if old.startswith("lighthouse-"):
            os.remove(os.path.join(out, old))
    install(node_dir)
    gw = fixture.Gateway(onvifd, pantiltd, sim, keyfile, web=True)
    try:
        gw.wait_ready()
        admin = fixture.WebClient(gw)
        level, password = fixture.USERS["admin"]
        status = admin.login("admin", password)
        if status != 200 or admin.cookie is None:
            print("FAIL: the Administrator's login: %s" % status)
            return 1
        env = dict(os.environ, PANTILT_WEB_URL="http://127.0.0.1:%d/" % gw.web_port,
                   PANTILT_COOKIE=admin.cookie, PANTILT_REPORTS=out, CHROMIUM=chromium)
        # In a process group of its own, so that a run that gives no result ends with its
        # Chromium.
        node = subprocess.Popen(["node", os.path.join(node_dir, "lighthouse_test.mjs")],
                                env=env, start_new_session=True)
        try:
            rc = node.wait(timeout=NODE_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(node.pid, signal.SIGKILL)
            node.wait()
            print("FAIL: Lighthouse gave no result in %d s" % NODE_SECONDS)
            return 1
        if rc != 0:
            sys.stdout.write(gw.log()[-2000:])
        print("reports: %s" % ", ".join(sorted(f for f in os.listdir(out)
                                                if f.startswith("lighthouse-"))))
        return 0 if rc == 0 else 1
    finally:
        gw.close()


if __name__ == "__main__":
    sys.exit(main())
