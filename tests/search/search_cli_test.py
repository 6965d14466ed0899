"""End-to-end tests of searching with xtrov against the scripted client library.

The test runs the built xtrov with LD_LIBRARY_PATH pointing at the scripted
library, gives it a scenario file and reads back the library's call log (both
formats are described at the top of tests/fakelib/scripted_rivovidir.cpp).

Environment (set by CTest): XTROV_BIN, the xtrov executable; XTROV_FAKE_LIB_DIR,
the folder that holds the scripted librivovidir.so; PYTHONPATH with
tests/support.

Runs are started in a session of their own, so they have no controlling
terminal: `-p` then gets no window height and pages of 25. The terminal cases
run xtrov on a pseudo-terminal with a set number of rows.
"""

import fcntl
import os
import shutil
import struct
import subprocess
import sys
import termios
import unittest

from child_output import ReadStream
from cli_cases import TERMINAL_NAMES, TERMINAL_NAMES_SCENARIO, WINDOW_ROWS, LaunchPromptCases, LibraryThreadCases, \
    OutputFailureCases, OutputFormCases, PageCases, RequestArgumentCases, StatusCases
from scripted_library import Run, ScriptedLibraryCase, lines
from terminal import Terminal, needs_pexpect
from xtrov_texts import PAUSE, STATUS_LINES

XTROV = os.environ.get("XTROV_BIN", "")
FAKE_LIB_DIR = os.environ.get("XTROV_FAKE_LIB_DIR", "")
PARTIAL_LIB_DIR = os.environ.get("XTROV_PARTIAL_LIB_DIR", "")

RUN_TIMEOUT = 60


class SearchCase(ScriptedLibraryCase):
    """Starts xtrov in a fresh folder with a scenario and collects what it did."""

    RUN_TIMEOUT = RUN_TIMEOUT
    ENTER = b"\n"

    @staticmethod
    def tool_path(host_path):
        return host_path

    def setUp(self):
        if not XTROV or not FAKE_LIB_DIR:
            self.fail("XTROV_BIN and XTROV_FAKE_LIB_DIR must be set")
        super().setUp()

    def environment(self, scenario, extra=None):
        self.write_scenario(scenario)
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = FAKE_LIB_DIR
        env["XTROV_FAKE_SCENARIO"] = self.scenario_path
        env["XTROV_FAKE_LOG"] = self.log_path
        env.pop("XTROV_TEST_CALLBACK_TIMEOUT_MS", None)
        env.update(extra or {})
        return env

    def run_xtrov(self, args, scenario, stdin=b"", env=None):
        proc = subprocess.run([XTROV] + list(args), input=stdin, capture_output=True, cwd=self.workdir,
                              env=self.environment(scenario, env), timeout=RUN_TIMEOUT, start_new_session=True)
        return Run(proc.returncode, proc.stdout, proc.stderr, self.read_log(), self.workdir)

    def start_xtrov(self, args, scenario, env=None, **kwargs):
        return subprocess.Popen([XTROV] + list(args), cwd=self.workdir, env=self.environment(scenario, env),
                                start_new_session=True, **kwargs)

    def start_on_terminal(self, args, scenario, rows=24, **modes):
        """xtrov on a terminal of its own (terminal.Terminal, which takes the modes)."""
        return Terminal([XTROV] + list(args), self.environment(scenario), cwd=self.workdir, rows=rows,
                        timeout=RUN_TIMEOUT, **modes)



