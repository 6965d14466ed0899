"""Reading what a started program writes: as it comes, up to an expected
text or the end, or only its first line."""

import os
import select
import time


class ReadStream:
    """Reads a child's output from a descriptor as it comes, up to an expected
    text or the end, each wait at most timeout seconds unless told otherwise."""

    def __init__(self, fd, timeout):
        self.fd, self.data, self.closed, self.timeout = fd, b"", False, timeout

    def read_until(self, predicate, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not predicate(self.data):
            if self.closed:
                raise AssertionError("output ended before the expected text: %r" % self.data[-200:])
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for output: %r" % self.data[-200:])
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:  # a pseudo-terminal whose other side has gone
                    chunk = b""
                if chunk:
                    self.data += chunk
                else:
                    self.closed = True

    def read_to_end(self):
        self.read_until(lambda data: self.closed)

    def quiet_for(self, seconds):
        """True when nothing arrives for `seconds`; shows that a pause really waits."""
        before = self.data
        ready, _, _ = select.select([self.fd], [], [], seconds)
        return not ready and self.data == before


def first_line_then_exit(proc, timeout):
    """Reads the first line of proc's standard output (a pipe), closes it as
    `| head -1` does, and waits for proc to end: the line and the exit
    status. Kills proc if it is still running after timeout seconds."""
    first = proc.stdout.readline()
    proc.stdout.close()
    try:
        return first, proc.wait(timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
