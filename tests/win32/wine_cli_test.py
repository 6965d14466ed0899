"""The Windows build of xtrov: what its files hold, and how it runs under Wine.

TestImage reads the built files only. The other groups run xtrov.exe under
Wine against the scripted rivovidir.dll (tests/fakelib), copied next to it,
with standard input and output as pipes, and expect the same bytes as the
Linux build gives; the scenario and call-log formats, and the helpers that
read them, are those of the Linux end-to-end tests (tests/search).

Environment (set by CTest): XTROV_EXE, XTROV_FAKE_DLL, XTROV_HELP_FILE,
XTROV_PE_MACHINE (i386 or amd64) and, for the runs, XTROV_WINE (the Wine
loader that runs this build's executables).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "search"))
import search_cli_test as linux  # noqa: E402  (the Linux tests' log reader and expected texts)
from pe_image import RT_RCDATA, RT_VERSION, PeImage, VersionNode  # noqa: E402

EXE = os.environ.get("XTROV_EXE", "")
FAKE_DLL = os.environ.get("XTROV_FAKE_DLL", "")
HELP_FILE = os.environ.get("XTROV_HELP_FILE", "")
MACHINE = os.environ.get("XTROV_PE_MACHINE", "")
WINE = os.environ.get("XTROV_WINE", "")

BANNER = (b"xtrov - Quorvex command line search tool, for more info on Quorvex\\nplease go to "
          b"https://quorvex.example/\n")
FIRST_RUN_TIMEOUT = 600  # the first run makes a new Wine prefix
RUN_TIMEOUT = 120
NEUTRAL = 0
# The only DLLs the tool may need at run time: the system's and the library's.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "version.dll", "rivovidir.dll"}


def windows_path(unix_path):
    """The path as Wine's drive Z: (the Unix root) shows it."""
    return "Z:" + unix_path.replace("/", "\\")


class TestImage(unittest.TestCase):
    def setUp(self):
        if not (EXE and FAKE_DLL and HELP_FILE and MACHINE):
            self.fail("XTROV_EXE, XTROV_FAKE_DLL, XTROV_HELP_FILE and XTROV_PE_MACHINE must be set")
        self.exe = PeImage(EXE)

    def test_console_executable_of_the_build_machine(self):
        self.assertEqual(self.exe.machine, MACHINE)
        self.assertEqual(self.exe.pe32_plus, MACHINE == "amd64")
        self.assertEqual(self.exe.subsystem, 3)  # console

    def test_library_is_imported_by_name_and_nothing_else_is_needed(self):
        imports = {name.lower(): names for name, names in self.exe.imports().items()}
        self.assertEqual(sorted(imports["rivovidir.dll"]), ["CheckRequirement", "LaunchTrovex", "_Find"])
        self.assertLessEqual(set(imports), ALLOWED_DLLS)
        dll = PeImage(FAKE_DLL)
        self.assertEqual(dll.machine, MACHINE)
        self.assertEqual(sorted(dll.exports()), ["CheckRequirement", "LaunchTrovex", "_Find"])
        self.assertLessEqual({name.lower() for name in dll.imports()}, ALLOWED_DLLS - {"rivovidir.dll"})

    def test_help_text_resource(self):
        with open(HELP_FILE, "rb") as f:
            help_text = f.read()
        resources = self.exe.resources()
        self.assertEqual(resources[(RT_RCDATA, "README", NEUTRAL)], help_text)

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


class WineCase(unittest.TestCase):
    def setUp(self):
        if Wine.failure:
            self.fail(Wine.failure)
        try:
            Wine.start()
        except BaseException as error:
            Wine.failure = "Wine set-up failed: %s" % error
            Wine.stop()
            raise
        self._tmp = tempfile.TemporaryDirectory()
        self.workdir = os.path.realpath(self._tmp.name)
        self.log_path = os.path.join(self.workdir, "calls.log")
        self.scenario_path = os.path.join(self.workdir, "scenario.txt")

    def tearDown(self):
        self._tmp.cleanup()

    def run_xtrov(self, args, scenario="", stdin=b""):
        with open(self.scenario_path, "w", encoding="latin-1") as f:
            f.write(scenario)
        if os.path.exists(self.log_path):
            os.remove(self.log_path)
        env = dict(Wine.env, XTROV_FAKE_SCENARIO=windows_path(self.scenario_path),
                   XTROV_FAKE_LOG=windows_path(self.log_path))
        proc = subprocess.run([WINE, os.path.join(Wine.app, "xtrov.exe")] + list(args), input=stdin,
                              capture_output=True, cwd=self.workdir, env=env, timeout=RUN_TIMEOUT,
                              start_new_session=True)
        log = ""
        if os.path.exists(self.log_path):
            with open(self.log_path, encoding="latin-1") as f:
                log = f.read()
        return linux.Run(proc.returncode, proc.stdout, proc.stderr, log, self.workdir)

    def file(self, name):
        with open(os.path.join(self.workdir, name), "rb") as f:
            return f.read()

    def assertSuccess(self, run, stdout):
        self.assertEqual(run.stdout, stdout)
        self.assertEqual(run.returncode, 0, run.stderr[-300:])


class TestHelpAndVersion(WineCase):
    def test_help_is_the_banner_then_the_resource_byte_for_byte(self):
        with open(HELP_FILE, "rb") as f:
            help_text = f.read()
        for args in ([], ["-h"], ["/?"]):
            with self.subTest(args=args):
                self.assertSuccess(self.run_xtrov(args), BANNER + help_text)

    def test_version_comes_from_the_version_resource(self):
        self.assertSuccess(self.run_xtrov(["-v"]), BANNER + b"Version: 0.1.0.0\n")


