#!/usr/bin/env python3
"""Query time against index size, one line per tool, as a PNG.

Reads the results JSON of bench/run on stdin and writes --out. Standard
library only: a small raster with a 5x7 bitmap font (descenders one row below), log-log axes, and a PNG
encoder (zlib + CRC chunks).
"""

import argparse
import json
import math
import struct
import sys
import zlib

FONT = {
    "0": "01110 10001 10011 10101 11001 10001 01110", "1": "00100 01100 00100 00100 00100 00100 01110",
    "2": "01110 10001 00001 00010 00100 01000 11111", "3": "11111 00010 00100 00010 00001 10001 01110",
    "4": "00010 00110 01010 10010 11111 00010 00010", "5": "11111 10000 11110 00001 00001 10001 01110",
    "6": "00110 01000 10000 11110 10001 10001 01110", "7": "11111 00001 00010 00100 01000 01000 01000",
    "8": "01110 10001 10001 01110 10001 10001 01110", "9": "01110 10001 10001 01111 00001 00010 01100",
    "a": "00000 00000 01110 00001 01111 10001 01111", "b": "10000 10000 10110 11001 10001 10001 11110",
    "c": "00000 00000 01110 10000 10000 10001 01110", "d": "00001 00001 01101 10011 10001 10001 01111",
    "e": "00000 00000 01110 10001 11111 10000 01110", "f": "00110 01001 01000 11100 01000 01000 01000",
    "g": "00000 00000 01111 10001 10001 01111 00001 01110", "h": "10000 10000 10110 11001 10001 10001 10001",
    "i": "00100 00000 01100 00100 00100 00100 01110", "j": "00010 00000 00110 00010 00010 00010 10010 01100",
    "k": "10000 10000 10010 10100 11000 10100 10010", "l": "01100 00100 00100 00100 00100 00100 01110",
    "m": "00000 00000 11010 10101 10101 10001 10001", "n": "00000 00000 10110 11001 10001 10001 10001",
    "o": "00000 00000 01110 10001 10001 10001 01110", "p": "00000 00000 11110 10001 10001 11110 10000 10000",
    "q": "00000 00000 01111 10001 10001 01111 00001 00001", "r": "00000 00000 10110 11001 10000 10000 10000",
    "s": "00000 00000 01110 10000 01110 00001 11110", "t": "01000 01000 11100 01000 01000 01001 00110",
    "u": "00000 00000 10001 10001 10001 10011 01101", "v": "00000 00000 10001 10001 10001 01010 00100",
    "w": "00000 00000 10001 10001 10101 10101 01010", "x": "00000 00000 10001 01010 00100 01010 10001",
    "y": "00000 00000 10001 10001 10001 01111 00001 01110", "z": "00000 00000 11111 00010 00100 01000 11111",
    "K": "10001 10010 10100 11000 10100 10010 10001", "M": "10001 11011 10101 10101 10001 10001 10001",
    "-": "00000 00000 00000 11111 00000 00000 00000", ".": "00000 00000 00000 00000 00000 01100 01100",
    "(": "00010 00100 01000 01000 01000 00100 00010", ")": "01000 00100 00010 00010 00010 00100 01000",
    "/": "00000 00001 00010 00100 01000 10000 00000", ":": "00000 01100 01100 00000 01100 01100 00000",
    ",": "00000 00000 00000 00000 01100 00100 01000", ">": "01000 00100 00010 00001 00010 00100 01000",
    "=": "00000 00000 11111 00000 11111 00000 00000", ";": "00000 01100 01100 00000 01100 00100 01000", " ": "00000 00000 00000 00000 00000 00000 00000",
}
COLORS = {"xtrov": (214, 39, 40), "plocate": (31, 119, 180), "fdfind": (44, 160, 44), "find": (148, 103, 189)}
BLACK, GREY, LIGHT, WHITE = (0, 0, 0), (110, 110, 110), (225, 225, 225), (255, 255, 255)


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.px = bytearray(WHITE * (width * height))

    def dot(self, x, y, color):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = 3 * (y * self.w + x)
            self.px[i:i + 3] = bytes(color)

    def rect(self, x0, y0, x1, y1, color):
        for y in range(max(0, y0), min(self.h, y1 + 1)):
            for x in range(max(0, x0), min(self.w, x1 + 1)):
                self.dot(x, y, color)

    def line(self, x0, y0, x1, y1, color, width=1):
        """Bresenham, thickened with a square pen."""
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        r = width // 2
        while True:
            self.rect(x0 - r, y0 - r, x0 + r, y0 + r, color)
            if x0 == x1 and y0 == y1:
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def text(self, x, y, s, color=BLACK, scale=2):
        """Left-aligned at x, top at y; returns the width drawn."""
        for k, ch in enumerate(s):
            glyph = FONT.get(ch) or FONT.get(ch.lower()) or FONT[" "]
            for row, bits in enumerate(glyph.split()):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.rect(x + k * 6 * scale + col * scale, y + row * scale,
                                  x + k * 6 * scale + col * scale + scale - 1, y + row * scale + scale - 1, color)
        return text_width(s, scale)

    def png(self):
        raw = b"".join(b"\x00" + bytes(self.px[3 * y * self.w:3 * (y + 1) * self.w]) for y in range(self.h))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def text_width(s, scale=2):
    return len(s) * 6 * scale - scale


