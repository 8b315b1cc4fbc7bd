#!/usr/bin/env python3
"""Draws the window's images (PNG, RGBA) into this folder.

Run it again after changing a shape: python3 resources/images/make_images.py
Only the standard library is used (zlib for the PNG encoding).
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write_png(name, width, height, pixels):
    """pixels: list of rows, each a list of (r, g, b, a) 0..255."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(png)


def clamp(v):
    return max(0, min(255, int(round(v))))


def mix(c1, c2, t):
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(len(c1)))


def rounded_coverage(x, y, w, h, r):
    """Approximate coverage of pixel (x, y) by a rounded rect [0,w)x[0,h)."""
    cx = x + 0.5
    cy = y + 0.5
    dx = max(r - cx, 0, cx - (w - r))
    dy = max(r - cy, 0, cy - (h - r))
    if dx == 0 or dy == 0:
        inside_x = 0 <= cx <= w
        inside_y = 0 <= cy <= h
        if dx == 0 and dy == 0:
            return 1.0
        edge = (r - dx) if dx else (r - dy)
        return max(0.0, min(1.0, edge + 0.5)) if (inside_x and inside_y) else 0.0
    d = math.hypot(dx, dy)
    return max(0.0, min(1.0, r - d + 0.5))


def panel(name, w, h, radius, top, bottom, border=None, border_width=1.0):
    rows = []
    for y in range(h):
        t = y / max(1, h - 1)
        base = mix(top, bottom, t)
        row = []
        for x in range(w):
            cov = rounded_coverage(x, y, w, h, radius)
            color = base
            if border is not None:
                inner = rounded_coverage(x - border_width, y - border_width, w - 2 * border_width,
                                         h - 2 * border_width, max(0.0, radius - border_width))
                color = mix(border, base, inner)
            a = color[3] * cov if len(color) > 3 else 255 * cov
            row.append((clamp(color[0]), clamp(color[1]), clamp(color[2]), clamp(a)))
        rows.append(row)
    write_png(name, w, h, rows)


def circle(name, size, fill, ring=None, dot=None):
    rows = []
    c = size / 2.0
    for y in range(size):
        row = []
        for x in range(size):
            d = math.hypot(x + 0.5 - c, y + 0.5 - c)
            outer = max(0.0, min(1.0, c - 0.5 - d + 0.5))
            color = fill
            if ring is not None:
                inner = max(0.0, min(1.0, (c - 2.5) - d + 0.5))
                color = mix(ring, fill, inner)
            if dot is not None:
                dcov = max(0.0, min(1.0, (c * 0.45) - d + 0.5))
                color = mix(color, dot, dcov)
            row.append((clamp(color[0]), clamp(color[1]), clamp(color[2]), clamp(color[3] * outer)))
        rows.append(row)
    write_png(name, size, size, rows)


def checkbox(name, size, checked):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            cov = rounded_coverage(x, y, size, size, 3.0)
            inner = rounded_coverage(x - 1.5, y - 1.5, size - 3, size - 3, 2.0)
            fill = (47, 128, 237, 255) if checked else (30, 36, 48, 255)
            color = mix((120, 140, 170, 255), fill, inner)
            if checked:
                # a check mark: two strokes
                px, py = x + 0.5, y + 0.5
                def seg(ax, ay, bx, by):
                    vx, vy = bx - ax, by - ay
                    t = max(0, min(1, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
                    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))
                d = min(seg(size * 0.25, size * 0.52, size * 0.43, size * 0.7),
                        seg(size * 0.43, size * 0.7, size * 0.76, size * 0.3))
                mark = max(0.0, min(1.0, 1.6 - d))
                color = mix(color, (255, 255, 255, 255), mark)
            row.append((clamp(color[0]), clamp(color[1]), clamp(color[2]), clamp(color[3] * cov)))
        rows.append(row)
    write_png(name, size, size, rows)


def warning_icon(name, size):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            # triangle with the apex at the top centre
            t = py / size
            half = t * size / 2.0
            inside = abs(px - size / 2.0) <= half + 0.5 and py <= size - 0.5
            color = (235, 87, 87, 255) if inside else (0, 0, 0, 0)
            if inside and abs(px - size / 2.0) < 1.1 and (size * 0.35 < py < size * 0.7 or size * 0.78 < py < size * 0.9):
                color = (255, 255, 255, 255)
            row.append(color)
        rows.append(row)
    write_png(name, size, size, rows)


def logo(name, w, h):
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            cx, cy = x + 0.5 - h / 2.0, y + 0.5 - h / 2.0
            d = math.hypot(cx, cy)
            ring = max(0.0, min(1.0, (h / 2.0 - 1) - d + 0.5)) - max(0.0, min(1.0, (h / 2.0 - 9) - d + 0.5))
            gap = 1.0 if not (cx > 0 and abs(cy) < h * 0.18) else 0.0
            a = ring * gap
            color = mix((86, 204, 242, 255), (47, 128, 237, 255), y / h)
            row.append((clamp(color[0]), clamp(color[1]), clamp(color[2]), clamp(255 * a)))
        rows.append(row)
    write_png(name, w, h, rows)


def bar(name, w, h, top, bottom, radius):
    panel(name, w, h, radius, top, bottom)


def lead(name, w, h):
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            t = x / max(1, w - 1)
            a = 255 * (1 - abs(t - 0.75) / 0.75) if t <= 1 else 0
            row.append((210, 235, 255, clamp(max(0, a) * 0.9)))
        rows.append(row)
    write_png(name, w, h, rows)


def main():
    bg_top = (36, 44, 60, 255)
    bg_bottom = (22, 27, 38, 255)
    panel("bg.png", 600, 400, 12.0, bg_top, bg_bottom, border=(70, 84, 110, 255), border_width=1.0)
    panel("bg_small.png", 480, 300, 12.0, bg_top, bg_bottom, border=(70, 84, 110, 255), border_width=1.0)
    panel("button_up.png", 160, 40, 8.0, (64, 145, 245, 255), (40, 112, 220, 255))
    panel("button_hover.png", 160, 40, 8.0, (96, 168, 250, 255), (60, 135, 235, 255))
    panel("button_down.png", 160, 40, 8.0, (30, 95, 190, 255), (24, 80, 165, 255))
    panel("button_disabled.png", 160, 40, 8.0, (70, 78, 92, 255), (58, 64, 76, 255))
    panel("win_button.png", 16, 16, 8.0, (90, 100, 120, 255), (70, 80, 100, 255))
    bar("progress_empty.png", 440, 12, (14, 18, 26, 255), (28, 34, 46, 255), 6.0)
    bar("progress_full.png", 440, 12, (86, 204, 242, 255), (47, 128, 237, 255), 6.0)
    lead("progress_lead.png", 40, 12)
    circle("radio_bg.png", 18, (30, 36, 48, 255), ring=(120, 140, 170, 255))
    circle("radio_selected.png", 18, (30, 36, 48, 255), ring=(47, 128, 237, 255), dot=(86, 204, 242, 255))
    checkbox("checkbox_bg.png", 18, False)
    checkbox("checkbox_selected.png", 18, True)
    warning_icon("status_warning.png", 16)
    logo("logo.png", 64, 64)
    panel("border.png", 520, 70, 6.0, (0, 0, 0, 0), (0, 0, 0, 0), border=(110, 126, 150, 255), border_width=1.0)


if __name__ == "__main__":
    main()
