#!/usr/bin/env python3
"""A 1 x 1 grey TIFF whose strip arrays declare 2^28 - 1 entries each, in a sparse file of the size
they need (2 GiB, a few KB on disk): python3 mk_sparse_tiff.py out.tiff [entries]"""
import struct, sys

n = int(sys.argv[2]) if len(sys.argv) > 2 else (1 << 28) - 1
ents = [(256, 4, 1, 1), (257, 4, 1, 1), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
        (273, 4, n, None), (278, 4, 1, 1), (279, 4, n, None)]
offs = 8 + 2 + 12 * len(ents) + 4
cnts = offs + 4 * n
pixel = cnts + 4 * n
ifd = struct.pack('<H', len(ents))
for tag, typ, cnt, val in ents:
    if val is None:
        v = struct.pack('<I', offs if tag == 273 else cnts)
    else:
        v = struct.pack('<H' if typ == 3 else '<I', val).ljust(4, b'\0')
    ifd += struct.pack('<HHI', tag, typ, cnt) + v
with open(sys.argv[1], 'wb') as f:
    f.write(b'II*\0' + struct.pack('<I', 8) + ifd + b'\0\0\0\0')
    f.write(struct.pack('<I', pixel))  # the first offset; the others are zero
    f.seek(cnts)
    f.write(struct.pack('<I', 1))  # the first count
    f.seek(pixel)
    f.write(b'\x80')  # the pixel
