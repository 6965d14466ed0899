"""The shell completions of xtrov, installed as `cmake --install` lays them
out and driven through real interactive shells on a terminal: Tab is
typed, Enter runs the completed line, and a stand-in `xtrov` function prints
the arguments that the shell then passes. A shell that is not installed is
skipped."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from install_tree import InstalledPrefix, known_switches
from terminal import Terminal, needs_pexpect

ARGS = None
TIMEOUT = 20

# The folder the completions look at: names with a blank, folders and files.
TREE = ["dir one/sub/", "dir one/f.txt", "dirtwo/", "dirfile"]

# What is typed (Tab is \t), and the arguments the completed line passes.
ROWS = [
    ("xtrov -cou\t", ["-count"]),
    ("xtrov readme -al\t", ["readme", "-all"]),
    ("xtrov --vers\t", ["--version"]),
    ("xtrov -qu\td", ["-quote=d"]),
    ("xtrov -d=dirt\t", ["-d=dirtwo/"]),
    ("xtrov -e=dir\\ o\t", ["-e=dir one/"]),
    ("xtrov -d=dir\\ one/\t", ["-d=dir one/sub/"]),
    ("xtrov -d=dirf\t", ["-d=dirf"]),  # a file is no folder
    ("xtrov -o=dirf\t", ["-o=dirfile"]),
    ("xtrov -o=dir\\ one/f\t", ["-o=dir one/f.txt"]),
    ("xtrov x -t=5 -d=dirt\t", ["x", "-t=5", "-d=dirtwo/"]),
]
# Switches that only stand for -h in the old spellings; completions offer -h and --help.
OLD_SPELLINGS = {"/h", "/?", "-help"}


class InteractiveShell:
    """One interactive shell on a terminal, in the folder of TREE."""

    def __init__(self, argv, setup, cwd, env):
        self.terminal = Terminal(argv, env, cwd=cwd, timeout=TIMEOUT)
        # The marker is typed in two halves so that only its output matches.
        self.type(setup + "\necho RE''ADY\n")
        self.terminal.wait_for_match(re.compile(rb"READY\r?\n"))

    def type(self, text):
        self.terminal.type(text.encode())

    def arguments_after(self, typed):
        """Types the line and Enter; the arguments that reached the stand-in."""
        self.type(typed)
        time.sleep(0.2)  # lets the completion finish before Enter is read
        self.type("\r")
        line = self.terminal.wait_for_match(re.compile(rb"ARGS(.*?)END\r?\n")).group(1)
        return re.findall(r"\[(.*?)\]", line.decode())

    def close(self):
        self.terminal.close()


@needs_pexpect
class CompletionCase(unittest.TestCase):
    SHELL = None

    @classmethod
    def setUpClass(cls):
        if not shutil.which(cls.SHELL):
            raise unittest.SkipTest("%s is not installed" % cls.SHELL)
        cls.prefix = InstalledPrefix(ARGS.cmake, ARGS.build_dir, "completions")
        cls.home = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.home.name, "tree")
        for entry in TREE:
            path = os.path.join(cls.tree, entry)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not entry.endswith("/"):
                open(path, "w").close()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.cleanup()
        cls.home.cleanup()

    def environment(self):
        env = {key: value for key, value in os.environ.items() if not key.startswith(("XDG_", "BASH"))}
        env.update(HOME=self.home.name, TERM="dumb", XDG_DATA_DIRS=self.prefix.file("share"),
                   PATH=os.path.dirname(os.path.abspath(ARGS.xtrov)) + os.pathsep + os.environ.get("PATH", ""))
        return env

    def check_rows(self, argv, setup):
        shell = InteractiveShell(argv, setup, self.tree, self.environment())
        try:
            for typed, expected in ROWS:
                with self.subTest(typed=typed):
                    self.assertEqual(shell.arguments_after(typed), expected)
        finally:
            shell.close()

    def assertOffersEveryDocumentedSwitch(self, offered):
        for switch in known_switches(ARGS.source_dir):
            if switch not in OLD_SPELLINGS:
                self.assertIn(switch, offered)


# The stand-in prints its arguments between markers; the typed line never holds them.
STAND_IN = "xtrov() { printf 'AR''GS'; printf '[%s]' \"$@\"; echo 'E''ND'; }"


class TestBash(CompletionCase):
    SHELL = "bash"

    def test_rows(self):
        # Through bash-completion when it is there, which loads the file from
        # the prefix by the command's name; else the file itself.
        loader = "/usr/share/bash-completion/bash_completion"
        if os.path.exists(loader):
            setup = "source %s" % loader
        else:
            setup = "source %s" % self.prefix.file("share", "bash-completion", "completions", "xtrov")
        self.check_rows(["bash", "--norc", "--noprofile", "-i"], "PS1='$ '; %s; %s" % (setup, STAND_IN))

    def test_every_documented_switch_is_offered(self):
        script = ("source %s; COMP_LINE='xtrov -'; COMP_POINT=7; COMP_WORDS=(xtrov -); COMP_CWORD=1; _xtrov; "
                  "printf '%%s\\n' \"${COMPREPLY[@]}\"" % self.prefix.file("share", "bash-completion", "completions",
                                                                          "xtrov"))
        out = subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True, check=True).stdout
        offered = {word.rstrip("=").split("=")[0] for word in out.split()}
        self.assertOffersEveryDocumentedSwitch(offered)


class TestZsh(CompletionCase):
    SHELL = "zsh"

    def test_installed_where_zsh_looks_below_its_usual_prefix(self):
        fpath = subprocess.run(["zsh", "-f", "-c", "print -l $fpath"], capture_output=True, text=True).stdout.split()
        self.assertIn("/usr/local/share/zsh/site-functions", fpath)
        self.assertTrue(os.path.exists(self.prefix.file("share", "zsh", "site-functions", "_xtrov")))

    def test_rows(self):
        setup = ("PS1='%% '; fpath=(%s $fpath); unsetopt auto_remove_slash; autoload -U compinit; compinit -u -D; %s"
                 % (self.prefix.file("share", "zsh", "site-functions"), STAND_IN))
        self.check_rows(["zsh", "-f", "-i"], setup)

    def test_every_documented_switch_is_offered(self):
        with open(self.prefix.file("share", "zsh", "site-functions", "_xtrov"), encoding="utf-8") as f:
            text = f.read()
        offered = set(re.findall(r"'(-[-\w]+)=?-?\[", text))
        for group in re.findall(r"\{([^}]*)\}'\[", text):
            offered.update(group.split(","))
        self.assertOffersEveryDocumentedSwitch(offered)


class TestFish(CompletionCase):
    SHELL = "fish"

    def complete(self, line):
        # fish loads the completion from the prefix's vendor folder, found
        # through XDG_DATA_DIRS, for a command on PATH.
        result = subprocess.run(["fish", "-c", "complete -C%s" % shell_quote_fish(line)], capture_output=True,
                                text=True, cwd=self.tree, env=self.environment(), timeout=TIMEOUT)
        self.assertEqual(result.stderr, "")
        return [entry.split("\t")[0] for entry in result.stdout.splitlines()]

    # fish lists what fits instead of typing it in: the line, and what it offers.
    FISH_ROWS = [
        ("xtrov -cou", ["-count"]),
        ("xtrov readme -al", ["-all"]),
        ("xtrov --vers", ["--version"]),
        ("xtrov -qu", ["-quote=d", "-quote=s"]),
        ("xtrov -d=dir", ["-d=dir one/", "-d=dirtwo/"]),
        ("xtrov -e=dir\\ o", ["-e=dir one/"]),
        ("xtrov -d=dir\\ one/", ["-d=dir one/sub/"]),
        ("xtrov -d=dirf", []),
        ("xtrov -o=dirf", ["-o=dirfile"]),
        ("xtrov -o=dir\\ one/", ["-o=dir one/f.txt", "-o=dir one/sub/"]),
        ("xtrov x -t=5 -d=dirt", ["-d=dirtwo/"]),
    ]

    def test_rows(self):
        for line, expected in self.FISH_ROWS:
            with self.subTest(line=line):
                self.assertEqual(sorted(self.complete(line)), expected)

    def test_every_documented_switch_is_offered(self):
        self.assertOffersEveryDocumentedSwitch({word.split("=")[0] if word != "-quote=d" else "-quote"
                                               for word in self.complete("xtrov -")})


def shell_quote_fish(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--build-dir", "--source-dir", "--xtrov"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
