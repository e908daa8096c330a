#!/usr/bin/python3
"""Writes the program icon: 32 x 32 and 16 x 16, 32-bit with alpha; a blue
disc with a white ring and a white bar across it (a broom's sweep).

make_icon.py OUTPUT.ico
"""
import struct
import sys


def image(size):
    rows = []
    centre = (size - 1) / 2
    for y in range(size - 1, -1, -1):  # bottom-up
        row = b""
        for x in range(size):
            d = ((x - centre) ** 2 + (y - centre) ** 2) ** 0.5 / (size / 2)
            if d > 0.98:
                pixel = (0, 0, 0, 0)
            elif 0.72 < d < 0.84 or (abs(x - y) <= size // 16 and d < 0.72):
                pixel = (255, 255, 255, 255)
            else:
                pixel = (176, 96, 24, 255)  # blue, green, red, alpha
            row += bytes(pixel)
        rows.append(row)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = b"\0" * (((size + 31) // 32) * 4)
    return header + b"".join(rows) + mask_row * size


def main():
    images = [image(32), image(16)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip((32, 16), images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
