"""The real stack for end-to-end fault tests: a private sandbox (XDG folders,
HOME), trovex in the foreground on a tree, xtrov run or started against it,
and a minimal client of the wire protocol for clients that misbehave.

Environment (set by CTest): XTROV_BIN, TROVEX_BIN, XTROV_FAKE_LIB_DIR.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

XTROV = os.environ.get("XTROV_BIN", "")
TROVEX = os.environ.get("TROVEX_BIN", "")
FAKE_LIB_DIR = os.environ.get("XTROV_FAKE_LIB_DIR", "")
RUN_TIMEOUT = 120

COMMUNICATION_FAILED = b"Communication with trovex failed"

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "protocol", "tests"))
from wire_client import (ERROR, PROGRESS, RESULT, SHUTTING_DOWN, Client, find_frame,  # noqa: E402,F401
                         frame)


def tree_order(paths):
    """Directories before their contents, siblings by the bytes of their names."""
    return sorted(paths, key=lambda p: p.split(b"/"))


def walk(root, word):
    """Files below root whose name holds word (ASCII case folded)."""
    found = []
    for folder, dirs, files in os.walk(root):
        for name in files:
            if word.lower() in name.lower():
                found.append(os.path.join(folder, name))
    return tree_order(found)


def wait_for(predicate, timeout=30.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Sandbox:
    """A temporary folder holding the XDG folders, the tree and the outputs."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self._tmp.name).encode()
        self.env = dict(os.environ)
        for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
            folder = os.path.join(self._tmp.name, sub)
            os.makedirs(folder, mode=0o700, exist_ok=True)
            self.env[var] = folder
        self.env["HOME"] = self._tmp.name
        self.env.pop("LD_LIBRARY_PATH", None)
        self.socket = os.path.join(self.env["XDG_RUNTIME_DIR"], "trovex", "socket")

    def path(self, *parts):
        return os.path.join(self.root, *[p.encode() if isinstance(p, str) else p for p in parts])

    def make_files(self, folder, names):
        """Creates empty files named names (bytes) in folder; returns their paths."""
        os.makedirs(folder, exist_ok=True)
        made = []
        for name in names:
            p = os.path.join(folder, name)
            with open(p, "wb"):
                pass
            made.append(p)
        return made

    def cleanup(self):
        self._tmp.cleanup()

    def xtrov(self, args, stdin=b"", env=None, cwd=None):
        full_env = dict(self.env, **(env or {}))
        return subprocess.run([XTROV] + list(args), input=stdin, capture_output=True, env=full_env,
                              cwd=cwd or self.root, timeout=RUN_TIMEOUT, start_new_session=True)

    def start_xtrov(self, args, env=None, **kwargs):
        full_env = dict(self.env, **(env or {}))
        return subprocess.Popen([XTROV] + list(args), env=full_env, cwd=self.root, start_new_session=True,
                                **kwargs)


class Service:
    """trovex --foreground on the given roots, ready once it answers a search
    (or, with ready_by_status, once `trovex status` says so: for a service
    whose searches are held back)."""

    def __init__(self, sandbox, roots, *extra, ready_by_status=False):
        self.sandbox = sandbox
        self.log = sandbox.path("trovex-%d.log" % time.monotonic_ns())
        with open(self.log, "wb") as log:
            args = [TROVEX, "--foreground"]
            for root in roots:
                args += ["--root", root]
            self.proc = subprocess.Popen(args + list(extra), env=sandbox.env, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log)
        ready = self._says_ready if ready_by_status else self._answers
        if not wait_for(lambda: self.proc.poll() is not None or ready()):
            self.stop()
            raise AssertionError("trovex did not serve: " + self.log_text())
        if self.proc.poll() is not None:
            raise AssertionError("trovex exited with %s: %s" % (self.proc.returncode, self.log_text()))

    def _answers(self):
        try:
            c = Client(self.sandbox.socket, timeout=5)
        except OSError:
            return False
        try:
            return "paths" in c.find(b"")
        except (OSError, AssertionError):
            return False
        finally:
            c.close()

    def _says_ready(self):
        return "state: ready" in self.status()

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def status(self):
        return subprocess.run([TROVEX, "status"], env=self.sandbox.env, capture_output=True,
                              timeout=30).stdout.decode(errors="replace")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        """SIGTERM; returns the exit status (a sanitizer report makes it non-zero)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode
