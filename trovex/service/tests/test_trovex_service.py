"""End-to-end tests of the trovex service: the real binary, a private
temporary tree and private XDG directories, spoken to over its socket.

The path of the built binary comes from the TROVEX_BINARY environment
variable (set by CMake).
"""

import os
import pwd
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from private_service import TROVEX, PrivateService, private_environment, wait_for
from wire import (BAD_REQUEST, BAD_SEARCH, CASE_SENSITIVE, CLIENT_HELLO, ERROR, FIND, HELLO, MATCH_ANY, PROGRESS, RESULT,
                  RESULT_PART, RETURN_DIRS, RETURN_FILES, SHUTTING_DOWN, TOO_LARGE, WHOLE_WORD, Client, Closed,
                  find_frame, frame, text)


def make_tree(root):
    """A small tree with names that tell the query rules apart."""
    files = [
        "alpha/readme.TXT", "alpha/notes.txt", "alpha/beta/deep.txt", "alpha/beta/Deep-Two.md",
        "gamma/report.txt", "gamma/report-old.txt", "gamma/sub dir/space name.txt",
        "bytes/\xe9t\xe9.txt", "top.txt", "Zeta.txt", "_under.md",
    ]
    dirs = ["alpha", "alpha/beta", "gamma", "gamma/sub dir", "bytes", "empty"]
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for f in files:
        with open(os.path.join(root, f), "w"):
            pass
    os.symlink("alpha", os.path.join(root, "link-to-alpha"))


def walk(root):
    """Every entry below root with its kind, in tree order: a directory right
    before its contents, siblings by the bytes of their names."""
    out = [(os.fsencode(root), True)]

    def visit(d):
        for name in sorted(os.listdir(os.fsencode(d))):
            p = os.path.join(d, name)
            is_dir = os.path.isdir(p) and not os.path.islink(p)
            out.append((p, is_dir))
            if is_dir:
                visit(p)
    visit(os.fsencode(root))
    return out


def expected(entries, word=b"", dirs=False, files=True, include=None, exclude=None):
    """Single-word name-substring semantics, ASCII case folded."""
    res = []
    for path, is_dir in entries:
        if (is_dir and not dirs) or (not is_dir and not files):
            continue
        if include is not None and not path.startswith(include + b"/"):
            continue
        if exclude is not None and (path == exclude or path.startswith(exclude + b"/")):
            continue
        if word.lower() not in os.path.basename(path).lower():
            continue
        res.append(path)
    return res


