#!/usr/bin/env python3
"""Turns PNGs drawn by rsvg-convert into what a resource script takes.

  make_images.py bmp OUT.bmp IN.png       a 24-bit bitmap (transparency over white)
  make_images.py ico OUT.ico IN.png...    an icon holding each PNG as one image

Only the standard library: the PNGs are 8-bit RGB or RGBA, not interlaced, as
rsvg-convert writes them.
"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        sys.exit(f"{path}: only 8-bit RGB or RGBA, not interlaced")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + guess) & 0xFF
        rows.append(line)
        previous = line
    return width, height, channels, rows


def write_bmp(out, png):
    width, height, channels, rows = read_png(png)
    padded = (width * 3 + 3) & ~3
    pixels = bytearray()
    for line in reversed(rows):  # a bitmap stores its bottom row first
        for x in range(width):
            r, g, b = line[x * channels:x * channels + 3]
            if channels == 4:
                a = line[x * channels + 3]
                r, g, b = ((c * a + 255 * (255 - a)) // 255 for c in (r, g, b))
            pixels += bytes((b, g, r))
        pixels += bytes(padded - width * 3)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    open(out, "wb").write(head + info + pixels)


def write_ico(out, pngs):
    images = [open(p, "rb").read() for p in pngs]
    entries, offset = b"", 6 + 16 * len(images)
    for png, data in zip(pngs, images):
        width, height = struct.unpack(">II", data[16:24])
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    open(out, "wb").write(struct.pack("<HHH", 0, 1, len(images)) + entries + b"".join(images))


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "bmp":
        write_bmp(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 4 and sys.argv[1] == "ico":
        write_ico(sys.argv[2], sys.argv[3:])
    else:
        sys.exit(__doc__)
