"""What every build of xtrov is tested with against the scripted library:
the tables of cases whose answers do not hang on the platform, and the cases
themselves, as groups mixed into each suite's TestCase classes.

A suite's TestCase gives the groups: run_xtrov(args, scenario, stdin=b"",
env=None), a finished Run; start_xtrov(args, scenario, **popen), a started
Popen; requests(), the logged requests so far; file(name) and
put_file(name, content) in the work folder, workdir; assertSuccess(run,
stdout); RUN_TIMEOUT; ENTER, the line end typed on this platform; and
tool_path(host_path), a path of this host as the tool is given it.
"""

import os
import subprocess
import time

import awkward_names
from child_output import ReadStream, first_line_then_exit
from scripted_library import lines, path, scenario_path_line
from xtrov_texts import LAUNCH_PROMPT, PAUSE, STATUS_LINES

# name, args, matches, extra scenario lines, expected (page size, index) of
# each request, indexes of the results written.
PAGE_ROWS = [
    ("default limit", ["x"], 1000, "", [(100, 0)], range(0, 100)),
    ("limit 1", ["x", "-t=1"], 1000, "", [(1, 0)], range(0, 1)),
    ("limit below a page", ["x", "-t=1999"], 5000, "", [(1999, 0)], range(0, 1999)),
    ("limit of one page", ["x", "-t=2000"], 10000, "", [(2000, 0)], range(0, 2000)),
    ("no limit, short last page", ["x", "-t=0"], 4500, "",
     [(2000, 0), (2000, 2000), (2000, 4000)], range(0, 4500)),
    ("negative limit is no limit", ["x", "-t=-5"], 4500, "",
     [(2000, 0), (2000, 2000), (2000, 4000)], range(0, 4500)),
    ("-all ends at the total", ["x", "-all"], 4000, "", [(2000, 0), (2000, 2000)], range(0, 4000)),
    ("last page asks only for what is missing", ["x", "-t=5000"], 10000, "",
     [(2000, 0), (2000, 2000), (1000, 4000)], range(0, 5000)),
    ("start index", ["x", "-b=50", "-t=100"], 1000, "", [(100, 50)], range(50, 150)),
    ("negative start index starts at the first match", ["x", "-b=-5", "-t=10"], 1000, "",
     [(10, 0)], range(0, 10)),
    ("short batch ends the search although total says more", ["x", "-t=0"], 10000,
     "request 1 count=700\n", [(2000, 0)], range(0, 700)),
    ("library sending more than asked writes no more than the limit", ["x", "-t=5"], 1000,
     "request * count=8\n", [(5, 0)], range(0, 5)),
]

# args, then the expected arguments 8 to 12 (MatchAny, WholeWord,
# CaseSensitive, ReturnDirs, ReturnFiles) as raw slot values.
FLAG_ROWS = [
    ([], (0, 0, 0, 0, 1)),
    (["-w"], (0, 1, 0, 0, 1)),
    (["-or"], (1, 0, 0, 0, 1)),
    (["-c"], (0, 0, 1, 0, 1)),
    (["-dd"], (0, 0, 0, 1, 0)),
    (["-df"], (0, 0, 0, 1, 1)),
    (["-w", "-or", "-c", "-df"], (1, 1, 1, 1, 1)),
]

# A window's height in rows, args, matches, expected (page size, index) of
# each request, indexes written, and how many of how many the note after
# them names (None: no note).
WINDOW_ROWS = [
    (30, ["-t=100"], 1000, [(30, 0), (30, 30), (30, 60), (10, 90)], range(0, 100), (100, 1000)),
    (30, ["-b=50", "-t=100"], 1000, [(30, 50), (30, 80), (30, 110), (10, 140)], range(50, 150), (100, 1000)),
    (50, ["-t=20"], 1000, [(20, 0)], range(0, 20), (20, 1000)),
    (50, ["-t=3000"], 120, [(50, 0), (50, 50), (50, 100)], range(0, 120), None),
]

# Paths with blanks, quotes and bytes that are not UTF-8, and the scenario that gives them.
AWKWARD = [b"/fake/a b/c d", b'/fake/"quoted"/it\'s', b"/fake/caf\xe9/\xff\x80"]
AWKWARD_SCENARIO = ("matches 3\n"
                    "path 0 /fake/a b/c d\n"
                    "path 1 /fake/\"quoted\"/it's\n"
                    "path 2 /fake/caf\\xE9/\\xFF\\x80\n")

