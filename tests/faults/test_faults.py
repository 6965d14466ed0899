"""Faults end to end: what xtrov, its client library and trovex do when the
service dies mid-search, the output cannot be written, standard input or
output go away, clients misbehave, and many searches run at once.

Run one group: test_faults.py ServiceKilled (the names of the TestCase
classes below, without the Test prefix, as CTest passes them).
"""

import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from child_output import first_line_then_exit
from private_service import TROVEX, wait_for
from stack import COMMUNICATION_FAILED, FAKE_LIB_DIR, RUN_TIMEOUT, XTROV, Sandbox, Service, tree_order, walk
from wire import ERROR, PROGRESS, RESULT, SHUTTING_DOWN, Client, find_frame, frame
from xtrov_texts import LAUNCH_PROMPT, PAUSE, STATUS_LINES

READ_FAILED = b"EInOutError: I/O error 9\n"
SEARCH_TIMEOUT = STATUS_LINES[1]
# Set by CMake for sanitizer builds, which run several times slower.
SANITIZED = bool(os.environ.get("XTROV_SANITIZE"))


def needs_stack(cls):
    return unittest.skipUnless(XTROV and TROVEX and os.access(TROVEX, os.X_OK), "xtrov or trovex not built")(cls)


class StackCase(unittest.TestCase):
    """A sandbox with a tree of 5000 matching files (three pages of 2000)."""

    SERVICE_ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.tree = cls.box.path("tree")
        for d in range(10):
            cls.box.make_files(os.path.join(cls.tree, b"d%d" % d), [b"match_%05d.txt" % (d * 500 + i)
                                                                    for i in range(500)])
        cls.expected = walk(cls.tree, b"match")
        assert len(cls.expected) == 5000

    @classmethod
    def tearDownClass(cls):
        cls.box.cleanup()

    def start_service(self, *extra, **kw):
        svc = Service(self.box, [self.tree], *extra, **kw)
        self.addCleanup(self.stop_checked, svc)
        return svc

    def stop_checked(self, svc):
        code = svc.proc.returncode if svc.proc.poll() is not None else svc.stop()
        # A killed service is the test's own doing; anything else must end cleanly.
        if code not in (0, -signal.SIGKILL):
            self.fail("trovex exited with %s:\n%s" % (code, svc.log_text()))


@needs_stack
class TestServiceKilled(StackCase):
    """SIGKILL between two pages: the pages before stay, the status line says so."""

    def kill_after_first_page(self, args, first_page_written):
        # Each answer is held back 700 ms: within the tool's 1 s of allowed
        # silence, long enough to land the kill between two pages.
        svc = self.start_service("--test-reply-delay-ms=700")
        proc = self.box.start_xtrov(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL)
        out = b""
        try:
            # Wait for the first page, then kill while the second is held back.
            deadline = time.monotonic() + RUN_TIMEOUT
            while not first_page_written(out) and time.monotonic() < deadline:
                ready, _, _ = select.select([proc.stdout], [], [], 0.05)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    out += chunk
            svc.kill()
            out += proc.stdout.read()
            code = proc.wait(RUN_TIMEOUT)
            err = proc.stderr.read()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        return out, code, err

    def test_kill_between_pages_on_standard_output(self):
        out, code, err = self.kill_after_first_page(["match", "-all"], lambda out: out.count(b"\n") >= 2000)
        self.assertTrue(out.endswith(COMMUNICATION_FAILED + b"\n"), out[-200:])
        written = out[:-len(COMMUNICATION_FAILED) - 1].splitlines()
        self.assertIn(len(written), (2000, 4000))
        self.assertEqual(written, self.expected[:len(written)])
        self.assertEqual(code, 1, err)

    def test_kill_between_pages_into_the_output_file(self):
        target = self.box.path("out-kill.txt")

        def file_has_a_page(_):
            return os.path.exists(target) and os.path.getsize(target) > 0

        out, code, err = self.kill_after_first_page(["match", "-t=0", b"-o=" + target], file_has_a_page)
        self.assertEqual(out, COMMUNICATION_FAILED + b"\n")
        self.assertEqual(code, 1, err)
        with open(target, "rb") as f:
            lines = f.read().split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        self.assertIn(len(lines) - 1, (2000, 4000))
        self.assertEqual(lines[:-1], self.expected[:len(lines) - 1])


