#!/usr/bin/env python3
"""A 1 x 1 grey TIFF whose strip arrays declare 2^28 - 1 entries each, in a sparse file of the size
they need (2 GiB, a few KB on disk): python3 mk_sparse_tiff.py out.tiff [entries]"""
import struct, sys

sys.dont_write_bytecode = True  # no cache folder left beside the scripts
import tiff_ifd  # noqa: E402

n = int(sys.argv[2]) if len(sys.argv) > 2 else (1 << 28) - 1
ents = [(256, 4, 1, 1), (257, 4, 1, 1), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
        (273, 4, n, None), (278, 4, 1, 1), (279, 4, n, None)]
offs = tiff_ifd.header_size(ents)
cnts = offs + 4 * n
pixel = cnts + 4 * n
ifd = tiff_ifd.directory(ents, offs, cnts)
with open(sys.argv[1], 'wb') as f:
    f.write(b'II*\0' + struct.pack('<I', 8) + ifd)
    f.write(struct.pack('<I', pixel))  # the first offset; the others are zero
    f.seek(cnts)
    f.write(struct.pack('<I', 1))  # the first count
    f.seek(pixel)
    f.write(b'\x80')  # the pixel
