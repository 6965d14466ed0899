"""The peers from Debian's packages, and the build of the binaries under test."""

import glob
import os
import subprocess

from .common import REPO, BenchError, log, which

# command -> Debian package that brings it
PACKAGES = {
    "plocate": "plocate",
    "updatedb": "plocate",
    "plocate-build": "plocate",
    "fdfind": "fd-find",
    "find": "findutils",
    "/usr/bin/time": "time",
}
QUICK_COMMANDS = ("plocate", "updatedb", "fdfind", "find")


def ensure_packages(commands):
    missing = sorted({PACKAGES[c] for c in commands if which(c) is None})
    if not missing:
        return
    hint = "apt-get install -y " + " ".join(missing)
    if which("apt-get") is None or os.geteuid() != 0:
        raise BenchError(f"missing packages {', '.join(missing)}; install them with: {hint}")
    log(f"installing {', '.join(missing)}")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    lock = ["-o", "DPkg::Lock::Timeout=600"]
    for argv in (["apt-get", *lock, "update", "-qq"], ["apt-get", *lock, "install", "-y", "-qq", *missing]):
        r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            raise BenchError(f"'{' '.join(argv)}' failed (no network or no package mirror?):\n"
                             f"{r.stdout[-2000:]}\ninstall by hand: {hint}")
    still = [c for c in commands if which(c) is None]
    if still:
        raise BenchError(f"still missing after installing: {', '.join(still)}")


def build(args):
    """The binaries' directory, building the release preset unless told where
    binaries already are."""
    if args.build_dir:
        bindir = os.path.join(os.path.abspath(args.build_dir), "bin")
    else:
        log("building the release preset")
        nice = ["nice", "-n", "10"]
        for argv in (["cmake", "--preset", "release"],
                     ["cmake", "--build", "--preset", "release", "--parallel", str(args.jobs)]):
            r = subprocess.run(nice + argv, cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if r.returncode != 0:
                raise BenchError(f"'{' '.join(argv)}' failed:\n{r.stdout[-4000:]}")
        bindir = os.path.join(REPO, "build", "release", "bin")
    for name in ("xtrov", "trovex"):
        if not os.path.exists(os.path.join(bindir, name)):
            raise BenchError(f"{os.path.normpath(os.path.join(bindir, name))} is missing: the project does not build it yet")
    if not glob.glob(os.path.join(bindir, "..", "lib", "**", "librivovidir.so"), recursive=True):
        raise BenchError(f"no librivovidir.so below {os.path.normpath(os.path.join(bindir, '..', 'lib'))}: the project does not build it yet")
    return bindir
