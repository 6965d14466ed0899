"""Awkward input end to end, on the real stack: the longest search text a
command line can carry and a 1 MiB one through the library, numbers at the
32-bit limits, names of 255 bytes, paths of 4095 and of 65,536 bytes (the
longest the service returns, -d= and -e= naming folders that long) and every
byte value but '/' in names. Each gives a clear answer, and nothing is lost: found,
printed byte for byte and written to the -o file byte for byte.
"""

import ctypes
import json
import os
import subprocess
import sys
import unittest

from private_service import TROVEX
from stack import XTROV, Sandbox, Service, tree_order, walk

LIBRARY = os.environ.get("RIVOVIDIR_LIBRARY", "")
# Sanitizer runtimes the child interpreter must load ahead of the library.
PRELOAD = os.environ.get("RIVOVIDIR_PRELOAD", "")
# One argument of a new program may be this long on Linux (MAX_ARG_STRLEN,
# its terminating NUL included).
LONGEST_ARGUMENT = 32 * 4096 - 1


def num_path(tree, i):
    return [os.path.join(tree, b"numbers", b"num_%04d" % i)]


def long_path_below(base, total):
    """Creates folders below base so that base/.../file is exactly total bytes
    (each made relative to its parent: past 4095 bytes no path reaches it);
    returns it."""
    os.makedirs(base)
    path = base
    parent = os.open(base, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while len(path) + 1 + 255 < total - 1 - 10:
            part = b"d" * 200
            os.mkdir(part, dir_fd=parent)
            child = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=parent)
            os.close(parent)
            parent, path = child, os.path.join(path, part)
        name = b"deepfile" + b"f" * (total - len(path) - 1 - len(b"deepfile"))
        assert 0 < len(name) <= 255
        os.close(os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=parent))
    finally:
        os.close(parent)
    path = os.path.join(path, name)
    assert len(path) == total, len(path)
    return path


