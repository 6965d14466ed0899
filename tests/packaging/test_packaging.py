"""Installs the build into a DESTDIR as a package would (prefix /usr), builds
the example of rivovidir(3) against what was installed, once with
`pkg-config --cflags --libs rivovidir` and once with find_package(rivovidir)
(and the README's short one with pkg-config),
runs both against a private service started from the installed trovex, then
uninstalls and checks that nothing is left."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


def run(argv, **kw):
    result = subprocess.run(argv, capture_output=True, timeout=240, **kw)
    if result.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(argv), result.returncode,
                                                    result.stdout.decode(errors="replace"),
                                                    result.stderr.decode(errors="replace")))
    return result


class PackagingTest(unittest.TestCase):

    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.stage = os.path.join(self.tmp, "stage")
        self.usr = self.stage + "/usr"
        self.libdir = os.path.join(self.usr, ARGS.libdir)

    def tearDown(self):
        self.tmpdir.cleanup()

    def example_source(self):
        """The example of the installed rivovidir(3), as a reader copies it."""
        page = os.path.join(self.usr, "share", "man", "man3", "rivovidir.3")
        with open(page, encoding="utf-8") as f:
            text = f.read()
        code = text.split("\n.EX\n", 1)[1].split("\n.EE\n", 1)[0].replace("\\e", "\\")
        source = os.path.join(self.tmp, "consumer", "example.c")
        shutil.copytree(os.path.join(os.path.dirname(os.path.abspath(__file__)), "consumer"),
                        os.path.dirname(source))
        with open(source, "w", encoding="utf-8") as f:
            f.write(code + "\n")
        return source

    def start_service(self, tree):
        env = dict(os.environ, HOME=self.tmp)
        for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
            env[var] = os.path.join(self.tmp, sub)
            os.makedirs(env[var], mode=0o700, exist_ok=True)
        log = open(os.path.join(self.tmp, "service.log"), "wb")
        service = subprocess.Popen([self.usr + "/bin/trovex", "--foreground", "--root", tree], env=env,
                                   stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(log.close)
        self.addCleanup(lambda: (service.terminate(), service.wait(timeout=30)))
        path = os.path.join(env["XDG_RUNTIME_DIR"], "trovex", "socket")
        end = time.monotonic() + 20
        while time.monotonic() < end:
            self.assertIsNone(service.poll(), "the installed trovex ended")
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(path)
                return env
            except OSError:
                time.sleep(0.05)
        self.fail("the installed trovex did not listen")

    def test_install_build_run_uninstall(self):
        env = dict(os.environ, DESTDIR=self.stage)
        run([ARGS.cmake, "--install", ARGS.build_dir, "--prefix", "/usr"], env=env)

        # The shared library with its version, as the loader and the linker find it.
        real = os.path.join(self.libdir, "librivovidir.so.1.0.0")
        self.assertTrue(os.path.isfile(real) and not os.path.islink(real))
        self.assertEqual(os.readlink(os.path.join(self.libdir, "librivovidir.so.1")), "librivovidir.so.1.0.0")
        self.assertEqual(os.readlink(os.path.join(self.libdir, "librivovidir.so")), "librivovidir.so.1")
        dynamic = run(["readelf", "-d", real]).stdout.decode() if shutil.which("readelf") else None
        if dynamic is not None:
            self.assertIn("Library soname: [librivovidir.so.1]", dynamic)
            needed = run(["readelf", "-d", self.usr + "/bin/xtrov"]).stdout.decode()
            self.assertIn("Shared library: [librivovidir.so.1]", needed)
        self.assertTrue(os.path.isfile(self.usr + "/include/rivovidir.h"))

        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "doc"))
        for name in ("README", "doc/readme.txt", "other.txt"):
            with open(os.path.join(tree, name), "w"):
                pass
        source = self.example_source()
        service_env = self.start_service(tree)

        programs = {}
        # With pkg-config, the staged files named as installed, the DESTDIR
        # put before them as a sysroot.
        pc_env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"),
                      PKG_CONFIG_SYSROOT_DIR=self.stage, PKG_CONFIG_LIBDIR="")
        flags = run(["pkg-config", "--cflags", "--libs", "rivovidir"], env=pc_env).stdout.decode().split()
        self.assertIn("-I%s/usr/include" % self.stage, flags)
        self.assertIn("-lrivovidir", flags)
        programs["pkg-config"] = os.path.join(self.tmp, "example-pkg-config")
        sanitize = ["-fsanitize=" + ARGS.sanitize] if ARGS.sanitize else []
        run([ARGS.cc, "-std=c99", "-Wall", "-Wextra", "-Werror", source, "-o", programs["pkg-config"]] + sanitize + flags)
        # With CMake: find_package(rivovidir) and its imported target.
        build = os.path.join(self.tmp, "consumer-build")
        run([ARGS.cmake, "-S", os.path.dirname(source), "-B", build, "-G", ARGS.generator,
             "-DCMAKE_C_COMPILER=" + ARGS.cc, "-DCMAKE_PREFIX_PATH=" + self.usr, "-DCMAKE_C_FLAGS=" + " ".join(sanitize)])
        run([ARGS.cmake, "--build", build])
        programs["cmake"] = os.path.join(build, "example")

        # The README's short example too, built the same way.
        with open(os.path.join(ARGS.source_dir, "README.md"), encoding="utf-8") as f:
            readme = f.read().split("\n```c\n", 1)[1].split("\n```\n", 1)[0]
        short = os.path.join(self.tmp, "readme-example.c")
        with open(short, "w", encoding="utf-8") as f:
            f.write(readme + "\n")
        programs["README"] = os.path.join(self.tmp, "readme-example")
        run([ARGS.cc, "-std=c99", "-Wall", "-Wextra", "-Werror", short, "-o", programs["README"]] + sanitize + flags)

        for how, program in programs.items():
            with self.subTest(built_with=how):
                result = subprocess.run([program], capture_output=True, timeout=60,
                                        env=dict(service_env, LD_LIBRARY_PATH=self.libdir))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode().splitlines(),
                                 [os.path.join(tree, "README"), os.path.join(tree, "doc", "readme.txt")])
                self.assertEqual(result.stderr, b"" if how == "README" else b"2 of 2\n")

        run([ARGS.cmake, "--build", ARGS.build_dir, "--target", "uninstall"])
        left = []
        for folder, dirs, files in os.walk(self.stage):
            left += [os.path.join(folder, f) for f in files]
            left += [os.path.join(folder, d) for d in dirs if os.path.join(folder, d) != self.usr]
        self.assertEqual(left, [], "left behind by the uninstall")
        self.assertFalse(os.path.exists(os.path.join(ARGS.build_dir, "install_manifest.txt")))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--cmake", "--build-dir", "--source-dir", "--cc", "--libdir", "--generator"):
        parser.add_argument(option, required=True)
    # A library built with sanitizers needs their runtime in the program.
    parser.add_argument("--sanitize", default="")
    ARGS, rest = parser.parse_known_args()
    for tool in ("pkg-config",):
        if shutil.which(tool) is None:
            print("skipped: %s is not installed" % tool)
            return 0
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    sys.exit(main())
