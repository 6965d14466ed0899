"""Names that could drive a terminal, end to end on the real stack: files
with such names in a tree indexed by a private trovex, found by the built
xtrov through the real client library, on a pseudo-terminal and on a pipe.

Environment (set by CTest): XTROV_BIN, TROVEX_BINARY, and PYTHONPATH with
tests/support.
"""
import os
import subprocess
import tempfile
import unittest

import awkward_names
from private_service import TROVEX, PrivateService, private_environment
from terminal import Terminal, needs_pexpect

XTROV = os.environ.get("XTROV_BIN", "")
TIMEOUT = 60


def run_on_terminal(args, env):
    """xtrov on a terminal that passes bytes through unchanged: what the
    terminal showed (standard error's lines too), and the exit status."""
    terminal = Terminal([XTROV] + args, env, timeout=TIMEOUT, output_as_written=True)
    code = terminal.finish()
    return terminal.data(), code


@needs_pexpect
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
        data, code = run_on_terminal(self.args(), self.env)
        self.assertEqual(code, 0)
        self.assertEqual(data, b"".join(awkward_names.shown(self.tree, name, form) + b"\n"
                                        for _, name, form in self.rows))

    def test_a_pipe_and_nul_separation_get_the_raw_paths(self):
        paths = [os.path.join(self.tree, name) for _, name, _ in self.rows]
        run = subprocess.run([XTROV] + self.args(), env=self.env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(run.stdout, b"".join(p + b"\n" for p in paths))
        data, code = run_on_terminal(self.args("-0"), self.env)
        self.assertEqual(code, 0)
        self.assertEqual(data, b"".join(p + b"\0" for p in paths))


if __name__ == "__main__":
    unittest.main()
