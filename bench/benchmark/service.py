"""The service under test: one trovex with private XDG directories."""

import os
import re
import shutil
import signal
import subprocess
import time

from .common import MISS_WORD, BenchError, which

class Service:
    """One trovex instance with private XDG directories, run in the
    foreground under /usr/bin/time -v so its peak memory is known."""

    def __init__(self, bindir, home, root, runner_env, extra_args=()):
        self.bindir, self.home, self.root = bindir, home, root
        self.extra_args = list(extra_args)
        self.env = dict(runner_env)
        for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_STATE_HOME", "state"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
            self.env[var] = os.path.join(home, sub)
        self.proc = None
        self.wrapped = False
        self.time_file = os.path.join(home, "time-v.txt")
        self.log_file = os.path.join(home, "trovex.log")

    def fresh(self):
        if os.path.exists(self.home):
            shutil.rmtree(self.home)
        self.prepare_dirs()

    def prepare_dirs(self):
        for sub in ("run", "state", "config", "cache"):
            os.makedirs(os.path.join(self.home, sub), mode=0o700, exist_ok=True)
            os.chmod(os.path.join(self.home, sub), 0o700)

    def saved_files(self):
        """Files the service left in its state and cache directories."""
        found = []
        for sub in ("state", "cache"):
            for top, _, names in os.walk(os.path.join(self.home, sub)):
                found += [os.path.join(top, n) for n in names]
        return found

    def trovex(self, *args):
        return [os.path.join(self.bindir, "trovex"), *args]

    def xtrov_count(self, word, extra=()):
        """The count xtrov prints, or None when it printed no number."""
        r = subprocess.run([os.path.join(self.bindir, "xtrov"), "-df", "-count", *extra, word], env=self.env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = r.stdout.strip().splitlines()
        if r.returncode == 0 and lines and re.fullmatch(r"-?\d+", lines[-1]):
            return int(lines[-1])
        return None

    def argv(self):
        return self.trovex("--foreground", "--root", self.root, *self.extra_args)

    def start(self, timeout=600):
        """Starts the service and waits until it answers from its complete
        index; returns the seconds from spawn to that answer."""
        self.prepare_dirs()
        # /usr/bin/time gives the peak; the quick run does without it.
        wrapper = ["/usr/bin/time", "-v", "-o", self.time_file] if which("/usr/bin/time") else []
        self.wrapped = bool(wrapper)
        argv = wrapper + self.argv()
        log_fd = open(self.log_file, "ab")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log_fd, stderr=log_fd)
        log_fd.close()
        # A query waits for the first index to be complete; before the socket
        # exists it fails at once, so try again.
        while True:
            if self.xtrov_count(MISS_WORD) is not None:
                return time.perf_counter() - t0
            if self.proc.poll() is not None:
                raise BenchError(f"trovex exited with {self.proc.returncode}; log:\n{self.log_tail()}")
            if time.perf_counter() - t0 > timeout:
                raise BenchError(f"trovex not ready after {timeout} s; log:\n{self.log_tail()}")
            time.sleep(0.005)

    def status(self):
        """The key: value lines of `trovex status`."""
        r = subprocess.run(self.trovex("status"), env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, timeout=60)
        return dict(line.split(": ", 1) for line in r.stdout.splitlines() if ": " in line)

    def wait_first_save(self, timeout=120):
        """Waits until the service has written its first index file: it copies
        the whole index to do so, which would otherwise fall into the first
        query rows. False when it did not within the time-out."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.status().get("last save", "never") != "never":
                return True
            time.sleep(0.2)
        return False

    def log_tail(self):
        try:
            with open(self.log_file, errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return "(no log)"

    def pid(self):
        """The trovex process itself (the child of time)."""
        if not self.wrapped:
            return self.proc.pid
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                kids = f.read().split()
            return int(kids[0]) if kids else None
        except OSError:
            return None

    def memory_kb(self):
        """(VmRSS, VmHWM) of the running service in KiB."""
        values = {}
        pid = self.pid()
        if pid is None:
            return None, None
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0])
        return values.get("VmRSS"), values.get("VmHWM")

    def stop(self):
        """Stops the service; returns its peak resident size in KiB as time -v
        saw it (None if unknown)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            pid = self.pid()  # before the stop: afterwards it may be gone
            subprocess.run(self.trovex("stop"), env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                if pid:
                    os.kill(pid, signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    if pid:
                        os.kill(pid, signal.SIGKILL)
                    self.proc.wait()
        self.proc = None
        try:
            with open(self.time_file) as f:
                m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
            return int(m.group(1)) if m else None
        except OSError:
            return None
