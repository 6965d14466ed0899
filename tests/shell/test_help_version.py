"""End-to-end: the built xtrov in help and version mode, byte for byte.

Run by CTest with the paths of the built programs and of the stored help text.
"""
import argparse
import ctypes
import hashlib
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import tty
import unittest

ARGS = None

# The help text, typed here independently of the stored file.
HELP_LINES = [
    "Basic Syntax ",
    "xtrov [searchterm] [options]",
    "",
    "Quick Start",
    "------------",
    "xtrov readme",
    'Finds every file with matches "readme"',
    "",
    "xtrov game.exe -d=c:\\downloads\\ -t=10",
    "Finds every file matches game.exe inside c:\\downloads\\ folder, return maximum ",
    "of 10 matches",
    "",
    'xtrov "readme txt"',
    'Finds every file with matches "readme" and "txt", if searching more than one word',
    "search terms need to be quoted.",
    "",
    'xtrov "readme" -all -o="f:\\report\\readmefiles.txt"',
    'Finds every file with matches "readme" and dump result to "f:\\report\\readmefiles.txt"',
    "",
    'xtrov "account ledger"',
    'Finds files matches "account" and "ledger"',
    "",
    'xtrov "account ledger" -or',
    'Finds files matches either "account" or "ledger"',
    "",
    "",
    "Search Options",
    "--------------",
    "-d=[include directory]  Limit search to [directory]",
    "-e=[exclude directory]  Exclude search to [directory]",
    "-w                      Matches wholeword only",
    "-or                     Match any word",
    "-c                      Case sensitive search",
    "-dd                     Return directories only",
    "-df                     Return directories and files that matches",
    "",
    "Output Control",
    "--------------",
    "-t                      Total number matches to return",
    "-b                      Return matches from this index",
    "-count                  Return number of matches only",
    "-all                    Return all results",
    "-o=[filename]           Output result to [filename]",
    "-quote=[d|s]            Add double/single quote around filename",
    "-p                      Paged display",
    "",
    "Other Options",
    "-------------",
    "-h                      Show this help",
    "-v                      Show version",
    "",
    "",
]
HELP_BYTES = "".join(line + "\r\n" for line in HELP_LINES).encode("ascii")

DEBUGGER_PAUSE_MESSAGE = "执行完毕.调试等待,按任意键继续...".encode("gbk")


def product_address():
    with open(ARGS.product_address_header, encoding="ascii") as header:
        match = re.search(r'kProductWebAddress\[\]\s*=\s*"([^"]*)"', header.read())
    if not match:
        raise AssertionError("no web address in " + ARGS.product_address_header)
    return match.group(1).encode("ascii")


def banner():
    return (b"xtrov - Quorvex command line search tool, for more info on Quorvex\\nplease go to "
            + product_address() + b"\n")


def isolated_environment(home):
    # Nothing here may reach a real search service, whatever mode it picks.
    env = dict(os.environ)
    env.update({"HOME": home, "XDG_RUNTIME_DIR": home, "XDG_CONFIG_HOME": home, "XDG_STATE_HOME": home})
    return env


class XtrovTestCase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)
        self.env = isolated_environment(self.home.name)

    def run_xtrov(self, *arguments, program=None, stdout=subprocess.PIPE):
        result = subprocess.run([program or ARGS.xtrov, *arguments], stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, env=self.env, timeout=60)
        self.assertEqual(result.stderr, b"", "nothing goes to standard error")
        return result


class StoredHelpTextTest(unittest.TestCase):
    def test_stored_file_is_the_typed_text(self):
        with open(ARGS.help_file, "rb") as stored:
            data = stored.read()
        self.assertEqual(len(HELP_LINES), 52)
        self.assertEqual(len(HELP_BYTES), 1604)
        self.assertEqual(len(data), 1604)
        self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(HELP_BYTES).hexdigest())

    def test_stored_file_is_plain_ascii_with_crlf(self):
        with open(ARGS.help_file, "rb") as stored:
            data = stored.read()
        self.assertTrue(all(32 <= byte < 127 or byte in (13, 10) for byte in data))
        self.assertEqual(data.count(b"\r\n"), 52)
        self.assertEqual(data.count(b"\n"), 52)
        self.assertTrue(data.endswith(b"\r\n\r\n\r\n"))


