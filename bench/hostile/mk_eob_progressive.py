#!/usr/bin/env python3
"""A grey progressive JPEG of size S x S (default 32768) of 883 valid scans: one DC scan, then for
each of the 63 AC positions a first scan at point transform 13 and 13 refinements, every AC scan
only end-of-band runs of at most 32767 blocks: python3 mk_eob_progressive.py out.jpg [S]"""
import struct, sys

size = int(sys.argv[2]) if len(sys.argv) > 2 else 32768
blocks = ((size + 7) // 8) ** 2


class Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)
                self.acc = self.n = 0

    def flush(self):
        if self.n:
            self.put((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.out)


def segment(marker, body):
    return struct.pack('>BBH', 0xFF, marker, len(body) + 2) + body


out = bytearray(b'\xff\xd8')
out += segment(0xDB, b'\x00' + b'\x01' * 64)
out += segment(0xC2, struct.pack('>BHHB', 8, size, size, 1) + b'\x01\x11\x00')
# DC: category 0 alone, one code "0". AC: EOBr for r = 0..14, codes of four bits.
out += segment(0xC4, b'\x00' + bytes([1] + [0] * 15) + b'\x00')
ac_symbols = bytes(r << 4 for r in range(15))
out += segment(0xC4, b'\x10' + bytes([0, 0, 0, 15] + [0] * 12) + ac_symbols)


def scan(ss, se, ah, al, body):
    return segment(0xDA, bytes([1, 1, 0x00 if ss == 0 else 0x00, ss, se, (ah << 4) | al])) + body


# One bit per block; written a byte at a time.
dc_bytes = b'\x00' * (blocks // 8) + (b'' if blocks % 8 == 0 else bytes([(1 << (8 - blocks % 8)) - 1]))
out += scan(0, 0, 0, 0, dc_bytes)

ac = Bits()
left = blocks
while left:
    n = min(left, 32767)
    r = n.bit_length() - 1
    ac.put(r, 4)  # symbol r << 4 is the r-th code
    ac.put(n - (1 << r), r)
    left -= n
ac_bytes = ac.flush()
for k in range(1, 64):
    out += scan(k, k, 0, 13, ac_bytes)
    for ah in range(13, 0, -1):
        out += scan(k, k, ah, ah - 1, ac_bytes)
out += b'\xff\xd9'
with open(sys.argv[1], 'wb') as f:
    f.write(out)
