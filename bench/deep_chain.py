#!/usr/bin/env python3
"""First scan of a chain of folders thousands of levels deep, far past the
longest path one system call takes: trovex's first index beside `find` over
the same chain, and the time per level, which stays the same when the scan is
linear in the chain's length.

    bench/deep_chain.py [--build-dir build/release] [--levels 2000,8000,40000]

Prints one markdown row per chain: levels, trovex's first index (from start to
"index ready", and the service's peak resident size), find's walk, their ratio.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

from benchmark.trees import chain_levels

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_chain(base, levels):
    """base/d/d/.../d/bottom."""
    os.makedirs(base)
    for level, fd in enumerate(chain_levels(base, levels), 1):
        if level == levels:
            os.mknod("bottom", 0o100644, dir_fd=fd)


def peak_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def first_index(trovex, root, home, timeout):
    """Seconds from start to "index ready" (None past timeout), and the peak in KiB."""
    env = dict(os.environ)
    for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_STATE_HOME", "state"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CACHE_HOME", "cache")):
        os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
        env[var] = os.path.join(home, sub)
    with open(os.path.join(home, "log"), "wb+") as log:
        start = time.monotonic()
        proc = subprocess.Popen([trovex, "--foreground", "--root", root], env=env, stderr=log,
                                stdout=subprocess.DEVNULL)
        took, peak = None, 0
        while time.monotonic() - start < timeout:
            log.seek(0)
            if b"index ready" in log.read():
                took = time.monotonic() - start
                break
            peak = max(peak, peak_kib(proc.pid))
            time.sleep(0.005)
        peak = max(peak, peak_kib(proc.pid))
        proc.send_signal(signal.SIGTERM)
        proc.wait()
    return took, peak


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    p.add_argument("--levels", default="2000,8000,40000")
    p.add_argument("--timeout", type=float, default=600)
    args = p.parse_args()
    trovex = os.path.join(args.build_dir, "bin", "trovex")
    if not os.access(trovex, os.X_OK):
        sys.exit("no trovex in %s/bin: build first" % args.build_dir)
    print("| levels | trovex first index | trovex peak | find | trovex ÷ find | trovex per level |")
    print("|---:|---:|---:|---:|---:|---:|")
    for levels in (int(n) for n in args.levels.split(",")):
        work = tempfile.mkdtemp(prefix="deep-chain-")
        try:
            tree = os.path.join(work, "tree")
            make_chain(tree, levels)
            took, peak = first_index(trovex, tree, os.path.join(work, "home"), args.timeout)
            start = time.monotonic()
            subprocess.run(["find", tree], stdout=subprocess.DEVNULL, check=True)
            walked = time.monotonic() - start
            if took is None:
                print("| %d | > %.0f s | %d MB | %.3f s | | |" % (levels, args.timeout, peak // 1024, walked))
            else:
                print("| %d | %.3f s | %d MB | %.3f s | %.2f | %.1f µs |"
                      % (levels, took, peak // 1024, walked, took / walked, took / levels * 1e6), flush=True)
        finally:
            subprocess.run(["rm", "-rf", work])  # shutil.rmtree recurses once per level


if __name__ == "__main__":
    main()