# One row per kind of name, below /a: what it is, the path, and how a terminal shows it.
TERMINAL_NAMES = [(what, b"/a/" + name, awkward_names.shown(b"/a", name, form))
                  for what, name, form in awkward_names.NAMES]
TERMINAL_NAMES_SCENARIO = "matches %d\n" % len(TERMINAL_NAMES) + "".join(
    scenario_path_line(i, name) for i, (_, name, _) in enumerate(TERMINAL_NAMES))


class PageCases:
    def test_page_requests_and_results(self):
        for name, args, matches, extra, pages, written in PAGE_ROWS:
            with self.subTest(name):
                run = self.run_xtrov(args, "matches %d\n%s" % (matches, extra))
                self.assertEqual(run.pages(), pages)
                self.assertSuccess(run, lines(written))


class RequestArgumentCases:
    def test_each_flag_reaches_the_library_as_0_or_1_in_its_place(self):
        for args, flags in FLAG_ROWS:
            with self.subTest(args=args):
                run = self.run_xtrov(["readme"] + args, "matches 5\n")
                (r,) = run.requests
                self.assertEqual((r.match_any, r.whole_word, r.case_sensitive, r.return_dirs, r.return_files), flags)

    def test_missing_texts_are_empty_strings_not_null(self):
        run = self.run_xtrov(["-t=3"], "matches 5\n")
        (r,) = run.requests
        self.assertEqual((r.term, r.include, r.exclude, r.unused), (b"", b"", b"", b""))
        self.assertEqual((r.page, r.index, r.timeout), (3, 0, 1000))


class OutputFormCases:
    def test_quote_strings_around_each_path(self):
        for value, quote in (("d", b'"'), ("s", b"'"), ("[]", b"[]"), ("D", b"D")):
            with self.subTest(quote=value):
                run = self.run_xtrov(["x", "-t=3", "-quote=" + value], "matches 10\n")
                self.assertSuccess(run, lines(range(3), quote=quote))

    def test_paths_are_written_byte_for_byte(self):
        run = self.run_xtrov(["x", "-quote=d"], AWKWARD_SCENARIO)
        self.assertSuccess(run, b"".join(b'"' + p + b'"\n' for p in AWKWARD))
        run = self.run_xtrov(["x", "-o=out.txt"], AWKWARD_SCENARIO)
        self.assertSuccess(run, b"")
        self.assertEqual(self.file("out.txt"), b"".join(p + b"\r\n" for p in AWKWARD))

    def test_three_pages_into_the_output_file(self):
        self.put_file("out.txt", b"old content that must go\r\n" * 100)
        run = self.run_xtrov(["x", "-t=0", "-o=out.txt"], "matches 5000\n")
        self.assertEqual(run.pages(), [(2000, 0), (2000, 2000), (2000, 4000)])
        self.assertSuccess(run, b"")
        self.assertEqual(self.file("out.txt"), lines(range(5000), end=b"\r\n"))

    def test_quoted_lines_in_the_output_file(self):
        run = self.run_xtrov(["x", "-t=2", "-quote=s", "-o=out.txt"], "matches 5\n")
        self.assertSuccess(run, b"")
        self.assertEqual(self.file("out.txt"), lines(range(2), end=b"\r\n", quote=b"'"))

    def test_empty_batch_leaves_an_empty_output_file(self):
        self.put_file("out.txt", b"old\r\n")
        run = self.run_xtrov(["x", "-o=out.txt"], "matches 0\n")
        self.assertEqual(run.pages(), [(100, 0)])
        self.assertSuccess(run, b"")
        self.assertEqual(self.file("out.txt"), b"")

    def test_empty_batch_on_standard_output_writes_nothing(self):
        run = self.run_xtrov(["x"], "matches 0\n")
        self.assertSuccess(run, b"")

    def test_count_only(self):
        # The total of all matches is printed, not the limit; one request, no result line.
        for extra, printed in (("", b"12345"), ("request * total=-7\n", b"-7")):
            with self.subTest(printed=printed):
                run = self.run_xtrov(["x", "-count", "-t=5"], "matches 12345\n" + extra)
                self.assertEqual(run.pages(), [(5, 0)])
                self.assertSuccess(run, printed + b"\n")

    def test_count_only_leaves_the_output_file_alone(self):
        self.put_file("kept.txt", b"keep me\r\n")
        run = self.run_xtrov(["x", "-count", "-o=kept.txt"], "matches 42\n")
        self.assertSuccess(run, b"42\n")
        self.assertEqual(self.file("kept.txt"), b"keep me\r\n")
        run = self.run_xtrov(["x", "-count", "-o=new.txt"], "matches 42\n")
        self.assertSuccess(run, b"42\n")
        self.assertFalse(os.path.exists(os.path.join(self.workdir, "new.txt")))


