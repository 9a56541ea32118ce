#!/usr/bin/env python3
"""Packs the application icon's PNG files (tools/make_icons.py) into the
Windows icon file the resource script takes: one 32-bit image (24-bit
colour with alpha, and its 1-bit mask) per size.

    tools/make_ico.py [PNG_DIR [OUTPUT]]
      (defaults: src/app/frontends/qt/icons, src/app/frontends/win32/torvane.ico)
"""

import os
import struct
import sys
import zlib

SIZES = (48, 32, 16)


def read_png(path):
    """RGBA rows of an 8-bit RGBA PNG whose rows are not filtered, as
    make_icons.py writes them."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit("%s: not a PNG file" % path)
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                raise SystemExit("%s: only 8-bit RGBA without interlacing" % path)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + 4 * width
    rows = []
    for y in range(height):
        row = raw[y * stride:(y + 1) * stride]
        if row[0] != 0:
            raise SystemExit("%s: filtered rows are not supported" % path)
        rows.append(row[1:])
    return width, height, rows


def dib(width, height, rows):
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):  # bottom-up
        for x in range(width):
            r, g, b, a = row[4 * x:4 * x + 4]
            colour += bytes((b, g, r, a))
    mask_stride = ((width + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(width):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    png_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        root, "src", "app", "frontends", "qt", "icons")
    output = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        root, "src", "app", "frontends", "win32", "torvane.ico")
    images = []
    for size in SIZES:
        width, height, rows = read_png(os.path.join(png_dir, "torvane-%d.png" % size))
        images.append((width, height, dib(width, height, rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, height, image in images:
        out += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(image for _, _, image in images)
    with open(output, "wb") as f:
        f.write(out)
    print(output)


if __name__ == "__main__":
    main()
