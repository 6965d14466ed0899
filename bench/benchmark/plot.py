"""Query time against index size, one line per tool, log-log, as a PNG.

Reads on standard input what report.plot_series gives (per row, per tool,
[entries, median ms]) and writes --out. Run by the report with an
interpreter that has matplotlib.
"""

import argparse
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402

COLORS = {"xtrov": "#d62728", "plocate": "#1f77b4", "fdfind": "#2ca02c", "find": "#9467bd"}
PANELS = (("selective", "selective query"), ("broad", "broad query -all to /dev/null"))


def size_label(n, _=None):
    for unit, size in (("M", 1_000_000), ("K", 1_000)):
        if n >= size:
            return f"{n / size:g}{unit}"
    return f"{n:g}"


def time_label(ms, _=None):
    return f"{ms / 1000:g} s" if ms >= 1000 else f"{ms:g} ms"


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    series = json.load(sys.stdin)
    sizes = sorted({n for rows in series.values() for points in rows.values() for n, _ in points})
    fig, axes = plt.subplots(1, len(PANELS), figsize=(11, 4.7), dpi=100)
    fig.suptitle("median time of the whole process, log-log; lower is better", fontsize=11, color="#555555")
    for ax, (key, title) in zip(axes, PANELS):
        for tool, color in COLORS.items():
            points = sorted(series.get(key, {}).get(tool, []))
            if points:
                ax.plot([n for n, _ in points], [ms for _, ms in points], marker="s", color=color, linewidth=2,
                        label=tool)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(sizes)
        ax.xaxis.set_major_formatter(FuncFormatter(size_label))
        ax.xaxis.set_minor_formatter(FuncFormatter(lambda *_: ""))
        ax.yaxis.set_major_formatter(FuncFormatter(time_label))
        ax.set_title(title)
        ax.set_xlabel("entries in the index")
        ax.grid(True, which="major", color="#e1e1e1")
    axes[0].legend(loc="upper left", frameon=False)
    fig.tight_layout()
    fig.savefig(args.out)


if __name__ == "__main__":
    main()
