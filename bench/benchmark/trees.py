"""The generated trees: made by bench/gen_tree.py once per key, on disk or
only as a list, and reused while the generator and the name pool stay the same."""

import hashlib
import json
import os
import shutil
import subprocess
import sys

from .common import BENCH, BenchError, fmt_count, log

class Tree:
    """One generated tree: on disk (with its path list) or only as a list."""

    def __init__(self, work, entries, seed, on_disk):
        self.entries, self.seed, self.on_disk = entries, seed, on_disk
        self.root = os.path.join(work, f"n{entries}s{seed}")
        self.list = self.root + ".paths"
        self.marker = self.root + ".json"
        self.dirty = self.root + ".dirty"  # present while the freshness rows change the tree
        self.db = self.root + ".plocate.db"
        self.stats = {}

    def key(self, names):
        with open(os.path.join(BENCH, "gen_tree.py"), "rb") as f:
            generator = hashlib.sha256(f.read()).hexdigest()[:16]
        with open(names, "rb") as f:
            pool = hashlib.sha256(f.read()).hexdigest()[:16]
        return {"entries": self.entries, "seed": self.seed, "on_disk": self.on_disk,
                "generator": generator, "pool": pool}

    def prepare(self, names):
        """Reuses a finished tree of the same key, else makes it anew."""
        if os.path.exists(names) and os.path.exists(self.marker) and not os.path.exists(self.dirty):
            with open(self.marker) as f:
                marker = json.load(f)
            if (marker.get("key") == self.key(names) and os.path.exists(self.list)
                    and (not self.on_disk or os.path.isdir(self.root))):
                self.stats = marker["stats"]
                log(f"reusing {self.root} ({fmt_count(self.entries)} entries)")
                return
        for path in (self.marker, self.list, self.db, self.dirty):
            if os.path.exists(path):
                os.unlink(path)
        if os.path.exists(self.root):
            shutil.rmtree(self.root)
        log(f"generating {fmt_count(self.entries)} entries" + (" on disk" if self.on_disk else " as a list"))
        argv = [sys.executable, os.path.join(BENCH, "gen_tree.py"), "--entries", str(self.entries),
                "--seed", str(self.seed), "--names", names, "--list", self.list,
                "--stats", self.marker + ".tmp"]
        argv += ["--tree", self.root] if self.on_disk else ["--prefix", self.root]
        r = subprocess.run(["nice", "-n", "10"] + argv, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise BenchError(f"gen_tree.py failed:\n{r.stderr[-3000:]}")
        with open(self.marker + ".tmp") as f:
            self.stats = json.load(f)
        os.unlink(self.marker + ".tmp")
        with open(self.marker, "w") as f:
            json.dump({"key": self.key(names), "stats": self.stats}, f, indent=1)

    def paths(self):
        with open(self.list, encoding="ascii") as f:
            return f.read().splitlines()

    def top_dir(self, paths, share=0.2):
        """The top-level directory holding the share of entries closest to share."""
        counts = {}
        start = len(self.root) + 1
        for p in paths:
            slash = p.find("/", start)
            if slash > 0:
                top = p[start:slash]
                counts[top] = counts.get(top, 0) + 1
        best = min(sorted(counts), key=lambda t: abs(counts[t] / len(paths) - share))
        return self.root + "/" + best


def chain_levels(top, levels, name="d"):
    """Makes top/name/name/... `levels` folders deep, each made relative to
    its parent: the path soon outgrows what one system call takes. Yields a
    descriptor of each new folder, open until the next one is made."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(levels):
            os.mkdir(name, dir_fd=fd)
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
            yield fd
    finally:
        os.close(fd)
