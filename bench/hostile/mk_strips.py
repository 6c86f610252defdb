#!/usr/bin/env python3
"""A grey Deflate TIFF of N one-row strips that all point at one blob inflating to about 1 MiB more
than a row: python3 mk_strips.py N out.tiff"""
import struct, sys, zlib

sys.dont_write_bytecode = True  # no cache folder left beside the scripts
import tiff_ifd  # noqa: E402

N, W = int(sys.argv[1]), 1000
blob = zlib.compress(b'\0' * (W + (1 << 20) + 4096), 9)
ents = [(256, 4, 1, W), (257, 4, 1, N), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
        (273, 4, N, None), (278, 4, 1, 1), (279, 4, N, None)]
offs = tiff_ifd.header_size(ents)
cnts = offs + 4 * N
data = cnts + 4 * N
ifd = tiff_ifd.directory(ents, offs, cnts)
with open(sys.argv[2], 'wb') as f:
    f.write(b'II*\0' + struct.pack('<I', 8) + ifd + struct.pack('<I', data) * N +
            struct.pack('<I', len(blob)) * N + blob)