def size_label(n):
    for unit, size in (("M", 1_000_000), ("K", 1_000)):
        if n >= size:
            return f"{n / size:g}{unit}"
    return str(n)


def time_label(ms):
    if ms >= 1000:
        return f"{ms / 1000:g} s"
    return f"{ms:g} ms"


def panel(c, x0, y0, w, h, title, series, sizes):
    """series: tool -> [(entries, ms)]; log-log axes over the given sizes."""
    values = [ms for pts in series.values() for _, ms in pts]
    lo = 10 ** math.floor(math.log10(min(values))) if values else 0.1
    hi = 10 ** math.ceil(math.log10(max(values))) if values else 1000
    if hi <= lo:
        hi = lo * 10
    xlo, xhi = math.log10(min(sizes)) - 0.15, math.log10(max(sizes)) + 0.15
    X = lambda n: x0 + round((math.log10(n) - xlo) / (xhi - xlo) * w)
    Y = lambda ms: y0 + h - round((math.log10(ms) - math.log10(lo)) / (math.log10(hi) - math.log10(lo)) * h)
    c.text(x0 + (w - text_width(title)) // 2, y0 - 26, title)
    decade = lo
    while decade <= hi * 1.0001:
        y = Y(decade)
        c.line(x0, y, x0 + w, y, LIGHT)
        label = time_label(decade)
        c.text(x0 - 8 - text_width(label), y - 7, label, GREY)
        decade *= 10
    for n in sizes:
        x = X(n)
        c.line(x, y0, x, y0 + h, LIGHT)
        label = size_label(n)
        c.text(x - text_width(label) // 2, y0 + h + 8, label, GREY)
    c.line(x0, y0, x0, y0 + h, BLACK)
    c.line(x0, y0 + h, x0 + w, y0 + h, BLACK)
    label = "entries in the index"
    c.text(x0 + (w - text_width(label)) // 2, y0 + h + 30, label, GREY)
    for tool, pts in series.items():
        pts = sorted(pts)
        color = COLORS.get(tool, BLACK)
        for (n0, m0), (n1, m1) in zip(pts, pts[1:]):
            c.line(X(n0), Y(m0), X(n1), Y(m1), color, 3)
        for n, ms in pts:
            c.rect(X(n) - 4, Y(ms) - 4, X(n) + 4, Y(ms) + 4, color)


def series_for(results, key):
    out = {}
    for size, res in results["sizes"].items():
        row = res["rows"].get(key, {})
        for tool in COLORS:
            if row.get(tool):
                out.setdefault(tool, []).append((int(size), row[tool]))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    results = json.load(sys.stdin)
    sizes = sorted(int(s) for s in results["sizes"])
    c = Canvas(1100, 470)
    c.text(20, 12, "median time of the whole process, log-log; lower is better", GREY)
    panels = (("selective", "selective query"), ("broad", "broad query -all to /dev/null"))
    for k, (key, title) in enumerate(panels):
        panel(c, 110 + k * 540, 80, 400, 300, title, series_for(results, key), sizes)
    x = 110
    for tool, color in COLORS.items():
        c.rect(x, 440, x + 24, 446, color)
        x += 34 + c.text(x + 32, 436, tool)
        x += 30
    with open(args.out, "wb") as f:
        f.write(c.png())


if __name__ == "__main__":
    main()
