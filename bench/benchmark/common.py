"""What every part of the benchmark shares: where things are, the fixed
words and sizes, the set-up error, the log and the number formats."""

import os
import shutil
import sys
import time

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(BENCH)
PEERS = ("plocate", "fdfind", "find")
TOOLS = ("xtrov",) + PEERS
MISS_WORD = "zqxjvkwq"
# Words too short for the name filter to narrow: one byte, and two bytes
# that about a tenth of the names hold.
SHORT_WORDS = ("q", "gz")
SELECTIVE_SET = 8  # words of the selective kind timed at the main size
FRESH_PREFIX = "xtrovfresh"
BURST_PREFIX = "xtrovburst"
SETTLE_S = 2  # from the first answer to the reading of the resident size
MB = 1 << 20


class BenchError(Exception):
    """A set-up problem: the run cannot go on."""


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def fmt_count(n):
    for unit, size in (("M", 1_000_000), ("K", 1_000)):
        if n >= size and n % (size // 10) == 0:
            text = f"{n / size:.1f}".rstrip("0").rstrip(".")
            return text + unit
    return str(n)


def fmt_ms(ms):
    if ms is None:
        return "—"
    if ms >= 10_000:
        return f"{ms / 1000:.1f} s"
    if ms >= 1000:
        return f"{ms / 1000:.2f} s"
    if ms >= 100:
        return f"{ms:.0f} ms"
    if ms >= 10:
        return f"{ms:.1f} ms"
    return f"{ms:.2f} ms"


def which(command):
    if command.startswith("/"):
        return command if os.access(command, os.X_OK) else None
    return shutil.which(command, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])
