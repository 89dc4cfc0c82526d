#!/usr/bin/env python3
"""Draws the application icon (a rounded tile with a ring) and writes it as PNG files of several
sizes into context/icons/. Run by hand when the icon changes; the PNGs are committed.

Usage: make_icons.py REPO_ROOT
"""
import struct
import sys
import zlib
from pathlib import Path


def pixel(x, y, size):
    # Coordinates in [0, 1); a tile with corner radius 0.22, a ring, corners fully transparent.
    u, v = (x + 0.5) / size, (y + 0.5) / size
    r = 0.22
    cx, cy = min(max(u, r), 1 - r), min(max(v, r), 1 - r)
    if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    d = ((u - 0.5) ** 2 + (v - 0.5) ** 2) ** 0.5
    if 0.2 < d < 0.32:
        return (255, 255, 255, 255)
    top, bottom = (64, 96, 240), (120, 60, 200)
    return tuple(int(top[i] + (bottom[i] - top[i]) * v) for i in range(3)) + (255,)


def png(size):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1]) / "context/icons"
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        (out / name).write_bytes(png(size))


if __name__ == "__main__":
    main()