class TestScriptedLibrary(SearchCase):
    def test_the_scripted_library_is_the_one_loaded(self):
        # Only the scripted library answers readiness with "not installed" here.
        run = self.run_xtrov(["readme"], "check 9\n")
        self.assertEqual(run.stdout, STATUS_LINES[9] + b"\n")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.names, ["CheckRequirement"])

    def test_a_library_without_one_of_the_functions_stops_the_program_before_it_runs(self):
        # The same scripted library, LaunchTrovex left out: without binding at
        # load the program would search and print, and fail only at a launch.
        self.assertTrue(PARTIAL_LIB_DIR, "XTROV_PARTIAL_LIB_DIR must be set")
        run = self.run_xtrov(["readme"], "matches 3\n", env={"LD_LIBRARY_PATH": PARTIAL_LIB_DIR})
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.names, [])
        self.assertNotEqual(run.returncode, 0)
        self.assertIn(b"LaunchTrovex", run.stderr)

    def test_help_and_version_modes_never_ask_the_library(self):
        # A scenario that would print a status line or search, were it asked.
        for args, tail in (([], b"Basic Syntax \r\n"), (["-h", "-v"], b"Basic Syntax \r\n"),
                           (["readme", "-v"], b"Version: 0.1.0.0\n"), (["-v", "-t=5", "-p"], b"Version: 0.1.0.0\n")):
            with self.subTest(args=args):
                run = self.run_xtrov(args, "check 9\nmatches 10\n")
                self.assertEqual(run.names, [])
                self.assertTrue(run.stdout.startswith(b"xtrov - Quorvex command line search tool"), run.stdout[:80])
                self.assertIn(b"\n" + tail, run.stdout)
                self.assertEqual(run.returncode, 0)


class TestPages(PageCases, SearchCase):
    def test_paged_display_without_a_terminal_uses_pages_of_25(self):
        # Default limit 100: four pages, a pause between each two, none after the last.
        run = self.run_xtrov(["x", "-p"], "matches 1000\n", stdin=b"\n" * 10)
        self.assertEqual(run.pages(), [(25, 0), (25, 25), (25, 50), (25, 75)])
        expected = PAUSE.join(lines(range(i, i + 25)) for i in range(0, 100, 25))
        self.assertSuccess(run, expected)

    def test_paged_display_limit_below_the_page(self):
        run = self.run_xtrov(["x", "-p", "-t=10"], "matches 1000\n")
        self.assertEqual(run.pages(), [(10, 0)])
        self.assertSuccess(run, lines(range(10)))

    def test_pause_at_end_of_input_returns_at_once(self):
        run = self.run_xtrov(["x", "-p", "-t=60"], "matches 1000\n", stdin=b"")
        self.assertEqual(run.pages(), [(25, 0), (25, 25), (10, 50)])
        self.assertSuccess(run, lines(range(0, 25)) + PAUSE + lines(range(25, 50)) + PAUSE + lines(range(50, 60)))


class TestRequestArguments(RequestArgumentCases, SearchCase):
    def test_every_request_carries_the_same_texts_and_time_out(self):
        run = self.run_xtrov(["account ledger", "-d=/home/a b", "-e=/home/a b/tmp", "-t=0"], "matches 4500\n")
        self.assertEqual(len(run.requests), 3)
        for r in run.requests:
            self.assertEqual(r.term, b"account ledger")
            self.assertEqual(r.callback, "callback")
            self.assertEqual(r.include, b"/home/a b")
            self.assertEqual(r.exclude, b"/home/a b/tmp")
            self.assertEqual(r.unused, b"")
            self.assertEqual(r.timeout, 1000)


class TestOutputForms(OutputFormCases, SearchCase):
    pass


class TestStatuses(StatusCases, SearchCase):
    def test_refused_search_text_writes_an_empty_line(self):
        # The library has written the reason on standard error; the status has
        # no message of its own, as every status outside the table.
        for args in (["regex:("], ["regex:(", "-count"], ["regex:(", "-o=out.txt"]):
            with self.subTest(args=args):
                run = self.run_xtrov(args, "matches 10\nrequest 1 status=10 call=never\n")
                self.assertEqual(run.stdout, b"\n")
                self.assertEqual(run.returncode, 1)
                self.assertFalse(os.path.exists(os.path.join(self.workdir, "out.txt")))

    def test_status_after_a_delivered_page_asks_for_no_further_page(self):
        run = self.run_xtrov(["x", "-t=0"], "matches 10000\nrequest 2 status=3\n")
        self.assertEqual(len(run.requests), 2)
        self.assertEqual(run.stdout, lines(range(4000)) + STATUS_LINES[3] + b"\n")
        self.assertEqual(run.returncode, 1)

    def test_a_page_has_gone_out_before_the_next_is_asked_for(self):
        # Through a pipe: the whole first page arrives while the second is still on its way.
        proc = self.start_xtrov(["x", "-t=0"], "matches 2100\nrequest 2 delay=4000\n", stdout=subprocess.PIPE)
        try:
            out = ReadStream(proc.stdout.fileno(), RUN_TIMEOUT)
            first = lines(range(2000))
            out.read_until(lambda data: len(data) >= len(first), timeout=3)
            self.assertEqual(out.data, first)
            out.read_to_end()
            self.assertEqual(out.data, lines(range(2100)))
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()


