#!/usr/bin/env python3
"""Deterministic file tree for the benchmarks.

The same seed, size and name pool always give the same tree, byte for byte.
Names are drawn from the basenames found under /usr (kept with their
duplicates, so common names stay common), collected once into a pool file
that later runs reuse: installing a package changes /usr, and the tree must
not change with it.

Shape: about 13% directories; directory depths peak at 3 to 4 levels below
the root with a long tail to 16, entries sit about 6 levels deep and paths
average about 100 bytes under a 30-byte root; a few directories are very
fertile, many hold only a few files, a fifth hold none. Output order is tree
order: a directory right before its contents, siblings ordered by the bytes
of their names.

  gen_tree.py --entries 1000000 --seed 1 --tree DIR [--list FILE]
  gen_tree.py --entries 10000000 --seed 1 --list FILE --prefix /some/root

--tree creates the entries (empty files) under DIR; --list writes the
absolute paths, one a line, without touching the disk unless --tree is given
too. The root itself is not an entry.
"""

import argparse
import hashlib
import json
import os
import random
import stat
import sys

GENERATOR_VERSION = 1
DIRECTORY_SHARE = 0.13
# Relative weight of each directory depth, depth 1 first (below the root).
DEPTH_WEIGHTS = [0.02, 8.0, 20.0, 22.0, 16.0, 11.0, 7.5, 5.0, 3.4, 2.3,
                 1.5, 1.0, 0.6, 0.35, 0.2, 0.1]
EMPTY_DIR_SHARE = 0.2
# Names that common indexers skip by default; left out so every tool sees the
# same entries without special settings.
PRUNED_NAMES = {".git", ".bzr", ".hg", ".svn", "CVS", "lost+found"}


def usable_name(name):
    if name in PRUNED_NAMES or name in (".", ".."):
        return False
    # Printable ASCII only: case folding is then the same in every tool.
    return all(0x20 < ord(c) < 0x7F for c in name) and len(name) <= 120


def collect_pool(source):
    """Basenames below source, sorted: directory names once each (a pool
    dominated by a few names stacks them into odd chains), other names with
    their duplicates, so common file names stay common."""
    dirs, files = [], []
    for top, subdirs, names in os.walk(source, followlinks=False):
        dirs.extend(n for n in subdirs if usable_name(n))
        files.extend(n for n in names if usable_name(n))
    return sorted(set(dirs)), sorted(files)


def load_pool(path, source):
    """The pool file, created from source the first time."""
    if not os.path.exists(path):
        dirs, files = collect_pool(source)
        if len(dirs) < 100 or len(files) < 1000:
            raise SystemExit(f"gen_tree: too few names under {source} to build a pool")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="ascii", newline="\n") as out:
            out.writelines(f"d\t{n}\n" for n in dirs)
            out.writelines(f"f\t{n}\n" for n in files)
        os.replace(tmp, path)
    dirs, files = [], []
    with open(path, "r", encoding="ascii", newline="\n") as src:
        for line in src:
            kind, name = line.rstrip("\n").split("\t", 1)
            (dirs if kind == "d" else files).append(name)
    return dirs, files


def pool_digest(dirs, files):
    h = hashlib.sha256()
    for n in dirs:
        h.update(b"d" + n.encode() + b"\n")
    for n in files:
        h.update(b"f" + n.encode() + b"\n")
    return h.hexdigest()[:16]


def level_sizes(directories):
    """Directories per depth (largest remainder), every level up to the
    deepest one non-empty so each has parents."""
    total = sum(DEPTH_WEIGHTS)
    exact = [directories * w / total for w in DEPTH_WEIGHTS]
    sizes = [int(x) for x in exact]
    order = sorted(range(len(exact)), key=lambda i: exact[i] - sizes[i], reverse=True)
    for i in order[: directories - sum(sizes)]:
        sizes[i] += 1
    while sizes and sizes[-1] == 0:
        sizes.pop()
    for i, s in enumerate(sizes):  # a hole would leave the next level parentless
        if s == 0:
            donor = max(range(len(sizes)), key=lambda j: sizes[j])
            sizes[donor] -= 1
            sizes[i] = 1
    return sizes