@needs_stack
class TestOutputFailures(StackCase):
    """Outputs that fail, on the real library: exit 2 with the failure's own line."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.svc = Service(cls.box, [cls.tree])

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop_cleanly()
        finally:
            super().tearDownClass()

    def test_output_file_failures(self):
        missing = self.box.path("missing", "out.txt")
        rows = [
            ("full disk", b"/dev/full", b"EWriteError: Stream write error\n"),
            ("missing folder", missing,
             b'EFCreateError: Cannot create file "' + missing + b'". No such file or directory\n'),
        ]
        for name, target, line in rows:
            for args in (["match", "-all"], ["match", "-t=1"]):
                with self.subTest(name, args=args):
                    run = self.box.xtrov(args + [b"-o=" + target])
                    self.assertEqual(run.stdout, line)
                    self.assertEqual(run.returncode, 2)
        self.assertFalse(os.path.exists(os.path.dirname(missing)))

    def test_standard_output_closed_after_the_first_line(self):
        # xtrov -all match | head -1
        proc = self.box.start_xtrov(["match", "-all"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL)
        try:
            first, code = first_line_then_exit(proc, RUN_TIMEOUT)
        finally:
            err = proc.stderr.read()
            proc.stderr.close()
        self.assertEqual(first, self.expected[0] + b"\n")
        self.assertEqual(code, 2, err)

    def test_closed_standard_streams_are_not_taken_for_the_service_socket(self):
        # A process that closed a standard stream gets its number for the
        # next descriptor it opens: the library's socket must not be it.
        def closing(fd):
            return lambda: os.close(fd)

        before = self.svc.log_text().count("bad frame")
        out_closed = subprocess.run([XTROV, "match", "-t=1"], env=self.box.env, stdin=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, preexec_fn=closing(1), timeout=RUN_TIMEOUT)
        self.assertEqual(out_closed.returncode, 2, "writing to a closed standard output fails")
        in_closed = subprocess.run([XTROV, "match", "-p", "-t=30"], env=self.box.env, capture_output=True,
                                   preexec_fn=closing(0), timeout=RUN_TIMEOUT)
        self.assertEqual(in_closed.stdout, b"".join(p + b"\n" for p in self.expected[:25]) + PAUSE + READ_FAILED)
        self.assertEqual(in_closed.returncode, 2)
        self.assertEqual(self.svc.log_text().count("bad frame"), before, "nothing of the tool's reached the service")


def without_stdin():
    os.close(0)


@unittest.skipUnless(XTROV and FAKE_LIB_DIR, "xtrov or the scripted library not built")
class TestClosedInput(unittest.TestCase):
    """Standard input that is not open at all, at the launch prompt and at the
    paged pause (end of input is covered with the scripted library in
    tests/search): the failed read is reported as such (EBADF, code 9) and
    ends the run with status 2, never a hang, a crash or a launch."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.cleanup)

    def run_closed(self, args, scenario):
        path = self.box.path("scenario.txt")
        with open(path, "w") as f:
            f.write(scenario)
        env = dict(self.box.env, LD_LIBRARY_PATH=FAKE_LIB_DIR, XTROV_FAKE_SCENARIO=path.decode())
        return subprocess.run([XTROV] + args, capture_output=True, env=env, timeout=RUN_TIMEOUT,
                              preexec_fn=without_stdin, start_new_session=True)

    def test_launch_prompt_without_standard_input(self):
        marker = self.box.path("launched").decode()
        run = self.run_closed(["x"], "check 2\nlaunch 0 marker=%s\nmatches 3\n" % marker)
        self.assertEqual(run.stdout, LAUNCH_PROMPT + READ_FAILED)
        self.assertEqual(run.returncode, 2)
        self.assertFalse(os.path.exists(marker))

    def test_paged_pause_without_standard_input(self):
        run = self.run_closed(["x", "-p", "-t=30"], "matches 100\n")
        expected = b"".join(b"/fake/dir/file%06d\n" % i for i in range(25)) + PAUSE + READ_FAILED
        self.assertEqual(run.stdout, expected)
        self.assertEqual(run.returncode, 2)


