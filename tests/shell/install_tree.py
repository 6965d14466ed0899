"""Installs one folder's files of the build into a fresh prefix, for tests of
what `cmake --install` puts where.

Each folder's own install script is run, not the whole tree's, so that no
program is copied and the build's install manifest is not touched.
"""
import os
import subprocess
import tempfile


def install_folder(cmake, build_dir, folder, prefix):
    script = os.path.join(build_dir, folder, "cmake_install.cmake")
    subprocess.run([cmake, "-DCMAKE_INSTALL_PREFIX=" + prefix, "-P", script], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)


class InstalledPrefix:
    """A temporary prefix holding the installed files of the given folders."""

    def __init__(self, cmake, build_dir, *folders):
        self._tmp = tempfile.TemporaryDirectory()
        self.path = self._tmp.name
        for folder in folders:
            install_folder(cmake, build_dir, folder, self.path)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        self._tmp.cleanup()


def known_switches(source_dir):
    """The switch names that xtrov's command-line reader asks for."""
    import re
    with open(os.path.join(source_dir, "shell", "parse_command_line.cpp"), encoding="utf-8") as f:
        text = f.read()
    table = re.search(r"kKnownSwitches = \{(.*?)\};", text, re.S).group(1)
    return re.findall(r'"([^"]+)"', table)
