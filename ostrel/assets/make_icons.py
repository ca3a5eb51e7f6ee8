#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the two tile icons, file.png and folder.png (100 x 100, 8-bit RGBA), next to this script.

Each icon is a stack of filled, outlined polygons rendered with 4 x 4 supersampling, so edges are
antialiased. Only the standard library is used (zlib and struct), so the icons can be remade
anywhere: python3 ostrel/assets/make_icons.py
"""
import os
import struct
import zlib

SIZE = 100
GRID = 4  # supersamples per pixel along each axis


def inside(poly, x, y):
    """Even-odd rule."""
    result = False
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            result = not result
    return result


def edge_distance(poly, x, y):
    best = float("inf")
    n = len(poly)
    for i in range(n):
        x1, y1 = poly[i]
        x2, y2 = poly[(i + 1) % n]
        dx, dy = x2 - x1, y2 - y1
        t = ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)
        t = max(0.0, min(1.0, t))
        ex, ey = x1 + t * dx - x, y1 + t * dy - y
        best = min(best, (ex * ex + ey * ey) ** 0.5)
    return best


class Layer:
    def __init__(self, poly, fill, outline=None, width=1.0):
        self.poly = poly
        self.fill = fill
        self.outline = outline
        self.width = width
        xs = [p[0] for p in poly]
        ys = [p[1] for p in poly]
        pad = width
        self.box = (min(xs) - pad, min(ys) - pad, max(xs) + pad, max(ys) + pad)

    def colour_at(self, x, y):
        x0, y0, x1, y1 = self.box
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return None
        if self.outline and edge_distance(self.poly, x, y) <= self.width / 2:
            return self.outline
        if inside(self.poly, x, y):
            return self.fill(x, y) if callable(self.fill) else self.fill
        return None


def render(layers):
    """Rows of straight (not premultiplied) RGBA bytes."""
    rows = []
    samples = GRID * GRID
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            r = g = b = a = 0.0
            for sy in range(GRID):
                for sx in range(GRID):
                    x = px + (sx + 0.5) / GRID
                    y = py + (sy + 0.5) / GRID
                    colour = None
                    for layer in layers:
                        c = layer.colour_at(x, y)
                        if c is not None:
                            colour = c
                    if colour is not None:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 255
            if a == 0:
                row += bytes(4)
            else:
                # Every drawn colour is opaque, so the mean colour of the covered samples is the
                # straight colour and the covered share is the alpha.
                covered = a / 255
                row += bytes((round(r / covered), round(g / covered), round(b / covered),
                              round(a / samples)))
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def file_icon():
    # A white sheet, 73 x 98, centred, its upper right corner folded over.
    left, top, right, bottom, fold = 13.5, 1.0, 86.5, 99.0, 20.0
    grey = (140, 140, 140)
    sheet = [(left, top), (right - fold, top), (right, top + fold), (right, bottom), (left, bottom)]
    flap = [(right - fold, top), (right - fold, top + fold), (right, top + fold)]
    return [
        Layer(sheet, (255, 255, 255), grey, 1.2),
        Layer(flap, (226, 226, 226), grey, 1.2),
    ]


def folder_icon():
    # An upright folder, 71 x 94, centred: the back with its tab, a sheet inside, and the front
    # flap swung open a little at its free edge.
    left, top, right, bottom = 14.5, 3.0, 85.5, 97.0
    edge = (196, 154, 54)
    back = [(left, top), (left + 24, top), (left + 29, top + 6), (right - 7, top + 6),
            (right - 7, bottom - 2), (left, bottom)]
    paper = [(left + 6, top + 10), (right - 12, top + 10), (right - 12, bottom - 8),
             (left + 6, bottom - 8)]
    front = [(left, top + 14), (right, top + 19), (right - 4, bottom), (left, bottom)]

    def front_fill(x, y):
        # Lighter towards the top and the hinge, as if lit from the upper left.
        t = min(1.0, max(0.0, 0.6 * (y - top) / (bottom - top) + 0.4 * (x - left) / (right - left)))
        light, dark = (253, 232, 160), (246, 211, 118)
        return tuple(round(a + (b - a) * t) for a, b in zip(light, dark))

    return [
        Layer(back, (234, 192, 90), edge, 1.2),
        Layer(paper, (255, 255, 255), (200, 200, 200), 1.0),
        Layer(front, front_fill, edge, 1.2),
    ]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, layers in (("file.png", file_icon()), ("folder.png", folder_icon())):
        with open(os.path.join(here, name), "wb") as out:
            out.write(png(render(layers)))


if __name__ == "__main__":
    main()