class TestLibraryThreads(LibraryThreadCases, SearchCase):
    pass


class TestLaunchPrompt(LaunchPromptCases, SearchCase):
    pass


class TestFailures(OutputFailureCases, SearchCase):
    MISSING_FOLDER_REASON = b"No such file or directory\n"

    @staticmethod
    def missing_folder_names(full):
        # The message names the file by its full path, "." and ".." resolved.
        return [("missing/out.txt", "sync"), ("./missing/../missing//out.txt", "sync"), (full, "sync"),
                ("/./" + full[1:], "sync"), ("missing/out.txt", "thread delay=20")]


@needs_pexpect
class TestTerminal(SearchCase):
    """xtrov on a terminal whose window has a given number of rows; the note
    of a cut list comes on the same terminal."""

    def test_window_height_sets_the_page_size(self):
        # A terminal that gives no height: pages of 25.
        no_height = (0, ["-t=60"], 1000, [(25, 0), (25, 25), (10, 50)], range(0, 60), (60, 1000))
        for rows, args, matches, pages, written, cut in WINDOW_ROWS + [no_height]:
            with self.subTest(rows=rows, args=args):
                terminal = self.start_on_terminal(["x", "-p"] + args, "matches %d\n" % matches, rows)
                answered = terminal.answer_each(b"continue...", b"\r")
                self.assertEqual(terminal.finish(), 0)
                self.assertEqual([(r.page, r.index) for r in self.requests()], pages)
                groups = [lines(range(index, min(index + size, written.stop))) for size, index in pages]
                note = b"%d of %d shown; -all shows every one\n" % cut if cut else b""
                self.assertEqual(terminal.data().replace(b"\r\n", b"\n"), PAUSE.join(groups) + note)
                self.assertEqual(answered, len(pages) - 1)

    def test_pause_waits_for_enter(self):
        terminal = self.start_on_terminal(["x", "-p", "-t=25"], "matches 100\n", 10)
        try:
            terminal.wait_for(b"continue...\r\n\r\n")
            # Characters without Enter do not end the pause.
            terminal.type(b"abc")
            self.assertTrue(terminal.quiet_for(0.3))
            self.assertEqual(len(self.requests()), 1)
            terminal.type(b"\r")
            terminal.wait_for(b"continue...\r\n\r\n")
            self.assertEqual(len(self.requests()), 2)
            self.assertTrue(terminal.quiet_for(0.3))
            terminal.type(b"\r")
        finally:
            code = terminal.finish()
        self.assertEqual(code, 0)
        self.assertEqual([(r.page, r.index) for r in self.requests()], [(10, 0), (10, 10), (5, 20)])
        expected = lines(range(0, 10)) + PAUSE + lines(range(10, 20)) + PAUSE + lines(range(20, 25))
        self.assertEqual(terminal.data().replace(b"\r\n", b"\n"), expected + b"25 of 100 shown; -all shows every one\n")


