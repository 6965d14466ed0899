"""End-to-end tests of librivovidir.so, loaded with ctypes as a caller would.

Every scenario runs the library in a fresh process (rivovidir_driver.py) with
private XDG directories, against either the real trovex service on a
temporary tree or a small scripted service speaking the wire protocol.

Environment, set by CMake:
  RIVOVIDIR_LIBRARY   the built librivovidir.so
  TROVEX_BINARY       the built trovex (tests needing it are skipped without)
"""
import json
import os
import pty
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from private_service import TROVEX, PrivateService, private_environment, wait_for
from wire import BAD_SEARCH as REFUSED_SEARCH  # the service's status; BAD_SEARCH below is the library's
from wire import (BUSY, CASE_SENSITIVE, CLIENT_HELLO, FIND, HELLO, MATCH_ANY, PROGRESS, RESULT, RETURN_DIRS,
                  RETURN_FILES, SHUTTING_DOWN, WHOLE_WORD, error, frame, hello, parse_find, progress, result, text)

LIBRARY = os.environ.get("RIVOVIDIR_LIBRARY", "")
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rivovidir_driver.py")
EXPORTS = {"_Find", "CheckRequirement", "LaunchTrovex"}

OK, TIMEOUT, NOT_RUNNING, COMM_FAILED, TOO_OLD, NOT_INSTALLED, BAD_SEARCH, UNKNOWN = 0, 1, 2, 3, 4, 9, 10, 99

class FakeConnection:
    def __init__(self, sock, service):
        self.sock, self.service = sock, service

    def send(self, data):
        self.sock.sendall(data)

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_frame(self):
        header = self.read_exact(5)
        if header is None:
            return None
        length, kind = struct.unpack("<IB", header)
        payload = self.read_exact(length - 1)
        return None if payload is None else (kind, payload)

    def linger(self, seconds=5):
        """Keeps the connection open until the client closes it."""
        self.sock.settimeout(seconds)
        try:
            while self.sock.recv(4096):
                pass
        except OSError:
            pass

    def greet(self, version=1, oldest_client=1):
        """HELLO, then the client's CLIENT_HELLO; False when the client left."""
        self.send(hello(version, oldest_client))
        got = self.read_frame()
        return got is not None and got[0] == CLIENT_HELLO

    def read_find(self):
        got = self.read_frame()
        if got is None or got[0] != FIND:
            return None
        request = parse_find(got[1])
        self.service.requests.append(request)
        return request


class FakeService:
    """Listens on the library's socket path; `script(connection)` plays the
    service's side of each connection, in its own thread."""

    def __init__(self, runtime_dir, script, socket_dir=None, listen_as=None):
        self.script, self.requests, self.connections = script, [], 0
        self.socket_dir = socket_dir or os.path.join(runtime_dir, "trovex")
        os.makedirs(self.socket_dir, mode=0o700, exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(self.socket_dir, "socket"))
        if listen_as is None:
            self.listener.listen(16)
        else:
            # A peer's credentials are those of whoever called listen(): a
            # child of uid `listen_as` does, on the socket this process keeps.
            pid = os.fork()
            if pid == 0:
                try:
                    os.setgroups([])
                    os.setgid(listen_as)
                    os.setuid(listen_as)
                    self.listener.listen(16)
                    os._exit(0)
                finally:
                    os._exit(1)
            _, status = os.waitpid(pid, 0)
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        self.listener.settimeout(0.05)
        self.stopping = False
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, sock):
        sock.settimeout(10)
        try:
            self.script(FakeConnection(sock, self))
        except OSError:
            pass
        finally:
            sock.close()

    def close(self):
        self.stopping = True
        self.acceptor.join()
        self.listener.close()
        for t in self.threads:
            t.join(timeout=10)


def serve_pages(paths, close_after_reply=False):
    """A well-behaved service: answers each FIND with its slice of `paths`."""
    def script(conn):
        if not conn.greet():
            return
        while True:
            request = conn.read_find()
            if request is None:
                return
            start = max(request["start"], 0)
            page = paths[start:start + max(request["page_size"], 0)]
            conn.send(result(page, total=len(paths)))
            if close_after_reply:
                return
    return script


def pages_until(paths, start, then):
    """Serves `paths` as serve_pages does, until the first connection reads a
    request for `start`: that connection then runs `then(conn)` instead of
    answering, and ends."""
    connections = []

    def script(conn):
        if not conn.greet():
            return
        first = not connections
        connections.append(conn)
        while True:
            request = conn.read_find()
            if request is None:
                return
            if first and request["start"] == start:
                then(conn)
                return
            begin = max(request["start"], 0)
            conn.send(result(paths[begin:begin + max(request["page_size"], 0)], total=len(paths)))
    return script


def stop_listening(conn):
    """The service goes away: nobody takes a new connection."""
    conn.service.stopping = True
    conn.service.listener.close()


def greet_then(reply, then_close=False):
    """Greets, takes one FIND and answers it with the raw bytes `reply`;
    then hangs up or waits for the client to."""
    def script(conn):
        if conn.greet() and conn.read_find() is not None:
            conn.send(reply)
            if not then_close:
                conn.linger()
    return script


def closes_after_request(conn):
    if conn.greet():
        conn.read_find()