class Service(PrivateService):
    """One trovex with private XDG directories in tmp, started in the
    foreground unless foreground is false (then only its commands run)."""

    def __init__(self, tmp, args, foreground=True, env_extra=None, run_as=None, cwd=None, prefix=(), program=None):
        """run_as: a pwd entry to run the service as (the folders become its);
        cwd: the directory it starts in; prefix: a command that runs it;
        program: the service executable, the built one unless given."""
        env = private_environment(tmp, run_as=run_as)
        env.update(env_extra or {})
        super().__init__(env, os.path.join(tmp, "service.log"), binary=program)
        self.tmp = tmp
        self.args = args
        if foreground:
            self.start(args, run_as=run_as, cwd=cwd, prefix=prefix, stdout=subprocess.DEVNULL)


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class ServingTest(unittest.TestCase):
    """Queries against one running service."""

    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.tmpdir.name, "tree")
        make_tree(cls.tree)
        cls.entries = walk(cls.tree)
        cls.svc = Service(cls.tmpdir.name, ["--root", cls.tree])
        cls.svc.wait_listening()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop_cleanly()
        finally:
            cls.tmpdir.cleanup()

    def setUp(self):
        self.client = self.svc.connect()

    def tearDown(self):
        self.client.close()

    def test_greeting_announces_versions(self):
        self.assertEqual(self.client.hello[:4], b"TRVX")
        version, oldest = struct.unpack("<HH", self.client.hello[4:8])
        self.assertEqual(version, 1)
        self.assertEqual(oldest, 1)

    def test_find_matches_a_walk_of_the_tree(self):
        tree = os.fsencode(self.tree)
        cases = [
            ("every file", dict(search=b""), dict()),
            ("files and dirs", dict(search=b"", flags=RETURN_FILES | RETURN_DIRS), dict(dirs=True)),
            ("dirs only", dict(search=b"", flags=RETURN_DIRS), dict(dirs=True, files=False)),
            ("substring, case folded", dict(search=b"DEEP"), dict(word=b"deep")),
            ("include dir with trailing slash", dict(search=b"txt", include=tree + b"/alpha//"),
             dict(word=b"txt", include=tree + b"/alpha")),
            ("exclude dir", dict(search=b"report", exclude=tree + b"/gamma/"),
             dict(word=b"report", exclude=tree + b"/gamma")),
            ("non-ascii bytes", dict(search="\xe9t".encode()), dict(word="\xe9t".encode())),
        ]
        for name, request, model in cases:
            with self.subTest(name):
                reply = self.client.find(**request)
                want = expected(self.entries, **model)
                self.assertEqual(reply["paths"], want)
                self.assertEqual(reply["total"], len(want))

    def test_find_options_beyond_one_word(self):
        tree = os.fsencode(self.tree)
        rows = [
            ("case sensitive", dict(search=b"Deep", flags=RETURN_FILES | CASE_SENSITIVE),
             [tree + b"/alpha/beta/Deep-Two.md"]),
            ("all words", dict(search=b"report old"), [tree + b"/gamma/report-old.txt"]),
            ("any word", dict(search=b"zeta _under", flags=RETURN_FILES | MATCH_ANY),
             [tree + b"/Zeta.txt", tree + b"/_under.md"]),
            ("whole word", dict(search=b"report", flags=RETURN_FILES | WHOLE_WORD),
             [tree + b"/gamma/report-old.txt", tree + b"/gamma/report.txt"]),
            ("pattern", dict(search=b"*.md"), [tree + b"/_under.md", tree + b"/alpha/beta/Deep-Two.md"]),
            ("path word", dict(search=b"beta/d"), [tree + b"/alpha/beta/Deep-Two.md", tree + b"/alpha/beta/deep.txt"]),
            ("symlink is a file, not followed", dict(search=b"link"), [tree + b"/link-to-alpha"]),
            ("root is an entry", dict(search=b"tree", flags=RETURN_DIRS), [tree]),
            ("neither kind", dict(search=b"", flags=0), []),
        ]
        for name, request, want in rows:
            with self.subTest(name):
                self.assertEqual(self.client.find(**request)["paths"], want)

    def test_a_regex_that_cannot_run_is_refused_with_its_reason(self):
        for search, reason in ((b"regex:a(", b"missing )"), (b"top !regex:[z-a]", b"invalid character class range"),
                               (b"regex:" + b"[a-q]{1000}" * 1000, b"pattern too large")):
            for start in (0, 5):
                with self.subTest(reason=reason, start=start):
                    self.client.sock.sendall(find_frame(search=search, start=start))
                    ftype, payload = self.client.read_frame()
                    while ftype == PROGRESS:  # a long compile under load
                        ftype, payload = self.client.read_frame()
                    self.assertEqual(ftype, ERROR)
                    status, length = struct.unpack_from("<II", payload)
                    self.assertEqual(status, BAD_SEARCH)
                    self.assertIn(reason, payload[8:8 + length])
                    self.assertNotIn(b"\n", payload[8:8 + length])
                    # The connection goes on.
                    self.assertEqual(self.client.find(search=b"top")["paths"], [os.fsencode(self.tree) + b"/top.txt"])

    def test_pages_are_slices_of_the_full_list(self):
        full = self.client.find(search=b"", flags=RETURN_FILES | RETURN_DIRS, page=10000, session=7)["paths"]
        self.assertGreater(len(full), 10)
        for page_size in (1, 3, 7, len(full) + 5):
            with self.subTest(page_size=page_size):
                got, start = [], 0
                while True:
                    reply = self.client.find(search=b"", flags=RETURN_FILES | RETURN_DIRS,
                                             start=start, page=page_size, session=100 + page_size)
                    self.assertEqual(reply["total"], len(full))
                    got += reply["paths"]
                    start += page_size
                    if len(reply["paths"]) < page_size:
                        break
                self.assertEqual(got, full)

    def test_page_edges(self):
        full = self.client.find(search=b"txt")["paths"]
        rows = [
            ("negative start counts as 0", dict(start=-5, page=2), full[:2]),
            ("zero page gives only the total", dict(start=0, page=0), []),
            ("negative page gives only the total", dict(start=1, page=-1), []),
            ("start past the end", dict(start=len(full) + 3, page=5), []),
            ("last partial page", dict(start=len(full) - 1, page=5), full[-1:]),
        ]
        for name, request, want in rows:
            with self.subTest(name):
                reply = self.client.find(search=b"txt", session=55, **request)
                self.assertEqual(reply["paths"], want)
                self.assertEqual(reply["total"], len(full))

    def test_paging_survives_a_reconnect(self):
        first = self.client.find(search=b"txt", page=2, session=4242)
        self.client.close()
        self.client = self.svc.connect()
        second = self.client.find(search=b"txt", start=2, page=100, session=4242)
        self.assertEqual(first["paths"] + second["paths"], self.client.find(search=b"txt")["paths"])

    def test_status_reports_the_index(self):
        text = self.client.status()
        lines = dict(line.split(": ", 1) for line in text.splitlines())
        self.assertEqual(lines["state"], "ready")
        self.assertEqual(lines["roots"], self.tree)
        self.assertEqual(int(lines["entries"]), len(self.entries))
        self.assertRegex(lines["memory"], r"^\d+ bytes \([\d.]+ bytes per entry\)$")
        # What the whole process holds, beside what the index counts.
        resident, peak = map(int, re.fullmatch(r"(\d+) bytes \(peak (\d+) bytes\)", lines["resident size"]).groups())
        self.assertGreater(resident, int(lines["memory"].split()[0]))
        self.assertGreaterEqual(peak, resident)
        self.assertRegex(lines["uptime"], r"^\d+ s$")
        self.assertIn("open", lines["connections"])
        result = self.svc.run("status")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("state: ready\n", result.stdout.decode())

    def test_requests_continue_after_a_bad_payload(self):
        rows = [
            ("unknown flag bit", struct.pack("<QIii", 1, 0x40, 0, 1) + text(b"x") + text(b"") + text(b""), BAD_REQUEST),
            ("relative dir", struct.pack("<QIii", 1, RETURN_FILES, 0, 1) + text(b"x") + text(b"rel") + text(b""),
             BAD_REQUEST),
            ("text length past the end", struct.pack("<QIii", 1, RETURN_FILES, 0, 1) + struct.pack("<I", 999),
             BAD_REQUEST),
            ("trailing byte", struct.pack("<QIii", 1, RETURN_FILES, 0, 1) + text(b"x") + text(b"") + text(b"") + b"!",
             BAD_REQUEST),
            ("search text over 1 MiB", struct.pack("<QIii", 1, RETURN_FILES, 0, 1) + text(b"a" * ((1 << 20) + 1))
             + text(b"") + text(b""), TOO_LARGE),
        ]
        for name, payload, status in rows:
            with self.subTest(name):
                self.client.sock.sendall(frame(FIND, payload))
                self.client.expect_error(status)
                self.assertEqual(self.client.find(search=b"top")["paths"], [os.fsencode(self.tree) + b"/top.txt"])


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class RobustnessTest(unittest.TestCase):
    """Faulty clients end their own connection only."""

    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.tmpdir.name, "tree")
        make_tree(cls.tree)
        cls.svc = Service(cls.tmpdir.name, ["--root", cls.tree])
        cls.svc.wait_listening()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop_cleanly()
        finally:
            cls.tmpdir.cleanup()

    def assert_still_serving(self):
        c = self.svc.connect()
        try:
            self.assertEqual(c.find(search=b"top")["total"], 1)
        finally:
            c.close()

    def test_bad_frames_close_only_their_connection(self):
        rows = [
            ("zero length", b"\x00\x00\x00\x00", BAD_REQUEST),
            ("absurd length", b"\xff\xff\xff\xff", TOO_LARGE),
            ("one over the request limit", struct.pack("<I", (4 << 20) + 1) + b"\x10", TOO_LARGE),
            ("unknown type", frame(0x77, b"abc"), BAD_REQUEST),
            ("a reply type from a client", frame(RESULT, b""), BAD_REQUEST),
        ]
        for name, data, status in rows:
            with self.subTest(name):
                c = self.svc.connect()
                c.sock.sendall(data)
                c.expect_error(status)
                self.assertTrue(c.is_closed())
                c.close()
                self.assert_still_serving()

    def test_no_client_hello_first(self):
        rows = [
            ("find before hello", frame(FIND, struct.pack("<QIii", 1, RETURN_FILES, 0, 1) + text(b"") * 3)),
            ("bad magic", frame(CLIENT_HELLO, b"XXXX\x01\x00")),
            ("garbage", b"GET / HTTP/1.0\r\n\r\n"),
        ]
        for name, data in rows:
            with self.subTest(name):
                c = self.svc.connect(greet=False)
                self.assertEqual(c.read_frame()[0], HELLO)
                c.sock.sendall(data)
                self.assertEqual(c.read_frame()[0], ERROR)
                self.assertTrue(c.is_closed())
                c.close()
        self.assert_still_serving()

    def test_half_a_frame_then_silence_is_dropped_while_others_are_served(self):
        stalled = self.svc.connect()
        stalled.sock.sendall(struct.pack("<IB", 100, FIND) + b"only part")
        t0 = time.monotonic()
        self.assert_still_serving()
        stalled.sock.settimeout(20)
        self.assertTrue(stalled.is_closed())
        waited = time.monotonic() - t0
        self.assertGreater(waited, 3)
        self.assertLess(waited, 15)
        stalled.close()
        self.assert_still_serving()

    def test_client_that_vanishes_mid_request(self):
        for _ in range(5):
            c = self.svc.connect()
            c.sock.sendall(frame(FIND, struct.pack("<QIii", 9, RETURN_FILES | RETURN_DIRS, 0, 100000)
                                 + text(b"") * 3))
            c.close()
        self.assert_still_serving()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as a second uid")
    def test_peer_of_another_uid_is_dropped(self):
        entry = pwd.getpwnam("nobody")
        nobody = entry.pw_uid
        # Only for this test: let `nobody` reach the socket, so that the
        # service's own credential check is what stops it.
        run_dir = os.path.dirname(self.svc.socket_dir)
        for d in (self.tmpdir.name, run_dir, self.svc.socket_dir):
            os.chmod(d, 0o711)
        os.chmod(self.svc.socket, 0o777)
        try:
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(r)
                code = b"?"
                try:
                    os.setgroups([])
                    os.setgid(entry.pw_gid)
                    os.setuid(nobody)
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.settimeout(5)
                    s.connect(self.svc.socket)
                    data = s.recv(100)
                    code = b"E" if data == b"" else b"D"  # end of file, or data
                except ConnectionResetError:
                    code = b"E"
                except Exception:
                    code = b"X"
                os.write(w, code)
                os._exit(0)
            os.close(w)
            outcome = os.read(r, 1)
            os.close(r)
            os.waitpid(pid, 0)
        finally:
            for d in (self.tmpdir.name, run_dir, self.svc.socket_dir):
                os.chmod(d, 0o700)
            os.chmod(self.svc.socket, 0o600)
        self.assertEqual(outcome, b"E", "the foreign peer must get no greeting")
        self.assertIn("dropped a peer of uid %d" % nobody, self.svc.log_text())
        self.assert_still_serving()


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class LifecycleTest(unittest.TestCase):
    """Starting, refusing, stopping; one service per test."""

    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.tree = os.path.join(self.tmp, "tree")
        make_tree(self.tree)
        self.services = []

    def tearDown(self):
        try:
            for s in self.services:
                s.stop_checked(self)
        finally:
            for s in self.services:
                if os.path.exists(s.socket):
                    s.run("stop")
            self.tmpdir.cleanup()

    def start(self, args=None, **kw):
        s = Service(self.tmp, ["--root", self.tree] if args is None else args, **kw)
        self.services.append(s)
        return s

    def test_a_page_of_every_path_goes_out_in_bounded_frames(self):
        # A client may ask for everything in one page; were the page built in
        # one frame, every such connection would hold it whole in memory.
        root = "/list-root"
        lines = []
        for d in range(40):
            lines.append("%s/d%02d" % (root, d))
            lines += ["%s/d%02d/%s-%04d" % (root, d, "n" * 80, f) for f in range(1000)]
            # Fewer hits with long paths: a page rendered ahead of its sending.
            lines += ["%s/d%02d/%s-%03d" % (root, d, "q" * 250, f) for f in range(100)]
        listing = os.path.join(self.tmp, "paths.txt")
        with open(listing, "w") as f:
            f.write("\n".join(lines) + "\n")
        s = self.start(args=["--root", root, "--test-load-list", listing])
        s.wait_listening()
        c = s.connect(timeout=30)
        for word, hits in ((b"", len(lines) + 1), (b"qqq", 4000)):  # the root is an entry too
            with self.subTest(word=word):
                c.sock.sendall(find_frame(word, flags=RETURN_FILES | RETURN_DIRS, page=10 ** 7, session=3))
                sizes, paths = [], 0
                while True:
                    ftype, payload = c.read_frame()
                    if ftype == PROGRESS:
                        continue
                    self.assertIn(ftype, (RESULT_PART, RESULT))
                    sizes.append(len(payload))
                    paths += struct.unpack_from("<IqI", payload)[2]
                    if ftype == RESULT:
                        break
                self.assertEqual(paths, hits)
                self.assertLessEqual(max(sizes), 1 << 20, sizes)
        c.close()

    def test_socket_directory_is_private(self):
        s = self.start()
        s.wait_listening()
        mode = os.lstat(s.socket_dir).st_mode
        self.assertTrue(stat.S_ISDIR(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o700)
        self.assertTrue(stat.S_ISSOCK(os.lstat(s.socket).st_mode))

    def test_unsafe_socket_directory_is_refused(self):
        run = os.path.join(self.tmp, "run")
        os.makedirs(run, mode=0o700)
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere, mode=0o700)
        for name, prepare in (("open mode", lambda d: (os.mkdir(d), os.chmod(d, 0o755))),
                              ("symlink", lambda d: os.symlink(elsewhere, d))):
            with self.subTest(name):
                d = os.path.join(run, "trovex")
                prepare(d)
                s = Service(self.tmp, ["--root", self.tree], foreground=False)
                for command in (["--foreground", "--root", self.tree], ["status"]):
                    result = s.run(*command, timeout=10)
                    self.assertEqual(result.returncode, 1, command)
                    self.assertIn(b"unsafe socket directory", result.stderr)
                self.assertFalse(os.path.exists(os.path.join(elsewhere, "socket")))
                if os.path.islink(d):
                    os.unlink(d)
                else:
                    os.rmdir(d)

    def test_second_instance_says_so(self):
        # In the background a running service is what was asked for (0); in
        # the foreground, as a systemd unit runs it, the unit must not end as
        # if it had served (3, and the manager is told why).
        notices = NoticeSocket(self.tmp)
        s = self.start(env_extra={"NOTIFY_SOCKET": notices.path})
        s.wait_listening()
        self.assertEqual(notices.receive(), b"READY=1\nSTATUS=serving")
        for command, code in ((["--foreground", "--root", self.tree], 3), (["--root", self.tree], 0)):
            result = s.run(*command, timeout=10)
            self.assertEqual(result.returncode, code, command)
            self.assertIn(b"trovex is already running", result.stderr)
        self.assertEqual(notices.receive(), b"STATUS=another trovex already serves this user")
        self.assertIsNone(notices.receive(timeout=0.2), "the background start tells no manager")
        self.assertIsNone(s.proc.poll())
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=15), 0)
        self.assertEqual(notices.receive(), b"STOPPING=1")
        notices.close()

    def test_sigterm_stops_cleanly_and_removes_the_socket(self):
        s = self.start()
        s.wait_listening()
        idle = s.connect()  # an idle client must not hold up the stop
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=15), 0)
        self.assertFalse(os.path.exists(s.socket))
        self.assertTrue(idle.is_closed())
        idle.close()
        result = s.run("status")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"trovex is not running", result.stderr)

    def test_stale_socket_is_replaced(self):
        s = Service(self.tmp, [], foreground=False)
        os.makedirs(s.socket_dir, mode=0o700)
        left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        left.bind(s.socket)  # bound, never listening: what a crashed instance leaves
        left.close()
        s = self.start()
        s.wait_listening()
        self.assertIn("removed stale socket", s.log_text())

    def test_background_start_status_and_stop(self):
        s = Service(self.tmp, [], foreground=False)
        self.services.append(s)
        # inotify, so that what other programs do elsewhere on the file
        # system (fanotify sees all of it) costs this idle service nothing.
        result = s.run("--root", self.tree, "--test-watcher", "inotify")
        self.assertEqual(result.returncode, 0, result.stderr)
        # The parent returns only once the child is serving.
        c = s.connect()
        self.assertEqual(c.find(search=b"top")["total"], 1)
        c.close()
        status = s.run("status")
        self.assertEqual(status.returncode, 0)
        self.assertIn(b"roots: " + os.fsencode(self.tree), status.stdout)
        # Idle, it waits: the parent's exit once left the child's loops
        # spinning on a wake-up they shared (two processors' worth).
        pid = int(re.search(rb"pid: (\d+)", status.stdout).group(1))
        def cpu_ticks():
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])  # utime + stime
        before = cpu_ticks()
        time.sleep(1)
        ticks = cpu_ticks() - before
        self.assertLess(ticks, os.sysconf("SC_CLK_TCK") // 4, "%d ticks of CPU in 1 s while idle" % ticks)
        log = os.path.join(s.env["XDG_STATE_HOME"], "trovex", "trovex.log")
        self.assertTrue(os.path.exists(log))
        stop = s.run("stop")
        self.assertEqual(stop.returncode, 0, stop.stderr)
        # `stop` returns after the service has ended: socket gone, lock free.
        self.assertFalse(os.path.exists(s.socket))
        with open(log) as f:
            text = f.read()
        self.assertIn("stopped", text)
        self.assertIn("serving as pid %d\n" % pid, text)  # the child's, which status names
        self.assertEqual(s.run("stop").returncode, 0)

    def test_background_start_keeps_nothing_the_caller_left_open(self):
        # A caller waiting for the end of a pipe it handed down (a build
        # tool, a test harness) would wait for as long as the service runs.
        # A descriptor the command line names is read first.
        s = Service(self.tmp, [], foreground=False)
        self.services.append(s)
        config = os.path.join(self.tmp, "handed.conf")
        with open(config, "w") as f:
            f.write("root = %s\n" % self.tree)
        read_end, write_end = os.pipe()
        config_fd = os.open(config, os.O_RDONLY)
        try:
            result = subprocess.run([TROVEX, "--config", "/dev/fd/%d" % config_fd], env=s.env,
                                    pass_fds=(write_end, config_fd), capture_output=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            os.close(write_end)
            write_end = None
            readable, _, _ = select.select([read_end], [], [], 5)
            self.assertTrue(readable and os.read(read_end, 1) == b"", "the service holds the caller's pipe")
            c = s.connect()
            self.assertEqual(c.find(search=b"top")["total"], 1)
            c.close()
        finally:
            for fd in (read_end, write_end, config_fd):
                if fd is not None:
                    os.close(fd)
            s.run("stop")

    def test_background_start_with_its_output_closed_keeps_its_log(self):
        # The log would take descriptor 1, which detaching puts /dev/null over.
        s = Service(self.tmp, [], foreground=False)
        self.services.append(s)
        result = subprocess.run(["sh", "-c", 'exec 1>&- 2>&- "$0" --root "$1"', TROVEX, self.tree], env=s.env,
                                timeout=30)
        self.assertEqual(result.returncode, 0)
        s.run("stop")
        with open(os.path.join(s.env["XDG_STATE_HOME"], "trovex", "trovex.log")) as f:
            text = f.read()
        self.assertIn("serving as pid", text)
        self.assertIn("stopped", text)

    def test_config_file_roots_and_excludes(self):
        tree = os.fsencode(self.tree)
        config_dir = os.path.join(self.tmp, "config", "trovex")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config"), "w") as f:
            f.write("# roots\nroot = %s/alpha\n  root=%s/gamma  \n\nexclude = %s/gamma/sub dir\n"
                    % (self.tree, self.tree, self.tree))
        s = self.start(args=["--exclude", os.path.join(self.tree, "alpha", "beta")])
        s.wait_listening()
        c = s.connect()
        got = c.find(search=b"txt")["paths"]
        c.close()
        self.assertEqual(got, [tree + b"/alpha/notes.txt", tree + b"/alpha/readme.TXT",
                               tree + b"/gamma/report-old.txt", tree + b"/gamma/report.txt"])

    def test_bad_config_is_a_usage_error(self):
        config = os.path.join(self.tmp, "bad.conf")
        with open(config, "w") as f:
            f.write("root = /x\nthis line has no equals sign\n")
        s = Service(self.tmp, [], foreground=False)
        result = s.run("--foreground", "--config", config)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"bad.conf:2:", result.stderr)
        # Started in the background (as the client library starts it, its
        # errors going nowhere), the reason must be in the log.
        result = s.run("--config", config, "--root", "relative/root")
        self.assertEqual(result.returncode, 2)
        with open(os.path.join(s.env["XDG_STATE_HOME"], "trovex", "trovex.log")) as f:
            self.assertIn("bad.conf:2:", f.read())

    def test_find_waits_for_the_first_index_with_progress(self):
        s = self.start(args=["--root", self.tree, "--test-scan-delay-ms", "1500"])
        s.wait_listening()
        c = s.connect()
        self.assertIn("state: scanning", c.status())
        c.sock.sendall(frame(FIND, struct.pack("<QIii", 1, RETURN_FILES | RETURN_DIRS, 0, 1000) + text(b"") * 3))
        times = []
        while True:
            ftype, payload = c.read_frame()
            if ftype != PROGRESS:
                break
            times.append(time.monotonic())
        self.assertEqual(ftype, RESULT)
        self.assertEqual(struct.unpack_from("<q", payload, 4)[0], len(walk(self.tree)),
                         "answered from the complete index")
        self.assertGreaterEqual(len(times), 3)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLess(max(gaps), 1.0, "progress keeps coming while the client waits")
        self.assertIn("state: ready", c.status())
        c.close()

    def test_connections_over_the_cap_are_refused(self):
        s = self.start()
        s.wait_listening()
        first = s.connect()
        end = time.monotonic() + 5
        while "connections: 1 open" not in first.status():  # earlier probes have gone
            self.assertLess(time.monotonic(), end)
            time.sleep(0.05)
        clients = [first] + [s.connect() for _ in range(63)]
        extra = s.connect(greet=False)
        ftype, payload = extra.read_frame()
        self.assertEqual((ftype, struct.unpack_from("<I", payload)[0]), (ERROR, 4))  # busy
        self.assertTrue(extra.is_closed())
        extra.close()
        # Clients ask again while the limit lasts: the log says it once.
        for _ in range(5):
            again = s.connect(greet=False)
            self.assertEqual(again.read_frame()[0], ERROR)
            again.close()
        self.assertEqual(s.log_text().count("already open"), 1, s.log_text())
        clients.pop().close()
        end = time.monotonic() + 5
        while True:  # the freed place becomes available
            c = s.connect(greet=False)
            ftype, _ = c.read_frame()
            c.close()
            if ftype == HELLO:
                break
            self.assertLess(time.monotonic(), end)
            time.sleep(0.05)
        for c in clients:
            c.close()

    def test_at_the_cap_the_connection_waiting_longest_makes_room(self):
        # Clients that keep their connection for later would otherwise
        # lock out every other, `trovex status` and `stop` too, for as long
        # as they live.
        s = self.start()
        s.wait_listening()
        first = s.connect()
        end = time.monotonic() + 5
        while "connections: 1 open" not in first.status():
            self.assertLess(time.monotonic(), end)
            time.sleep(0.05)
        clients = [first] + [s.connect() for _ in range(63)]
        time.sleep(5.5)  # past the wait that tells a kept connection from a client between two pages
        # The one waiting longest has begun its next request: it is in an
        # exchange, and the next one makes room.
        request = find_frame(b"top")
        first.sock.sendall(request[:7])
        time.sleep(0.2)
        status = s.run("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        first.sock.sendall(request[7:])
        self.assertEqual(first.read_find_reply()["total"], 1)
        for i, c in enumerate(clients):
            # The one shut down is closed once its thread runs again, which
            # under load may take a while; the others are open after that.
            c.sock.settimeout(10 if i == 1 else 0.05)
        self.assertEqual([i for i, c in enumerate(clients) if c.is_closed()], [1], "the next one waiting longest")
        self.assertIn("closed to make room", s.log_text())
        for c in clients:
            c.close()

    def test_at_the_cap_connections_that_never_greet_make_room(self):
        # Connections that read HELLO and say nothing more, each made again
        # as soon as it is closed, must not keep out a client that retries a
        # busy service for a few seconds, as the client library does.
        s = self.start()
        s.wait_listening()
        def silent_one():
            c = s.connect(greet=False)
            c.read_frame()  # HELLO, or busy at first
            return c

        silent, stop = [silent_one() for _ in range(64)], threading.Event()

        def make_again():
            while not stop.is_set():
                for i, c in enumerate(silent):
                    readable, _, _ = select.select([c.sock], [], [], 0)
                    if readable and not c.sock.recv(1, socket.MSG_PEEK):
                        c.close()
                        silent[i] = silent_one()
                time.sleep(0.02)

        again = threading.Thread(target=make_again)
        again.start()
        try:
            end = time.monotonic() + 5
            while True:
                c = s.connect(greet=False)
                ftype, _ = c.read_frame()
                c.close()
                if ftype == HELLO:
                    break
                self.assertLess(time.monotonic(), end, "kept out by connections that never greet")
                time.sleep(0.2)
        finally:
            stop.set()
            again.join()
            for c in silent:
                c.close()
        self.assertIn("closed to make room, silent since it connected", s.log_text())

    def test_a_bad_connection_again_and_again_adds_a_line_a_minute(self):
        s = self.start()
        s.wait_listening()
        for _ in range(2000):
            c = s.connect(greet=False)
            c.sock.sendall(b"\xff" * 16)
            c.is_closed()
            c.close()
        c = s.connect()  # served, after all of them
        c.status()
        c.close()
        self.assertEqual(s.log_text().count("bad frame"), 1, s.log_text()[-2000:])

    def test_the_lists_of_a_client_that_hung_up_go_at_once(self):
        s = self.start()
        s.wait_listening()
        probe = s.connect()

        def cached():
            return int(re.search(r"cached result lists: (\d+)", probe.status()).group(1))

        staying = s.connect()
        staying.find(search=b"", page=1, session=11)
        gone = s.connect()
        gone.find(search=b"", page=1, session=12)
        self.assertEqual(cached(), 2)
        gone.close()
        self.wait_for(lambda: cached() == 1, "the list of the client that hung up is gone")
        # One that hangs up with the reply to its next request unread (a page
        # asked ahead) has ended too, and without a fault to log.
        ahead = s.connect()
        ahead.find(search=b"", page=1, session=13)
        self.assertEqual(cached(), 2)
        ahead.sock.sendall(find_frame(search=b"", start=1, page=1, session=13))
        time.sleep(0.1)  # the reply waits unread
        ahead.close()
        self.wait_for(lambda: cached() == 1, "the list of the client that left a reply unread is gone")
        self.assertNotIn("failed", s.log_text())
        # One closed by the service may come back for its next page.
        time.sleep(0.3)
        self.assertEqual(cached(), 1)
        staying.close()
        self.wait_for(lambda: cached() == 0, "the last list is gone")
        probe.close()

    def start_long_search(self):
        """A service over a few thousand files, and a client whose search of
        a 1 MiB text of distinct path words is under way: each word is checked
        against every entry, tens of seconds of work to the end."""
        many = os.path.join(self.tree, "many")
        os.mkdir(many)
        for i in range(8000):
            open(os.path.join(many, "f%05d.dat" % i), "w").close()
        s = self.start()
        s.wait_listening()
        letters = "abcdefghijklmnopqrstuvwxyz"
        words = []
        for i in range(142000):  # "/aaaaa", "/aaaab", ...: none holds another
            w = ""
            for _ in range(5):
                w, i = letters[i % 26] + w, i // 26
            words.append("/" + w)
        c = s.connect(timeout=60)
        c.sock.sendall(find_frame(" ".join(words).encode(), flags=RETURN_FILES | MATCH_ANY))
        self.assertEqual(c.read_frame()[0], PROGRESS, "the search is still running")
        return s, c

    def wait_for(self, condition, what, deadline=10):
        end = time.monotonic() + deadline
        while not condition():
            self.assertLess(time.monotonic(), end, what)
            time.sleep(0.1)

    def test_a_search_whose_client_left_is_given_up(self):
        s, c = self.start_long_search()
        c.close()
        # The abandoned search no longer holds the index against updates, and
        # its connection ends instead of computing an answer nobody reads.
        open(os.path.join(self.tree, "after-the-search.txt"), "w").close()
        probe = s.connect()
        try:
            self.wait_for(lambda: probe.find(search=b"after-the-search")["total"] == 1,
                          "a change made after the client left is searchable")
            self.wait_for(lambda: "connections: 1 open" in probe.status(), "only this connection is open")
        finally:
            probe.close()
        self.assertIn("its search was given up", s.log_text())

    def test_sigterm_gives_up_a_long_search(self):
        s, c = self.start_long_search()
        s.proc.send_signal(signal.SIGTERM)
        reply = c.read_find_reply()
        self.assertEqual(reply.get("error"), SHUTTING_DOWN)
        self.assertEqual(s.proc.wait(timeout=15), 0)
        self.assertNotIn("connections still busy", s.log_text())
        c.close()

    def test_test_hooks(self):
        s = self.start(args=["--root", self.tree, "--test-protocol-version", "0", "--test-reply-delay-ms", "700"])
        s.wait_listening()
        c = s.connect()
        self.assertEqual(struct.unpack("<HH", c.hello[4:8]), (0, 0))
        t0 = time.monotonic()
        self.assertEqual(c.find(search=b"top")["total"], 1)
        self.assertGreaterEqual(time.monotonic() - t0, 0.7)
        c.close()

    def test_usage_errors_exit_2(self):
        s = Service(self.tmp, [], foreground=False)
        for args in (["--bogus"], ["--root"], ["status", "--root", "/"], ["start"], ["status", "stop"],
                     ["--test-reply-delay-ms", "abc"]):
            with self.subTest(args=args):
                result = s.run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"trovex --help", result.stderr)
        for args in (["--help"], ["--version"]):
            result = s.run(*args)
            self.assertEqual(result.returncode, 0)
            self.assertIn(b"trovex", result.stdout)


class NoticeSocket:
    """The datagram socket a service manager names in $NOTIFY_SOCKET."""

    def __init__(self, tmp):
        self.path = os.path.join(tmp, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def receive(self, timeout=10):
        ready, _, _ = select.select([self.sock], [], [], timeout)
        return self.sock.recv(4096) if ready else None

    def close(self):
        self.sock.close()
        os.unlink(self.path)


def private_mounts_work():
    """Whether this user may mount in a mount namespace of its own."""
    if not shutil.which("unshare"):
        return False
    with tempfile.TemporaryDirectory() as d:
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "none", d],
                               capture_output=True)
        return probe.returncode == 0