@needs_stack
class TestUnrulyClients(StackCase):
    """Clients that send nothing, half a frame, absurd frames or stop reading:
    the service goes on serving everyone else, and drops them in its own time."""

    def setUp(self):
        self.svc = self.start_service()
        # Settle: one search so every lazily opened descriptor is open.
        c = Client(self.box.socket)
        c.find(b"match")
        c.close()
        self.baseline = self.svc.descriptors()

    def assert_serves(self, rounds=5):
        for _ in range(rounds):
            c = Client(self.box.socket, timeout=10)
            try:
                reply = c.find(b"match_0000", page=100)
                self.assertEqual(reply["paths"], [p for p in self.expected if b"match_0000" in p])
                self.assertEqual(reply["total"], 10)
            finally:
                c.close()

    def test_misbehaving_clients_held_open_while_others_search(self):
        silent = [Client(self.box.socket, greet=False) for _ in range(10)]
        half = []
        for _ in range(10):
            c = Client(self.box.socket)
            c.sock.sendall(struct.pack("<IB", 1000, 0x10) + b"part of a frame")
            half.append(c)
        # A frame of the largest size allowed whose payload is garbage: refused
        # with an error reply, and the connection stays usable.
        garbage = Client(self.box.socket)
        garbage.sock.sendall(frame(0x10, b"\xAA" * ((4 << 20) - 1)))
        ftype, payload = garbage.read_frame()
        self.assertEqual((ftype, payload[:4]), (ERROR, struct.pack("<I", 1)))
        self.assertEqual(garbage.find(b"match_00001")["total"], 1)
        # A client that asks for every path and never reads the reply.
        stuck = Client(self.box.socket)
        stuck.sock.sendall(find_frame(b"", page=2147483647, flags=16 | 8))
        started = time.monotonic()
        try:
            self.assert_serves()
            self.assertLess(time.monotonic() - started, 5, "searches waited for the unruly clients")
            # Half frames end at the frame deadline (5 s), silent ones at the greeting deadline (10 s).
            for c in half + silent:
                c.sock.settimeout(30)
                self.assertTrue(c.is_closed())
            self.assertLess(time.monotonic() - started, 25)
            self.assert_serves()
        finally:
            for c in silent + half + [garbage, stuck]:
                c.close()
        self.assertTrue(wait_for(lambda: self.svc.descriptors() <= self.baseline, timeout=40),
                        "descriptors %d, at start %d" % (self.svc.descriptors(), self.baseline))

    def test_a_thousand_connections_opened_and_dropped(self):
        rng = random.Random(1000)
        for i in range(1000):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(10)
            s.connect(self.box.socket)
            way = rng.randrange(4)
            if way == 1:
                s.recv(64)  # the greeting, then gone
            elif way == 2:
                s.sendall(struct.pack("<I", 50))  # half a header
            elif way == 3:
                s.sendall(frame(0x02, b"TRVX\x01\x00") + find_frame(b"match")[:20])
            s.close()
        self.assert_serves()
        self.assertTrue(wait_for(lambda: self.svc.descriptors() <= self.baseline, timeout=30),
                        "descriptors %d, at start %d" % (self.svc.descriptors(), self.baseline))
        self.assert_serves()