def after(seconds, script):
    """Runs `script` once `seconds` have passed, as a service too busy to
    greet at once would."""
    def late(conn):
        time.sleep(seconds)
        script(conn)
    return late


def busy_first(refusals, script):
    """Refuses the first connections as a service at its connection limit
    does, then runs `script`."""
    def script_or_busy(conn):
        if conn.service.connections <= refusals:
            conn.send(error(BUSY))
            return
        script(conn)
    return script_or_busy


def send_then_wait(data):
    """Sends `data` at once, whatever the client says."""
    def script(conn):
        conn.send(data)
        conn.linger()
    return script


# --- running the library ---------------------------------------------------

class Sandbox:
    """Private XDG directories, and a driver that runs the library in them."""

    def __init__(self, add_cleanup):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="rivovidir-"))
        add_cleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.env = private_environment(self.root, home=os.path.join(self.root, "home"))
        self.runs = 0

    @property
    def runtime_dir(self):
        return self.env["XDG_RUNTIME_DIR"]

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run(self, calls, library=None, cwd=None, env=None, stderr=subprocess.PIPE, timeout=60, errors=None):
        """Runs the calls in a new process and returns their results. Fails
        if the library wrote anything to stdout, or to a stderr that is not a
        terminal (unless errors, a list, is given to receive what it wrote)."""
        self.runs += 1
        calls_file = self.path("driver-calls-%d.json" % self.runs)
        result_file = self.path("driver-result-%d.json" % self.runs)
        with open(calls_file, "w") as f:
            json.dump(calls, f)
        proc = subprocess.run([sys.executable, DRIVER, library or LIBRARY, calls_file, result_file],
                              cwd=cwd or self.root, env=env or self.env, stdout=subprocess.PIPE,
                              stderr=stderr, timeout=timeout)
        if proc.returncode != 0:
            raise AssertionError("driver failed (%d): %r" % (proc.returncode, proc.stderr))
        if proc.stdout:
            raise AssertionError("the library wrote to stdout: %r" % proc.stdout)
        if errors is not None:
            errors.append(proc.stderr)
        elif stderr == subprocess.PIPE and proc.stderr:
            raise AssertionError("the library wrote to a stderr that is no terminal: %r" % proc.stderr)
        with open(result_file) as f:
            return json.load(f)

    def library_copy(self, *parts):
        """A copy of the library in the sandbox folder `parts`, made if need be."""
        folder = self.path(*parts)
        os.makedirs(folder, exist_ok=True)
        copy = os.path.join(folder, "librivovidir.so")
        shutil.copy(LIBRARY, copy)
        return copy

    def script(self, path, body, interpreter="/bin/sh"):
        """An executable script at `path`, its folder made if need be."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("#!%s\n" % interpreter + body)
        os.chmod(path, 0o755)
        return path

    def find(self, cwd=None, **call):
        (res,) = self.run([dict(call, call="find")], cwd=cwd)
        return res

    def check(self, **kw):
        return self.run([{"call": "check"}], **kw)[0]["status"]


def only_batch(test, res):
    """The one callback call of a successful _Find."""
    test.assertEqual(res["status"], OK, res)
    test.assertEqual(len(res["batches"]), 1, "a page must come as exactly one callback call")
    batch = res["batches"][0]
    test.assertTrue(batch["same_thread"], "callback ran on another thread")
    return batch


# --- what the service should answer, from a walk of the tree ---------------

def tree_entries(root):
    """(path, name, is_dir) in tree order: a directory right before its
    contents, siblings by the bytes of their names."""
    root = os.fsencode(root)
    out = [(root, os.path.basename(root), True)]

    def walk(d):
        for name in sorted(os.listdir(d)):
            p = d + b"/" + name
            is_dir = os.path.isdir(p) and not os.path.islink(p)
            out.append((p, name, is_dir))
            if is_dir:
                walk(p)
    walk(root)
    return out


def word_matches(word, name, whole_word, case_sensitive):
    if not case_sensitive:
        word, name = word.lower(), name.lower()  # bytes.lower() touches ASCII only
    at = name.find(word)
    while at >= 0:
        end = at + len(word)
        if not whole_word or ((at == 0 or not name[at - 1:at].isalnum()) and
                              (end == len(name) or not name[end:end + 1].isalnum())):
            return True
        at = name.find(word, at + 1)
    return False


def expected_matches(root, text="", include="", exclude="", match_any=0, whole_word=0,
                     case_sensitive=0, dirs=0, files=1):
    words = [w for w in re.split(rb"[ \t]+", os.fsencode(text)) if w]
    inc, exc = os.fsencode(include), os.fsencode(exclude)
    out = []
    for path, name, is_dir in tree_entries(root):
        if not (dirs if is_dir else files):
            continue
        if inc and not path.startswith(inc + b"/"):
            continue
        if exc and (path == exc or path.startswith(exc + b"/")):
            continue
        hits = [word_matches(w, name, whole_word, case_sensitive) for w in words]
        if words and not (any(hits) if match_any else all(hits)):
            continue
        out.append(os.fsdecode(path))
    return out


def make_tree(base):
    tree = os.path.join(base, "tree")
    for d in ("alphabet/deep", "beta", "empty"):
        os.makedirs(os.path.join(tree, d))
    for f in ("Alpha.txt", "alpha-beta.md", "zeta.bin", "alphabet/notes.TXT", "alphabet/beta.txt",
              "alphabet/deep/alpha_1.txt", "alphabet/deep/gamma", "beta/Alpha", "beta/x alpha y.txt"):
        with open(os.path.join(tree, f), "w") as fh:
            fh.write("x")
    with open(os.path.join(os.fsencode(tree), b"caf\xe9-alpha"), "w") as fh:
        fh.write("x")
    return tree


def find_processes_with_env(executable, key, value):
    """Pids running `executable` whose environment has key=value."""
    wanted = (key + "=" + value).encode()
    real = os.path.realpath(executable)
    pids = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % name) != real:
                continue
            with open("/proc/%s/environ" % name, "rb") as f:
                if wanted in f.read().split(b"\0"):
                    pids.append(int(name))
        except OSError:
            continue
    return pids


class RealService(PrivateService):
    """trovex --foreground on a tree, in a sandbox."""

    def __init__(self, sandbox, tree, *extra):
        super().__init__(sandbox.env, sandbox.path("trovex-%d.log" % time.monotonic_ns()))
        self.start(["--root", tree, *extra])
        self.wait_until(lambda: os.path.exists(self.socket), "create its socket", timeout=10)


def needs_trovex(cls):
    return unittest.skipUnless(TROVEX and os.access(TROVEX, os.X_OK),
                               "trovex is not built in this tree")(cls)


# --- the tests -------------------------------------------------------------

class ExportsTest(unittest.TestCase):
    def test_exports_exactly_the_three_entry_points(self):
        out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertEqual(names, EXPORTS)


class ScriptedServiceTest(unittest.TestCase):
    """The library against a scripted service: what goes on the wire, and
    how broken, slow or odd replies come out as statuses."""

    def setUp(self):
        self.box = Sandbox(self.addCleanup)

    def serve(self, script, **kw):
        service = FakeService(self.box.runtime_dir, script, **kw)
        self.addCleanup(service.close)
        return service

    def test_replies_map_to_statuses(self):
        page_of_two = [b"/a/one", b"/a/two"]
        rows = [
            # (what the service does, CheckRequirement, _Find)
            ("garbage instead of a greeting", send_then_wait(b"HTTP/1.1 400 Bad\r\n\r\n"),
             COMM_FAILED, COMM_FAILED),
            ("silence instead of a greeting", send_then_wait(b""), COMM_FAILED, TIMEOUT),
            ("a greeting 1.5 s late", after(1.5, greet_then(result(page_of_two))), OK, OK),
            ("half a greeting, then silence", send_then_wait(hello()[:6]), COMM_FAILED, TIMEOUT),
            ("greeting with a bad magic", send_then_wait(frame(HELLO, b"XXXX\x01\x00\x01\x00")),
             COMM_FAILED, COMM_FAILED),
            ("busy for good instead of a greeting", send_then_wait(error(BUSY)), COMM_FAILED, COMM_FAILED),
            ("busy twice, then a greeting", busy_first(2, greet_then(result(page_of_two))), OK, OK),
            ("a service older than the library", send_then_wait(hello(version=0, oldest_client=0)),
             TOO_OLD, TOO_OLD),
            ("a service that no longer serves this library", send_then_wait(hello(9, 9)),
             COMM_FAILED, COMM_FAILED),
            ("closes after the request", closes_after_request, OK, COMM_FAILED),
            ("garbage after the request", greet_then(b"\x07garbage-garbage"), OK, COMM_FAILED),
            ("absurd frame length", greet_then(struct.pack("<IB", 0xFFFFFFF0, RESULT)), OK, COMM_FAILED),
            ("truncated result, then hang-up", greet_then(result(page_of_two)[:-3], then_close=True),
             OK, COMM_FAILED),
            ("result with trailing bytes",
             greet_then(frame(RESULT, struct.pack("<IqI", 0, 1, 1) + text(b"/a") + b"zz")), OK, COMM_FAILED),
            ("more paths than the page holds", greet_then(result([b"/p%d" % i for i in range(11)])),
             OK, COMM_FAILED),
            ("path with a zero byte", greet_then(result([b"/a\0b"])), OK, COMM_FAILED),
            ("relative path", greet_then(result([b"a/b"])), OK, COMM_FAILED),
            ("negative total", greet_then(result([b"/a"], total=-1)), OK, COMM_FAILED),
            ("a total below the paths sent", greet_then(result([b"/a", b"/b", b"/c"], total=1)), OK, COMM_FAILED),
            ("a frame no service sends", greet_then(hello()), OK, COMM_FAILED),
            ("error reply: shutting down", greet_then(error(SHUTTING_DOWN)), OK, NOT_RUNNING),
            ("error reply: unknown status", greet_then(error(77)), OK, UNKNOWN),
            ("result with an error status", greet_then(result([], status=6)), OK, COMM_FAILED),
            ("progress after a result part",
             greet_then(result([b"/a"], total=2, final=False) + progress(5) + result([b"/b"], total=2)),
             OK, COMM_FAILED),
            ("empty result part", greet_then(result([], total=0, final=False) + result([], total=0)),
             OK, COMM_FAILED),
            ("parts disagreeing on the total",
             greet_then(result([b"/a"], total=2, final=False) + result([b"/b"], total=3)), OK, COMM_FAILED),
            ("stalls before the reply", greet_then(b""), OK, TIMEOUT),
            ("stalls inside the reply", greet_then(result(page_of_two)[:9]), OK, TIMEOUT),
        ]
        for name, script, want_check, want_find in rows:
            with self.subTest(name):
                box = Sandbox(self.addCleanup)
                service = FakeService(box.runtime_dir, script)
                try:
                    results = box.run([{"call": "fds"}, {"call": "check"},
                                       {"call": "find", "text": "x", "page_size": 10},
                                       {"call": "fds"}])
                finally:
                    service.close()
                self.assertEqual(results[1]["status"], want_check)
                self.assertEqual(results[2]["status"], want_find)
                if want_find != OK:
                    self.assertEqual(results[2]["batches"], [], "no callback for a failed request")
                    # A failed exchange must not leave its socket behind.
                    self.assertEqual(results[3]["fds"].keys(), results[0]["fds"].keys())

    def test_a_refused_search_says_why_on_stderr_alone(self):
        rows = [
            ("the service's reason", b"bad regular expression: missing ): a(", b"bad regular expression: missing ): a(\n"),
            ("control bytes cannot break the line", b"bad \x1b[2J\nline\r", b"bad ?[2J?line?\n"),
            ("no reason given", b"", b"the search text cannot be run\n"),
        ]
        for name, reason, line in rows:
            with self.subTest(name):
                box = Sandbox(self.addCleanup)
                service = FakeService(box.runtime_dir, greet_then(error(REFUSED_SEARCH, reason)))
                errors = []
                try:
                    (res,) = box.run([{"call": "find", "text": "regex:a(", "page_size": 10}], errors=errors)
                finally:
                    service.close()
                self.assertEqual(res["status"], BAD_SEARCH)
                self.assertEqual(res["batches"], [])
                self.assertEqual(errors, [line])

    def test_arguments_reach_the_service_in_their_places(self):
        service = self.serve(serve_pages([]))
        rows = [
            # (_Find arguments, flags, start, page size)
            ({}, RETURN_FILES, 0, 100000),
            ({"match_any": 1}, MATCH_ANY | RETURN_FILES, 0, 100000),
            ({"whole_word": 1}, WHOLE_WORD | RETURN_FILES, 0, 100000),
            ({"case_sensitive": 1, "files": 0}, CASE_SENSITIVE, 0, 100000),
            ({"dirs": 1, "files": 0}, RETURN_DIRS, 0, 100000),
            ({"dirs": 1, "files": 1, "start": 40, "page_size": 20}, RETURN_DIRS | RETURN_FILES, 40, 20),
            ({"start": -5, "page_size": 0}, RETURN_FILES, -5, 0),
        ]
        self.box.run([dict(call, call="find", text="t") for call, _, _, _ in rows])
        self.assertEqual(len(service.requests), len(rows))
        for (call, flags, start, size), got in zip(rows, service.requests):
            self.assertEqual((got["flags"], got["start"], got["page_size"]), (flags, start, size), call)

    def test_search_text_and_directories_are_sent_resolved(self):
        service = self.serve(serve_pages([]))
        cwd = self.box.path("home")
        os.makedirs(os.path.join(cwd, "sub"))
        rows = [
            # (include, exclude) as given -> as sent
            (("", ""), (b"", b"")),
            (("sub", "sub/x/"), (cwd.encode() + b"/sub", cwd.encode() + b"/sub/x")),
            (("./sub/../sub//", ".."), (cwd.encode() + b"/sub", os.path.dirname(cwd).encode())),
            (("/abs//dir/./", "/"), (b"/abs/dir", b"/")),
            (("no/such/dir", ""), (cwd.encode() + b"/no/such/dir", b"")),
        ]
        texts = ["", "two words\tand tab", os.fsdecode(b"caf\xe9 \xff")]
        calls = [{"call": "find", "include": inc, "exclude": exc, "text": texts[i % len(texts)]}
                 for i, ((inc, exc), _) in enumerate(rows)]
        results = self.box.run(calls, cwd=cwd)
        self.assertEqual([r["status"] for r in results], [OK] * len(rows))
        for i, ((_, sent), got) in enumerate(zip(rows, service.requests)):
            self.assertEqual((got["include"], got["exclude"]), sent)
            self.assertEqual(got["text"], os.fsencode(texts[i % len(texts)]))

    def test_oversized_search_text_is_refused_without_dropping_the_connection(self):
        service = self.serve(serve_pages([b"/a"]))
        results = self.box.run([{"call": "find", "text": "x" * ((1 << 20) + 1)}, {"call": "find", "text": "a"}])
        self.assertEqual(results[0]["status"], COMM_FAILED)
        self.assertEqual(only_batch(self, results[1])["paths"], ["/a"])
        self.assertEqual(service.connections, 1)

    def test_one_session_per_process_kept_across_reconnects(self):
        service = self.serve(serve_pages([b"/a", b"/b"], close_after_reply=True))
        first = self.box.run([{"call": "find"}, {"call": "find", "start": 1}])
        second = self.box.run([{"call": "find"}])
        for res in first + second:
            self.assertEqual(res["status"], OK)
        # The service closed after every reply: the kept connection was found
        # dead and replaced before the second request.
        self.assertEqual(service.connections, 3)
        self.assertEqual(only_batch(self, first[1])["paths"], ["/b"])
        sessions = [r["session"] for r in service.requests]
        self.assertNotEqual(sessions[0], 0)
        self.assertEqual(sessions[0], sessions[1])
        self.assertNotEqual(sessions[0], sessions[2])

    def test_connection_is_kept_between_calls(self):
        service = self.serve(serve_pages([b"/a"]))
        results = self.box.run([{"call": "check"}, {"call": "find"}, {"call": "find"}, {"call": "fds"}])
        self.assertEqual([r.get("status") for r in results[:3]], [OK, OK, OK])
        self.assertEqual(service.connections, 1)
        sockets = [fd for fd in results[3]["fds"].values() if fd["target"].startswith("socket:")]
        self.assertEqual(len(sockets), 1)
        self.assertTrue(sockets[0]["cloexec"], "kept socket would leak into the caller's children")

    def test_the_next_page_is_asked_for_ahead_and_dropped_when_not_taken(self):
        paths = [b"/p%d" % i for i in range(10)]
        pages = lambda *starts: [{"call": "find", "start": s, "page_size": 3} for s in starts]
        slice_at = lambda s: [os.fsdecode(p) for p in paths[s:s + 3]]
        rows = [
            # (what the service does, calls, statuses, the starts it was asked for, connections)
            ("a search of one page asks for nothing more", serve_pages(paths), pages(0), [OK], [0], 1),
            ("read page after page, none past the last", serve_pages(paths), pages(0, 3, 6, 9),
             [OK] * 4, [0, 3, 6, 9], 1),
            ("the same page again", serve_pages(paths), pages(0, 3, 3), [OK] * 3, [0, 3, 3, 6], 1),
            ("another search", serve_pages(paths), pages(0, 3) + [{"call": "find", "text": "y", "start": 0, "page_size": 3}],
             [OK] * 3, [0, 0, 3, 6], 1),
            ("a hang-up instead of the page asked ahead", pages_until(paths, 6, lambda conn: None),
             pages(0, 3, 6, 9), [OK] * 4, [0, 3, 6, 6, 9], 2),
            ("the service gone after the page asked ahead", pages_until(paths, 6, stop_listening),
             pages(0, 3, 6), [OK, OK, COMM_FAILED], [0, 3, 6], 1),
        ]
        for name, script, calls, statuses, starts, connections in rows:
            with self.subTest(name):
                box = Sandbox(self.addCleanup)
                service = FakeService(box.runtime_dir, script)
                try:
                    results = box.run(calls)
                finally:
                    service.close()
                self.assertEqual([r["status"] for r in results], statuses)
                for call, res in zip(calls, results):
                    if res["status"] == OK:
                        self.assertEqual(only_batch(self, res)["paths"], slice_at(call["start"]))
                    else:
                        self.assertEqual(res["batches"], [])
                # Connections serve one after another, so only the count and
                # the set of what was asked are certain.
                self.assertEqual(sorted(r["start"] for r in service.requests), starts)
                self.assertEqual(service.connections, connections)

    def test_page_split_into_parts_arrives_as_one_callback(self):
        parts = (result([b"/a", b"/b"], total=9, final=False) + result([b"/c"], total=9, final=False) +
                 result([b"/d"], total=9))
        self.serve(greet_then(parts))
        batch = only_batch(self, self.box.find(page_size=4))
        self.assertEqual(batch["paths"], ["/a", "/b", "/c", "/d"])
        self.assertEqual(batch["total"], 9)

    def test_empty_page_and_huge_total(self):
        self.serve(greet_then(result([], total=1 << 40)))
        batch = only_batch(self, self.box.find(page_size=5))
        self.assertEqual((batch["paths"], batch["total"]), ([], 2**31 - 1))

    def test_progress_keeps_a_long_wait_alive(self):
        def script(conn):
            if conn.greet() and conn.read_find() is not None:
                for i in range(8):  # 2.4 s in all, far past the 1 s silence limit
                    conn.send(progress(1000 * i))
                    time.sleep(0.3)
                conn.send(result([b"/done"]))
                conn.linger()
        self.serve(script)
        batch = only_batch(self, self.box.find(timeout=1000))  # stderr is a pipe: must stay silent
        self.assertEqual(batch["paths"], ["/done"])

    def shown_on_a_terminal(self, counts):
        """What a find shows on a terminal as its standard error while the
        service sends PROGRESS with these counts before the page."""
        def script(conn):
            if conn.greet() and conn.read_find() is not None:
                for n in counts:
                    conn.send(progress(n))
                    time.sleep(0.1)
                conn.send(result([b"/done"]))
                conn.linger()
        self.serve(script)
        master, slave = pty.openpty()
        try:
            (res,) = self.box.run([{"call": "find"}], stderr=slave)
        finally:
            os.close(slave)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO once the last writer is gone
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        only_batch(self, res)
        return shown

    def test_progress_shows_on_a_terminal_and_is_erased(self):
        shown = self.shown_on_a_terminal([4096, 8192, 12288])
        self.assertIn(b"12288", shown)
        self.assertNotIn(b"\n", shown, "progress must stay on one line")
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown)

    def test_progress_without_a_count_shows_nothing(self):
        # A slow search on a complete index: nothing is being indexed.
        self.assertEqual(self.shown_on_a_terminal([0, 0, 0]), b"")

    def test_unsafe_socket_directory_is_never_contacted(self):
        rows = ["group and other bits", "a symlink", "owned by another user"]
        for row in rows:
            with self.subTest(row):
                box = Sandbox(self.addCleanup)
                sock_dir = os.path.join(box.runtime_dir, "trovex")
                if row == "a symlink":
                    real = box.path("elsewhere")
                    service = FakeService(box.runtime_dir, serve_pages([b"/a"]), socket_dir=real)
                    os.symlink(real, sock_dir)
                else:
                    service = FakeService(box.runtime_dir, serve_pages([b"/a"]))
                    if row == "group and other bits":
                        os.chmod(sock_dir, 0o755)
                    else:
                        os.chown(sock_dir, 65534, 65534)
                try:
                    results = box.run([{"call": "check"}, {"call": "find"}])
                finally:
                    service.close()
                self.assertEqual([r["status"] for r in results], [COMM_FAILED, COMM_FAILED])
                self.assertEqual(service.connections, 0)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as a second uid")
    def test_service_of_another_uid_is_never_asked(self):
        # The directory is ours and private, but the socket in it is served
        # by another user (planted while the directory was checked, say).
        service = FakeService(self.box.runtime_dir, serve_pages([b"/planted"]),
                              listen_as=pwd.getpwnam("nobody").pw_uid)
        try:
            results = self.box.run([{"call": "check"}, {"call": "find"}])
        finally:
            service.close()
        self.assertEqual([r["status"] for r in results], [COMM_FAILED, COMM_FAILED])
        self.assertEqual(service.requests, [])


class NotRunningTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(self.addCleanup)

    @needs_trovex
    def test_absent_service_with_trovex_found_from_the_library(self):
        build = os.path.dirname(os.path.dirname(os.path.realpath(TROVEX)))
        self.assertEqual(os.path.commonpath([os.path.realpath(LIBRARY), os.path.join(build, "lib")]),
                         os.path.join(build, "lib"), "the build lays out bin/ and lib/ as an install does")
        env = dict(self.box.env, PATH="")
        # No socket directory at all, then a socket left behind by a dead service.
        results = self.box.run([{"call": "check"}, {"call": "find"}], env=env)
        self.assertEqual([r["status"] for r in results], [NOT_RUNNING, NOT_RUNNING])
        sock_dir = os.path.join(self.box.runtime_dir, "trovex")
        os.mkdir(sock_dir, 0o700)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(sock_dir, "socket"))
        stale.close()
        results = self.box.run([{"call": "fds"}, {"call": "check"}, {"call": "find"}, {"call": "fds"}],
                               env=env)
        self.assertEqual([r.get("status") for r in results[1:3]], [NOT_RUNNING, NOT_RUNNING])
        self.assertEqual(results[3]["fds"].keys(), results[0]["fds"].keys())

    def test_library_without_trovex_reports_not_installed(self):
        lonely = self.box.path("lonely", "lib")
        os.makedirs(lonely)
        copy = os.path.join(lonely, "librivovidir.so")
        shutil.copy(LIBRARY, copy)
        # Things named trovex that are not a runnable file do not count.
        os.makedirs(self.box.path("lonely", "bin", "trovex"))
        with open(self.box.path("lonely", "libexec"), "w") as f:
            f.write("")
        not_exec = self.box.path("notexec")
        os.mkdir(not_exec)
        with open(os.path.join(not_exec, "trovex"), "w") as f:
            f.write("#!/bin/sh\n")
        rows = [("empty PATH", ""), ("PATH without trovex", not_exec + ":relative/dir")]
        for name, path in rows:
            with self.subTest(name):
                results = self.box.run([{"call": "check"}, {"call": "find"}, {"call": "launch"}],
                                       library=copy, env=dict(self.box.env, PATH=path))
                self.assertEqual([r["status"] for r in results], [NOT_INSTALLED, NOT_RUNNING, NOT_INSTALLED])

    def test_library_loaded_by_a_relative_name_keeps_its_directory(self):
        # The program changes directory after loading it: the same relative
        # name would now lead next to another user's trovex.
        self.box.library_copy("lib")
        self.box.script(self.box.path("elsewhere", "bin", "trovex"), "exit 1\n")
        os.makedirs(self.box.path("elsewhere", "lib"))
        results = self.box.run([{"call": "chdir", "path": self.box.path("elsewhere")}, {"call": "check"}],
                               library="lib/librivovidir.so", cwd=self.box.root, env=dict(self.box.env, PATH=""))
        self.assertEqual(results[1]["status"], NOT_INSTALLED)

    def test_trovex_found_on_path(self):
        lonely = self.box.path("lib")
        os.makedirs(lonely)
        copy = os.path.join(lonely, "librivovidir.so")
        shutil.copy(LIBRARY, copy)
        bindir = self.box.path("somewhere")
        os.mkdir(bindir)
        fake = os.path.join(bindir, "trovex")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(fake, 0o755)
        status = self.box.check(library=copy, env=dict(self.box.env, PATH="/nonexistent:" + bindir))
        self.assertEqual(status, NOT_RUNNING)


@needs_trovex
class RealServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox(cls.addClassCleanup)
        cls.tree = make_tree(cls.box.root)
        cls.service = RealService(cls.box, cls.tree)
        cls.addClassCleanup(cls.service.stop)

    def run_calls(self, calls, **kw):
        return self.box.run(calls, **kw)

    def test_results_equal_a_walk_of_the_tree(self):
        rows = [
            {"text": "alpha"},
            {"text": "alpha", "dirs": 1},
            {"text": "ALPHA", "dirs": 1, "files": 1},
            {"text": "Alpha", "case_sensitive": 1, "dirs": 1},
            {"text": "alpha", "whole_word": 1, "dirs": 1},
            {"text": "alpha beta", "dirs": 1},
            {"text": "alpha beta", "match_any": 1, "dirs": 1},
            {"text": "", "dirs": 1, "files": 0},
            {"text": "", "dirs": 1},
            {"text": "txt", "dirs": 0, "files": 0},
        ]
        results = self.run_calls([dict(row, call="find") for row in rows])
        for row, res in zip(rows, results):
            with self.subTest(**row):
                want = expected_matches(self.tree, **row)
                batch = only_batch(self, res)
                self.assertEqual(batch["paths"], want)
                self.assertEqual(batch["total"], len(want))
        self.assertGreater(len(expected_matches(self.tree, text="alpha")), 3, "fixture too small")

    def test_pages_are_slices_of_the_whole_list(self):
        query = {"call": "find", "text": "", "dirs": 1, "files": 1}
        full = only_batch(self, self.run_calls([query])[0])
        self.assertEqual(full["paths"], expected_matches(self.tree, dirs=1))
        total = full["total"]
        calls = [dict(query, start=start, page_size=3) for start in range(0, total + 3, 3)]
        calls.append(dict(query, start=0, page_size=0))
        results = self.run_calls(calls)
        pages = [only_batch(self, r) for r in results]
        for page in pages:
            self.assertEqual(page["total"], total)
            self.assertLessEqual(len(page["paths"]), 3)
        joined = [p for page in pages[:-1] for p in page["paths"]]
        self.assertEqual(joined, full["paths"])
        self.assertEqual(pages[-2]["paths"], [], "a page past the end is empty")
        self.assertEqual(pages[-1]["paths"], [], "page size 0 gives only the total")

    def test_include_and_exclude_relative_to_cwd(self):
        cwd = os.path.join(self.tree, "alphabet")
        rows = [
            ({"include": "."}, {"include": cwd}),
            ({"include": "deep/.."}, {"include": cwd}),
            ({"include": "./deep/"}, {"include": cwd + "/deep"}),
            ({"exclude": "deep"}, {"exclude": cwd + "/deep"}),
            ({"include": "..", "exclude": "../beta/"}, {"include": self.tree, "exclude": self.tree + "/beta"}),
            ({"include": "/" + self.tree + "//alphabet/"}, {"include": cwd}),
        ]
        results = self.run_calls([dict(given, call="find", dirs=1) for given, _ in rows], cwd=cwd)
        for (given, resolved), res in zip(rows, results):
            with self.subTest(**given):
                want = expected_matches(self.tree, dirs=1, **resolved)
                self.assertEqual(only_batch(self, res)["paths"], want)

    def test_no_descriptor_leaks_into_the_caller(self):
        results = self.run_calls([{"call": "fds"}, {"call": "check"}, {"call": "find", "text": "alpha"},
                                  {"call": "find", "text": "beta", "start": 1}, {"call": "fds"}])
        before, after = results[0]["fds"], results[-1]["fds"]
        added = {fd: info for fd, info in after.items() if fd not in before}
        # At most the kept connection, and that one closes on exec.
        self.assertLessEqual(len(added), 1, added)
        for info in added.values():
            self.assertTrue(info["target"].startswith("socket:"), info)
            self.assertTrue(info["cloexec"], info)


@needs_trovex
class ServiceTestHooksTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(self.addCleanup)
        self.tree = make_tree(self.box.root)

    def start(self, *extra):
        service = RealService(self.box, self.tree, *extra)
        self.addCleanup(service.stop)

    def test_old_protocol_version_is_too_old(self):
        self.start("--test-protocol-version", "0")
        results = self.box.run([{"call": "check"}, {"call": "find", "text": "alpha"}])
        self.assertEqual([r["status"] for r in results], [TOO_OLD, TOO_OLD])

    def test_stalled_reply_times_out_and_the_next_call_recovers(self):
        self.start("--test-reply-delay-ms", "2500")
        started = time.monotonic()
        results = self.box.run([{"call": "check"}, {"call": "find", "text": "alpha", "timeout": 1000},
                                {"call": "fds"}])
        self.assertEqual([r.get("status") for r in results[:2]], [OK, TIMEOUT])
        self.assertLess(time.monotonic() - started, 2.4, "the time-out must not wait for the reply")
        self.assertEqual(results[1]["batches"], [])
        sockets = [fd for fd in results[2]["fds"].values() if fd["target"].startswith("socket:")]
        self.assertEqual(sockets, [], "a timed-out exchange must drop its connection")
        # A longer time-out outlasts the stall.
        res = self.box.find(text="alpha", timeout=6000)
        self.assertEqual(only_batch(self, res)["paths"], expected_matches(self.tree, text="alpha"))


@needs_trovex
class LaunchTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(self.addCleanup)
        self.tree = make_tree(self.box.root)
        conf_dir = os.path.join(self.box.env["XDG_CONFIG_HOME"], "trovex")
        os.mkdir(conf_dir)
        with open(os.path.join(conf_dir, "config"), "w") as f:
            f.write("# written by the test\nroot = %s\n" % self.tree)
        self.addCleanup(self.stop_launched)

    def launched_pids(self):
        return find_processes_with_env(TROVEX, "XDG_RUNTIME_DIR", self.box.runtime_dir)

    def stop_launched(self):
        subprocess.run([TROVEX, "stop"], env=self.box.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20)
        for pid in self.launched_pids():
            os.kill(pid, signal.SIGKILL)

    def test_launch_starts_the_service_detached_and_a_search_works(self):
        marker = self.box.path("inherited-marker")
        results = self.box.run([{"call": "check"}, {"call": "open_marker", "path": marker},
                                {"call": "launch"}, {"call": "zombies"},
                                {"call": "find", "text": "alpha", "dirs": 1}, {"call": "check"},
                                {"call": "launch"}])
        self.assertEqual(results[0]["status"], NOT_RUNNING)
        self.assertEqual(results[2]["status"], OK)
        self.assertEqual(results[3]["zombies"], [], "the launcher's child was not reaped")
        self.assertEqual(only_batch(self, results[4])["paths"],
                         expected_matches(self.tree, text="alpha", dirs=1))
        self.assertEqual(results[5]["status"], OK)
        self.assertEqual(results[6]["status"], OK, "launching a running service is a no-op")

        pids = self.launched_pids()
        self.assertEqual(len(pids), 1, "exactly one service must be running")
        pid = pids[0]
        # Detached: its own session, nothing of the caller's descriptors.
        self.assertEqual(os.getsid(pid), pid)
        targets = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                targets.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:
                pass
        self.assertNotIn(marker, targets)
        for fd in ("0", "1", "2"):
            self.assertEqual(os.readlink("/proc/%d/fd/%s" % (pid, fd)), "/dev/null")

    def test_no_launch_while_a_service_answers(self):
        # Busy for the whole check, or broken: it is running, and a second
        # one would only find that out after the launch's own wait.
        copy = self.box.library_copy("fakebin")
        marker = self.box.path("launched")
        self.box.script(self.box.path("fakebin", "trovex"), "touch %s\nexit 0\n" % marker)
        rows = [("busy for good", send_then_wait(error(BUSY))),
                ("garbage instead of a greeting", send_then_wait(b"HTTP/1.1 400 Bad\r\n\r\n"))]
        for name, script in rows:
            with self.subTest(name):
                service = FakeService(self.box.runtime_dir, script)
                try:
                    (launch,) = self.box.run([{"call": "launch"}], library=copy, env=dict(self.box.env, PATH=""))
                finally:
                    service.close()
                    os.unlink(os.path.join(service.socket_dir, "socket"))
                self.assertEqual(launch["status"], COMM_FAILED)
                self.assertFalse(os.path.exists(marker), "a second service was started")

    def test_a_program_another_user_could_have_put_there_is_not_started(self):
        # Found on PATH; the library's own folder holds none.
        copy = self.box.library_copy("libonly")
        marker = self.box.path("launched")
        rows = [("folder all may write to", "open", 0o777, 0o755, "open may be written by others"),
                ("file all may write to", "shut", 0o755, 0o757, "trovex may be written by others"),
                ("file its group may write to", "shut-group", 0o755, 0o775, "trovex may be written by others")]
        for name, folder, folder_mode, file_mode, reason in rows:
            with self.subTest(name):
                # Exits at once, failing, so that a launch does not wait for it.
                # Python, not a shell: it runs with the sanitizer runtime that
                # a sanitized build preloads, which a shell cannot start with.
                program = self.box.script(self.box.path(folder, "trovex"),
                                          "open(%r, 'w').close()\nraise SystemExit(3)\n" % marker,
                                          interpreter=sys.executable)
                os.chmod(program, file_mode)
                os.chmod(os.path.dirname(program), folder_mode)
                errors = []
                (launch,) = self.box.run([{"call": "launch"}], library=copy,
                                         env=dict(self.box.env, PATH=os.path.dirname(program)), errors=errors)
                self.assertEqual(launch["status"], NOT_INSTALLED)
                self.assertFalse(os.path.exists(marker), "the program was started")
                self.assertRegex(errors[0].decode(), r"^trovex not started: /.*%s\n$" % reason)
                os.chmod(os.path.dirname(program), 0o755)
        # The same program, once only its owner may change it, is started.
        os.chmod(program, 0o755)
        self.box.run([{"call": "launch"}], library=copy, env=dict(self.box.env, PATH=os.path.dirname(program)))
        self.assertTrue(os.path.exists(marker))

    def test_launch_of_a_failing_service_returns_a_status(self):
        # A trovex beside the library that exits at once with a failure.
        copy = self.box.library_copy("fakebin")
        self.box.script(self.box.path("fakebin", "trovex"), "exit 3\n")
        results = self.box.run([{"call": "launch"}, {"call": "zombies"}], library=copy,
                               env=dict(self.box.env, PATH=""))
        self.assertEqual(results[0]["status"], NOT_RUNNING)
        self.assertLess(results[0]["seconds"], 5, "a child that failed must not be waited out")
        self.assertEqual(results[1]["zombies"], [])


if __name__ == "__main__":
    if not LIBRARY:
        sys.exit("RIVOVIDIR_LIBRARY is not set")
    unittest.main()
