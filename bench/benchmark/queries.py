"""What each row asks, how each tool is told, and the expected answer."""

import math
import re
import shlex

from .common import MISS_WORD, SELECTIVE_SET, SHORT_WORDS, BenchError

ALNUM = re.compile(r"[a-z0-9]+")
ALNUM_ANY_CASE = re.compile(r"[A-Za-z0-9]+")


def basename(p):
    return p[p.rfind("/") + 1:]


def bounded(text, word):
    """word occurs in text between non-alphanumerics (or the ends)."""
    at = text.find(word)
    while at >= 0:
        before = text[at - 1] if at > 0 else ""
        end = at + len(word)
        after = text[end] if end < len(text) else ""
        if not (before.isascii() and before.isalnum()) and not (after.isascii() and after.isalnum()):
            return True
        at = text.find(word, at + 1)
    return False


def overlapping(a, b):
    """Whether a and b can share characters in one name: then "a.*b|b.*a"
    would not be the same as "contains a and contains b"."""
    if a in b or b in a:
        return True
    return any(a.endswith(b[:k]) or b.endswith(a[:k]) for k in range(1, min(len(a), len(b))))


class Words:
    """The search words, chosen from one tree's names so that each row has
    the intended number of hits there; then used unchanged at every size."""

    def __init__(self, paths):
        n = len(paths)
        lower = [basename(p).lower() for p in paths]
        tokens, case_tokens = {}, {}
        for name, low in zip((basename(p) for p in paths), lower):
            for t in set(ALNUM.findall(low)):
                tokens[t] = tokens.get(t, 0) + 1
            for t in set(ALNUM_ANY_CASE.findall(name)):
                if t != t.lower():
                    case_tokens[t] = case_tokens.get(t, 0) + 1
        alpha = {t: c for t, c in tokens.items() if t.isalpha() and 3 <= len(t) <= 12}

        def substring_count(word, names=lower):
            return sum(word in s for s in names)

        def ranked(pool, target, measure, exclude=()):
            cands = sorted((t for t in pool if t not in exclude),
                           key=lambda t: (abs(math.log(pool[t] / target)), t))[:25]
            if not cands:
                raise BenchError("no search word fits this tree")
            return [t for _, t in sorted((abs(math.log(max(measure(t), 1) / target)), t) for t in cands)]

        def closest(pool, target, measure, exclude=()):
            return ranked(pool, target, measure, exclude)[0]

        selective_target = max(30, 300 * n / 1_000_000)
        # The selective word and the next best fits: what a word costs each
        # tool depends on the word, so the selective ratio is also shown over
        # several of the same kind.
        self.selective_set = ranked(alpha, selective_target, substring_count)[:SELECTIVE_SET]
        self.selective_hits = {t: substring_count(t) for t in self.selective_set}
        self.selective = self.selective_set[0]
        self.short_hits = {t: substring_count(t) for t in SHORT_WORDS}
        # About ten hits at 1M: one short exchange on top of the tool's
        # start, with next to no paths to render.
        self.rare = closest(alpha, max(3, 10 * n / 1_000_000), substring_count)
        self.other = closest(alpha, selective_target, substring_count,
                             exclude={t for t in alpha if overlapping(t, self.selective)})
        broad_pool = {t: c for t, c in tokens.items() if t.isalpha() and len(t) >= 2}
        self.broad = closest(broad_pool, 0.1 * n, substring_count)

        # Two words, each common, together selective.
        common = sorted((t for t, c in alpha.items() if 0.005 * n <= c <= 0.08 * n),
                        key=lambda t: (-alpha[t], t))[:16]
        holders = {t: {i for i, s in enumerate(lower) if t in s} for t in common}
        best = None
        for i, a in enumerate(common):
            for b in common[i + 1:]:
                if overlapping(a, b):
                    continue
                both = len(holders[a] & holders[b])
                if both:
                    score = (abs(math.log(both / (3 * selective_target))), a, b)
                    best = min(best, score) if best else score
        if best is None:
            raise BenchError("no pair of words fits this tree")
        self.and_words = (best[1], best[2])

        # Whole word: a token whose whole-word hits are a clear subset of its
        # substring hits, so the switch matters.
        ww = {t: c for t, c in alpha.items() if c >= 0.5 * selective_target}
        self.whole = closest(ww, 2 * selective_target,
                             lambda t: tokens[t] if substring_count(t) >= 1.3 * tokens[t] else 1)

        # Case-sensitive: a word with capitals whose other spellings also occur.
        names = [basename(p) for p in paths]
        cased = {t: c for t, c in case_tokens.items() if t.isalpha() and 3 <= len(t) <= 12}
        self.cased = closest(cased, 2 * selective_target,
                             lambda t: (substring_count(t, names)
                                        if substring_count(t.lower()) >= 1.2 * substring_count(t, names) else 1))
        self.miss = MISS_WORD
        while any(self.miss in s for s in lower):
            self.miss += "q"

        # The forms of a word: a token that about half the names holding the
        # selective word hold too (for `!`), and an extension of about a
        # hundredth of the names (for `ext:`).
        with_selective = [s for s in lower if self.selective in s]
        beside = {}
        for s in with_selective:
            for t in set(ALNUM.findall(s)):
                if t.isalpha() and len(t) >= 3 and not overlapping(t, self.selective):
                    beside[t] = beside.get(t, 0) + 1
        half = len(with_selective) / 2
        self.excluded = (min(sorted(beside), key=lambda t: abs(math.log(beside[t] / half))) if beside and half
                         else self.miss)
        extensions = {}
        for s in lower:
            dot = s.rfind(".")
            if 0 < dot < len(s) - 1 and s[dot + 1:].isalnum():
                extensions[s[dot + 1:]] = extensions.get(s[dot + 1:], 0) + 1
        self.extension = closest({e: c for e, c in extensions.items() if len(e) >= 2}, 0.01 * n,
                                 lambda e: extensions[e])

    def describe(self):
        return {"selective": self.selective, "rare": self.rare, "other": self.other, "broad": self.broad,
                "and": " ".join(self.and_words), "whole": self.whole, "cased": self.cased, "miss": self.miss,
                "excluded": self.excluded, "extension": self.extension}


