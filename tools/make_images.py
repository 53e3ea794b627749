#!/usr/bin/env python3
"""Draws the application's mark and writes every picture that is built from it.

Run from the repository root:  python3 tools/make_images.py
Writes pages/logo-shape.png, pages/app-icon.png, the bundle icons under config/icons/
and src/assets/default_icon.cpp (the 32 x 32 window icon as a constant array).
Only the standard library is used, so the pictures can be redrawn anywhere.
"""
import math
import os
import struct
import sys
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CRIMSON = (172, 56, 78)

# The stroke's centre line, written left to right: a small hook, waves down and up,
# and a loop at the upper right. Unit box: x and y in 0..1, y downwards.
POINTS = [
    (0.045, 0.50), (0.000, 0.36), (0.055, 0.24), (0.135, 0.33),
    (0.190, 0.62), (0.250, 0.98), (0.315, 0.80), (0.370, 0.35),
    (0.425, 0.02), (0.480, 0.22), (0.520, 0.68), (0.570, 0.97),
    (0.630, 0.82), (0.680, 0.40), (0.730, 0.12), (0.780, 0.30),
    (0.815, 0.62), (0.860, 0.70), (0.905, 0.45), (0.955, 0.12),
    (0.930, 0.00), (0.870, 0.08), (0.880, 0.30), (0.940, 0.35),
    (1.000, 0.22),
]


def catmull_rom(points, steps=40):
    """Samples a centripetal-free (uniform) Catmull-Rom spline through the points."""
    pts = [points[0]] + points + [points[-1]]
    out = []
    for i in range(1, len(pts) - 2):
        p0, p1, p2, p3 = pts[i - 1], pts[i], pts[i + 1], pts[i + 2]
        for s in range(steps):
            t = s / steps
            t2, t3 = t * t, t * t * t
            out.append(tuple(
                0.5 * (2 * p1[k] + (-p0[k] + p2[k]) * t
                       + (2 * p0[k] - 5 * p1[k] + 4 * p2[k] - p3[k]) * t2
                       + (-p0[k] + 3 * p1[k] - 3 * p2[k] + p3[k]) * t3)
                for k in range(2)))
    out.append(points[-1])
    return out


CENTRE = catmull_rom(POINTS)


def pen_width(u):
    """Relative pen pressure along the stroke (u in 0..1): thin ends, a little swell."""
    taper = min(1.0, u / 0.04, (1.0 - u) / 0.06)
    return (0.55 + 0.45 * max(0.0, taper)) * (0.92 + 0.12 * math.sin(u * math.pi * 7.0))


def coverage(size, box, radius):
    """Anti-aliased coverage (0..1) of the stroke drawn into the box (x0, y0, x1, y1),
    with the given pen radius in pixels. Pixel centres sit at half-integers."""
    x0, y0, x1, y1 = box
    # Fit the centre line's extent (plus the pen) into the box.
    xs = [p[0] for p in CENTRE]
    ys = [p[1] for p in CENTRE]
    minx, maxx, miny, maxy = min(xs), max(xs), min(ys), max(ys)
    sx = (x1 - x0 - 2 * radius) / (maxx - minx)
    sy = (y1 - y0 - 2 * radius) / (maxy - miny)
    pts = [(x0 + radius + (x - minx) * sx, y0 + radius + (y - miny) * sy) for x, y in CENTRE]
    n = len(pts) - 1
    cov = [0.0] * (size * size)
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[i + 1]
        r = radius * pen_width((i + 0.5) / n)
        dx, dy = bx - ax, by - ay
        ll = dx * dx + dy * dy or 1e-12
        lo_x = max(0, int(math.floor(min(ax, bx) - r - 1)))
        hi_x = min(size - 1, int(math.ceil(max(ax, bx) + r + 1)))
        lo_y = max(0, int(math.floor(min(ay, by) - r - 1)))
        hi_y = min(size - 1, int(math.ceil(max(ay, by) + r + 1)))
        for py in range(lo_y, hi_y + 1):
            cy = py + 0.5
            row = py * size
            for px in range(lo_x, hi_x + 1):
                cx = px + 0.5
                t = ((cx - ax) * dx + (cy - ay) * dy) / ll
                t = 0.0 if t < 0.0 else (1.0 if t > 1.0 else t)
                ex, ey = ax + t * dx - cx, ay + t * dy - cy
                c = r + 0.5 - math.sqrt(ex * ex + ey * ey)
                if c > 0.0:
                    c = 1.0 if c > 1.0 else c
                    if c > cov[row + px]:
                        cov[row + px] = c
    return cov


