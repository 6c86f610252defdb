#!/usr/bin/python3
"""Draws the imgbatch application icon and writes it as imgbatch.ico beside this script.

Two stacked photo cards (the batch) with a hill and a sun on the front one, on a rounded
blue tile. Sizes 16, 32 and 48 are stored as 32-bit DIBs, 256 as PNG, as Windows expects.
Only the standard library is used, so the icon can be rebuilt anywhere: python3 make_icon.py
"""
import math
import os
import struct
import zlib

SUPERSAMPLE = 4


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies inside the rectangle with corner radius r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(u, v):
    """The colour (r, g, b, a) at the point (u, v) of the unit square, y downwards."""
    # Back card, lighter, shifted up and right.
    back = rounded_rect(u, v, 0.30, 0.14, 0.90, 0.62, 0.05)
    # Front card frame and its picture area.
    front = rounded_rect(u, v, 0.10, 0.32, 0.72, 0.86, 0.05)
    inner = 0.15 <= u <= 0.67 and 0.37 <= v <= 0.81
    tile = rounded_rect(u, v, 0.02, 0.02, 0.98, 0.98, 0.18)
    if front:
        if not inner:
            return (250, 250, 246, 255)
        # Sky, sun, then a hill whose top follows a cosine.
        hill = 0.81 - 0.20 * (0.5 + 0.5 * math.cos((u - 0.45) * 9.0))
        if v >= hill:
            return (62, 160, 84, 255)
        if (u - 0.55) ** 2 + (v - 0.48) ** 2 <= 0.055 ** 2:
            return (255, 196, 40, 255)
        return (120, 190, 240, 255)
    if back:
        return (205, 222, 240, 255)
    if tile:
        # A soft vertical gradient on the tile.
        t = v
        return (int(30 + 20 * t), int(80 + 30 * t), int(170 - 30 * t), 255)
    return (0, 0, 0, 0)


def render(size):
    """Rows of (r, g, b, a), top row first, averaged over SUPERSAMPLE^2 samples per pixel."""
    rows = []
    n = SUPERSAMPLE
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size)
                    acc[0] += c[0] * c[3]
                    acc[1] += c[1] * c[3]
                    acc[2] += c[2] * c[3]
                    acc[3] += c[3]
            a = acc[3]
            if a == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(acc[0] / a), round(acc[1] / a), round(acc[2] / a),
                            round(a / (n * n))))
        rows.append(row)
    return rows


def dib_entry(rows):
    """A BITMAPINFOHEADER image: height doubled, BGRA rows bottom up, then the AND mask."""
    size = len(rows)
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def png_entry(rows):
    size = len(rows)
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for px in row:
            raw += bytes(px)

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body))

    ihdr = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) +
            chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b''))


def main():
    images = []
    for size in (16, 32, 48, 256):
        rows = render(size)
        images.append((size, png_entry(rows) if size == 256 else dib_entry(rows)))
    out = bytearray(struct.pack('<HHH', 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size == 256 else size
        out += struct.pack('<BBBBHHII', dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'imgbatch.ico')
    with open(path, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
