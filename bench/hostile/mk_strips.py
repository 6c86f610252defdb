#!/usr/bin/env python3
"""A grey Deflate TIFF of N one-row strips that all point at one blob inflating to about 1 MiB more
than a row: python3 mk_strips.py N out.tiff"""
import struct, sys, zlib

N, W = int(sys.argv[1]), 1000
blob = zlib.compress(b'\0' * (W + (1 << 20) + 4096), 9)
ents = [(256, 4, 1, W), (257, 4, 1, N), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
        (273, 4, N, None), (278, 4, 1, 1), (279, 4, N, None)]
offs = 8 + 2 + 12 * len(ents) + 4
cnts = offs + 4 * N
data = cnts + 4 * N
ifd = struct.pack('<H', len(ents))
for tag, typ, cnt, val in ents:
    if val is None:
        v = struct.pack('<I', offs if tag == 273 else cnts)
    else:
        v = struct.pack('<H' if typ == 3 else '<I', val).ljust(4, b'\0')
    ifd += struct.pack('<HHI', tag, typ, cnt) + v
with open(sys.argv[2], 'wb') as f:
    f.write(b'II*\0' + struct.pack('<I', 8) + ifd + b'\0\0\0\0' + struct.pack('<I', data) * N +
            struct.pack('<I', len(blob)) * N + blob)