@unittest.skipUnless(XTROV and TROVEX and os.access(TROVEX, os.X_OK), "xtrov or trovex not built")
class BadInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Sandbox()
        cls.tree = cls.box.path("tree")
        cls.numbers = cls.box.make_files(os.path.join(cls.tree, b"numbers"), [b"num_%04d" % i for i in range(2500)])
        byte_values = [v for v in range(1, 256) if v != ord("/")]
        cls.bytes_names = cls.box.make_files(os.path.join(cls.tree, b"bytes"),
                                             [b"b" + bytes([v]) + b"x" for v in byte_values])
        cls.long_name = cls.box.make_files(os.path.join(cls.tree, b"long"), [b"L" * 251 + b".txt"])[0]
        cls.long_path = long_path_below(os.path.join(cls.tree, b"deep"), 4095)
        cls.longest_path = long_path_below(os.path.join(cls.tree, b"deepest"), 65536)
        cls.svc = Service(cls.box, [cls.tree])

    @classmethod
    def tearDownClass(cls):
        try:
            cls.svc.stop_cleanly()
        finally:
            cls.box.cleanup()

    def search(self, *args):
        return self.box.xtrov([a if isinstance(a, bytes) else a.encode() for a in args])

    def assert_found(self, args, expected):
        """stdout holds exactly `expected`, and so does the -o file (with CR LF)."""
        run = self.search(*args)
        self.assertEqual(run.stdout, b"".join(p + b"\n" for p in expected), run.stderr)
        self.assertEqual(run.returncode, 0)
        target = self.box.path("out.txt")
        run = self.search(*args, b"-o=" + target)
        self.assertEqual((run.stdout, run.returncode), (b"", 0))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"".join(p + b"\r\n" for p in expected))

    def test_numbers_at_the_32_bit_limits(self):
        everything = tree_order(self.numbers)
        rows = [
            ("largest limit", ["-t=2147483647"], everything),
            ("smallest limit is no limit", ["-t=-2147483648"], everything),
            ("largest limit in hexadecimal", ["-t=$7FFFFFFF"], everything),
            ("largest start", ["-t=0", "-b=2147483647"], []),
            ("smallest start is the first", ["-t=3", "-b=-2147483648"], everything[:3]),
            ("start and limit both largest", ["-t=2147483647", "-b=2147483647"], []),
            ("last match alone", ["-t=2147483647", "-b=2499"], everything[2499:]),
            ("one past the largest is no number", ["-t=2147483648"], everything[:100]),
        ]
        for name, args, expected in rows:
            with self.subTest(name):
                self.assert_found(["num_"] + args, expected)

    def test_every_byte_value_in_a_name(self):
        # '?' is one byte: the pattern finds every one of them.
        self.assert_found(["b?x", "-all"], tree_order(self.bytes_names))
        # Names that are a word of their own (no blank, no wildcard) found by themselves.
        for value in (1, 9, 10, 13, 27, 34, 39, 92, 127, 128, 160, 255):
            name = b"b" + bytes([value]) + b"x"
            if value in (9, 34):
                continue  # a tab splits the search text, a quote opens a quoted part: both below
            with self.subTest(value=value):
                self.assert_found([name, "-c"], [os.path.join(self.tree, b"bytes", name)])
        self.assert_found([b'"b\tx"'], [os.path.join(self.tree, b"bytes", b"b\tx")])
        self.assert_found([b"regex:^b\\x22x$"], [os.path.join(self.tree, b"bytes", b'b"x')])

    def test_name_of_255_bytes_and_path_of_4095(self):
        self.assertEqual(len(os.path.basename(self.long_name)), 255)
        self.assert_found(["L" * 200], [self.long_name])
        self.assert_found([os.path.basename(self.long_name)], [self.long_name])
        self.assert_found(["deepfile", b"-d=" + os.path.join(self.tree, b"deep")], [self.long_path])
        self.assert_found(["-all", "-d=" + os.path.dirname(self.long_path).decode(), "*"], [self.long_path])

    def test_folders_as_long_as_the_longest_path(self):
        folder = os.path.dirname(self.longest_path)
        self.assertGreater(len(folder), 65000)
        self.assert_found(["-all", b"-d=" + folder, "*"], [self.longest_path])
        self.assert_found(["deepfile", b"-e=" + folder], [self.long_path])
        self.assert_found(["deepfile", b"-d=" + os.path.dirname(folder), b"-e=" + folder], [])

    def test_forms_of_the_search_text(self):
        numbers = os.path.join(self.tree, b"numbers")
        num = lambda *ids: [os.path.join(numbers, b"num_%04d" % i) for i in ids]  # noqa: E731
        rows = [
            ("quoted blank", [b'"b x"'], [os.path.join(self.tree, b"bytes", b"b x")]),
            ("not", [b"num_004 !num_0042"], num(40, 41, 43, 44, 45, 46, 47, 48, 49)),
            ("alternatives", [b"num_0042|NUM_2001"], num(42, 2001)),
            ("extension", [b"ext:TXT"], [self.long_name]),
            ("regex", [b"regex:^num_00(4[2-4])$"], num(42, 43, 44)),
            ("not, with -or", [b"num_000 !regex:[1-8]$ num_2499", b"-or"], num(0, 9, 2499)),
        ]
        for name, args, expected in rows:
            with self.subTest(name):
                self.assert_found(args, expected)

    def test_a_regex_that_cannot_run_fails_the_search(self):
        for args in ([b"regex:num_(0"], [b"regex:num_(0", b"-count"], [b"num", b"!regex:[z-a]", b"-or", b"-all"]):
            with self.subTest(args=args):
                run = self.search(*args)
                self.assertEqual(run.stdout, b"\n")
                self.assertEqual(run.returncode, 1)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertIn(b"regular expression", lines[0])
                self.assertFalse(os.path.exists(self.box.path("refused.txt")))
        run = self.search(b"regex:(", b"-o=" + self.box.path("refused.txt"))
        self.assertEqual((run.stdout, run.returncode), (b"\n", 1))
        self.assertFalse(os.path.exists(self.box.path("refused.txt")), "no output file for a refused search")
        # The service goes on serving.
        self.assert_found([b"num_0042"], num_path(self.tree, 42))

    def test_longest_search_text_of_a_command_line(self):
        # 13 000 words that match nothing, then one word, as one argument.
        filler = b"".join(b"zz%07d " % i for i in range((LONGEST_ARGUMENT - 8) // 10))
        folder = b"-d=" + os.path.dirname(self.long_name)
        for last, expected in ((b"L" * 8, [self.long_name]), (b"num_0042", [])):
            with self.subTest(last=last):
                text = filler + last
                text = b" " * (LONGEST_ARGUMENT - len(text)) + text
                self.assertEqual(len(text), LONGEST_ARGUMENT)
                # Below one small folder, so that 13 000 words over every entry
                # stay inside the tool's second of allowed silence (see
                # docs/robustness.md); the text itself is carried whole.
                self.assert_found([text, "-or", folder], expected)

    @unittest.skipUnless(LIBRARY, "RIVOVIDIR_LIBRARY not set")
    def test_search_text_of_a_mebibyte_through_the_library(self):
        # The library in a child interpreter: a sanitizer build needs its
        # runtime preloaded there, and the interpreter's own leaks are not ours.
        env = dict(self.box.env)
        if PRELOAD:
            env.update(LD_PRELOAD=PRELOAD, ASAN_OPTIONS="detect_leaks=0")
        for words, expected in ((b"num_0042", 1), (b"nothing_here", 0)):
            with self.subTest(words=words):
                text = (b"q" * 1023 + b" ") * 1023 + words
                text += b" " * ((1 << 20) - len(text))
                self.assertEqual(len(text), 1 << 20)
                child = subprocess.run([sys.executable, __file__, "--find-via-library"], input=text,
                                       capture_output=True, env=env, timeout=120)
                self.assertEqual(child.returncode, 0, child.stderr)
                answer = json.loads(child.stdout)
                self.assertEqual(answer["status"], 0)
                self.assertEqual(answer["paths"], [os.path.join(self.tree, b"numbers", words).decode()]
                                 if expected else [])


def find_via_library():
    """Child side: one search through the built library, -or, with the text read from stdin."""
    text = sys.stdin.buffer.read()
    lib = ctypes.CDLL(LIBRARY)
    callback_type = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int32, ctypes.c_int32,
                                     ctypes.c_uint32)
    found = []

    def on_batch(matches, count, total, reserved):
        found.extend(matches[i].decode() for i in range(count))

    callback = callback_type(on_batch)
    lib._Find.restype = ctypes.c_int32
    lib._Find.argtypes = [ctypes.c_char_p, callback_type, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                          ctypes.c_int32, ctypes.c_int32] + [ctypes.c_uint32] * 6
    status = lib._Find(text, callback, b"", b"", b"", 100, 0, 1, 0, 0, 0, 1, 60000)
    print(json.dumps({"status": status, "paths": found}))


if __name__ == "__main__":
    if sys.argv[1:] == ["--find-via-library"]:
        find_via_library()
    else:
        unittest.main(argv=[sys.argv[0], "-v"])