@needs_stack
class TestSlowSearch(StackCase):
    """A search that takes longer than the tool's second of allowed silence:
    the service sends PROGRESS while it computes, so the search completes."""

    DELAY_MS = 1500  # past the client's 1 s, and more than one interval of PROGRESS

    def test_slow_search_completes_with_progress(self):
        self.start_service("--test-search-delay-ms=%d" % self.DELAY_MS)
        c = Client(self.box.socket, timeout=30)
        self.addCleanup(c.close)
        c.sock.sendall(find_frame(b"match_0000", page=100))
        kinds, counts = [], []
        while not kinds or kinds[-1] != RESULT:
            ftype, payload = c.read_frame()
            kinds.append(ftype)
            if ftype == PROGRESS:
                counts.append(struct.unpack("<Q", payload)[0])
        self.assertGreaterEqual(kinds.count(PROGRESS), 2, kinds)
        self.assertEqual(set(kinds[:-1]), {PROGRESS}, kinds)
        self.assertEqual(set(counts), {0}, "a slow search on a complete index is not indexing")
        status, total = struct.unpack_from("<Iq", payload)
        self.assertEqual((status, total), (0, 10))

        # Through the real library and tool: every page of -all (three FINDs),
        # and a single page into a file.
        run = self.box.xtrov(["match", "-all"])
        self.assertEqual(run.returncode, 0, run.stdout[-200:] + run.stderr)
        self.assertEqual(run.stdout.splitlines(), self.expected)
        target = self.box.path("out-slow.txt")
        run = self.box.xtrov(["match_0000", "-t=0", b"-o=" + target])
        self.assertEqual((run.stdout, run.returncode), (b"", 0), run.stderr)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"".join(p + b"\r\n" for p in self.expected if b"match_0000" in p))

    def test_stop_during_a_slow_search(self):
        # Long enough that only an early wake-up ends it within the drain time.
        svc = self.start_service("--test-search-delay-ms=600000", ready_by_status=True)
        c = Client(self.box.socket, timeout=30)
        self.addCleanup(c.close)
        c.sock.sendall(find_frame(b"match"))
        self.assertEqual(c.read_frame()[0], PROGRESS)
        svc.proc.send_signal(signal.SIGTERM)
        ftype, payload = c.read_frame()
        while ftype == PROGRESS:
            ftype, payload = c.read_frame()
        self.assertEqual((ftype, struct.unpack_from("<I", payload)[0]), (ERROR, SHUTTING_DOWN))
        self.assertEqual(svc.proc.wait(30), 0, svc.log_text())


@needs_stack
class TestLoad(unittest.TestCase):
    """32 xtrov processes at once against one service while files come and go."""

    PROCESSES = 32

    def test_parallel_searches_while_files_change(self):
        box = Sandbox()
        self.addCleanup(box.cleanup)
        tree = box.path("tree")
        stable = box.make_files(os.path.join(tree, b"stable"), [b"load_%04d" % i for i in range(3000)])
        churn_dir = os.path.join(tree, b"churn")
        os.makedirs(churn_dir)
        svc = Service(box, [tree])
        live = "live updates: off" not in svc.status()
        churned = set()
        stop = threading.Event()

        def churn():
            rng = random.Random(32)
            while not stop.is_set():
                p = os.path.join(churn_dir, b"load_churn_%03d" % rng.randrange(200))
                churned.add(p)
                if os.path.exists(p):
                    os.remove(p)
                else:
                    open(p, "wb").close()
                time.sleep(0.001)

        changer = threading.Thread(target=churn)
        changer.start()
        try:
            procs = [box.start_xtrov(["load", "-all"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL) for _ in range(self.PROCESSES)]
            results = [p.communicate(timeout=RUN_TIMEOUT) + (p.returncode,) for p in procs]
        finally:
            stop.set()
            changer.join()
            code = svc.stop()
        self.assertEqual(code, 0, svc.log_text())
        wanted = set(stable)
        for i, (out, err, rc) in enumerate(results):
            with self.subTest(process=i):
                got = out.splitlines()
                if SANITIZED and rc == 1 and got[-1:] == [SEARCH_TIMEOUT]:
                    # A sanitizer build on a loaded machine can stay silent past
                    # the tool's fixed second; what it printed must still be right.
                    got = got[:-1]
                else:
                    self.assertEqual(rc, 0, out[-200:] + err)
                    self.assertTrue(wanted <= set(got), "missing %d stable files" % len(wanted - set(got)))
                # Each file once, in tree order; besides the stable files only churned names.
                self.assertEqual(len(got), len(set(got)))
                self.assertEqual(got, tree_order(got))
                self.assertTrue(set(got) - wanted <= churned)
        results = [r for r in results if r[2] == 0]
        if not live:
            # Without live updates every answer is the index of the first scan: all the same.
            self.assertEqual(len({r[0] for r in results}), 1)


if __name__ == "__main__":
    groups = ["Test" + name for name in sys.argv[1:]]
    unittest.main(argv=[sys.argv[0], "-v"] + groups)
