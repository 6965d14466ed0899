"""A private trovex for end-to-end tests: its own XDG folders and HOME in a
temporary folder, the built service run in the foreground there, stopped
within one time-out, and waiting for a condition instead of sleeping.

The built service's path comes from TROVEX_BINARY (set by CTest).
"""

import os
import signal
import subprocess
import time

from wire import Client, Closed

TROVEX = os.environ.get("TROVEX_BINARY", "")
# How long a stop may take before the service is killed: a sanitizer build
# saving a large index on a loaded machine takes seconds.
STOP_TIMEOUT = 30


def wait_for(predicate, timeout=10.0, step=0.02):
    """Polls predicate until it holds or timeout seconds pass; its last answer."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def private_environment(folder, home=None, run_as=None):
    """os.environ with the XDG folders made (0700) below folder, HOME at home
    (default: folder); run_as, a pwd entry, is given the folders."""
    env = dict(os.environ)
    for var, sub in (("XDG_RUNTIME_DIR", "run"), ("XDG_STATE_HOME", "state"),
                     ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
        path = os.path.join(folder, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        if run_as is not None:
            os.chown(path, run_as.pw_uid, run_as.pw_gid)
        env[var] = path
    if home is not None:
        os.makedirs(home, mode=0o700, exist_ok=True)
    env["HOME"] = home or folder
    return env


def socket_path(env):
    """Where the service of this environment listens."""
    return os.path.join(env["XDG_RUNTIME_DIR"], "trovex", "socket")


class PrivateService:
    """One trovex in the private environment env, started in the foreground
    by start() (until then, only its commands run), its standard error in
    the file log."""

    def __init__(self, env, log, binary=None):
        self.env = env
        self.binary = binary or TROVEX
        self.socket = socket_path(env)
        self.socket_dir = os.path.dirname(self.socket)
        self.log = log
        self.proc = None

    def start(self, args, run_as=None, cwd=None, prefix=(), stdout=None):
        """trovex --foreground args, its output in the log too unless stdout
        says where. run_as: a pwd entry to run it as; cwd: the folder it
        starts in; prefix: a command that runs it."""
        user = {} if run_as is None else {"user": run_as.pw_uid, "group": run_as.pw_gid, "extra_groups": []}
        with open(self.log, "wb") as log_file:
            self.proc = subprocess.Popen(list(prefix) + [self.binary, "--foreground"] + list(args), env=self.env,
                                         cwd=cwd, stdin=subprocess.DEVNULL,
                                         stdout=log_file if stdout is None else stdout, stderr=log_file, **user)
        return self

    def run(self, *args, timeout=30):
        """trovex args (a command such as status or stop) in this environment."""
        return subprocess.run([self.binary] + list(args), env=self.env, capture_output=True, timeout=timeout)

    def status(self):
        """What `trovex status` prints."""
        return self.run("status").stdout.decode(errors="replace")

    def connect(self, **kw):
        return Client(self.socket, **kw)

    def listening(self):
        """Whether it greets a connection."""
        try:
            Client(self.socket, timeout=2).close()
            return True
        except (OSError, AssertionError, Closed):
            return False

    def answering(self):
        """Whether it answers a search."""
        try:
            c = Client(self.socket, timeout=5)
        except (OSError, AssertionError, Closed):
            return False
        try:
            return "paths" in c.find(b"")
        except (OSError, AssertionError, Closed):
            return False
        finally:
            c.close()

    def wait_until(self, condition, what, timeout=30.0):
        """Waits until condition() holds; fails, stopping the service, when
        it exits first or the time runs out."""
        if not wait_for(lambda: self.proc.poll() is not None or condition(), timeout):
            self.stop()
            raise AssertionError("trovex did not %s: %s" % (what, self.log_text()))
        if self.proc.poll() is not None:
            raise AssertionError("trovex exited with %s: %s" % (self.proc.returncode, self.log_text()))

    def wait_listening(self, timeout=10):
        self.wait_until(self.listening, "listen", timeout)

    def log_text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        """SIGTERM, and SIGKILL after STOP_TIMEOUT; the exit status (a
        sanitizer report makes it non-zero), None when it was not started."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def stop_cleanly(self):
        """Stops; raises AssertionError, with the log, unless the service
        ended with status 0: a sanitizer report or a crash shows up here."""
        code = self.stop()
        if code is not None and code != 0:
            raise AssertionError("trovex exited with %d:\n%s" % (code, self.log_text()))

    def stop_checked(self, test):
        """As stop_cleanly, failing `test` instead."""
        try:
            self.stop_cleanly()
        except AssertionError as e:
            test.fail(str(e))
