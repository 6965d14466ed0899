"""One benchmark session: every size in turn, every row, then the results
as JSON (and, for the full run, the report)."""

import atexit
import datetime
import json
import os
import shutil
import statistics
import subprocess
import time

from . import outside
from .common import REPO, SETTLE_S, TOOLS, fmt_count, fmt_ms, loadavg, log
from .measuring import (Runner, build_plocate_db, change_rate, commands_of, exchange_floor, freshness,
                        measure_rows, selective_spread, spread_same, start_floor, status_figures, warm)
from .queries import Words, expected_answers, make_rows
from .report import machine, markdown, write_results
from .service import Service
from .toolchain import PACKAGES, QUICK_COMMANDS, build, ensure_packages
from .trees import Tree

def run(args):
    quick = args.quick
    disk_sizes = [int(s) for s in (args.sizes or ("20000" if quick else "100000,1000000")).split(",")]
    list_sizes = [int(s) for s in (args.list_sizes or ("15000" if quick else "10000000")).split(",") if int(s) > 0]
    main_size = args.main or (disk_sizes[-1] if quick else 1_000_000)
    if main_size not in disk_sizes:
        main_size = disk_sizes[-1]
    ensure_packages(QUICK_COMMANDS if quick else tuple(PACKAGES))
    bindir = build(args)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    # Answers and service homes are this run's own: two runs at once (say CI
    # and a full run) share only the generated trees and databases.
    run_dir = os.path.join(work, f"run-{os.getpid()}")
    scratch = os.path.join(run_dir, "scratch")
    os.makedirs(scratch, exist_ok=True)
    atexit.register(shutil.rmtree, run_dir, True)
    if args.outside_only:
        found = outside.measure(bindir, run_dir, quick)
        with open(os.path.join(work, f"results-outside-{time.strftime('%Y%m%d-%H%M%S')}.json"), "w") as f:
            json.dump(found, f, indent=1)
        print("\n".join(outside.table(found)))
        return 0 if all(met for _, _, met in outside.targets(found)) else 1
    names = os.path.join(work, "names.txt")
    load = {"start": loadavg(), "max": loadavg()}

    trees = {n: Tree(work, n, args.seed, True) for n in disk_sizes}
    trees.update({n: Tree(work, n, args.seed, False) for n in list_sizes})
    for n in sorted(trees):
        trees[n].prepare(names)
    main_paths = trees[main_size].paths()
    words = Words(main_paths)
    log("words: " + ", ".join(f"{k}={v}" for k, v in words.describe().items()))

    env = dict(os.environ, LC_ALL="C")
    base_runner = Runner(env, scratch)
    baseline = statistics.median(base_runner.timed(["/bin/true"])[0] for _ in range(30))
    results = {"mode": "quick" if quick else "full", "date": datetime.datetime.now().astimezone().isoformat(timespec="minutes"),
               "commit": subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                                        text=True).stdout.strip(),
               "machine": machine(), "words": words.describe(), "baseline_ms": baseline, "main": main_size,
               "disk_sizes": disk_sizes, "list_sizes": list_sizes, "sizes": {}, "load": load}
    all_same = True

    for n in disk_sizes:
        tree = trees[n]
        paths = main_paths if n == main_size else tree.paths()
        log(f"{fmt_count(n)} entries: {tree.stats.get('average_path_bytes')} bytes a path on average")
        out_file = os.path.join(scratch, "xtrov-o.txt")
        rows = make_rows(words, tree.root, tree.top_dir(paths), out_file, quick)
        expected = expected_answers(paths, rows)
        service = Service(bindir, os.path.join(run_dir, f"home-n{n}"), tree.root, env)
        srv = {}
        warm(tree)
        try:
            index_runs = 1 if quick else (3 if n <= main_size else 1)
            first, updb = [], []
            for _ in range(index_runs):
                updb.append(build_plocate_db(tree, base_runner))
                service.stop()
                service.fresh()
                first.append(service.start())
            srv.update(first_index_s=statistics.median(first), updatedb_s=statistics.median(updb))
            # The first answer comes as soon as the index is installed; the
            # scan's memory is handed back right after. Read the steady size.
            time.sleep(SETTLE_S)
            rss, _ = service.memory_kb()
            if rss:
                srv["rss_bytes_per_entry"] = rss * 1024 / n
            srv["status"] = service.status()
            srv.update(status_figures(srv["status"], n))
            log(f"  first index: trovex {srv['first_index_s']:.2f} s, updatedb {srv['updatedb_s']:.2f} s, "
                f"VmRSS {rss} KiB")
            if not quick and not service.wait_first_save():
                log("  the service saved no index file within 120 s; the rows run regardless")
            runner = Runner(service.env, scratch)
            warmup, runs, budget = ((1, 0, 0) if quick else (2, 31, 30) if n <= 100_000 else (1, 31, 60))
            timing, checks = measure_rows(runner, rows, bindir, tree, list(TOOLS), warmup, runs, scratch, budget,
                                          expected)
            for r in rows:
                timing[r.key].update(label=r.label, note=r.note)
                for t, c in checks[r.key].items():
                    if not c["same"]:
                        all_same = False
                        log(f"  {r.key}: {t} differs: {c.get('error') or c.get('hits')} "
                            f"(expected {len(expected[r.key])})")
            if not quick and n == main_size:
                srv["floor"] = exchange_floor(runner, bindir, words, scratch)
                log(f"  exchange alone: {srv['floor']}")
                for key, label, hits in (("spread", "selective", words.selective_hits),
                                         ("short", "short", words.short_hits)):
                    srv[key] = selective_spread(runner, bindir, tree.db, hits)
                    for w in srv[key]:
                        same = spread_same(w)
                        all_same = all_same and same
                        log(f"  {label} {w['word']}: xtrov {fmt_ms(w['xtrov'])} plocate {fmt_ms(w['plocate'])}"
                            + ("" if same else f" (hits {w['hits']}, expected {w['expected']})"))
                srv["start"] = start_floor(runner, bindir, words)
                log(f"  start: {srv['start']}")
                open(tree.dirty, "w").close()
                srv["freshness"] = freshness(service, tree, paths, 200)
                log(f"  freshness: {srv['freshness']}")
                srv["changes"] = (change_rate(service, tree, paths, 30_000)
                                  if srv["freshness"].get("available") else None)
                log(f"  changes: {srv['changes']}")
                os.unlink(tree.dirty)
            load["max"] = max(load["max"], loadavg())
            rss, _ = service.memory_kb()
            if rss:
                srv["rss_after_queries_bytes_per_entry"] = rss * 1024 / n
            peak = service.stop()
            if peak:
                srv["peak_bytes_per_entry"] = peak * 1024 / n
            if not quick and n == main_size:
                saved = service.saved_files()
                srv["saved_index"] = bool(saved)
                srv["restart_s"] = service.start()
                service.stop()
        finally:
            service.stop()
        results["sizes"][str(n)] = {"rows": timing, "checks": checks, "service": srv,
                                    "expected_hits": {k: len(v) for k, v in expected.items()},
                                    "stats": tree.stats,
                                    "commands": commands_of(rows, bindir, tree, TOOLS, service)}

    for n in list_sizes:
        tree = trees[n]
        srv = {"plocate_build_s": build_plocate_db(tree, base_runner),
               "trovex_note": "not measured (no --trovex-list-flag)"}
        # No tree on disk: the -d row would need the list read for a directory,
        # and the -o row only repeats the broad one.
        rows = [r for r in make_rows(words, tree.root, tree.root, "/dev/null", quick)
                if r.key not in ("dir", "broad_o")]
        tools = ["plocate"]
        service = None
        try:
            if args.trovex_list_flag:
                service = Service(bindir, os.path.join(run_dir, f"home-n{n}"), tree.root, env,
                                  (args.trovex_list_flag, tree.list))
                service.fresh()
                srv["first_index_s"] = service.start()
                srv["trovex_note"] = f"{fmt_ms(srv['first_index_s'] * 1000)} (from the list)"
                time.sleep(SETTLE_S)
                rss, _ = service.memory_kb()
                if rss:
                    srv["rss_bytes_per_entry"] = rss * 1024 / n
                srv["status"] = service.status()
                tools = ["xtrov", "plocate"]
            log(f"{fmt_count(n)} entries from a list: " + " and ".join(tools))
            runner = Runner(service.env if service else env, scratch)
            # The quick run checks the answers from a list too; the answers
            # of ten million are not kept in memory twice.
            expected = expected_answers(tree.paths(), rows) if quick else None
            timing, checks = measure_rows(runner, rows, bindir, tree, tools, 1, 0 if quick else 9, scratch, 60,
                                          expected)
            for r in rows:
                for t, c in checks[r.key].items():
                    if expected is not None and not c["same"]:
                        all_same = False
                        log(f"  list {r.key}: {t} differs: {c.get('error') or c.get('hits')} "
                            f"(expected {len(expected[r.key])})")
            if service:
                peak = service.stop()
                if peak:
                    srv["peak_bytes_per_entry"] = peak * 1024 / n
        finally:
            if service:
                service.stop()
        for r in rows:
            timing[r.key].update(label=r.label, note=r.note)
        results["sizes"][str(n)] = {"rows": timing, "checks": checks, "service": srv,
                                    "expected_hits": {k: len(v) for k, v in expected.items()} if expected else {},
                                    "stats": tree.stats,
                                    "commands": commands_of(rows, bindir, tree, tools, service)}
        load["max"] = max(load["max"], loadavg())

    if not quick:
        results["outside"] = outside.measure(bindir, run_dir)
    load["end"] = loadavg()
    load["max"] = max(load["max"], load["end"])
    stamp = time.strftime("%Y%m%d-%H%M%S")
    with open(os.path.join(work, f"results-{stamp}.json"), "w") as f:
        json.dump(results, f, indent=1)

    if quick:
        print("| query | hits | " + " | ".join(TOOLS) + " |")
        print("|---|---:|" + "---|" * len(TOOLS))
        for n in disk_sizes + list_sizes:
            res = results["sizes"][str(n)]
            where = "" if n in disk_sizes else " (from a list)"
            for key, checks in res["checks"].items():
                print(f"| {res['rows'][key]['label']}{where} | {res['expected_hits'].get(key, '?')} | "
                      + " | ".join("—" if t not in checks else "same set" if checks[t]["same"]
                                   else f"DIFFERENT ({checks[t].get('error')})" for t in TOOLS) + " |")
        print("all tools found the same path sets" if all_same else "the path sets differ")
        return 0 if all_same else 1

    text = markdown(results)
    with open(os.path.join(work, f"results-{stamp}.md"), "w") as f:
        f.write(text)
    print(text)
    if args.write_results:
        write_results(results, text)
    return 0 if all_same else 1
