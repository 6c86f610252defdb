"""One little-endian TIFF directory, for the generators beside this file."""
import struct


def directory(entries, offsets_at, counts_at):
    """The directory of `entries` (tag, type, count, value), a value of None standing for the
    offset of the strip offsets (tag 273) or of the strip byte counts (279)."""
    ifd = struct.pack('<H', len(entries))
    for tag, typ, cnt, val in entries:
        if val is None:
            v = struct.pack('<I', offsets_at if tag == 273 else counts_at)
        else:
            v = struct.pack('<H' if typ == 3 else '<I', val).ljust(4, b'\0')
        ifd += struct.pack('<HHI', tag, typ, cnt) + v
    return ifd + b'\0\0\0\0'


def header_size(entries):
    """Bytes from the start of the file to the end of a directory at offset 8."""
    return 8 + 2 + 12 * len(entries) + 4