def open_terminal(rows=24):
    """A pseudo-terminal that passes bytes through unchanged: no echo, no CR LF."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, 80, 0, 0))
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


class StreamsCase(SearchCase):
    """xtrov with standard output and standard error each on a terminal or a pipe."""

    def run_on(self, args, scenario, stdout="terminal", stderr="pipe", answers=0):
        ends, child = {}, {}
        for name, kind in (("stdout", stdout), ("stderr", stderr)):
            if kind == "terminal":
                master, slave = open_terminal(rows=5)
                ends[name], child[name] = master, slave
            else:
                read_end, write_end = os.pipe()
                ends[name], child[name] = read_end, write_end
        stdin = child["stdout"] if stdout == "terminal" else subprocess.DEVNULL
        proc = self.start_xtrov(args, scenario, stdin=stdin, stdout=child["stdout"], stderr=child["stderr"])
        for fd in child.values():
            os.close(fd)
        streams = {name: ReadStream(fd, RUN_TIMEOUT) for name, fd in ends.items()}
        try:
            # Enter for each pause of paged display, once its prompt has come.
            out = streams["stdout"]
            for answer in range(answers):
                out.read_until(lambda data: out.closed or data.count(b"continue...") > answer)
                if out.closed:
                    break
                os.write(ends["stdout"], b"\r")
            for stream in streams.values():
                stream.read_to_end()
            code = proc.wait(RUN_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for fd in ends.values():
                os.close(fd)
        return Run(code, streams["stdout"].data, streams["stderr"].data, self.read_log(), self.workdir)


class TestTerminalSafety(StreamsCase):
    # One row per kind of name, below /a: the path, and how a terminal shows it.
    NAMES = TERMINAL_NAMES
    SCENARIO = TERMINAL_NAMES_SCENARIO
    RAW = [name for _, name, _ in NAMES]

    def test_a_terminal_gets_names_that_could_act_on_it_quoted(self):
        run = self.run_on(["x"], self.SCENARIO, stdout="terminal")
        self.assertSuccess(run, b"".join(shown + b"\n" for _, _, shown in self.NAMES))

    def test_quote_text_stands_around_either_form(self):
        run = self.run_on(["x", "-quote=d"], self.SCENARIO, stdout="terminal")
        self.assertSuccess(run, b"".join(b'"' + shown + b'"\n' for _, _, shown in self.NAMES))

    def test_bash_reads_the_quoted_form_back_to_the_same_bytes(self):
        bash = shutil.which("bash")
        if not bash:
            self.skipTest("bash is not installed")
        run = self.run_on(["x"], self.SCENARIO, stdout="terminal")
        for (what, name, _), shown in zip(self.NAMES, run.stdout.split(b"\n")):
            if not shown.startswith(b"$'"):
                continue
            with self.subTest(what):
                back = subprocess.run([bash, "-c", b"printf %s " + shown], capture_output=True, check=True).stdout
                self.assertEqual(back, name)

    def test_paged_display_quotes_the_same_way(self):
        # A window of 5 rows: pages of 5, then the last one.
        run = self.run_on(["x", "-p"], self.SCENARIO, stdout="terminal", answers=1)
        shown = [shown + b"\n" for _, _, shown in self.NAMES]
        self.assertSuccess(run, b"".join(shown[:5]) + PAUSE + shown[5])

    def test_pipes_and_files_get_the_raw_bytes(self):
        run = self.run_on(["x"], self.SCENARIO, stdout="pipe")
        self.assertSuccess(run, b"".join(name + b"\n" for name in self.RAW))
        run = self.run_on(["x", "-o=out.txt"], self.SCENARIO, stdout="terminal")
        self.assertSuccess(run, b"")
        self.assertEqual(self.file("out.txt"), b"".join(name + b"\r\n" for name in self.RAW))

    def test_nul_after_each_result_and_never_quoted(self):
        expected = b"".join(name + b"\0" for name in self.RAW)
        for stdout in ("terminal", "pipe"):
            with self.subTest(stdout=stdout):
                run = self.run_on(["x", "-0"], self.SCENARIO, stdout=stdout)
                self.assertSuccess(run, expected)
        run = self.run_on(["x", "-0", "-o=out.txt"], self.SCENARIO, stdout="terminal")
        self.assertSuccess(run, b"")
        self.assertEqual(self.file("out.txt"), expected)
        run = self.run_on(["x", "-0", "-quote=d"], self.SCENARIO, stdout="pipe")
        self.assertSuccess(run, b"".join(b'"' + name + b'"\0' for name in self.RAW))

    def test_nul_over_several_pages(self):
        run = self.run_xtrov(["x", "-0", "-t=0"], "matches 4500\n")
        self.assertEqual(run.pages(), [(2000, 0), (2000, 2000), (2000, 4000)])
        self.assertSuccess(run, lines(range(4500), end=b"\0"))

    def test_nul_leaves_the_count_line_alone(self):
        for stdout in ("terminal", "pipe"):
            with self.subTest(stdout=stdout):
                run = self.run_on(["x", "-0", "-count"], self.SCENARIO, stdout=stdout)
                self.assertSuccess(run, b"6\n")


class TestNotes(StreamsCase):
    CUT = b"100 of 635 shown; -all shows every one\n"

    def test_the_cut_list_is_noted_once_on_a_terminal(self):
        # stdout, stderr, args, matches, extra scenario, results on stdout
        # (None: not on stdout), the note expected.
        rows = [
            ("terminal", "terminal", [], 635, "", range(100), self.CUT),
            ("pipe", "terminal", [], 635, "", range(100), self.CUT),
            ("terminal", "terminal", ["-o=out.txt"], 635, "", None, self.CUT),
            ("terminal", "terminal", ["-b=50"], 635, "", range(50, 150), self.CUT),
            ("terminal", "terminal", ["-t=3000"], 5000, "", range(3000), b"3000 of 5000 shown; -all shows every one\n"),
            ("terminal", "terminal", ["-p"], 635, "", None, self.CUT),
            ("terminal", "pipe", [], 635, "", range(100), b""),
            ("terminal", "terminal", [], 100, "", range(100), b""),
            ("terminal", "terminal", ["-b=600"], 635, "", range(600, 635), b""),
            ("terminal", "terminal", ["-all"], 635, "", range(635), b""),
            ("terminal", "terminal", ["-count"], 635, "", None, b""),
            ("terminal", "terminal", [], 635, "request 1 count=40\n", range(40), b""),
            ("terminal", "terminal", [], 635, "request 1 status=3 call=never\n", None, b""),
        ]
        for stdout, stderr, args, matches, extra, written, note in rows:
            with self.subTest(stdout=stdout, stderr=stderr, args=args, matches=matches, extra=extra):
                run = self.run_on(["x"] + args, "matches %d\n%s" % (matches, extra), stdout=stdout,
                                  stderr=stderr, answers=100 if "-p" in args else 0)
                self.assertEqual(run.stderr, note)
                if written is not None:
                    self.assertSuccess(run, lines(written))

    @needs_pexpect
    def test_the_cut_note_follows_the_last_result_on_a_shared_terminal(self):
        terminal = self.start_on_terminal(["x", "-t=3"], "matches 10\n", output_as_written=True)
        self.assertEqual(terminal.finish(), 0)
        self.assertEqual(terminal.data(), lines(range(3)) + b"3 of 10 shown; -all shows every one\n")

    def test_unknown_switches_are_named_once_each_and_ignored(self):
        for stderr in ("pipe", "terminal"):
            with self.subTest(stderr=stderr):
                run = self.run_on(["--all", "-zz", "readme", "-ZZ", "--all", "/v", "-t=3"], "matches 10\n",
                                  stdout="pipe", stderr=stderr)
                notes = (b"xtrov: unknown switch '--all' ignored\n"
                         b"xtrov: unknown switch '-zz' ignored\n"
                         b"xtrov: unknown switch '/v' ignored\n")
                if stderr == "terminal":
                    notes += b"3 of 10 shown; -all shows every one\n"
                self.assertEqual(run.stderr, notes)
                self.assertEqual(run.requests[0].term, b"readme")
                self.assertSuccess(run, lines(range(3)))

    def test_an_unknown_switch_that_could_act_on_the_terminal_is_quoted_there(self):
        args = ["-\x1b[2J", "-t=1"]
        run = self.run_on(args, "matches 1\n", stdout="pipe", stderr="terminal")
        self.assertEqual(run.stderr, b"xtrov: unknown switch $'-\\e[2J' ignored\n")
        run = self.run_on(args, "matches 1\n", stdout="pipe", stderr="pipe")
        self.assertEqual(run.stderr, b"xtrov: unknown switch '-\x1b[2J' ignored\n")

    def test_known_switches_give_no_note(self):
        run = self.run_on(["readme", "-d=/a", "-e=/a/b", "-w", "-or", "-c", "-df", "-t=5", "-b=0", "-quote=s",
                           "-0", "-p", "-O=out.txt"], "matches 3\n", stdout="pipe", stderr="pipe")
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.file("out.txt"), lines(range(3), end=b"\0", quote=b"'"))

    def test_long_help_and_version_switches(self):
        # A scenario that would print a status line or search, were it asked.
        for long_form, short in (("--help", "-h"), ("--version", "-v"), ("--HELP", "-h")):
            with self.subTest(long_form):
                expected = self.run_xtrov([short], "check 9\n")
                run = self.run_xtrov([long_form], "check 9\n")
                self.assertEqual(run.names, [])
                self.assertEqual(run.stderr, b"")
                self.assertSuccess(run, expected.stdout)
                self.assertTrue(run.stdout.startswith(b"xtrov - Quorvex command line search tool"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