class TestSearch(WineCase):
    def test_default_request_and_its_arguments(self):
        run = self.run_xtrov(["readme"], "matches 1000\n")
        self.assertSuccess(run, linux.lines(range(100)))
        self.assertEqual(run.names, ["CheckRequirement", "_Find", "callback"])
        (r,) = run.requests
        self.assertEqual((r.term, r.callback, r.include, r.exclude, r.unused), (b"readme", "callback", b"", b"", b""))
        self.assertEqual((r.page, r.index, r.match_any, r.whole_word, r.case_sensitive, r.return_dirs,
                          r.return_files, r.timeout), (100, 0, 0, 0, 0, 0, 1, 1000))

    def test_command_line_text_is_cut_by_the_tools_rules(self):
        # Quoted words make one search text; a backslash is an ordinary character.
        run = self.run_xtrov(["account ledger", "-d=C:\\Users\\ana\\", "-or", "-w", "-c", "-dd", "-t=3"],
                             "matches 10\n")
        (r,) = run.requests
        self.assertEqual((r.term, r.include), (b"account ledger", b"C:\\Users\\ana\\"))
        self.assertEqual((r.match_any, r.whole_word, r.case_sensitive, r.return_dirs, r.return_files),
                         (1, 1, 1, 1, 0))
        self.assertSuccess(run, linux.lines(range(3)))
        # Wine puts a quote inside an argument into the command line as \",
        # the C runtime's escape. The tool has no escape: the backslash stays
        # and the quote opens a quoted stretch, which here runs to the end.
        run = self.run_xtrov(["x", "-t=1", '-quote=a"b'], "matches 10\n")
        self.assertSuccess(run, linux.lines(range(1), quote=b"a\\b"))

    def test_pages_up_to_the_limit(self):
        run = self.run_xtrov(["x", "-t=5000"], "matches 10000\n")
        self.assertEqual(run.pages(), [(2000, 0), (2000, 2000), (1000, 4000)])
        self.assertSuccess(run, linux.lines(range(5000)))

    def test_batches_from_the_library_thread(self):
        run = self.run_xtrov(["x", "-t=0"], "matches 4500\nrequest * call=thread delay=50\n")
        self.assertEqual(run.pages(), [(2000, 0), (2000, 2000), (2000, 4000)])
        self.assertEqual([c[4] for c in run.callbacks], ["own"] * 3)
        self.assertSuccess(run, linux.lines(range(4500)))

    def test_paged_display_without_a_console(self):
        # No console window to measure: pages of 25, a pause between each two.
        run = self.run_xtrov(["x", "-p"], "matches 1000\n", stdin=b"\r\n" * 10)
        self.assertEqual(run.pages(), [(25, 0), (25, 25), (25, 50), (25, 75)])
        self.assertSuccess(run, linux.PAUSE.join(linux.lines(range(i, i + 25)) for i in range(0, 100, 25)))

    def test_quotes_and_count(self):
        run = self.run_xtrov(["x", "-t=3", "-quote=d"], "matches 10\n")
        self.assertSuccess(run, linux.lines(range(3), quote=b'"'))
        run = self.run_xtrov(["x", "-count", "-t=5"], "matches 12345\n")
        self.assertSuccess(run, b"12345\n")


class TestOutputFile(WineCase):
    def test_three_pages_into_the_file_with_crlf(self):
        with open(os.path.join(self.workdir, "out.txt"), "wb") as f:
            f.write(b"old content that must go\r\n" * 100)
        run = self.run_xtrov(["x", "-t=0", "-o=out.txt"], "matches 5000\n")
        self.assertEqual(run.pages(), [(2000, 0), (2000, 2000), (2000, 4000)])
        self.assertSuccess(run, b"")
        self.assertEqual(self.file("out.txt"), linux.lines(range(5000), end=b"\r\n"))

    def test_file_in_a_missing_folder_is_reported_with_its_full_path(self):
        run = self.run_xtrov(["x", "-o=missing\\out.txt"], "matches 10\n")
        full = windows_path(os.path.join(self.workdir, "missing", "out.txt")).encode()
        prefix = b'EFCreateError: Cannot create file "' + full + b'". '
        self.assertTrue(run.stdout.startswith(prefix), run.stdout)
        reason = run.stdout[len(prefix):]
        self.assertTrue(reason.endswith(b"\n") and reason.count(b"\n") == 1 and len(reason) > 1, run.stdout)
        self.assertEqual(run.returncode, 2)


class TestStatusesAndPrompt(WineCase):
    def test_status_lines(self):
        for status in (3, 9, 5):
            with self.subTest(status=status):
                run = self.run_xtrov(["x"], "matches 10\nrequest 1 status=%d call=never\n" % status)
                self.assertEqual(run.stdout, linux.STATUS_LINES[status] + b"\n")
                self.assertEqual(run.returncode, 1)
        run = self.run_xtrov(["x"], "check 9\n")
        self.assertEqual(run.stdout, linux.STATUS_LINES[9] + b"\n")
        self.assertEqual(run.names, ["CheckRequirement"])

    def test_launch_prompt(self):
        scenario = "check 2\nlaunch 0\nmatches 3\n"
        run = self.run_xtrov(["x"], scenario, stdin=b"y\r\n")
        self.assertEqual(run.names[:2], ["CheckRequirement", "LaunchTrovex"])
        self.assertSuccess(run, linux.LAUNCH_PROMPT + b"\n" + linux.lines(range(3)))
        for answer in (b"n\r\n", b""):
            with self.subTest(answer=answer):
                run = self.run_xtrov(["x"], scenario, stdin=answer)
                self.assertEqual(run.names, ["CheckRequirement"])
                self.assertEqual(run.stdout, linux.LAUNCH_PROMPT)
                self.assertEqual(run.returncode, 1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
