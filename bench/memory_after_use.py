#!/usr/bin/env python3
"""The service's resident size after use, over a tree of many entries: right
after the first index, after 200 one-shot searches (each an xtrov process of
its own, so a session of its own), and while 60 clients that asked for every
path read none of their answers.

    bench/memory_after_use.py --tree DIR --entries N [--build-dir build/release] [--runs R]

DIR is a tree made by bench/gen_tree.py (--entries N); prints markdown rows.
With --runs R, each run has a service of its own, started afresh: the rows
give the range over the runs and in how many each target was met.
"""

import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from wire import CLIENT_HELLO, FIND, RETURN_DIRS, RETURN_FILES, frame, text  # noqa: E402

SETTLE_S = 2
WORDS = ["a", "e", "lib", "conf", "test", "src", "doc", "py", "so", "h", "txt", "x", "1", "2", "in", "re", "de",
         "co", "ma", "pa"]


def status_bytes(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def one_run(bindir, tree, clients_count):
    """Resident bytes after indexing, after the searches, with the clients stalled; the run's peak."""
    home = tempfile.mkdtemp(prefix="memory-after-use-")
    env = dict(os.environ, LC_ALL="C")
    for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_STATE_HOME", "state"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CACHE_HOME", "cache")):
        os.makedirs(os.path.join(home, sub), mode=0o700)
        env[var] = os.path.join(home, sub)
    log = open(os.path.join(home, "log"), "wb+")
    proc = subprocess.Popen([os.path.join(bindir, "trovex"), "--foreground", "--root", tree], env=env,
                            stderr=log, stdout=subprocess.DEVNULL)
    clients = []
    try:
        while True:
            log.seek(0)
            if b"index ready" in log.read():
                break
            if proc.poll() is not None:
                sys.exit("trovex ended early")
            time.sleep(0.05)
        time.sleep(SETTLE_S)
        after_index = status_bytes(proc.pid, "VmRSS")
        for i in range(200):
            subprocess.run([os.path.join(bindir, "xtrov"), WORDS[i % len(WORDS)]], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        time.sleep(SETTLE_S)
        after_queries = status_bytes(proc.pid, "VmRSS")
        socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "trovex", "socket")
        for i in range(clients_count):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(socket_path)
            s.sendall(frame(CLIENT_HELLO, b"TRVX" + struct.pack("<H", 1))
                      + frame(FIND, struct.pack("<QIii", 1000 + i, RETURN_FILES | RETURN_DIRS, 0, 2 ** 31 - 1)
                              + text(b"") * 3))
            clients.append(s)
        time.sleep(5)
        stalled = status_bytes(proc.pid, "VmRSS")
        peak = status_bytes(proc.pid, "VmHWM")
    finally:
        for s in clients:
            s.close()
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        subprocess.run(["rm", "-rf", home])
    return after_index, after_queries, stalled, peak


def figure(values, fmt, target=None):
    """One run's value, or the range over the runs and how many met the target."""
    text = fmt % values[0] if len(values) == 1 else (fmt % min(values)) + "–" + (fmt % max(values))
    if len(values) > 1 and target is not None:
        text += " (target met in %d of %d)" % (sum(1 for v in values if v <= target), len(values))
    return text


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", default=os.path.join(REPO, "build", "release"))
    p.add_argument("--tree", required=True)
    p.add_argument("--entries", type=int, required=True)
    p.add_argument("--clients", type=int, default=60)
    p.add_argument("--runs", type=int, default=1)
    args = p.parse_args()
    bindir = os.path.join(args.build_dir, "bin")
    runs = [one_run(bindir, args.tree, args.clients) for _ in range(args.runs)]
    n = args.entries
    index_b = [r[0] / n for r in runs]
    queries_b = [r[1] / n for r in runs]
    per_client = [(r[2] - r[1]) / args.clients / 2 ** 20 for r in runs]
    peaks = [r[3] / 2 ** 20 for r in runs]
    print("| entries | figure | value | target |")
    print("|---|---|---:|---|")
    print("| %d | resident per entry right after indexing (VmRSS, %d s after ready) | %s | ≤ 55 B |"
          % (n, SETTLE_S, figure(index_b, "%.1f B", 55)))
    print("| %d | resident per entry after 200 one-shot searches | %s | ≤ 60 B |" % (n, figure(queries_b, "%.1f B", 60)))
    print("| %d | %d clients that asked for every path and read nothing: resident above the idle service, "
          "per client; peak of the run | %s; %s | bounded |"
          % (n, args.clients, figure(per_client, "%.1f MB"), figure(peaks, "%.0f MB")))


if __name__ == "__main__":
    main()
