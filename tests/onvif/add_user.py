#!/usr/bin/env python3
"""pantilt-onvifd --add-user as an administrator meets it: on a terminal the password is asked
twice and never echoed; from a pipe it is the first line; the users file is mode 0600; the
password is never taken from the command line; --add-user needs --level (and --level
--add-user); --version prints the version and touches nothing.

Usage: add_user.py PANTILT_ONVIFD [VERSION]
"""

import os
import pty
import select
import signal
import stat
import subprocess
import sys
import tempfile
import time

PASSWORD = "tty secret 7"


def run_on_terminal(argv, answers, seconds=20):
    """Runs argv on a new terminal, typing each answer after its prompt; (status, output).
    Whatever happens, it returns within about seconds: a child still running then is
    killed and its status is "hung"."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    out = b""
    deadline = time.monotonic() + seconds
    pending = list(answers)
    status = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            out += chunk
            if pending and out.rstrip().endswith(b":"):
                os.write(fd, pending.pop(0).encode() + b"\n")
                out += b"<typed>"
    # The terminal has closed (or the time is up): the child's exit, within the same deadline.
    while status is None:
        done, raw_status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            status = os.waitstatus_to_exitcode(raw_status)
        elif time.monotonic() >= deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = "hung"
        else:
            time.sleep(0.02)
    os.close(fd)
    return status, out.decode(errors="replace")


def main():
    onvifd = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        users = os.path.join(work, "users")
        conf = os.path.join(work, "onvif.conf")
        with open(conf, "w") as f:
            f.write("[Security]\nUsersFile=%s\n" % users)

        rc, out = run_on_terminal([onvifd, "-c", conf, "--add-user", "alice", "--level",
                                   "Operator"], [PASSWORD, PASSWORD])
        if rc != 0:
            failures.append("terminal: exit %s: %s" % (rc, out))
        if PASSWORD in out:
            failures.append("terminal: the password was echoed: %r" % out)
        if out.count("<typed>") != 2:
            failures.append("terminal: not asked twice: %r" % out)
        mode = stat.S_IMODE(os.stat(users).st_mode) if os.path.exists(users) else None
        if mode != 0o600:
            failures.append("users file mode %s, expected 0600" % (oct(mode) if mode else None))
        with open(users) as f:
            text = f.read()
        if "[User alice]" not in text or "Level=Operator" not in text:
            failures.append("users file lacks alice: %r" % text)

        rc, out = run_on_terminal([onvifd, "-c", conf, "--add-user", "bob", "--level", "User"],
                                  [PASSWORD, PASSWORD + "x"])
        if rc == 0 or "differ" not in out:
            failures.append("terminal: differing passwords accepted: %s %r" % (rc, out))

        r = subprocess.run([onvifd, "-c", conf, "--add-user", "carol", "--level", "User"],
                           input="piped pw\n", capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            failures.append("pipe: exit %d: %s" % (r.returncode, r.stderr))
        r = subprocess.run([onvifd, "-c", conf, "--add-user", "dave", "--level", "Guest"],
                           input="pw\n", capture_output=True, text=True, timeout=20)
        if r.returncode == 0:
            failures.append("unknown level accepted")
        # A password on the command line is not an option.
        r = subprocess.run([onvifd, "-c", conf, "--add-user", "erin", "--level", "User",
                            "--password", "pw"], input="", capture_output=True, text=True,
                           timeout=20)
        if r.returncode == 0:
            failures.append("--password accepted")
        # One of the two options without the other.
        for argv, what in (([onvifd, "-c", conf, "--add-user", "frank"], "--add-user alone"),
                           ([onvifd, "-c", conf, "--level", "User"], "--level alone")):
            r = subprocess.run(argv, input="pw\n", capture_output=True, text=True, timeout=20)
            if r.returncode != 1 or "--add-user NAME needs --level LEVEL" not in r.stderr:
                failures.append("%s: exit %d, %r" % (what, r.returncode, r.stderr))
        # --version, even with a key file that does not exist.
        r = subprocess.run([onvifd, "-c", os.path.join(work, "none.conf"), "--version"],
                           capture_output=True, text=True, timeout=20)
        expected = "pantilt-onvifd %s\n" % (sys.argv[2] if len(sys.argv) > 2 else "")
        if r.returncode != 0 or (len(sys.argv) > 2 and r.stdout != expected) or \
                not r.stdout.startswith("pantilt-onvifd "):
            failures.append("--version: exit %d, %r" % (r.returncode, r.stdout))
        with open(users) as f:
            text = f.read()
        for name, present in (("alice", True), ("bob", False), ("carol", True),
                              ("dave", False), ("erin", False), ("frank", False)):
            if ("[User %s]" % name in text) != present:
                failures.append("user %s %s" % (name, "missing" if present else "added"))
        if stat.S_IMODE(os.stat(users).st_mode) != 0o600:
            failures.append("users file not 0600 after updates")
    for f in failures:
        print("FAIL " + f)
    print("add-user checks: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
