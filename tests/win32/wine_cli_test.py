"""The Windows build of xtrov: what its files hold, and how it runs under Wine.

TestImage reads the built files only. The other groups run the 32-bit
xtrov.exe under Wine against the scripted rivovidir.dll (tests/fakelib),
copied next to it, and expect the same bytes as the Linux build gives, with
the line ends Windows input brings; the scenario and call-log formats, the
tables of cases and the cases of failing outputs are those of every build
(tests/support).

Environment (set by CTest): XTROV_EXE, XTROV_FAKE_DLL, XTROV_HELP_FILE,
PYTHONPATH with tests/support and, for the runs, XTROV_WINE (the Wine loader
for 32-bit programs).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from child_output import ReadStream
from cli_cases import TERMINAL_NAMES, WINDOW_ROWS, LaunchPromptCases, LibraryThreadCases, OutputFailureCases, \
    OutputFormCases, PageCases, RequestArgumentCases, StatusCases
from pe_image import RT_RCDATA, RT_VERSION, PeImage, VersionNode
from scripted_library import CallLog, Run, ScriptedLibraryCase, lines, scenario_path_line
from terminal import Terminal, needs_pexpect
from xtrov_texts import PAUSE

EXE = os.environ.get("XTROV_EXE", "")
FAKE_DLL = os.environ.get("XTROV_FAKE_DLL", "")
HELP_FILE = os.environ.get("XTROV_HELP_FILE", "")
WINE = os.environ.get("XTROV_WINE", "")

BANNER = (b"xtrov - Quorvex command line search tool, for more info on Quorvex\\nplease go to "
          b"https://quorvex.example/\n")
VERSION_LINE = b"Version: 0.1.0.0\n"
FIRST_RUN_TIMEOUT = 600  # the first run makes a new Wine prefix
RUN_TIMEOUT = 180
NEUTRAL = 0
# The only DLLs the tool may need at run time: the system's and the library's.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "version.dll", "rivovidir.dll"}
# What Wine's console adds on a terminal: cursor hiding and showing around
# each write, and a carriage return before each line end.
CONSOLE_CONTROLS = re.compile(rb"\x1b\[\?25[lh]|\r")


def windows_path(unix_path):
    """The path as Wine's drive Z: (the Unix root) shows it."""
    return "Z:" + unix_path.replace("/", "\\")


def help_text():
    with open(HELP_FILE, "rb") as f:
        return f.read()


class TestImage(unittest.TestCase):
    def setUp(self):
        if not (EXE and FAKE_DLL and HELP_FILE):
            self.fail("XTROV_EXE, XTROV_FAKE_DLL and XTROV_HELP_FILE must be set")
        self.exe = PeImage(EXE)

    def test_32_bit_console_executable(self):
        self.assertEqual(self.exe.machine, "i386")
        self.assertFalse(self.exe.pe32_plus)
        self.assertEqual(self.exe.subsystem, 3)  # console

    def test_library_is_imported_by_name_and_nothing_else_is_needed(self):
        imports = {name.lower(): names for name, names in self.exe.imports().items()}
        self.assertEqual(sorted(imports["rivovidir.dll"]), ["CheckRequirement", "LaunchTrovex", "_Find"])
        self.assertLessEqual(set(imports), ALLOWED_DLLS)
        dll = PeImage(FAKE_DLL)
        self.assertEqual(dll.machine, "i386")
        self.assertEqual(sorted(dll.exports()), ["CheckRequirement", "LaunchTrovex", "_Find"])
        self.assertLessEqual({name.lower() for name in dll.imports()}, ALLOWED_DLLS - {"rivovidir.dll"})

    def test_help_text_resource(self):
        resources = self.exe.resources()
        self.assertEqual(resources[(RT_RCDATA, "README", NEUTRAL)], help_text())
    def test_version_resource(self):
        resources = self.exe.resources()
        self.assertEqual([key for key in resources if key[0] == RT_VERSION], [(RT_VERSION, 1, NEUTRAL)])
        root = VersionNode(resources[(RT_VERSION, 1, NEUTRAL)])
        self.assertEqual(root.key, "VS_VERSION_INFO")
        signature, structure, file_ms, file_ls, product_ms, product_ls, *rest = root.fixed_file_info()
        self.assertEqual((signature, structure), (0xFEEF04BD, 0x00010000))
        self.assertEqual((file_ms, file_ls), (0 << 16 | 1, 0 << 16 | 0))  # 0.1.0.0
        self.assertEqual((product_ms, product_ls), (0, 0))
        self.assertEqual(rest, [0] * 7)  # flags mask, flags, OS, type, subtype, date
        # One string table and no translation block.
        self.assertEqual([child.key for child in root.children], ["StringFileInfo"])
        tables = root.children[0].children
        self.assertEqual([table.key for table in tables], ["040904E4"])
        strings = {entry.key: entry.value for entry in tables[0].children}
        self.assertEqual(strings, {
            "CompanyName": "Quorvex",
            "FileDescription": "Quorvex commandline utility",
            "FileVersion": "00.01.0000",
            "InternalName": "xtrov",
            "LegalCopyright": "Copyright (C) Quorvex",
            "OriginalFilename": "xtrov.EXE",
        })