class StatusCases:
    def test_readiness_other_than_ready_or_not_running_prints_its_line(self):
        # A status without a message of its own ends the run without a word.
        for status in (9, 3, 4, 99, 5, -1):
            with self.subTest(status=status):
                run = self.run_xtrov(["readme"], "check %d\nmatches 10\n" % status)
                line = STATUS_LINES.get(status, b"")
                self.assertEqual(run.stdout, line + b"\n" if line else b"")
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.names, ["CheckRequirement"])

    def test_status_of_the_first_request_prints_its_line(self):
        for status, line in sorted(STATUS_LINES.items()):
            with self.subTest(status=status):
                run = self.run_xtrov(["x"], "matches 10\nrequest 1 status=%d call=never\n" % status)
                self.assertEqual(run.stdout, line + b"\n")
                self.assertEqual(run.returncode, 1)
                self.assertEqual(len(run.requests), 1)

    def test_status_on_the_third_request_keeps_the_earlier_pages(self):
        run = self.run_xtrov(["x", "-t=0"], "matches 10000\nrequest 3 status=3 call=never\n")
        self.assertEqual(run.pages(), [(2000, 0), (2000, 2000), (2000, 4000)])
        self.assertEqual(run.stdout, lines(range(4000)) + STATUS_LINES[3] + b"\n")
        self.assertEqual(run.returncode, 1)

    def test_failed_first_request_leaves_an_existing_output_file_untouched(self):
        self.put_file("out.txt", b"keep me\r\n")
        run = self.run_xtrov(["x", "-o=out.txt"], "matches 10\nrequest 1 status=3 call=never\n")
        self.assertEqual(run.stdout, STATUS_LINES[3] + b"\n")
        self.assertEqual(run.returncode, 1)
        self.assertEqual(self.file("out.txt"), b"keep me\r\n")

    def test_callback_that_never_comes_ends_with_the_timeout_line(self):
        started = time.monotonic()
        run = self.run_xtrov(["x", "-t=0"], "matches 5000\nrequest 2 call=never\n",
                             env={"XTROV_TEST_CALLBACK_TIMEOUT_MS": "300"})
        self.assertLess(time.monotonic() - started, self.RUN_TIMEOUT)
        self.assertEqual(len(run.requests), 2)
        self.assertEqual(run.stdout, lines(range(2000)) + STATUS_LINES[1] + b"\n")
        self.assertEqual(run.returncode, 1)


class LibraryThreadCases:
    def test_batches_from_the_library_thread_after_find_returned(self):
        for target in ("stdout", "file"):
            with self.subTest(target=target):
                args = ["x", "-t=0"] + (["-o=out.txt"] if target == "file" else [])
                run = self.run_xtrov(args, "matches 4500\nrequest * call=thread delay=50\n")
                self.assertEqual(run.pages(), [(2000, 0), (2000, 2000), (2000, 4000)])
                self.assertEqual([c[4] for c in run.callbacks], ["own"] * 3)
                if target == "file":
                    self.assertSuccess(run, b"")
                    self.assertEqual(self.file("out.txt"), lines(range(4500), end=b"\r\n"))
                else:
                    self.assertSuccess(run, lines(range(4500)))