def ere_escape(text):
    return re.sub(r"([.\[\]()*+?{}|^$\\])", r"\\\1", text)


def any_word_regex(words):
    return "|".join(words)


def whole_word_regex(word):
    # Same boundary as ours: anything but an ASCII letter or digit.
    return f"(^|[^[:alnum:]])({word})([^[:alnum:]]|$)"


class Row:
    """One query row: its xtrov switches and the equivalent for each peer."""

    def __init__(self, key, label, xtrov, plocate, fd, find, expect, to_file=False, count=False, note=None):
        self.key, self.label = key, label
        self.argv = {"xtrov": xtrov, "plocate": plocate, "fdfind": fd, "find": find}
        self.expect = expect  # (path, lowercase basename, basename) -> bool
        self.to_file, self.count, self.note = to_file, count, note


def make_rows(words, root, include_dir, out_file, quick):
    """The rows; commands are argv lists without the program (or a shell
    line for the peers that need a pipe to count)."""
    w, b, o = words.selective, words.broad, words.other
    a1, a2 = words.and_words
    ww, cw, miss = words.whole, words.cased, words.miss
    find_i = lambda word: ["-iname", f"*{word}*"]
    fd_base = ["-HI", "--color", "never"]
    rows = [
        Row("selective", f"selective `{w}`", ["-df", "-all", w], ["-b", "-i", w],
            fd_base + ["-i", "-F", w, root], [root, "-mindepth", "1"] + find_i(w),
            lambda p, l, n: w in l),
        Row("broad", f"broad `{b}` -all > /dev/null", ["-df", "-all", b], ["-b", "-i", b],
            fd_base + ["-i", "-F", b, root], [root, "-mindepth", "1"] + find_i(b),
            lambda p, l, n: b in l),
        Row("broad_o", f"broad `{b}` -all -o=FILE", ["-df", "-all", f"-o={out_file}", b], ["-b", "-i", b],
            fd_base + ["-i", "-F", b, root], [root, "-mindepth", "1"] + find_i(b),
            lambda p, l, n: b in l, to_file=True),
    ]
    if quick:
        return rows
    rows += [
        Row("and", f"AND `{a1} {a2}`", ["-df", "-all", f"{a1} {a2}"], ["-b", "-i", a1, a2],
            fd_base + ["-i", f"{a1}.*{a2}|{a2}.*{a1}", root], [root, "-mindepth", "1"] + find_i(a1) + find_i(a2),
            lambda p, l, n: a1 in l and a2 in l, note="regex"),
        Row("or", f"-or `{w} {o}`", ["-df", "-all", "-or", f"{w} {o}"], ["-b", "-i", "--regex", any_word_regex([w, o])],
            fd_base + ["-i", any_word_regex([w, o]), root],
            [root, "-mindepth", "1", "("] + find_i(w) + ["-o"] + find_i(o) + [")"],
            lambda p, l, n: w in l or o in l, note="regex"),
        Row("miss", f"miss `{miss}`", ["-df", "-all", miss], ["-b", "-i", miss],
            fd_base + ["-i", "-F", miss, root], [root, "-mindepth", "1"] + find_i(miss),
            lambda p, l, n: miss in l),
        Row("count", f"-count `{b}`", ["-df", "-count", b], ["-c", "-b", "-i", b],
            "fdfind " + " ".join(fd_base) + f" -i -F {b} {root} | wc -l",
            f"find {root} -mindepth 1 -iname '*{b}*' | wc -l",
            lambda p, l, n: b in l, count=True, note="wc"),
        Row("whole", f"-w `{ww}`", ["-df", "-all", "-w", ww], ["-b", "-i", "--regex", whole_word_regex(ww)],
            fd_base + ["-i", whole_word_regex(ww), root],
            [root, "-mindepth", "1", "-regextype", "posix-extended", "-iregex",
             f".*/([^/]*[^[:alnum:]/])?{ww}([^[:alnum:]/][^/]*)?"],
            lambda p, l, n: bounded(l, ww), note="regex"),
        Row("case", f"-c `{cw}`", ["-df", "-all", "-c", cw], ["-b", cw],
            fd_base + ["-s", "-F", cw, root], [root, "-mindepth", "1", "-name", f"*{cw}*"],
            lambda p, l, n: cw in n),
        Row("dir", f"-d=DIR `{b}`", ["-df", "-all", f"-d={include_dir}", b],
            ["-i", "--regex", f"^{ere_escape(include_dir)}/(.*/)?[^/]*{b}[^/]*$"],
            fd_base + ["-i", "-F", b, include_dir], [include_dir, "-mindepth", "1"] + find_i(b),
            lambda p, l, n: p.startswith(include_dir + "/") and b in l, note="dir"),
    ]
    # The forms of a word. `!`, `|` and `ext:` beside the plain words they
    # hold (the selective and -or rows, and `.EXT` here); the regexes beside
    # plocate's regex mode.
    x, e = words.excluded, words.extension
    db = root + ".plocate.db"
    name_lacks = f"grep -v -i -E '/[^/]*{ere_escape(x)}[^/]*$'"
    lit = f"{w}.*[a-z]$"
    nolit = r"^[0-9]+\.[0-9]+$"
    rows += [
        Row("not", f"`{w} !{x}`", ["-df", "-all", f"{w} !{x}"],
            f"plocate -d {shlex.quote(db)} -b -i {w} | {name_lacks}",
            f"fdfind {' '.join(fd_base)} -i -F {w} {shlex.quote(root)} | {name_lacks}",
            [root, "-mindepth", "1"] + find_i(w) + ["!", "-iname", f"*{x}*"],
            lambda p, l, n: w in l and x not in l, note="pipe"),
        Row("alt", f"`{w}\\|{o}`", ["-df", "-all", f"{w}|{o}"], ["-b", "-i", "--regex", any_word_regex([w, o])],
            fd_base + ["-i", any_word_regex([w, o]), root],
            [root, "-mindepth", "1", "("] + find_i(w) + ["-o"] + find_i(o) + [")"],
            lambda p, l, n: w in l or o in l, note="regex"),
        Row("dot_ext", f"`.{e}`", ["-df", "-all", f".{e}"], ["-b", "-i", f".{e}"],
            fd_base + ["-i", "-F", f".{e}", root], [root, "-mindepth", "1"] + find_i(f".{e}"),
            lambda p, l, n: f".{e}" in l),
        Row("ext", f"`ext:{e}`", ["-df", "-all", f"ext:{e}"], ["-b", "-i", "--regex", f"\\.{e}$"],
            fd_base + ["-i", f"\\.{e}$", root], [root, "-mindepth", "1", "-iname", f"*.{e}"],
            lambda p, l, n: l.endswith(f".{e}"), note="regex"),
        Row("regex_lit", f"`regex:{lit}`", ["-df", "-all", f"regex:{lit}"], ["-b", "-i", "--regex", lit],
            fd_base + ["-i", lit, root],
            [root, "-mindepth", "1", "-regextype", "posix-extended", "-iregex", f".*/[^/]*{w}[^/]*[a-z]"],
            lambda p, l, n: re.search(lit, l) is not None, note="regex"),
        Row("regex_nolit", f"`regex:{nolit}`", ["-df", "-all", f"regex:{nolit}"], ["-b", "-i", "--regex", nolit],
            fd_base + ["-i", nolit, root],
            [root, "-mindepth", "1", "-regextype", "posix-extended", "-iregex", ".*/[0-9]+\\.[0-9]+"],
            lambda p, l, n: re.search(nolit, l) is not None, note="regex"),
    ]
    return rows


def expected_answers(paths, rows):
    """Per row the set of paths the row should return, by the documented
    rules (names matched by substring, ASCII case folding)."""
    sets = {r.key: set() for r in rows}
    for p in paths:
        n = basename(p)
        l = n.lower()
        for r in rows:
            if r.expect(p, l, n):
                sets[r.key].add(p)
    return sets