class Wine:
    """One Wine prefix and its server for all runs of this process."""

    env = None
    prefix = None
    app = None
    failure = None  # why Wine could not be set up; later tests fail at once

    @classmethod
    def server(cls):
        beside = os.path.join(os.path.dirname(os.path.realpath(WINE)), "wineserver")
        return beside if os.path.exists(beside) else shutil.which("wineserver")

    @classmethod
    def start(cls):
        if cls.env is not None:
            return
        if not (EXE and FAKE_DLL and WINE):
            raise AssertionError("XTROV_EXE, XTROV_FAKE_DLL and XTROV_WINE must be set")
        cls.prefix = tempfile.mkdtemp(prefix="xtrov-wine-")
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(WINEPREFIX=os.path.join(cls.prefix, "prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        cls.env = env
        # The library beside the executable, where the system looks first.
        cls.app = os.path.join(cls.prefix, "app")
        os.mkdir(cls.app)
        shutil.copy(EXE, os.path.join(cls.app, "xtrov.exe"))
        shutil.copy(FAKE_DLL, os.path.join(cls.app, "rivovidir.dll"))
        # The first run makes the prefix, which takes a while.
        run = subprocess.run([WINE, os.path.join(cls.app, "xtrov.exe"), "-v"], env=env, capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=FIRST_RUN_TIMEOUT, start_new_session=True)
        if not run.stdout.startswith(BANNER):
            raise AssertionError("xtrov.exe does not run under %s: %r" % (WINE, run.stdout + run.stderr))
        # A server that stays between runs spares each run the start of the
        # server and of Wine's own background programs. Those outlive the run
        # that starts them and keep its standard handles, so that run gets
        # none of the test's pipes.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([cls.server(), "-p"], env=env, timeout=60, **quiet)
        subprocess.run([WINE, os.path.join(cls.app, "xtrov.exe"), "-v"], env=env, timeout=RUN_TIMEOUT,
                       start_new_session=True, check=True, **quiet)

    @classmethod
    def stop(cls):
        if cls.env is None:
            return
        subprocess.run([cls.server(), "-k"], env=cls.env, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(cls.prefix, ignore_errors=True)
        cls.env = None


def tearDownModule():
    Wine.stop()


class WineCase(ScriptedLibraryCase):
    RUN_TIMEOUT = RUN_TIMEOUT
    ENTER = b"\r\n"

    @staticmethod
    def tool_path(host_path):
        return windows_path(host_path)

    def setUp(self):
        if not WINE or WINE.endswith("NOTFOUND") or not os.access(WINE, os.X_OK):
            self.skipTest("no Wine for 32-bit programs (tests/win32/run installs it): %r" % WINE)
        if Wine.failure:
            self.fail(Wine.failure)
        try:
            Wine.start()
        except BaseException as error:
            Wine.failure = "Wine set-up failed: %s" % error
            Wine.stop()
            raise
        super().setUp()

    def environment(self, scenario, extra=None):
        self.write_scenario(scenario)
        return dict(Wine.env, XTROV_FAKE_SCENARIO=windows_path(self.scenario_path),
                    XTROV_FAKE_LOG=windows_path(self.log_path), **(extra or {}))

    def command(self, args, app=None):
        return [WINE, os.path.join(app or Wine.app, "xtrov.exe")] + list(args)

    def run_xtrov(self, args, scenario="", stdin=b"", env=None, app=None, stdout=subprocess.PIPE):
        proc = subprocess.run(self.command(args, app), input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                              cwd=self.workdir, env=self.environment(scenario, env), timeout=RUN_TIMEOUT,
                              start_new_session=True)
        return Run(proc.returncode, proc.stdout, proc.stderr, self.read_log(), self.workdir)

    def start_xtrov(self, args, scenario, **kwargs):
        return subprocess.Popen(self.command(args), cwd=self.workdir, env=self.environment(scenario),
                                start_new_session=True, **kwargs)



class TestHelpAndVersion(WineCase):
    # A scenario that would print a status line or search, were the library asked.
    SCENARIO = "check 9\nmatches 10\n"
    HELP_ARGS = ([], ["-h"], ["/h"], ["/H"], ["/?"], ["-help"], ["-Help"], ["--help"], ["--HELP"], [""],
                 ["-v", "-h"], ["-h", "-v"], ["readme", "-h"])
    VERSION_ARGS = (["-v"], ["-V"], ["--version"], ["readme", "-v"], ["-v", "-t=5", "-p"])

    def test_help_is_the_banner_then_the_resource_byte_for_byte(self):
        for args in self.HELP_ARGS:
            with self.subTest(args=args):
                run = self.run_xtrov(args, self.SCENARIO)
                self.assertSuccess(run, BANNER + help_text())
                self.assertEqual((run.names, run.stderr), ([], b""))

    def test_version_comes_from_the_version_resource(self):
        for args in self.VERSION_ARGS:
            with self.subTest(args=args):
                run = self.run_xtrov(args, self.SCENARIO)
                self.assertSuccess(run, BANNER + VERSION_LINE)
                self.assertEqual((run.names, run.stderr), ([], b""))

    def test_help_into_a_file(self):
        path = os.path.join(self.workdir, "help.txt")
        with open(path, "wb") as output:
            run = self.run_xtrov(["-h"], stdout=output)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(self.file("help.txt"), BANNER + help_text())


class TestSearch(PageCases, RequestArgumentCases, LibraryThreadCases, WineCase):
    def test_default_request_and_its_arguments(self):
        run = self.run_xtrov(["readme"], "matches 1000\n")
        self.assertSuccess(run, lines(range(100)))
        self.assertEqual(run.names, ["CheckRequirement", "_Find", "callback"])
        (r,) = run.requests
        self.assertEqual((r.term, r.callback, r.include, r.exclude, r.unused), (b"readme", "callback", b"", b"", b""))
        self.assertEqual((r.page, r.index, r.timeout), (100, 0, 1000))

    def test_every_request_carries_the_same_texts(self):
        # (A trailing backslash would come doubled: Wine quotes an argument
        # with a blank in it as the C runtime reads it, and the tool has no escape.)
        run = self.run_xtrov(["account ledger", "-d=C:\\Users\\a b", "-e=C:\\Users\\a b\\tmp", "-t=0"],
                             "matches 4500\n")
        self.assertEqual(len(run.requests), 3)
        for r in run.requests:
            self.assertEqual((r.term, r.callback, r.include, r.exclude, r.unused, r.timeout),
                             (b"account ledger", "callback", b"C:\\Users\\a b", b"C:\\Users\\a b\\tmp", b"", 1000))

    def test_command_line_text_is_cut_by_the_tools_rules(self):
        # Wine puts a quote inside an argument into the command line as \",
        # the C runtime's escape. The tool has no escape: the backslash stays
        # and the quote opens a quoted stretch, which here runs to the end.
        run = self.run_xtrov(["x", "-t=1", '-quote=a"b'], "matches 10\n")
        self.assertSuccess(run, lines(range(1), quote=b"a\\b"))
        # The last text that is not a switch is the search text.
        run = self.run_xtrov(["readme", "txt", "-t", "10"], "matches 10\n")
        self.assertEqual([(r.term, r.page) for r in run.requests], [(b"10", 100)])

    def test_a_page_has_gone_out_before_the_next_is_asked_for(self):
        # Through a pipe: the whole first page arrives while the second is
        # held back inside the library, long enough for a slow machine.
        proc = self.start_xtrov(["x", "-t=0"], "matches 2100\nrequest 2 delay=8000\n", stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            out = ReadStream(proc.stdout.fileno(), RUN_TIMEOUT)
            first = lines(range(2000))
            out.read_until(lambda data: len(data) >= len(first), RUN_TIMEOUT)
            self.assertEqual(out.data, first)
            self.assertEqual([c[1] for c in CallLog(self.read_log()).callbacks], ["1"])
            out.read_to_end()
            self.assertEqual(out.data, lines(range(2100)))
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()

    def test_paged_display_without_a_console(self):
        # No console window to measure: pages of 25, a pause between each two;
        # a pause at the end of input returns at once.
        pause_rows = [
            (["x", "-p"], b"\r\n" * 10, [(25, 0), (25, 25), (25, 50), (25, 75)], range(0, 100)),
            (["x", "-p", "-t=60"], b"", [(25, 0), (25, 25), (10, 50)], range(0, 60)),
            (["x", "-p", "-t=10"], b"", [(10, 0)], range(0, 10)),
        ]
        for args, stdin, pages, written in pause_rows:
            with self.subTest(args=args):
                run = self.run_xtrov(args, "matches 1000\n", stdin=stdin)
                self.assertEqual(run.pages(), pages)
                groups = [lines(range(index, min(index + size, written.stop))) for size, index in pages]
                self.assertSuccess(run, PAUSE.join(groups))

    def test_nul_after_each_result(self):
        # args, matches, what goes to standard output, what into out.txt (None: no file)
        rows = [
            (["-0", "-t=0"], 4500, lines(range(4500), end=b"\0"), None),
            (["-0", "-t=2", "-quote=d"], 10, lines(range(2), end=b"\0", quote=b'"'), None),
            (["-0", "-t=0", "-o=out.txt"], 4500, b"", lines(range(4500), end=b"\0")),
            (["-0", "-count"], 42, b"42\n", None),
        ]
        for args, matches, stdout, written in rows:
            with self.subTest(args=args):
                run = self.run_xtrov(["x"] + args, "matches %d\n" % matches)
                self.assertSuccess(run, stdout)
                if written is not None:
                    self.assertEqual(self.file("out.txt"), written)

    def test_unknown_switches_are_named_once_each_on_standard_error(self):
        run = self.run_xtrov(["--all", "-zz", "readme", "-ZZ", "--all", "/v", "-t=3"], "matches 10\n")
        self.assertEqual(run.stderr, b"xtrov: unknown switch '--all' ignored\n"
                                     b"xtrov: unknown switch '-zz' ignored\n"
                                     b"xtrov: unknown switch '/v' ignored\n")
        self.assertEqual(run.requests[0].term, b"readme")
        self.assertSuccess(run, lines(range(3)))
        run = self.run_xtrov(["readme", "-d=C:\\a", "-e=C:\\a\\b", "-w", "-or", "-c", "-df", "-t=5", "-b=0",
                              "-quote=s", "-0", "-p", "-O=out.txt"], "matches 3\n")
        self.assertEqual(run.stderr, b"")
        self.assertEqual(self.file("out.txt"), lines(range(3), end=b"\0", quote=b"'"))


@needs_pexpect
class TestTerminal(WineCase):
    """xtrov.exe with a terminal as its console (standard input, output and error); Wine's
    console shows the terminal's height as its window's."""

    def test_window_height_sets_the_page_size(self):
        for rows, args, matches, pages, written, cut in WINDOW_ROWS:
            with self.subTest(rows=rows, args=args):
                output, code = self.run_on_terminal(["x", "-p"] + args, "matches %d\n" % matches, rows)
                self.assertEqual(code, 0)
                self.assertEqual([(r.page, r.index) for r in self.requests()], pages)
                groups = [lines(range(index, min(index + size, written.stop))) for size, index in pages]
                note = b"%d of %d shown; -all shows every one\n" % cut if cut else b""
                # The console echoes the Enter that ends each pause.
                self.assertEqual(CONSOLE_CONTROLS.sub(b"", output), (PAUSE + b"\n").join(groups) + note)

    def test_names_that_could_act_on_the_console_are_quoted_there(self):
        # The ASCII rows of the Linux table: how they show does not hang on
        # the console's code page.
        names = [row for row in TERMINAL_NAMES if row[0] in ("escape sequence", "line end", "tab", "plain")]
        scenario = "matches %d\n" % len(names) + "".join(
            scenario_path_line(i, name) for i, (_, name, _) in enumerate(names))
        output, code = self.run_on_terminal(["x"], scenario, 24)
        self.assertEqual(code, 0)
        self.assertEqual(CONSOLE_CONTROLS.sub(b"", output), b"".join(shown + b"\n" for _, _, shown in names))

    def test_the_cut_list_is_noted_after_the_last_result(self):
        output, code = self.run_on_terminal(["x", "-t=3"], "matches 10\n", 24)
        self.assertEqual(code, 0)
        self.assertEqual(CONSOLE_CONTROLS.sub(b"", output), lines(range(3)) + b"3 of 10 shown; -all shows every one\n")

    def run_on_terminal(self, args, scenario, rows):
        """Runs xtrov.exe with a terminal as its console, answering each pause with Enter."""
        # Enter arrives as the carriage return typed, whenever Wine's console
        # puts the terminal into its own mode.
        terminal = Terminal(self.command(args), self.environment(scenario), cwd=self.workdir, rows=rows,
                            timeout=RUN_TIMEOUT, enter_as_typed=True)
        try:
            terminal.answer_each(b"continue...", b"\r")
        finally:
            code = terminal.finish()
        return terminal.data(), code


class TestOutputFile(OutputFormCases, WineCase):
    pass


class TestStatusesAndPrompt(StatusCases, LaunchPromptCases, WineCase):
    pass


class TestFailures(OutputFailureCases, WineCase):
    MISSING_FOLDER_REASON = None  # Wine's words for it

    @staticmethod
    def missing_folder_names(full):
        return [("missing\\out.txt", "sync"), (".\\missing\\..\\missing\\out.txt", "sync"), (full, "sync"),
                ("missing/out.txt", "thread delay=20")]

    def test_without_the_library_beside_it_the_program_does_not_start(self):
        # The library is bound when the program loads, not at its first call.
        # (A library that lacks one of the functions cannot be shown here:
        # Wine, unlike Windows, starts the program with a stub in its place.)
        alone = os.path.join(self.workdir, "alone")
        os.mkdir(alone)
        shutil.copy(EXE, os.path.join(alone, "xtrov.exe"))
        run = self.run_xtrov(["readme"], "matches 3\n", app=alone)
        self.assertEqual((run.stdout, run.names), (b"", []))
        self.assertNotEqual(run.returncode, 0)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
