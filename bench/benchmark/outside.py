"""Rows of what happens outside a root service's index: changes in the root
stay fresh while a burst of changes (about 250,000 a second) runs beside the
root on the same file system and while a 2,600-level chain is filled beside
it; and the service's resident size comes back after 400,000 entries (and
20,000 nested folders) were made and removed in an excluded folder inside
the root. A root service follows changes through file-system-wide marks, so
these rows need root; they say why when they cannot run. The burst rows run
on a tmpfs mounted for them, which keeps the writers' own rate steady on a
shared machine; the memory row runs in the work directory."""

import os
import re
import subprocess
import tempfile
import threading
import time

from .common import fmt_ms, log
from .measuring import percentile
from .service import Service
from .trees import chain_levels

BURST_RATE = 250_000  # changes a second beside the root, in all
BURST_WRITERS = 12
CHAIN_LEVELS = 2600
CHAIN_FILES = 3000
EXCLUDED_ENTRIES = 400_000
NESTED_FOLDERS = 20_000
PROBE_LIMIT_S = 20


class RootService(Service):
    """The service over one new root of `dirs` folders of `files` files and
    an empty excluded folder, and what these rows read of it: its CPU time,
    its full reads of the roots, its queue overflows."""

    def __init__(self, bindir, home, root, dirs, files):
        make_tree(root, dirs, files)
        self.excluded = os.path.join(root, "excluded")
        os.makedirs(self.excluded)
        super().__init__(bindir, home, root, dict(os.environ, LC_ALL="C"), ("--exclude", self.excluded))

    def start_marking(self):
        """Starts the service; why these rows cannot use it, None when it
        follows changes through file-system marks."""
        self.start()
        live = self.status().get("live updates", "")
        return None if live.startswith("fanotify") else f"live updates by {live or 'nothing'}, not file-system marks"

    def log_text(self):
        with open(self.log_file, errors="replace") as f:
            return f.read()

    def scans(self):
        """Full reads of the roots so far (the first one included)."""
        return len(re.findall(r"^\S+ \S+ scanning ", self.log_text(), re.M))

    def overflows(self):
        m = re.search(r"(\d+) overflows", self.status().get("events", ""))
        return int(m.group(1)) if m else 0

    def cpu_seconds(self):
        with open(f"/proc/{self.pid()}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def settle(self, quiet_s=1.0, limit_s=60):
        """Waits until the service has used almost no CPU for quiet_s."""
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            c0 = self.cpu_seconds()
            time.sleep(quiet_s)
            if self.cpu_seconds() - c0 < 0.02 * quiet_s:
                return True
        return False


def make_tree(root, dirs, files):
    for d in range(dirs):
        path = os.path.join(root, f"dir{d:04d}")
        os.makedirs(path, exist_ok=True)
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for f in range(files):
                os.mknod(f"file{f:04d}", 0o100644, dir_fd=fd)
        finally:
            os.close(fd)


def remove_tree(path):
    # rm copes with chains deeper than Python's recursion limit.
    subprocess.run(["rm", "-rf", "--", path], check=True)


def probe(service, root, until, gap_s=0.05):
    """Latency from making a file in the root to xtrov listing it, until the
    event `until` is set (at least 20 probes)."""
    latencies = []
    i = 0
    while not until.is_set() or len(latencies) < 20:
        name = f"probe{i:05d}q{os.getpid()}"
        path = os.path.join(root, name)
        t0 = time.perf_counter()
        os.mknod(path, 0o100644)
        while service.xtrov_count(name, ("-c",)) != 1:
            if time.perf_counter() - t0 > PROBE_LIMIT_S:
                break
        latencies.append((time.perf_counter() - t0) * 1000)
        os.unlink(path)
        i += 1
        time.sleep(gap_s)
    return latencies


def burst_load(writer, outside, seconds, stop, made):
    """BURST_WRITERS native writers, BURST_RATE changes a second in all."""
    dirs = []
    for k in range(BURST_WRITERS):
        d = os.path.join(outside, f"writer{k}")
        os.makedirs(d, exist_ok=True)
        dirs.append(d)
    procs = [subprocess.Popen([writer, "churn", f"w{k}_", str(BURST_RATE / BURST_WRITERS), str(seconds), d],
                              stdout=subprocess.PIPE, text=True) for k, d in enumerate(dirs)]
    for p in procs:
        out, _ = p.communicate()
        if p.returncode == 0 and out.strip().isdigit():
            made["burst"] = made.get("burst", 0) + int(out.strip())
    stop.set()


def chain_load(outside, seconds, stop, made, levels):
    """A chain of `levels` directories beside the root, then CHAIN_FILES
    files made in its deepest 700 levels and removed again, for `seconds`."""
    top = os.path.join(outside, "chain")
    os.makedirs(top, exist_ok=True)
    end = time.monotonic() + seconds
    count, deep = 0, []
    try:
        for level, fd in enumerate(chain_levels(top, levels), 1):
            if level > levels - 700:
                deep.append(os.dup(fd))
            count += 1
        while time.monotonic() < end:
            for i in range(CHAIN_FILES):
                os.mknod(f"f{i}", 0o100644, dir_fd=deep[i % len(deep)])
            for i in range(CHAIN_FILES):
                os.unlink(f"f{i}", dir_fd=deep[i % len(deep)])
            count += 2 * CHAIN_FILES
    finally:
        for fd in deep:
            os.close(fd)
        made["chain"] = made.get("chain", 0) + count
        stop.set()


def freshness_beside(bindir, work, loads, seconds, quick):
    """One row: a service over a small root on a fresh tmpfs, and the loads
    running beside the root for `seconds`."""
    mount = tempfile.mkdtemp(prefix="outside-fs-", dir=work)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1g,nr_inodes=2m", "none", mount]).returncode != 0:
        os.rmdir(mount)
        return {"error": "cannot mount a tmpfs here"}
    writer = os.path.join(os.path.dirname(bindir), "bench", "bench_change_writer")
    service = None
    try:
        root, outside, home = (os.path.join(mount, d) for d in ("root", "outside", "home"))
        for d in (root, outside):
            os.makedirs(d)
        service = RootService(bindir, home, root, 20 if quick else 200, 50)
        unusable = service.start_marking()
        if unusable:
            return {"error": unusable}
        service.settle()
        # The probes alone, as long as the loads will run: what the service
        # spends answering them is not the loads' doing.
        done = threading.Event()
        threading.Timer(seconds, done.set).start()
        cpu0, t0 = service.cpu_seconds(), time.perf_counter()
        idle = probe(service, root, done)
        idle_cpu = (service.cpu_seconds() - cpu0) / (time.perf_counter() - t0)
        scans0, overflows0, cpu0 = service.scans(), service.overflows(), service.cpu_seconds()
        stop, made, threads = threading.Event(), {}, []
        levels = 300 if quick else CHAIN_LEVELS
        t0 = time.perf_counter()
        if "burst" in loads:
            threads.append(threading.Thread(target=burst_load, args=(writer, outside, seconds, stop, made)))
        if "chain" in loads:
            threads.append(threading.Thread(target=chain_load, args=(outside, seconds, stop, made, levels)))
        for t in threads:
            t.start()
        busy = probe(service, root, stop)
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - t0
        result = {"loads": loads, "seconds": elapsed, "probes": len(busy), "idle_p50_ms": percentile(idle, 0.5),
                  "p50_ms": percentile(busy, 0.5), "p99_ms": percentile(busy, 0.99), "max_ms": max(busy),
                  "cpu_cores": (service.cpu_seconds() - cpu0) / elapsed, "idle_cpu_cores": idle_cpu,
                  "rescans": service.scans() - scans0, "overflows": service.overflows() - overflows0}
        if "burst" in made:
            result["burst_rate"] = made["burst"] / elapsed
        if "chain" in made:
            result["chain_changes"], result["chain_levels"] = made["chain"], levels
        return result
    finally:
        if service:
            service.stop()
        subprocess.run(["umount", "-l", mount])
        os.rmdir(mount)


def resident_after_excluded_churn(bindir, work, quick):
    """The memory row: a service over a root of about 100,000 entries; its
    resident size before, after EXCLUDED_ENTRIES entries were made and
    removed in the excluded folder, and after NESTED_FOLDERS nested ones."""
    top = tempfile.mkdtemp(prefix="outside-mem-", dir=work)
    service = None
    try:
        root, home = os.path.join(top, "root"), os.path.join(top, "home")
        os.makedirs(root)
        dirs = 100 if quick else 1000
        service = RootService(bindir, home, root, dirs, 100)
        unusable = service.start_marking()
        if unusable:
            return {"error": unusable}
        excluded = service.excluded
        service.wait_first_save()
        service.settle()
        start = service.memory_kb()[0]
        entries = EXCLUDED_ENTRIES // (10 if quick else 1)
        per = 100
        for d in range(entries // per):
            path = os.path.join(excluded, f"t{d // 100:03d}", f"s{d:05d}")
            os.makedirs(path)
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
            try:
                for f in range(per - 1):
                    os.mknod(f"e{f:02d}", 0o100644, dir_fd=fd)
            finally:
                os.close(fd)
        service.settle()
        made = service.memory_kb()[0]
        for sub in os.listdir(excluded):
            remove_tree(os.path.join(excluded, sub))
        service.settle()
        after = service.memory_kb()[0]
        nested = NESTED_FOLDERS // (10 if quick else 1)
        for fd in chain_levels(excluded, nested, "nest"):
            os.mknod("x", 0o100644, dir_fd=fd)
        service.settle()
        nested_made = service.memory_kb()[0]
        remove_tree(os.path.join(excluded, "nest"))
        service.settle()
        nested_after = service.memory_kb()[0]
        status = service.status()
        return {"indexed": dirs * (per + 1), "entries": entries, "nested": nested, "start_kb": start,
                "made_kb": made, "after_kb": after, "nested_made_kb": nested_made, "nested_after_kb": nested_after,
                "ratio": after / start, "nested_ratio": nested_after / start,
                "status_memory": status.get("memory"), "status_resident": status.get("resident size"),
                "rescans": service.scans() - 1}
    finally:
        if service:
            service.stop()
        remove_tree(top)


def measure(bindir, work, quick=False):
    """Every row; rows that cannot run here say why."""
    if os.geteuid() != 0:
        return {"error": "needs root: only a root service marks whole file systems"}
    seconds = 2 if quick else 6
    out = {"rows": []}
    for loads in (["burst"], ["chain"], ["burst", "chain"]):
        log("outside the roots: root freshness beside " + " and ".join(loads))
        out["rows"].append(dict(freshness_beside(bindir, work, loads, seconds, quick), loads=loads))
    log("outside the roots: resident size after churn in an excluded folder")
    out["memory"] = resident_after_excluded_churn(bindir, work, quick)
    return out


def table(results):
    """The Markdown lines of these rows."""
    if not results:
        return []
    if "error" in results:
        return [f"Activity outside the roots: not measured ({results['error']}).", ""]
    lines = ["A file made in the root of a root service (file-system marks, on a tmpfs) until xtrov lists it, "
             "while other work runs beside the root on the same file system; the service's CPU with the probes "
             "alone in brackets:", "",
             "| beside the root | rate reached | p50 alone | p50 | p99 | max | service CPU | rescans | overflows |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for row in results.get("rows", []):
        names = {"burst": f"{BURST_RATE // 1000}k changes/s",
                 "chain": f"a {row.get('chain_levels', CHAIN_LEVELS):,}-level chain filled"}
        what = " and ".join(names[x] for x in row["loads"])
        if "error" in row:
            lines.append(f"| {what} | not measured: {row['error']} |||||||")
            continue
        rate = f"{row['burst_rate'] / 1000:.0f}k/s" if "burst_rate" in row else "—"
        lines.append(f"| {what} | {rate} | {fmt_ms(row['idle_p50_ms'])} | {fmt_ms(row['p50_ms'])} | "
                     f"{fmt_ms(row['p99_ms'])} | {fmt_ms(row['max_ms'])} | {row['cpu_cores']:.2f} cores "
                     f"({row['idle_cpu_cores']:.2f}) | {row['rescans']} | {row['overflows']} |")
    m = results.get("memory")
    if m:
        lines.append("")
        if "error" in m:
            lines.append(f"Resident size after churn in an excluded folder: not measured ({m['error']}).")
        else:
            lines += [f"Resident size of a root service over {m['indexed']:,} entries, before and after work in its "
                      "excluded folder:", "",
                      "| | resident | ÷ start |", "|---|---:|---:|",
                      f"| at the start | {m['start_kb'] / 1024:.1f} MB | 1.00 |",
                      f"| {m['entries']:,} entries made in the excluded folder | {m['made_kb'] / 1024:.1f} MB | "
                      f"{m['made_kb'] / m['start_kb']:.2f} |",
                      f"| ... and removed | {m['after_kb'] / 1024:.1f} MB | {m['ratio']:.2f} |",
                      f"| {m['nested']:,} nested folders made there | {m['nested_made_kb'] / 1024:.1f} MB | "
                      f"{m['nested_made_kb'] / m['start_kb']:.2f} |",
                      f"| ... and removed | {m['nested_after_kb'] / 1024:.1f} MB | {m['nested_ratio']:.2f} |", "",
                      f"`trovex status` at the end: memory {m['status_memory']}; resident size "
                      f"{m['status_resident']}; full reads of the root meanwhile: {m['rescans']}."]
    lines.append("")
    return lines


def targets(results):
    """(target, measured, met) of these rows."""
    out = []
    for row in (results or {}).get("rows", []):
        if "error" in row:
            continue
        what = " and ".join({"burst": f"{BURST_RATE // 1000}k changes/s", "chain": "a deep chain filled"}[x]
                            for x in row["loads"])
        out.append((f"root change beside {what}: p99 ≤ 100 ms, no rescan, service < 1 core",
                    f"p99 {fmt_ms(row['p99_ms'])}, {row['rescans']} rescans, {row['cpu_cores']:.2f} cores",
                    row["p99_ms"] <= 100 and row["rescans"] == 0 and row["cpu_cores"] < 1))
    m = (results or {}).get("memory")
    if m and "error" not in m:
        out.append((f"resident size within 10% of the start after {m['entries']:,} entries made and removed "
                    "in an excluded folder", f"{m['ratio']:.2f} of the start", m["ratio"] <= 1.10))
    return out
