"""Names that could drive a terminal, end to end on the real stack: files
with such names in a tree indexed by a private trovex, found by the built
xtrov through the real client library, on a pseudo-terminal and on a pipe.

Environment (set by CTest): XTROV_BIN, TROVEX_BINARY, and PYTHONPATH with
tests/support.
"""
import fcntl
import os
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import awkward_names
from private_service import TROVEX, PrivateService, private_environment

XTROV = os.environ.get("XTROV_BIN", "")
TIMEOUT = 60


def run_on_terminal(args, env):
    """xtrov with standard output on a pseudo-terminal that passes bytes
    through unchanged; what reached the terminal, and the exit status."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc = subprocess.Popen([XTROV] + args, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE, start_new_session=True)
    os.close(slave)
    data, deadline = b"", time.monotonic() + TIMEOUT
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], deadline - time.monotonic())
            if not ready:
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other side has gone
                break
            if not chunk:
                break
            data += chunk
        code = proc.wait(TIMEOUT)
        errors = proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()
        os.close(master)
    return data, errors, code


@unittest.skipUnless(XTROV and TROVEX, "xtrov and trovex must be built")
class RealStackTerminalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        folder = os.path.realpath(cls._tmp.name)
        cls.env = private_environment(folder)
        cls.env.pop("LD_LIBRARY_PATH", None)  # the library beside the built xtrov
        cls.tree = os.path.join(folder, "tree").encode()
        os.makedirs(cls.tree)
        for _, name, _ in awkward_names.NAMES:
            open(os.path.join(cls.tree, name), "wb").close()
        cls.service = PrivateService(cls.env, os.path.join(folder, "trovex.log"))
        cls.service.start(["--root", cls.tree])
        cls.service.wait_until(cls.service.answering, "serve")
        # Tree order: siblings by the bytes of their names.
        cls.rows = sorted(awkward_names.NAMES, key=lambda row: row[1])

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        cls._tmp.cleanup()

    def args(self, *extra):
        return ["-d=" + self.tree.decode("utf-8", "surrogateescape"), "-all"] + list(extra)

    def test_the_terminal_gets_the_quoted_forms(self):
        data, errors, code = run_on_terminal(self.args(), self.env)
        self.assertEqual((code, errors), (0, b""))
        self.assertEqual(data, b"".join(awkward_names.shown(self.tree, name, form) + b"\n"
                                        for _, name, form in self.rows))

    def test_a_pipe_and_nul_separation_get_the_raw_paths(self):
        paths = [os.path.join(self.tree, name) for _, name, _ in self.rows]
        run = subprocess.run([XTROV] + self.args(), env=self.env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(run.stdout, b"".join(p + b"\n" for p in paths))
        data, errors, code = run_on_terminal(self.args("-0"), self.env)
        self.assertEqual((code, errors), (0, b""))
        self.assertEqual(data, b"".join(p + b"\0" for p in paths))


if __name__ == "__main__":
    unittest.main()
