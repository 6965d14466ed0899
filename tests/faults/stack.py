"""The real stack for end-to-end fault tests: a private sandbox (XDG folders,
HOME), trovex in the foreground on a tree, and xtrov run or started against
it.

Environment (set by CTest): XTROV_BIN, TROVEX_BINARY, XTROV_FAKE_LIB_DIR.
"""

import os
import subprocess
import tempfile
import time

from private_service import PrivateService, private_environment
from xtrov_texts import STATUS_LINES

XTROV = os.environ.get("XTROV_BIN", "")
FAKE_LIB_DIR = os.environ.get("XTROV_FAKE_LIB_DIR", "")
RUN_TIMEOUT = 120

COMMUNICATION_FAILED = STATUS_LINES[3]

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


class Sandbox:
    """A temporary folder holding the XDG folders, the tree and the outputs."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self._tmp.name).encode()
        self.env = private_environment(self._tmp.name)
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


class Service(PrivateService):
    """trovex --foreground on the given roots, ready once it answers a search
    (or, with ready_by_status, once `trovex status` says so: for a service
    whose searches are held back)."""

    def __init__(self, sandbox, roots, *extra, ready_by_status=False):
        super().__init__(sandbox.env, sandbox.path("trovex-%d.log" % time.monotonic_ns()))
        args = []
        for root in roots:
            args += ["--root", root]
        self.start(args + list(extra))
        ready = (lambda: "state: ready" in self.status()) if ready_by_status else self.answering
        self.wait_until(ready, "serve")

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))