def png(width, height, rgba):
    """A PNG with only IHDR, IDAT and IEND: 8-bit RGBA, not interlaced."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    stride = width * 4
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        raw += rgba[y * stride:(y + 1) * stride]
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def mask_picture(size, box, radius):
    """Black mark on a transparent background: only alpha carries the picture."""
    cov = coverage(size, box, radius)
    out = bytearray(size * size * 4)
    for i, c in enumerate(cov):
        out[i * 4 + 3] = int(round(c * 255))
    return out


def icon_picture(size, pen=3.3):
    """Crimson square, edge to edge, with the mark in white across its middle.
    pen is the pen radius at 256 pixels."""
    k = size / 256.0
    cov = coverage(size, (36 * k, 79 * k, 220 * k, 177 * k), pen * k)
    out = bytearray(size * size * 4)
    for i, c in enumerate(cov):
        for ch in range(3):
            out[i * 4 + ch] = int(round(CRIMSON[ch] + (255 - CRIMSON[ch]) * c))
        out[i * 4 + 3] = 255
    return out


def shrink(size, rgba, factor):
    """Box-filters an opaque picture down by an integer factor."""
    small = size // factor
    out = bytearray(small * small * 4)
    area = factor * factor
    for y in range(small):
        for x in range(small):
            acc = [0, 0, 0, 0]
            for yy in range(y * factor, (y + 1) * factor):
                base = (yy * size + x * factor) * 4
                for xx in range(factor):
                    for ch in range(4):
                        acc[ch] += rgba[base + xx * 4 + ch]
            for ch in range(4):
                out[(y * small + x) * 4 + ch] = (acc[ch] + area // 2) // area
    return out


def icns(entries):
    """An ICNS container whose entries hold PNG data."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def cpp_array(pixels):
    lines = []
    for i in range(0, len(pixels), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in pixels[i:i + 16]) + ",")
    return "\n".join(lines)


def write(path, data):
    full = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    print(f"{path}: {len(data)} bytes")


def main():
    logo = mask_picture(500, (50, 135, 461, 358), 7.4)
    write("pages/logo-shape.png", png(500, 500, logo))

    icon256 = icon_picture(256)
    icon512 = icon_picture(512)
    icon128 = shrink(256, icon256, 2)
    # At 32 pixels a thin stroke would blur into pink: draw it with a heavier pen.
    icon32 = shrink(256, icon_picture(256, pen=7.0), 8)
    write("pages/app-icon.png", png(256, 256, icon256))
    write("config/icons/32x32.png", png(32, 32, icon32))
    write("config/icons/128x128.png", png(128, 128, icon128))
    write("config/icons/128x128@2x.png", png(256, 256, icon256))
    write("config/icons/icon.png", png(512, 512, icon512))
    write("config/icons/icon.icns", icns([
        (b"ic07", png(128, 128, icon128)),
        (b"ic08", png(256, 256, icon256)),
        (b"ic09", png(512, 512, icon512)),
    ]))

    source = f"""// Generated by tools/make_images.py: the 32 x 32 window icon, RGBA rows top to bottom.
#include "assets/assets.hpp"

#include <cstdint>

namespace quillomar::assets {{

namespace {{
constexpr std::uint8_t kPixels[32 * 32 * 4] = {{
{cpp_array(icon32)}
}};
}}  // namespace

Icon default_icon() {{ return Icon{{std::span<const std::uint8_t>(kPixels), 32, 32}}; }}

}}  // namespace quillomar::assets
"""
    write("src/assets/default_icon.cpp", source.encode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