class Tree:
    """Directory skeleton and the number of files per directory; names are
    drawn while walking, in tree order, so walking is what fixes them."""

    def __init__(self, entries, seed, dir_pool, file_pool):
        if entries < 10:
            raise SystemExit("gen_tree: --entries must be at least 10")
        self.rng = random.Random(f"xtrov-bench-tree:{seed}:{entries}")
        self.dir_pool, self.file_pool = dir_pool, file_pool
        rng = self.rng
        directories = max(1, round(entries * DIRECTORY_SHARE))
        files = entries - directories
        # Directory 0 is the root; children[i] lists the subdirectories of i.
        self.children = [[]]
        level = [0]
        fertility = [1.0]
        for size in level_sizes(directories):
            cum, acc = [], 0.0
            for f in fertility:
                acc += f
                cum.append(acc)
            parents = rng.choices(level, cum_weights=cum, k=size)
            next_level = []
            for p in parents:
                self.children.append([])
                d = len(self.children) - 1
                self.children[p].append(d)
                next_level.append(d)
            level = next_level
            fertility = [rng.lognormvariate(0.0, 1.2) for _ in level]
        count = len(self.children)
        weights = [0.0 if rng.random() < EMPTY_DIR_SHARE else rng.lognormvariate(0.0, 1.5)
                   for _ in range(count)]
        weights[0] = 0.5
        cum, acc = [], 0.0
        for w in weights:
            acc += w
            cum.append(acc)
        self.files = [0] * count
        for d in rng.choices(range(count), cum_weights=cum, k=files):
            self.files[d] += 1
        self.entries = entries

    def _names(self, d):
        """The sorted (name, subdirectory or -1) entries of directory d."""
        rng = self.rng
        taken = set()
        out = []

        def unique(name, pool):
            for _ in range(3):  # a fresh draw first: suffixes are rare on a real disk
                if name not in taken:
                    break
                name = rng.choice(pool)
            if name in taken:
                k = 2
                while f"{name}.{k}" in taken:
                    k += 1
                name = f"{name}.{k}"
            taken.add(name)
            return name

        for sub, name in zip(self.children[d], rng.choices(self.dir_pool, k=len(self.children[d]))):
            out.append((unique(name, self.dir_pool), sub))
        for name in rng.choices(self.file_pool, k=self.files[d]):
            out.append((unique(name, self.file_pool), -1))
        out.sort()
        return out

    def walk(self):
        """Yields (relative path, is directory, depth) in tree order."""
        # Names are drawn when a directory is entered; entering happens in
        # tree order, which keeps the draw sequence fixed.
        pending = [(list(reversed(self._names(0))), "", 1)]
        while pending:
            entries, prefix, depth = pending[-1]
            if not entries:
                pending.pop()
                continue
            name, sub = entries.pop()
            rel = prefix + name
            yield rel, sub >= 0, depth
            if sub >= 0:
                pending.append((list(reversed(self._names(sub))), rel + "/", depth + 1))


def generate(args):
    dir_pool, file_pool = load_pool(args.names, args.names_from)
    tree = Tree(args.entries, args.seed, dir_pool, file_pool)
    root = os.path.abspath(args.tree) if args.tree else None
    prefix = args.prefix.rstrip("/") if args.prefix else root
    if args.list and not prefix:
        raise SystemExit("gen_tree: --list without --tree needs --prefix")
    if root:
        os.makedirs(root, exist_ok=True)
        if os.listdir(root):
            raise SystemExit(f"gen_tree: {root} is not empty")
    out = open(args.list + ".tmp", "w", encoding="ascii", newline="\n", buffering=1 << 20) if args.list else None

    dir_fds = {}  # open descriptors of the directories on the current branch, by depth
    if root:
        dir_fds[0] = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    depth_hist, total_len, directories = {}, 0, 0
    prefix_len = len(prefix) + 1 if prefix else 0
    file_mode = stat.S_IFREG | 0o644
    for rel, is_dir, depth in tree.walk():
        depth_hist[depth] = depth_hist.get(depth, 0) + 1
        total_len += prefix_len + len(rel)
        if out:
            out.write(prefix)
            out.write("/")
            out.write(rel)
            out.write("\n")
        if is_dir:
            directories += 1
        if root:
            name = rel.rsplit("/", 1)[-1]
            parent_fd = dir_fds[depth - 1]
            if is_dir:
                os.mkdir(name, 0o755, dir_fd=parent_fd)
                old = dir_fds.get(depth)
                if old is not None:
                    os.close(old)
                dir_fds[depth] = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=parent_fd)
            else:
                os.mknod(name, file_mode, dir_fd=parent_fd)
    for fd in dir_fds.values():
        os.close(fd)
    if out:
        out.close()
        os.replace(args.list + ".tmp", args.list)

    stats = {
        "generator": GENERATOR_VERSION,
        "seed": args.seed,
        "entries": tree.entries,
        "directories": directories,
        "files": tree.entries - directories,
        "directory_share": round(directories / tree.entries, 4),
        "average_path_bytes": round(total_len / tree.entries, 1),
        "prefix": prefix,
        "mean_depth": round(sum(d * c for d, c in depth_hist.items()) / tree.entries, 2),
        "depths": {str(k): depth_hist[k] for k in sorted(depth_hist)},
        "name_pool": pool_digest(dir_pool, file_pool),
    }
    if args.stats:
        with open(args.stats, "w", encoding="ascii") as s:
            json.dump(stats, s, indent=1)
            s.write("\n")
    else:
        json.dump(stats, sys.stdout, indent=1)
        sys.stdout.write("\n")


def main():
    p = argparse.ArgumentParser(description="Deterministic file tree for the benchmarks.")
    p.add_argument("--entries", type=int, required=True, help="number of entries below the root")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--tree", help="create the tree under this (empty or missing) directory")
    p.add_argument("--list", help="write the absolute paths to this file")
    p.add_argument("--prefix", help="root directory written into --list (default: --tree)")
    p.add_argument("--names", required=True, help="name pool file; created from --names-from if missing")
    p.add_argument("--names-from", default="/usr", help="where a new name pool is collected (default /usr)")
    p.add_argument("--stats", help="write the shape of the tree as JSON here instead of stdout")
    args = p.parse_args()
    if not args.tree and not args.list:
        p.error("nothing to do: give --tree and/or --list")
    generate(args)


if __name__ == "__main__":
    main()
