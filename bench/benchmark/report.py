"""The report: the machine, the tables, the targets, bench/RESULTS.md and
its plot."""

import importlib.util
import json
import os
import random
import re
import statistics
import subprocess
import sys

from . import outside
from .common import BENCH, MB, PEERS, SETTLE_S, TOOLS, BenchError, fmt_count, fmt_ms
from .measuring import spread_ratios, spread_same, writer_bound

def machine():
    info = {"nproc": os.cpu_count(), "kernel": os.uname().release}
    with open("/proc/cpuinfo") as f:
        m = re.search(r"model name\s*:\s*(.*)", f.read())
    info["cpu"] = m.group(1).strip() if m else "unknown"
    with open("/proc/meminfo") as f:
        m = re.search(r"MemTotal:\s*(\d+)", f.read())
    info["memory_gib"] = round(int(m.group(1)) / MB, 1) if m else None
    try:
        with open("/etc/os-release") as f:
            m = re.search(r'PRETTY_NAME="([^"]*)"', f.read())
        info["os"] = m.group(1) if m else ""
    except OSError:
        info["os"] = ""
    versions = {}
    for argv in (["plocate", "--version"], ["fdfind", "--version"], ["find", "--version"]):
        try:
            versions[argv[0]] = subprocess.run(argv, stdout=subprocess.PIPE, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            versions[argv[0]] = "?"
    info["versions"] = versions
    return info


def ratio_text(x, peers):
    best = min(((v, t) for t, v in peers.items() if v is not None), default=None)
    if x is None or best is None:
        return "—"
    return f"{x / best[0]:.2f} ({best[1]})"


def query_table(results, sizes_order):
    """The query rows of every size; marks answers that differ from the
    expected set."""
    lines = ["| entries | query | hits | xtrov | plocate | fdfind | find | xtrov ÷ best peer |",
             "|---|---|---:|---:|---:|---:|---:|---|"]
    notes = {}
    for size in sizes_order:
        res = results["sizes"][str(size)]
        for key, row in res["rows"].items():
            checks = res["checks"].get(key, {})
            hits = res["expected_hits"].get(key)
            cells = []
            for t in TOOLS:
                value = row.get(t)
                text = fmt_ms(value) if t in row else "n/a"
                c = checks.get(t)
                if c and not c.get("same", True):
                    mark = f"{t} at {fmt_count(size)}: {c.get('error') or 'hits ' + str(c.get('hits'))}"
                    notes.setdefault(mark, len(notes) + 1)
                    text += f" ✗{notes[mark]}"
                if t in row.get("failed", {}):
                    text = f"failed (exit {row['failed'][t]})"
                cells.append(text)
            if hits is None:
                hits = next((c["hits"] for c in checks.values() if c.get("hits") is not None), "?")
            peers = {t: row.get(t) for t in PEERS}
            label = row["label"] + ("¹" if row.get("note") == "regex" else "²" if row.get("note") == "wc" else
                                    "³" if row.get("note") == "dir" else "⁴" if row.get("note") == "pipe" else "")
            lines.append(f"| {fmt_count(size)} | {label} | {hits} | " + " | ".join(cells)
                         + f" | {ratio_text(row.get('xtrov'), peers)} |")
    return lines, notes


def floor_table(results):
    """xtrov against the exchange alone, at the main size; nothing when not measured."""
    main = results["sizes"].get(str(results["main"]), {})
    floor = main.get("service", {}).get("floor")
    if not floor:
        return []
    lines = [f"The search exchange alone at {fmt_count(results['main'])} (bench_exchange_client: connect, greet, "
             "FIND page by page, the paths to standard output, in one small binary without the client library), "
             "beside xtrov and `/bin/true`, taking turns with nothing else in between:", "",
             "| query | /bin/true | exchange alone | xtrov | xtrov − exchange | same output |",
             "|---|---:|---:|---:|---:|---|"]
    for key, f in floor.items():
        lines.append(f"| {key} `{f['word']}` | {fmt_ms(f['true'])} | {fmt_ms(f['exchange'])} | {fmt_ms(f['xtrov'])} | "
                     f"{fmt_ms(f['xtrov'] - f['exchange'])} | {'yes' if f['same'] else '**no**'} |")
    return lines + [""]


def spread_table(results):
    """The selective ratio over several words, at the main size."""
    main = results["sizes"].get(str(results["main"]), {})
    spread = main.get("service", {}).get("spread")
    if not spread:
        return []
    ratios = spread_ratios(spread)
    lines = [f"The selective row with {len(spread)} words of a few hundred hits each at {fmt_count(results['main'])} "
             f"(the row's own word first), xtrov and plocate taking turns, {spread[0]['rounds']} rounds each:", ""]
    lines += word_ratio_rows(spread, ratios)
    lines += ["", f"Median ratio {statistics.median(ratios):.2f}; {sum(r <= 0.25 for r in ratios)} of "
              f"{len(ratios)} words at or under 1/4.", ""]
    return lines


def short_table(results):
    """The words too short for the name filter, at the main size."""
    main = results["sizes"].get(str(results["main"]), {})
    short = main.get("service", {}).get("short")
    if not short:
        return []
    lines = [f"Words too short for the name filter at {fmt_count(results['main'])}, xtrov and plocate taking turns, "
             f"{short[0]['rounds']} rounds each:", ""]
    return lines + word_ratio_rows(short, spread_ratios(short)) + [""]


def word_ratio_rows(words, ratios):
    """A table of words timed against plocate: hits (✗ when the sets differ), both times, the ratio."""
    rows = ["| word | hits | xtrov | plocate | xtrov ÷ plocate |", "|---|---:|---:|---:|---:|"]
    for w, r in zip(words, ratios):
        rows.append(f"| `{w['word']}` | {w['expected']}{'' if spread_same(w) else ' ✗'} | {fmt_ms(w['xtrov'])} | "
                    f"{fmt_ms(w['plocate'])} | {r:.2f} |")
    return rows


def start_table(results):
    """The tool's start beside /bin/true and a selective search, at the main size."""
    main = results["sizes"].get(str(results["main"]), {})
    st = main.get("service", {}).get("start")
    if not st:
        return []
    searches = [(k, label) for k, label in (("selective", "selective"), ("rare", "rare"), ("miss", "miss"))
                if k in st]
    head = "".join(f" {label} `{st[k + '_word']}` | − xtrov -v |" for k, label in searches)
    cells = "".join(f" {fmt_ms(st[k])} | {fmt_ms(st[k] - st['version'])} |" for k, _ in searches)
    return [f"The tool's start at {fmt_count(results['main'])}, taking turns with nothing else in between, "
            f"{st['rounds']} rounds each:", "",
            "| /bin/true | xtrov -v | ÷ /bin/true |" + head,
            "|---:|---:|---:|" + "---:|---:|" * len(searches),
            f"| {fmt_ms(st['true'])} | {fmt_ms(st['version'])} | {st['version'] / st['true']:.2f} |" + cells, ""]


def service_table(results):
    lines = ["| entries | measure | xtrov / trovex | plocate | ratio | target |", "|---|---|---:|---:|---|---|"]
    for size in results["disk_sizes"]:
        s = results["sizes"][str(size)]["service"]
        n = fmt_count(size)
        t, u = s.get("first_index_s"), s.get("updatedb_s")
        lines.append(f"| {n} | first index: trovex start→ready vs updatedb | {fmt_ms(t * 1000 if t else None)} | "
                     f"{fmt_ms(u * 1000 if u else None)} | {f'{t / u:.2f}' if t and u else '—'} | ≤ 0.5 |")
        rss, peak = s.get("rss_bytes_per_entry"), s.get("peak_bytes_per_entry")
        lines.append(f"| {n} | resident memory per entry after indexing (VmRSS, {SETTLE_S} s after the first answer) | "
                     f"{f'{rss:.1f} B' if rss else '—'} | — | — | ≤ 60 B |")
        lines.append(f"| {n} | peak resident memory per entry (time -v) | "
                     f"{f'{peak:.1f} B' if peak else '—'} | — | — | |")
        after, own = s.get("rss_after_queries_bytes_per_entry"), s.get("status_bytes_per_entry")
        lines.append(f"| {n} | resident per entry after the query rows; the index's own count (trovex status) | "
                     f"{f'{after:.1f} B' if after else '—'}; {f'{own:.1f} B' if own else '—'} | — | — | |")
        if "restart_s" in s:
            r = s["restart_s"]
            text = fmt_ms(r * 1000) if r else "—"
            if not s.get("saved_index"):
                text = f"not available yet (no saved index; restart took {text})"
            lines.append(f"| {n} | restart from the saved index | {text} | — | — | |")
        if "freshness" in s:
            f = s["freshness"]
            if f.get("available"):
                lines.append(f"| {n} | freshness: creation → listed by xtrov, p50 / p99 ({f['samples']} files) | "
                             f"{fmt_ms(f['p50'])} / {fmt_ms(f['p99'])} | — | — | p99 < 100 ms |")
            else:
                lines.append(f"| {n} | freshness | not available yet ({f.get('error', '')}) | — | — | p99 < 100 ms |")
        if "changes" in s:
            c = s["changes"]
            if c and c.get("create_rate"):
                bound = "≥ " if writer_bound(c) else ""
                lines.append(f"| {n} | changes absorbed: {fmt_count(c['count'])} creations, then removals | "
                             f"{bound}{c['create_rate']:,.0f}/s, {bound}{c['remove_rate'] or 0:,.0f}/s "
                             f"(the writer made {c['writer_rate']:,.0f}/s, removed {c['remover_rate']:,.0f}/s"
                             f"{'; the service kept up' if bound else ''}) | — | — | ≥ 10,000/s |")
            else:
                lines.append(f"| {n} | changes absorbed | not available yet | — | — | ≥ 10,000/s |")
    for size in results["list_sizes"]:
        s = results["sizes"][str(size)]["service"]
        u = s.get("plocate_build_s")
        lines.append(f"| {fmt_count(size)} | first index (from the generated list) | "
                     f"{s.get('trovex_note', 'not available yet')} | {fmt_ms(u * 1000 if u else None)} (plocate-build) | — | |")
    return lines


def ratio_interval(row, rounds=2000):
    """A 95% bootstrap interval of median(xtrov) / median(plocate) over the
    row's timed samples: how far another run of the same length may land."""
    xs = [ms for ms, _ in row.get("samples", {}).get("xtrov", [])]
    ps = [ms for ms, _ in row.get("samples", {}).get("plocate", [])]
    if len(xs) < 5 or len(ps) < 5:
        return None
    draw = random.Random(len(xs) * 1000 + len(ps))
    ratios = sorted(statistics.median(draw.choices(xs, k=len(xs))) / statistics.median(draw.choices(ps, k=len(ps)))
                    for _ in range(rounds))
    return ratios[int(0.025 * rounds)], ratios[int(0.975 * rounds) - 1]


def targets(results):
    """(target, measured, met) for the goals the issue sets."""
    out = []
    main = results["sizes"].get(str(results["main"]))
    if main:
        for key, what in (("selective", "selective query"), ("broad", "broad query -all")):
            row = main["rows"].get(key, {})
            x, p = row.get("xtrov"), row.get("plocate")
            spread = ratio_interval(row)
            interval = f"; 95% interval {spread[0]:.2f}–{spread[1]:.2f}" if spread else ""
            out.append((f"{what} ≤ 1/4 of plocate at {fmt_count(results['main'])}",
                        f"{x / p:.2f} of plocate ({fmt_ms(x)} vs {fmt_ms(p)}{interval})" if x and p else "not measured",
                        bool(x and p and x <= p / 4)))
        s = main["service"]
        spread = s.get("spread")
        if spread:
            ratios = spread_ratios(spread)
            out.append((f"selective query ≤ 1/4 of plocate, median over {len(spread)} words",
                        f"{statistics.median(ratios):.2f} of plocate ({sum(r <= 0.25 for r in ratios)} of "
                        f"{len(ratios)} words at or under 1/4)", statistics.median(ratios) <= 0.25))
        for w, r in zip(s.get("short") or [], spread_ratios(s.get("short") or [])):
            out.append((f"{len(w['word'])}-byte word `{w['word']}` ≤ 1/4 of plocate at {fmt_count(results['main'])}",
                        f"{r:.2f} of plocate ({fmt_ms(w['xtrov'])} vs {fmt_ms(w['plocate'])})", r <= 0.25))
        st = s.get("start")
        if st:
            out.append(("xtrov -v ≤ 1.15 × /bin/true", f"{st['version'] / st['true']:.2f} × ({fmt_ms(st['version'])} "
                        f"vs {fmt_ms(st['true'])})", st["version"] <= 1.15 * st["true"]))
            for k in ("selective", "rare"):
                if k in st:
                    extra = st[k] - st["version"]
                    out.append((f"{k} search `{st[k + '_word']}` ≤ xtrov -v + 0.2 ms", f"+{extra:.2f} ms",
                                extra <= 0.2))
        t, u = s.get("first_index_s"), s.get("updatedb_s")
        out.append(("first index ≤ 1/2 of updatedb", f"{t / u:.2f} of updatedb" if t and u else "not measured",
                    bool(t and u and t <= u / 2)))
        rss = s.get("rss_bytes_per_entry")
        out.append(("≤ 60 bytes resident per entry", f"{rss:.1f} B" if rss else "not measured", bool(rss and rss <= 60)))
        f = s.get("freshness", {})
        out.append(("freshness p99 < 100 ms", f"{fmt_ms(f['p99'])}" if f.get("available") else "not available yet",
                    bool(f.get("available") and f["p99"] < 100)))
        c = s.get("changes") or {}
        rate = min(filter(None, (c.get("create_rate"), c.get("remove_rate"))), default=None)
        bound = writer_bound(c) if c else False
        out.append(("≥ 10,000 changes/s absorbed",
                    (f"{'≥ ' if bound else ''}{rate:,.0f}/s" + (" (writer-bound: not reached by the writer)"
                                                               if bound and rate < 10_000 else ""))
                    if rate else "not available yet",
                    "unknown" if bound and rate and rate < 10_000 else bool(rate and rate >= 10_000)))
    big = results["sizes"].get("10000000")
    if big:
        x = big["rows"].get("selective", {}).get("xtrov")
        out.append(("selective query < 30 ms at 10M", fmt_ms(x) if x else "not available yet", bool(x and x < 30)))
    out += outside.targets(results.get("outside"))
    return out


def markdown(results):
    m = results["machine"]
    lines = [f"Run of {results['date']} ({results['mode']}), commit {results['commit']}.", ""]
    noisy = results["load"]["max"] > 0.5
    lines.append(f"Machine: {m['nproc']} cores, {m['cpu']}, {m['memory_gib']} GiB, kernel {m['kernel']}, {m['os']}; "
                 f"{m['versions']['plocate']}, {m['versions']['fdfind']}, {m['versions']['find']}.")
    lines.append(f"Load average during the run: {results['load']['start']:.2f} at start, "
                 f"{results['load']['end']:.2f} at end, {results['load']['max']:.2f} at most"
                 + (" — **the machine was shared with other work: the numbers are noisy.**" if noisy else "."))
    lines.append("")
    lines.append("Words: " + ", ".join(f"{k} `{v}`" for k, v in results["words"].items())
                 + f". Process start baseline (`/bin/true` through the same spawn): {fmt_ms(results['baseline_ms'])}.")
    lines.append("")
    q, notes = query_table(results, results["disk_sizes"] + results["list_sizes"])
    lines += q
    lines.append("")
    lines.append("¹ The peers have no such switch: plocate and fdfind get an equivalent regular expression "
                 "(plocate's regex mode scans every name), find gets the matching -iname/-iregex tests.")
    lines.append("² fdfind and find have no count: `| wc -l` through /bin/sh.")
    lines.append("³ plocate has no directory limit: an anchored regex over the full path.")
    lines.append("⁴ The peers have no exclusion: their answer goes through `grep -v` (find gets `! -iname`).")
    lines.append("xtrov runs with `-df -all` (files and directories, no limit), as the peers answer; "
                 "fdfind with `-HI` (hidden and ignored files too); every answer is checked against "
                 "the set computed from the generated list (✗ marks a difference).")
    for mark, n in sorted(notes.items(), key=lambda kv: kv[1]):
        lines.append(f"✗{n} {mark}")
    lines.append("")
    lines += floor_table(results)
    lines += spread_table(results)
    lines += short_table(results)
    lines += start_table(results)
    lines += service_table(results)
    lines.append("")
    lines += outside.table(results.get("outside"))
    lines.append("| target | measured | met |")
    lines.append("|---|---|---|")
    for target, measured, met in targets(results):
        lines.append(f"| {target} | {measured} | {met if isinstance(met, str) else 'yes' if met else '**no**'} |")
    return "\n".join(lines) + "\n"


PLOTTED_ROWS = ("selective", "broad")


def plot_series(results):
    """What the plot shows: per plotted row, per tool, [entries, median ms]."""
    series = {key: {} for key in PLOTTED_ROWS}
    for size, res in results["sizes"].items():
        for key in PLOTTED_ROWS:
            row = res["rows"].get(key, {})
            for tool in TOOLS:
                if row.get(tool):
                    series[key].setdefault(tool, []).append([int(size), row[tool]])
    return series


def draw_plot(series, out):
    """Draws the plot (benchmark/plot.py) with an interpreter that has
    matplotlib: this one, else Debian's, which python3-matplotlib serves."""
    python = sys.executable if importlib.util.find_spec("matplotlib") else "/usr/bin/python3"
    r = subprocess.run([python, os.path.join(BENCH, "benchmark", "plot.py"), "--out", out],
                       input=json.dumps(series), text=True, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise BenchError(f"the plot was not drawn (is python3-matplotlib installed?):\n{r.stderr[-2000:]}")


def write_results(results, table):
    """bench/RESULTS.md: the generated part, then whatever follows the
    analysis marker in the old file, kept as written by hand."""
    path = os.path.join(BENCH, "RESULTS.md")
    marker = "<!-- analysis: kept across runs -->"
    kept = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        if marker in old:
            kept = old[old.index(marker) + len(marker):]
    draw_plot(plot_series(results), os.path.join(BENCH, "plot_query_time.png"))
    commands = ["bench/run --write-results   # builds: cmake --preset release && cmake --build --preset release"]
    main = results["sizes"][str(results["main"])].get("commands", {})
    for key, per_tool in main.items():
        commands.append("")
        commands.append(f"# {key}")
        commands += [f"{line}" for line in per_tool.values()]
    text = ["# Benchmark results", "",
            "Generated by `bench/run --write-results`; the part after the analysis marker is written by hand.", "",
            table, "![query time against index size](plot_query_time.png)", "",
            f"Commands (the service and the queries run with private XDG directories; "
            f"at {fmt_count(results['main'])}, the other sizes differ only in the tree):", "",
            "```", *commands, "```", "",
            "Tree shapes:", ""]
    for n in results["disk_sizes"] + results["list_sizes"]:
        s = results["sizes"][str(n)]["stats"]
        text.append(f"- {fmt_count(n)}: {s.get('directories')} directories ({s.get('directory_share')}), "
                    f"{s.get('average_path_bytes')} bytes a path, mean depth {s.get('mean_depth')}, "
                    f"{'on disk' if n in results['disk_sizes'] else 'list only'}")
    text += ["", marker]
    with open(path, "w") as f:
        f.write("\n".join(text) + (kept if kept else "\n"))
