"""What every build of xtrov is tested with against the scripted library:
the tables of cases whose answers do not hang on the platform, and the cases
of outputs that fail."""

import os
import subprocess

import awkward_names
from child_output import first_line_then_exit
from scripted_library import path, scenario_path_line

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


class OutputFailureCases:
    """Outputs that fail: exit 2 with the failure's own line. Mixed into a
    suite's TestCase, which gives run_xtrov(args, scenario), start_xtrov(args,
    scenario, **popen), requests(), workdir, RUN_TIMEOUT, output_name(path)
    (a path of this host as the tool is given it), missing_folder_names(full)
    (names of out.txt in a missing folder whose full name the tool reports is
    full, each with how the library calls back) and MISSING_FOLDER_REASON
    (the system's words for it; None where they are the system's own)."""

    def test_output_file_in_a_missing_folder_is_reported_with_its_full_path(self):
        full = self.output_name(os.path.join(self.workdir, "missing", "out.txt"))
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
        run = self.run_xtrov(["x", "-o=" + self.output_name("/dev/full")], "matches 10\n")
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