class LaunchPromptCases:
    def test_launch_prompt_answers(self):
        marker = os.path.join(self.workdir, "launched")
        scenario = "check 2\nlaunch 0 marker=%s\nmatches 3\n" % self.tool_path(marker)
        answers = [(b"y", True), (b"Y", True), (b"yes", True), (b"n", False), (b"", False), (b" y", False)]
        for answer, launches in [(a + self.ENTER, launches) for a, launches in answers] + [(b"", False)]:
            with self.subTest(answer=answer):
                if os.path.exists(marker):
                    os.remove(marker)
                run = self.run_xtrov(["x"], scenario, stdin=answer)
                self.assertEqual(os.path.exists(marker), launches)
                if launches:
                    self.assertEqual(run.names[:2], ["CheckRequirement", "LaunchTrovex"])
                    self.assertEqual(run.names.count("CheckRequirement"), 1)
                    self.assertSuccess(run, LAUNCH_PROMPT + b"\n" + lines(range(3)))
                else:
                    self.assertEqual(run.names, ["CheckRequirement"])
                    self.assertEqual(run.stdout, LAUNCH_PROMPT)
                    self.assertEqual(run.returncode, 1)

    def test_first_pause_takes_the_rest_of_the_answer_line(self):
        proc = self.start_xtrov(["x", "-p"], "check 2\nlaunch 0\nmatches 1000\n",
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            out = ReadStream(proc.stdout.fileno(), self.RUN_TIMEOUT)
            proc.stdin.write(b"y" + self.ENTER)
            proc.stdin.flush()
            # The first pause reads the line end left after "y" and goes on at
            # once; the second waits for its line.
            out.read_until(lambda data: data.count(PAUSE) == 2)
            self.assertTrue(out.quiet_for(0.3))
            self.assertEqual(len(self.requests()), 2)
            proc.stdin.write(self.ENTER)
            proc.stdin.flush()
            out.read_until(lambda data: data.count(PAUSE) == 3)
            self.assertEqual(len(self.requests()), 3)
            proc.stdin.write(self.ENTER)
            proc.stdin.close()
            out.read_to_end()
            self.assertEqual(proc.wait(self.RUN_TIMEOUT), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        groups = [lines(range(i, i + 25)) for i in range(0, 100, 25)]
        self.assertEqual(out.data, LAUNCH_PROMPT + b"\n" + PAUSE.join(groups))


class OutputFailureCases:
    """Outputs that fail: exit 2 with the failure's own line. The suite gives
    besides missing_folder_names(full) (names of out.txt in a missing folder
    whose full name the tool reports is full, each with how the library calls
    back) and MISSING_FOLDER_REASON (the system's words for it; None where
    they are the system's own)."""

    def test_output_file_in_a_missing_folder_is_reported_with_its_full_path(self):
        full = self.tool_path(os.path.join(self.workdir, "missing", "out.txt"))
        prefix = b'EFCreateError: Cannot create file "' + full.encode() + b'". '
        for name, call in self.missing_folder_names(full):
            with self.subTest(name=name, call=call):
                run = self.run_xtrov(["x", "-o=" + name], "matches 10\nrequest * call=%s\n" % call)
                self.assertTrue(run.stdout.startswith(prefix), run.stdout)
                reason = run.stdout[len(prefix):]
                if self.MISSING_FOLDER_REASON is None:
                    # The system's own words for it, on the same line.
                    self.assertTrue(reason.endswith(b"\n") and reason.count(b"\n") == 1 and len(reason) > 1,
                                    run.stdout)
                else:
                    self.assertEqual(reason, self.MISSING_FOLDER_REASON)
                self.assertEqual(run.returncode, 2)
                self.assertFalse(os.path.exists(os.path.join(self.workdir, "missing")))

    def test_output_file_that_cannot_be_written(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        run = self.run_xtrov(["x", "-o=" + self.tool_path("/dev/full")], "matches 10\n")
        self.assertEqual(run.stdout, b"EWriteError: Stream write error\n")
        self.assertEqual(run.returncode, 2)

    def test_standard_output_closed_after_the_first_line(self):
        # xtrov -all x | head -1
        for call in ("sync", "thread"):
            with self.subTest(call=call):
                proc = self.start_xtrov(["x", "-all"], "matches 1000000\nrequest * call=%s\n" % call,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
                first, code = first_line_then_exit(proc, self.RUN_TIMEOUT)
                self.assertEqual(first, path(0) + b"\n")
                self.assertEqual(code, 2)
                # It stopped at the failure instead of asking for all 500 pages.
                self.assertLess(len(self.requests()), 500)
