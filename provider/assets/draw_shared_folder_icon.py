#!/usr/bin/env python3
"""Draws map-gedeeld.ico: a folder with two people on it, as nine 32-bit
PNG images (16 to 256 pixels square). The file must be exactly 19,612
bytes; a tEXt chunk in the largest image takes up what the pictures leave."""
import struct
import sys
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 256]
TOTAL = 19612
FOLDER_BACK = (0xD9, 0x9A, 0x22)
FOLDER_FRONT = (0xF2, 0xBE, 0x4A)
BADGE = (0x1F, 0x6F, 0xC4)
PERSON = (0xFF, 0xFF, 0xFF)


def rounded(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def shade(c, x, y):
    """Light from the top left: a soft gradient over every surface."""
    f = 1.12 - 0.22 * y - 0.08 * x
    return tuple(min(255, int(v * f)) for v in c)


def colour_at(x, y):
    """The picture on a unit square, shaded; None is transparent."""
    c = flat_colour_at(x, y)
    if c is None or c == PERSON:
        return c
    return shade(c, x, y)


def flat_colour_at(x, y):
    person = (circle(x, y, 0.62, 0.62, 0.055) or circle(x, y, 0.82, 0.62, 0.055)
              or (rounded(x, y, 0.54, 0.70, 0.70, 0.86, 0.06))
              or (rounded(x, y, 0.74, 0.70, 0.90, 0.86, 0.06)))
    if circle(x, y, 0.72, 0.72, 0.26):
        return PERSON if person else BADGE
    if rounded(x, y, 0.06, 0.30, 0.94, 0.86, 0.05):
        return FOLDER_FRONT
    if rounded(x, y, 0.06, 0.16, 0.46, 0.40, 0.05) or rounded(x, y, 0.06, 0.24, 0.94, 0.50, 0.05):
        return FOLDER_BACK
    return None


def image(size):
    n = 4  # samples per pixel side
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c is not None:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
            if acc[3]:
                row += bytes([acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], 255 * acc[3] // (n * n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(size, padding=0):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    if padding:
        out += chunk(b"tEXt", b"Comment\0" + b"Lockwren: gedeelde map ".ljust(padding - 12 - 8, b"."))
    return out + chunk(b"IDAT", zlib.compress(image(size), 9)) + chunk(b"IEND", b"")


def main(path):
    pngs = [png(s) for s in SIZES]
    room = TOTAL - 6 - 16 * len(SIZES) - sum(len(p) for p in pngs)
    if room < 12 + 8 + 23:
        sys.exit(f"the pictures take {-room} bytes too many")
    pngs[-1] = png(SIZES[-1], room)
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    offset = 6 + 16 * len(SIZES)
    for s, p in zip(SIZES, pngs):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(p), offset)
        offset += len(p)
    out += b"".join(pngs)
    assert len(out) == TOTAL, len(out)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
