"""A program on a terminal, as in a user's shell: its standard input, output
and error on a new pseudo-terminal of a given height that is its controlling
terminal, driven through pexpect (Debian's python3-pexpect)."""

import io
import termios
import time
import unittest

try:
    import pexpect
except ImportError:  # the tests that need it skip
    pexpect = None

needs_pexpect = unittest.skipIf(
    pexpect is None, "pexpect is not installed (scripts/install-build-packages installs python3-pexpect)")


class Terminal:
    """argv started on a terminal of `rows` rows and 80 columns that does not
    echo what is typed. output_as_written: line ends reach the terminal as
    they are written, not as CR LF. enter_as_typed: Enter arrives as the
    carriage return typed, not turned into a line feed."""

    def __init__(self, argv, env, cwd=None, rows=24, timeout=60, output_as_written=False, enter_as_typed=False):
        def set_modes():
            attrs = termios.tcgetattr(0)
            if output_as_written:
                attrs[1] &= ~termios.OPOST
            if enter_as_typed:
                attrs[0] &= ~termios.ICRNL
            termios.tcsetattr(0, termios.TCSANOW, attrs)

        self.output = io.BytesIO()
        self.child = pexpect.spawn(argv[0], list(argv[1:]), env=env, cwd=cwd, dimensions=(rows, 80), echo=False,
                                   timeout=timeout, preexec_fn=set_modes)
        self.child.logfile_read = self.output

    def data(self):
        """All the terminal has shown so far."""
        return self.output.getvalue()

    def wait_for(self, text):
        self.child.expect_exact(text)

    def wait_for_match(self, pattern):
        """Reads past the first match of the compiled bytes pattern; the match."""
        self.child.expect(pattern)
        return self.child.match

    def type(self, text):
        self.child.send(text)

    def quiet_for(self, seconds):
        """True when nothing arrives for `seconds`; shows that a pause really waits."""
        if self.child.buffer:  # read already, after what was waited for
            return False
        try:
            self.child.read_nonblocking(1, seconds)
        except pexpect.TIMEOUT:
            return True
        except pexpect.EOF:
            pass
        return False

    def answer_each(self, prompt, answer):
        """Types answer after each prompt until the program ends; how many it answered."""
        answered = 0
        while self.child.expect_exact([prompt, pexpect.EOF]) == 0:
            self.child.send(answer)
            answered += 1
        return answered

    def close(self):
        """Ends the program (a shell, say) and lets the terminal go."""
        self.child.close(force=True)

    def finish(self):
        """Reads to the end and waits for the program: its exit status (the
        negated signal that ended it, if one did). Ends the program if that
        takes longer than the time-out."""
        try:
            self.child.expect_exact(pexpect.EOF)
            deadline = time.monotonic() + self.child.timeout
            while self.child.isalive() and time.monotonic() < deadline:
                time.sleep(0.01)
        finally:
            self.child.ptyproc.delayafterclose = 0  # it has ended, or is ended now
            self.child.close(force=True)
        return self.child.exitstatus if self.child.signalstatus is None else -self.child.signalstatus