class HelpModeTest(XtrovTestCase):
    def test_help_switches_and_no_arguments_print_banner_and_help(self):
        for arguments in ([], ["-h"], ["/h"], ["/H"], ["/?"], ["-help"], ["-Help"], [""], ["-v", "-h"],
                          ["-h", "-v"], ["readme", "-h"]):
            with self.subTest(arguments=arguments):
                result = self.run_xtrov(*arguments)
                self.assertEqual(result.stdout, banner() + HELP_BYTES)
                self.assertEqual(result.returncode, 0)

    def test_help_into_a_file_is_banner_line_and_the_stored_bytes(self):
        path = os.path.join(self.home.name, "help.txt")
        with open(path, "wb") as output:
            result = self.run_xtrov("-h", stdout=output)
        self.assertEqual(result.returncode, 0)
        with open(path, "rb") as written:
            data = written.read()
        first_line_end = data.index(b"\n") + 1
        self.assertEqual(data[:first_line_end], banner())
        help_part = data[first_line_end:]
        self.assertEqual(len(help_part), 1604)
        self.assertEqual(hashlib.sha256(help_part).hexdigest(), hashlib.sha256(HELP_BYTES).hexdigest())

    def test_banner_is_one_line_with_a_backslash_n(self):
        first_line = self.run_xtrov("-h").stdout.split(b"\n")[0]
        self.assertIn(b"Quorvex\\nplease", first_line)
        self.assertNotIn(b"\r", first_line)

    def test_build_without_help_text_reports_the_missing_resource(self):
        result = self.run_xtrov("-h", program=ARGS.xtrov_noreadme)
        self.assertEqual(result.stdout, banner() + b"EResNotFound: Resource README not found\n")
        self.assertEqual(result.returncode, 2)

    def test_full_disk_is_reported_as_failure_without_crash(self):
        with open("/dev/full", "wb") as full:
            result = self.run_xtrov("-h", stdout=full)
        self.assertEqual(result.returncode, 2)

    def test_closed_pipe_is_reported_as_failure_without_crash(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = self.run_xtrov("-h", stdout=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(result.returncode, 2, "the write fails instead of the process being killed")


class VersionModeTest(XtrovTestCase):
    def test_version_switch_prints_banner_and_file_version(self):
        for arguments in (["-v"], ["-V"], ["-v", "readme"], ["readme", "-v", "-t=5"]):
            with self.subTest(arguments=arguments):
                result = self.run_xtrov(*arguments)
                self.assertEqual(result.stdout, banner() + b"Version: 0.1.0.0\n")
                self.assertEqual(result.returncode, 0)


PTRACE_TRACEME = 0
PTRACE_CONT = 7
TRACE_REFUSED = 99


def run_traced(program, arguments, stdout_fd, env, stdin_fd=None):
    """Runs `program` as a child traced by this process; returns its exit code."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.restype = ctypes.c_long
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(os.open(os.devnull, os.O_RDONLY) if stdin_fd is None else stdin_fd, 0)
            os.dup2(stdout_fd, 1)
            if libc.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
                os._exit(TRACE_REFUSED)
            os.execve(program, [program, *arguments], env)
        finally:
            os._exit(127)
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status):
            return os.WEXITSTATUS(status)
        if os.WIFSIGNALED(status):
            return -os.WTERMSIG(status)
        if os.WIFSTOPPED(status):
            stop = os.WSTOPSIG(status)
            deliver = 0 if stop == signal.SIGTRAP else stop
            libc.ptrace(PTRACE_CONT, pid, None, ctypes.c_void_p(deliver))


class DebuggerPauseTest(XtrovTestCase):
    @unittest.skipUnless(sys.platform.startswith("linux"), "ptrace as on Linux")
    def test_traced_run_ends_with_empty_line_and_pause_message(self):
        path = os.path.join(self.home.name, "traced.txt")
        env = dict(self.env)
        # The leak checker of a sanitizer build cannot run under a tracer.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        with open(path, "wb") as output:
            code = run_traced(ARGS.xtrov, ["-h"], output.fileno(), env)
        if code == TRACE_REFUSED:
            self.skipTest("this system does not allow tracing a child")
        self.assertEqual(code, 0)
        with open(path, "rb") as written:
            data = written.read()
        self.assertEqual(len(DEBUGGER_PAUSE_MESSAGE), 33)
        self.assertEqual(data, banner() + HELP_BYTES + b"\n" + DEBUGGER_PAUSE_MESSAGE + b"\n")

    @unittest.skipUnless(sys.platform.startswith("linux"), "ptrace as on Linux")
    def test_pause_takes_the_whole_key_from_a_terminal(self):
        # An arrow key sends three bytes; the pause must take all of them.
        master, slave = pty.openpty()
        try:
            os.write(master, b"\x1b[A")
            env = dict(self.env)
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
            with open(os.devnull, "wb") as output:
                code = run_traced(ARGS.xtrov, ["-v"], output.fileno(), env, stdin_fd=slave)
            if code == TRACE_REFUSED:
                self.skipTest("this system does not allow tracing a child")
            self.assertEqual(code, 0)
            tty.setraw(slave, termios.TCSANOW)
            left = os.read(slave, 64) if select.select([slave], [], [], 0.2)[0] else b""
            self.assertEqual(left, b"")
        finally:
            os.close(master)
            os.close(slave)

    def test_untraced_run_has_no_pause_message(self):
        self.assertNotIn(DEBUGGER_PAUSE_MESSAGE, self.run_xtrov("-v").stdout)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--xtrov", required=True)
    parser.add_argument("--xtrov-noreadme", required=True)
    parser.add_argument("--help-file", required=True)
    parser.add_argument("--product-address-header", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
