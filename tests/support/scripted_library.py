"""The scripted client library (tests/fakelib) as the end-to-end tests of
xtrov drive it: the paths it makes up, the `path` line of its scenario file,
and its call log read back. Both formats are described at the top of
tests/fakelib/scripted_rivovidir.cpp.
"""

import os
import tempfile
import unittest


def path(i):
    """The path the library gives for match i."""
    return b"/fake/dir/file%06d" % i


def lines(indexes, end=b"\n", quote=b""):
    return b"".join(quote + path(i) + quote + end for i in indexes)


def scenario_path_line(index, name):
    """A `path` line of a scenario; every awkward byte as a hex escape."""
    text = "".join(chr(b) if 0x20 < b < 0x7F and b != 0x5C else "\\x%02X" % b for b in name)
    return "path %d %s\n" % (index, text)


def unquote(field):
    """A logged string back to bytes; None for a null pointer."""
    if field == "NULL":
        return None
    assert field[0] == '"' and field[-1] == '"', field
    body, out, i = field[1:-1], bytearray(), 0
    while i < len(body):
        c = body[i]
        if c == "\\":
            nxt = body[i + 1]
            if nxt == "x":
                out.append(int(body[i + 2:i + 4], 16))
                i += 4
                continue
            out += {"\\": b"\\", '"': b'"', "t": b"\t", "n": b"\n", "r": b"\r"}[nxt]
            i += 2
            continue
        out += c.encode("latin-1")
        i += 1
    return bytes(out)


class Request:
    """One logged _Find call."""

    FIELDS = ("term", "callback", "include", "exclude", "unused", "page", "index",
              "match_any", "whole_word", "case_sensitive", "return_dirs", "return_files", "timeout")

    def __init__(self, fields):
        self.number = int(fields[0])
        args = fields[1:]
        assert len(args) == 13, fields
        for name, value in zip(self.FIELDS, args):
            if name in ("term", "include", "exclude", "unused"):
                value = unquote(value)
            elif name != "callback":
                value = int(value)
            setattr(self, name, value)

    def __repr__(self):
        return "Request(%d, page=%d, index=%d)" % (self.number, self.page, self.index)


class CallLog:
    """The library's call log: every call, the requests and the callbacks."""

    def __init__(self, text):
        self.events = [line.split("\t") for line in text.splitlines()]
        self.requests = [Request(e[1:]) for e in self.events if e[0] == "_Find"]
        self.callbacks = [e for e in self.events if e[0] == "callback"]
        self.names = [e[0] for e in self.events]

    def pages(self):
        """(page size, start index) of each request."""
        return [(r.page, r.index) for r in self.requests]


class Run(CallLog):
    """A finished run of xtrov: its exit status, its output and the calls it made."""

    def __init__(self, returncode, stdout, stderr, log_text, workdir):
        super().__init__(log_text)
        self.returncode, self.stdout, self.stderr, self.workdir = returncode, stdout, stderr, workdir


class ScriptedLibraryCase(unittest.TestCase):
    """A fresh work folder for each test, holding the scenario the library
    reads and the call log it writes; a suite gives how the tool is run."""

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.workdir = os.path.realpath(self._tmp.name)
        self.log_path = os.path.join(self.workdir, "calls.log")
        self.scenario_path = os.path.join(self.workdir, "scenario.txt")

    def tearDown(self):
        self._tmp.cleanup()

    def write_scenario(self, scenario):
        """The scenario of the next run, with no call log yet."""
        with open(self.scenario_path, "w", encoding="latin-1") as f:
            f.write(scenario)
        if os.path.exists(self.log_path):
            os.remove(self.log_path)

    def read_log(self):
        if not os.path.exists(self.log_path):
            return ""
        with open(self.log_path, encoding="latin-1") as f:
            return f.read()

    def requests(self):
        return CallLog(self.read_log()).requests

    def file(self, name):
        with open(os.path.join(self.workdir, name), "rb") as f:
            return f.read()

    def put_file(self, name, content):
        with open(os.path.join(self.workdir, name), "wb") as f:
            f.write(content)

    def assertSuccess(self, run, stdout):
        self.assertEqual(run.stdout, stdout)
        self.assertEqual(run.returncode, 0, run.stderr[-300:])