# Runs the rest of the command line after mounting, in a mount namespace of
# its own: a tmpfs on $1 holding the file in-tmpfs, and $2 bound onto $3.
MOUNT_THEN_RUN = ('mount -t tmpfs none "$1" && touch "$1/in-tmpfs" && mount --bind "$2" "$3" && shift 3 && '
                  'exec "$@"')


@unittest.skipUnless(TROVEX and os.path.exists(TROVEX), "TROVEX_BINARY not set")
class ConfigTest(unittest.TestCase):
    """Each row: a config file and options, what the index then holds and
    what `trovex status` says is in force."""

    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.tree = os.path.join(self.tmp, "tree")
        for d in ("src/node_modules/pkg", "src/lib", "tmpfs", "data", "bound"):
            os.makedirs(os.path.join(self.tree, d))
        for f in ("src/node_modules/pkg/index.js", "src/lib/main.js", "data/data.txt"):
            with open(os.path.join(self.tree, f), "w"):
                pass
        self.config = os.path.join(self.tmp, "config", "trovex", "config")
        os.makedirs(os.path.dirname(self.config), mode=0o700)

    def tearDown(self):
        self.tmpdir.cleanup()

    def run_row(self, config, args, mounts=False):
        """Starts a service; returns (the names below the tree, its status,
        its standard error)."""
        with open(self.config, "w") as f:
            f.write(config.replace("TREE", self.tree))
        prefix = ()
        if mounts:
            t = self.tree
            prefix = ("unshare", "-m", "--propagation", "private", "sh", "-c", MOUNT_THEN_RUN, "sh",
                      t + "/tmpfs", t + "/data", t + "/bound")
        s = Service(self.tmp, ["--root", self.tree] + [a.replace("TREE", self.tree) for a in args], prefix=prefix)
        try:
            s.wait_listening()
            c = s.connect()
            paths = c.find(flags=RETURN_FILES | RETURN_DIRS)["paths"]
            status = c.status()
            c.close()
        finally:
            code = s.stop()
        self.assertEqual(code, 0, s.log_text())
        tree = os.fsencode(self.tree)
        return {os.fsdecode(p[len(tree) + 1:]) for p in paths if p.startswith(tree + b"/")}, status, s.log_text()

    def test_excludes_by_name(self):
        rows = [
            # config, options, present, absent, status line
            ("", [], {"src/node_modules/pkg/index.js"}, set(), "excluded names: (none)\n"),
            ("exclude_name = node_modules\n", [], {"src/node_modules", "src/lib/main.js"},
             {"src/node_modules/pkg"}, "excluded names: node_modules\n"),
            ("exclude_name = lib\n", ["--exclude-name", "node_modules"], {"src/node_modules", "src/lib"},
             {"src/node_modules/pkg", "src/lib/main.js"}, "excluded names: lib, node_modules\n"),
            ("exclude = TREE/src\n", [], {"src"}, {"src/lib"}, "excludes: %s/src\n" % self.tree),
        ]
        for config, args, present, absent, line in rows:
            with self.subTest(config=config, args=args):
                names, status, _ = self.run_row(config, args)
                self.assertLessEqual(present, names)
                self.assertFalse(absent & names, absent & names)
                self.assertIn(line, status)

    def test_excluded_names_stay_out_as_files_come_and_go(self):
        with open(self.config, "w") as f:
            f.write("exclude_name = node_modules\n")
        tree = os.fsencode(self.tree)
        for watcher in ("inotify", "fanotify", "none"):
            with self.subTest(watcher=watcher):
                s = Service(self.tmp, ["--root", self.tree, "--test-watcher", watcher])
                try:
                    s.wait_listening()
                    c = s.connect()
                    c.find()
                    if watcher == "inotify":
                        # The watches are placed by the check of every directory that
                        # follows the first scan; what is made in a directory before its
                        # watch is found by its change time, after what is notified.
                        s.wait_until(lambda: "by their change times" in s.log_text(), "check its directories")
                    # Made while it runs: a new folder of that name, and more in the one there.
                    new = os.path.join(self.tree, "src", "lib", "node_modules", "dep-" + watcher)
                    os.makedirs(new)
                    for folder in (new, os.path.join(self.tree, "src", "node_modules", "pkg")):
                        with open(os.path.join(folder, "late-" + watcher + ".js"), "w"):
                            pass
                    with open(os.path.join(self.tree, "src", "lib", "marker-" + watcher), "w"):
                        pass
                    # The marker, made last, shows that the changes before it were taken in.
                    end = time.monotonic() + 20
                    while time.monotonic() < end:
                        names = c.find(search=watcher.encode(), flags=RETURN_FILES | RETURN_DIRS)["paths"]
                        if tree + b"/src/lib/marker-" + watcher.encode() in names:
                            break
                        time.sleep(0.1)
                    self.assertEqual(names, [tree + b"/src/lib/marker-" + watcher.encode()])
                    got = c.find(search=b"node_modules", flags=RETURN_DIRS)["paths"]
                    self.assertEqual(got, [tree + b"/src/lib/node_modules", tree + b"/src/node_modules"])
                    c.close()
                finally:
                    self.assertEqual(s.stop(), 0, s.log_text())

    @unittest.skipUnless(private_mounts_work(), "no mount namespace of our own here")
    def test_file_systems_and_bind_mounts(self):
        rows = [
            ("", {"tmpfs/in-tmpfs", "bound/data.txt"}, set(),
             ["excluded file systems: (default) proc, ", "bind mounts: followed\n"]),
            ("exclude_fs = tmpfs\n", {"tmpfs", "bound/data.txt"}, {"tmpfs/in-tmpfs"},
             ["excluded file systems: tmpfs\n"]),
            ("follow_bind_mounts = no\n", {"tmpfs/in-tmpfs", "bound", "data/data.txt"}, {"bound/data.txt"},
             ["bind mounts: not entered\n"]),
        ]
        for config, present, absent, lines in rows:
            with self.subTest(config=config):
                names, status, _ = self.run_row(config, [], mounts=True)
                self.assertLessEqual(present, names)
                self.assertFalse(absent & names, absent & names)
                for line in lines:
                    self.assertIn(line, status)

    def test_roots_that_cannot_be_indexed_are_told(self):
        os.makedirs(os.path.join(self.tmp, "file-root-parent"))
        plain = os.path.join(self.tmp, "file-root-parent", "plain")
        with open(plain, "w"):
            pass
        missing = os.path.join(self.tmp, "missing")
        rows = [
            (missing, "root %s: No such file or directory" % missing),
            (plain, "root %s: not a directory" % plain),
        ]
        for root, problem in rows:
            with self.subTest(root=root):
                names, status, stderr = self.run_row("", ["--root", root])
                self.assertIn("src/lib/main.js", names, "the other root is indexed all the same")
                self.assertIn("trovex: " + problem + "\n", stderr)
                self.assertIn("\nroot problems: " + problem + "\n", status)
        # In the background the reason is on standard error too, before it detaches.
        s = Service(self.tmp, [], foreground=False)
        result = s.run("--root", missing)
        try:
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(b"trovex: root " + os.fsencode(missing) + b": No such file or directory\n", result.stderr)
        finally:
            s.run("stop")

    def test_status_while_the_index_file_loads(self):
        first = Service(self.tmp, ["--root", self.tree])
        first.wait_listening()
        c = first.connect()
        c.find()
        c.close()
        self.assertEqual(first.stop(), 0, first.log_text())  # saves the index file
        index_dir = os.path.join(self.tmp, "cache", "trovex")
        self.assertTrue([n for n in os.listdir(index_dir) if n.startswith("index-")], first.log_text())
        s = Service(self.tmp, ["--root", self.tree, "--test-load-delay-ms", "3000"])
        try:
            s.wait_listening()
            c = s.connect()
            # The service answers while its notifications are still being set
            # up, before the load begins (seconds in a sanitizer build); the
            # load then lasts the delay, long enough to be seen.
            status = ""
            def loading():
                nonlocal status
                status = c.status()
                return "\nstate: loading" in status
            wait_for(loading, timeout=30)
            self.assertIn("\nstate: loading the index file\n", status)
            self.assertRegex(status, r"\nindex file: loading %s/index-[0-9a-f]{16}\n" % re.escape(index_dir))
            c.find()
            self.assertIn("\nstate: ready\n", c.status())
            c.close()
        finally:
            self.assertEqual(s.stop(), 0, s.log_text())


if __name__ == "__main__":
    unittest.main()
