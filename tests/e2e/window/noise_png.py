#!/usr/bin/env python3
"""Writes a PNG of random pixels of about the size asked for, so that nothing compresses it.

    noise_png.py <bytes> <path>
"""
import os
import struct
import sys
import zlib

WIDTH = 2048  # pixels a row, RGB


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def main() -> None:
    size, path = int(sys.argv[1]), sys.argv[2]
    row = 1 + WIDTH * 3  # the filter byte, then the pixels
    height = max(1, size // row)
    raw = b"".join(b"\0" + os.urandom(WIDTH * 3) for _ in range(height))
    header = struct.pack(">IIBBBBB", WIDTH, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", header))
        out.write(chunk(b"IDAT", zlib.compress(raw, 0)))
        out.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    main()
