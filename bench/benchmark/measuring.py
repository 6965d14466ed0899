"""Running the tools as whole processes and measuring them: the query rows,
the exchange floor, the selective spread, the peer's index, freshness and
the change rate."""

import math
import os
import random
import re
import shlex
import statistics
import subprocess
import time

from .common import BURST_PREFIX, FRESH_PREFIX, BenchError, fmt_ms, log, which

class Runner:
    def __init__(self, env, scratch):
        self.env, self.scratch = env, scratch
        self.resolved = {}

    def resolve(self, program):
        if program not in self.resolved:
            path = program if program.startswith("/") else which(program)
            if path is None:
                raise BenchError(f"{program} not found")
            self.resolved[program] = path
        return self.resolved[program]

    def spawn(self, argv, stdout="/dev/null", stderr=None):
        """Starts argv with stdin from /dev/null; returns the pid."""
        stderr = stderr or os.path.join(self.scratch, "stderr.txt")
        actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
                   (os.POSIX_SPAWN_OPEN, 2, stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
        return os.posix_spawn(self.resolve(argv[0]), argv, self.env, file_actions=actions)

    def timed(self, argv, stdout="/dev/null"):
        """(milliseconds from spawn to reaped exit, exit code)."""
        t0 = time.perf_counter_ns()
        pid = self.spawn(argv, stdout)
        _, status, _ = os.wait4(pid, 0)
        ms = (time.perf_counter_ns() - t0) / 1e6
        return ms, os.waitstatus_to_exitcode(status)

    def output(self, argv, timeout=None):
        r = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr


def tool_argv(bindir, db, tool, args):
    if isinstance(args, str):
        return ["/bin/sh", "-c", args]
    if tool == "xtrov":
        return [os.path.join(bindir, "xtrov")] + args
    if tool == "plocate":
        return ["plocate", "-d", db] + args
    return [tool] + args


def read_lines(path, root):
    with open(path, "rb") as f:
        data = f.read().decode("ascii", "replace")
    out = set()
    for line in data.split("\n"):
        line = line.rstrip("\r")
        if len(line) > 1:
            line = line.rstrip("/")
        if line and line != root:
            out.add(line)
    return out


def measure_rows(runner, rows, bindir, tree, tools, warmup, runs, scratch, budget_s, expected):
    """Per row: the median time of each tool, the tools taking turns each
    round, and whether each tool's answer is the expected one. The warm-up
    round keeps the answers for the check; timed rounds write to /dev/null
    (or to the file of an -o row).

    The order is shuffled every round (seeded by the row, so a run can be
    repeated): a process that follows fdfind or find starts with cold caches
    and takes about 1 ms longer, and a fixed rotation would always put the same
    tool right after find."""
    timing, checks = {}, {}
    for row in rows:
        argvs = {t: tool_argv(bindir, tree.db, t, row.argv[t]) for t in tools}
        kept = {t: os.path.join(scratch, f"{t}.answer") for t in tools}
        for path in kept.values():
            if os.path.exists(path):
                os.unlink(path)
        samples = {t: [] for t in tools}
        spent = {t: 0.0 for t in tools}
        failures = {}
        shuffle = random.Random(f"{row.key}/{tree.entries}")
        after = {t: [] for t in tools}  # which tool ran right before each sample
        previous = None
        for r in range(max(1, warmup) + runs):
            for t in shuffle.sample(tools, len(tools)):
                # A slow tool stops after three timed runs once it has used
                # its share of the row's budget; the fast ones go on.
                if len(samples[t]) >= 3 and spent[t] > budget_s / len(tools):
                    continue
                if row.to_file and t == "xtrov":
                    to = "/dev/null"  # the -o file is in its argv
                elif r == 0 or row.to_file:
                    to = kept[t]
                else:
                    to = "/dev/null"
                ms, code = runner.timed(argvs[t], to)
                spent[t] += ms / 1000
                if not exit_ok(t, code):
                    failures[t] = code
                if r >= max(1, warmup):
                    samples[t].append(ms)
                    after[t].append(previous)
                previous = t
        timing[row.key] = {t: (statistics.median(samples[t]) if samples[t] and t not in failures else None)
                           for t in tools}
        timing[row.key]["runs"] = {t: len(samples[t]) for t in tools}
        timing[row.key]["samples"] = {t: [[round(ms, 3), before] for ms, before in zip(samples[t], after[t])]
                                      for t in tools}
        timing[row.key]["failed"] = failures
        checks[row.key] = {t: check_answer(row, t, kept[t], failures.get(t), tree, expected) for t in tools}
        if runs:
            log(f"  {row.key:9} " + "  ".join(f"{t} {fmt_ms(timing[row.key][t])}" for t in tools))
    return timing, checks


def exchange_floor(runner, bindir, words, scratch, rounds=40):
    """xtrov beside bench_exchange_client (the search exchange alone, one small
    binary) and /bin/true, taking turns with nothing else in between: how much
    of xtrov's time is the exchange with the service, and how much the tool and
    its library add. None when the client was not built."""
    client = os.path.join(os.path.dirname(bindir), "bench", "bench_exchange_client")
    if not os.path.exists(client):
        return None
    out = {}
    for key, word in (("selective", words.selective), ("miss", words.miss)):
        argvs = {"xtrov": [os.path.join(bindir, "xtrov"), "-df", "-all", word], "exchange": [client, word],
                 "true": ["/bin/true"]}
        answers = {k: os.path.join(scratch, f"floor-{k}.answer") for k in ("xtrov", "exchange")}
        for k, path in answers.items():
            runner.timed(argvs[k], path)
        with open(answers["xtrov"], "rb") as a, open(answers["exchange"], "rb") as b:
            same = a.read() == b.read()
        samples = {k: [] for k in argvs}
        order = random.Random(f"floor/{key}")
        for _ in range(rounds):
            for k in order.sample(list(argvs), len(argvs)):
                samples[k].append(runner.timed(argvs[k])[0])
        out[key] = {"word": word, "same": same, **{k: statistics.median(v) for k, v in samples.items()}}
    return out


def selective_spread(runner, bindir, db, expected_hits, rounds=21):
    """xtrov and plocate, taking turns, on each of several words (word -> hits
    the list holds: a few hundred for the selective spread, many for the
    short words); the hit counts are checked."""
    out = []
    for word, expected in expected_hits.items():
        argvs = {"xtrov": tool_argv(bindir, db, "xtrov", ["-df", "-all", word]),
                 "plocate": tool_argv(bindir, db, "plocate", ["-b", "-i", word])}
        hits = {k: len(runner.output(a)[1].splitlines()) for k, a in argvs.items()}
        samples = {k: [] for k in argvs}
        order = random.Random(f"spread/{word}")
        for _ in range(rounds):
            for k in order.sample(list(argvs), len(argvs)):
                samples[k].append(runner.timed(argvs[k])[0])
        out.append({"word": word, "expected": expected, "hits": hits, "rounds": rounds,
                    **{k: statistics.median(v) for k, v in samples.items()}})
    return out


def start_floor(runner, bindir, words, rounds=200):
    """The tool's own start beside /bin/true, and a search of one selective
    word, of a rare one and of the miss beside it, taking turns with nothing
    else in between: what start costs, and what an answer adds to it."""
    xtrov = os.path.join(bindir, "xtrov")
    argvs = {"true": ["/bin/true"], "version": [xtrov, "-v"], "selective": [xtrov, "-df", "-all", words.selective],
             "rare": [xtrov, "-df", "-all", words.rare], "miss": [xtrov, "-df", "-all", words.miss]}
    samples = {k: [] for k in argvs}
    order = random.Random("start")
    for _ in range(rounds):
        for k in order.sample(list(argvs), len(argvs)):
            samples[k].append(runner.timed(argvs[k])[0])
    return {"rounds": rounds, "selective_word": words.selective, "rare_word": words.rare, "miss_word": words.miss,
            **{k: statistics.median(v) for k, v in samples.items()}}


def spread_same(w):
    return w["hits"]["xtrov"] == w["hits"]["plocate"] == w["expected"]


def spread_ratios(spread):
    return [w["xtrov"] / w["plocate"] for w in spread]


def exit_ok(tool, code):
    # plocate and fd end with 1 when nothing matched.
    return code == 0 or (tool in ("plocate", "fdfind") and code == 1)


def check_answer(row, tool, kept, failure, tree, expected):
    """The hit count of a kept answer and whether it equals the expected set."""
    if row.to_file and tool == "xtrov":
        kept = next(a[3:] for a in row.argv["xtrov"] if a.startswith("-o="))
    if failure is not None or not os.path.exists(kept):
        return {"hits": None, "same": False, "error": f"exit {failure}" if failure is not None else "no answer"}
    want = expected[row.key] if expected is not None else None
    if row.count:
        with open(kept) as f:
            text = f.read().split()
        hits = int(text[-1]) if text and text[-1].isdigit() else None
        return {"hits": hits, "same": want is None or hits == len(want),
                **({} if want is None or hits == len(want) else {"error": f"count {hits}, expected {len(want)}"})}
    got = read_lines(kept, tree.root)
    entry = {"hits": len(got), "same": want is None or got == want}
    if want is not None and got != want:
        entry["error"] = (f"{len(got - want)} extra {sorted(got - want)[:3]}, "
                          f"{len(want - got)} missing {sorted(want - got)[:3]}")
    return entry


def warm(tree):
    """Brings the tree's directories into the cache, as a daily disk has them."""
    if tree.on_disk:
        subprocess.run(["find", tree.root, "-mindepth", "1"], stdout=subprocess.DEVNULL)


def plocate_index_argv(tree, db):
    if tree.on_disk:
        return ["updatedb", "-l", "0", "-U", tree.root, "-o", db, "--prunepaths", "", "--prunenames", "",
                "--prunefs", "", "--prune-bind-mounts", "no"]
    return ["plocate-build", "-p", "-l", "no", tree.list, db]


def build_plocate_db(tree, runner):
    """Seconds taken by updatedb (or plocate-build from the list)."""
    tmp = tree.db + ".new"
    argv = plocate_index_argv(tree, tmp)
    ms, code = runner.timed(argv)
    if code != 0:
        raise BenchError(f"{' '.join(argv)} failed with {code}")
    os.replace(tmp, tree.db)
    return ms / 1000


def commands_of(rows, bindir, tree, tools, service):
    """The exact command lines, for the record."""
    out = {r.key: {t: shlex.join(tool_argv(bindir, tree.db, t, r.argv[t])) for t in tools} for r in rows}
    out["index"] = {"updatedb" if tree.on_disk else "plocate-build": shlex.join(plocate_index_argv(tree, tree.db))}
    if service:
        out["index"]["trovex"] = shlex.join(service.argv())
    return out


def status_figures(status, entries):
    """What `trovex status` says of its index: entries and its own count of
    the bytes it holds."""
    out = {}
    if status.get("entries", "").isdigit():
        out["status_entries"] = int(status["entries"])
    m = re.match(r"(\d+) bytes", status.get("memory", ""))
    if m:
        out["status_bytes_per_entry"] = int(m.group(1)) / entries
    return out


def percentile(values, q):
    s = sorted(values)
    k = (len(s) - 1) * q
    lo, hi = math.floor(k), math.ceil(k)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def freshness(service, tree, paths, count):
    """Latency from creating a file to xtrov listing it, per file."""
    dirs = [p for p in paths[:: max(1, len(paths) // 400)] if os.path.isdir(p)][:20] or [tree.root]
    latencies, created = [], []
    result = {"available": False}
    try:
        for i in range(count):
            name = f"{FRESH_PREFIX}{i:05d}q"
            path = os.path.join(dirs[i % len(dirs)], name)
            t0 = time.perf_counter()
            os.mknod(path, 0o644 | 0o100000)
            created.append(path)
            while True:
                n = service.xtrov_count(name, ("-c",))
                if n == 1:
                    latencies.append((time.perf_counter() - t0) * 1000)
                    break
                if time.perf_counter() - t0 > 5:
                    result["error"] = f"{name} not listed 5 s after its creation"
                    return result
        result.update(available=True, p50=percentile(latencies, 0.5), p99=percentile(latencies, 0.99),
                      max=max(latencies), samples=len(latencies))
        # One xtrov query is the resolution of the probe.
        probe = []
        for _ in range(20):
            t0 = time.perf_counter()
            service.xtrov_count(f"{FRESH_PREFIX}00000q", ("-c",))
            probe.append((time.perf_counter() - t0) * 1000)
        result["probe_ms"] = statistics.median(probe)
        return result
    finally:
        for p in created:
            os.unlink(p)


def in_parallel(jobs, work):
    """Runs work(job) for each job in a forked child of its own; waits for
    all. The writers of the change rows must not be held back by one Python
    thread."""
    pids = []
    for job in jobs:
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                work(job)
            except BaseException:
                code = 1
            os._exit(code)
        pids.append(pid)
    failed = [pid for pid in pids if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0]
    if failed:
        raise BenchError("a writer of the change rows failed")


def writer_bound(c):
    """Whether the answer showed the changes within a few probes of the
    writers' end, so the service kept up and the rate is the writers'."""
    seen, gone = c.get("created_visible_s"), c.get("removed_visible_s")
    return bool(seen and gone and seen < c["create_s"] * 1.1 + 0.25 and gone < c["remove_s"] * 1.1 + 0.25)


def change_rate(service, tree, paths, count, writers=2):
    """Creates count files as fast as `writers` processes can, in 100
    directories, then removes them; the rate is changes per second until
    the answer shows all of them (then none). When the answer keeps up with
    the writers, the rate is theirs and only a lower bound of what the
    service absorbs. The writers are the compiled bench_change_writer when
    the build has it (a Python writer is slower than the service)."""
    dirs = [p for p in paths[:: max(1, len(paths) // 1000)] if os.path.isdir(p)][:100] or [tree.root]
    per = count // writers
    count = per * writers
    prefixes = [f"{BURST_PREFIX}{k}_" for k in range(writers)]
    names = [(dirs[j % len(dirs)], f"{prefix}{j:06d}") for prefix in prefixes for j in range(per)]
    mode = 0o644 | 0o100000
    native = os.path.join(os.path.dirname(service.bindir), "bench", "bench_change_writer")

    def run_writers(action):
        if os.access(native, os.X_OK):
            procs = [subprocess.Popen([native, action, prefix, str(per), *dirs]) for prefix in prefixes]
            if any(p.wait() != 0 for p in procs):
                raise BenchError(f"bench_change_writer {action} failed")
            return

        def each(prefix):
            fds = {d: os.open(d, os.O_RDONLY | os.O_DIRECTORY) for d in dirs}
            for j in range(per):
                fd = fds[dirs[j % len(dirs)]]
                if action == "create":
                    os.mknod(f"{prefix}{j:06d}", mode, dir_fd=fd)
                else:
                    os.unlink(f"{prefix}{j:06d}", dir_fd=fd)
        in_parallel(prefixes, each)

    def wait_for(n, t0, limit=180):
        while True:
            if service.xtrov_count(BURST_PREFIX, ("-c",)) == n:
                return time.perf_counter() - t0
            if time.perf_counter() - t0 > limit:
                return None
            time.sleep(0.02)

    try:
        t0 = time.perf_counter()
        run_writers("create")
        t_made = time.perf_counter() - t0
        seen = wait_for(count, t0)
        t1 = time.perf_counter()
        run_writers("remove")
        t_removed = time.perf_counter() - t1
        gone = wait_for(0, t1)
        result = {"count": count, "writers": writers, "native_writers": os.access(native, os.X_OK),
                  "create_s": t_made, "created_visible_s": seen,
                  "remove_s": t_removed, "removed_visible_s": gone,
                  "create_rate": count / seen if seen else None, "remove_rate": count / gone if gone else None,
                  "writer_rate": count / t_made, "remover_rate": count / t_removed}
        result["writer_bound"] = writer_bound(result)
        return result
    finally:
        for d, name in names:
            try:
                os.unlink(os.path.join(d, name))
            except FileNotFoundError:
                pass
