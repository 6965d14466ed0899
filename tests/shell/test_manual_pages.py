"""The manual pages: installed where man finds them, rendered without a
warning, and naming every switch of xtrov and every option of trovex."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from install_tree import InstalledPrefix, known_switches

ARGS = None
PAGES = [("man1", "xtrov.1"), ("man1", "trovex.1"), ("man3", "rivovidir.3")]


def render(page_file, width=80):
    env = dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    return subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page_file], capture_output=True, env=env,
                          timeout=60)


class ManualPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("man"):
            raise unittest.SkipTest("man is not installed")
        cls.prefix = InstalledPrefix(ARGS.cmake, ARGS.build_dir, "man")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()

    def page(self, section, name):
        return self.prefix.file("share", "man", section, name)

    def text(self, section, name):
        result = render(self.page(section, name))
        # man marks bold and underline by overstriking when not on a terminal.
        return re.sub(r".\x08", "", result.stdout.decode("utf-8"))

    def test_pages_render_without_warnings_at_several_widths(self):
        for section, name in PAGES:
            for width in (80, 60, 132):
                with self.subTest(page=name, width=width):
                    result = render(self.page(section, name), width)
                    self.assertEqual(result.stderr.decode(), "")
                    self.assertEqual(result.returncode, 0)
                    self.assertIn(b"NAME", result.stdout)

    def test_man_finds_the_installed_pages_by_name(self):
        env = dict(os.environ, MANPATH=self.prefix.file("share", "man"), MANWIDTH="80")
        for section, name in PAGES:
            with self.subTest(page=name):
                topic, number = name.rsplit(".", 1)
                result = subprocess.run(["man", number, topic], capture_output=True, env=env, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(topic.upper().encode(), result.stdout)

    def test_version_in_the_header(self):
        for section, name in PAGES:
            with self.subTest(page=name):
                with open(self.page(section, name), encoding="utf-8") as f:
                    header = f.readline()
                self.assertRegex(header, r'^\.TH [A-Z]+ [13] \S+ "[a-z]+ %s"' % re.escape(ARGS.version))

    def test_xtrov_page_names_every_switch_and_the_required_sections(self):
        text = self.text("man1", "xtrov.1")
        for switch in known_switches(ARGS.source_dir):
            with self.subTest(switch=switch):
                self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(switch))
        for section in ("SYNOPSIS", "OPTIONS", "SEARCH SYNTAX", "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES"):
            self.assertRegex(text, r"(?m)^%s$" % section)

    def test_trovex_page_names_every_option_of_its_help(self):
        help_text = subprocess.run([ARGS.trovex, "--help"], capture_output=True, check=True, timeout=60).stdout.decode()
        options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", help_text)) | {"status", "stop"}
        self.assertIn("--foreground", options)
        text = self.text("man1", "trovex.1")
        for option in sorted(options):
            with self.subTest(option=option):
                self.assertRegex(text, r"(?<![\w-])%s(?![\w-])" % re.escape(option),
                                 "man/trovex.1.in does not describe %s" % option)

    def test_library_page_names_the_three_calls_and_every_status(self):
        text = self.text("man3", "rivovidir.3")
        for name in ("_Find", "rivovidir_find", "CheckRequirement", "LaunchTrovex", "TFindCallback"):
            self.assertIn(name, text)
        for status in (0, 1, 2, 3, 4, 9, 99):
            self.assertRegex(text, r"(?m)^ +%d\b" % status)

    def test_library_example_builds_against_the_header_and_runs(self):
        # The example as the reader sees it, so that it cannot drift from the header.
        text = self.text("man3", "rivovidir.3")
        example = text.split("\nEXAMPLES\n", 1)[1].split("\nSEE ALSO\n", 1)[0]
        code = "\n".join(line[7:] for line in example.splitlines())
        with tempfile.TemporaryDirectory() as folder:
            source, program = os.path.join(folder, "example.c"), os.path.join(folder, "example")
            with open(source, "w", encoding="utf-8") as f:
                f.write(code)
            subprocess.run([ARGS.cc, "-std=c99", "-Wall", "-Wextra", "-Werror", *ARGS.cc_flags.split(), "-I",
                            ARGS.header_dir, source, ARGS.library, "-o", program], check=True, timeout=120)
            # Against a scripted library that answers with three paths.
            scenario = os.path.join(folder, "scenario")
            with open(scenario, "w") as f:
                f.write("matches 3\n")
            env = dict(os.environ, LD_LIBRARY_PATH=ARGS.scripted_library_dir, XTROV_FAKE_SCENARIO=scenario)
            result = subprocess.run([program], capture_output=True, env=env, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"".join(b"/fake/dir/file%06d\n" % i for i in range(3)))
        self.assertEqual(result.stderr, b"3 of 3\n")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--build-dir", "--source-dir", "--trovex", "--version", "--cc", "--header-dir",
                   "--library", "--scripted-library-dir"):
        parser.add_argument(option, required=True)
    parser.add_argument("--cc-flags", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
