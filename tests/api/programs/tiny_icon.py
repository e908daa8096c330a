"""Writes a 1x1 32-bit icon file to the path given."""
import struct
import sys

# BITMAPINFOHEADER (height doubled for the AND mask), one BGRA pixel, the mask row.
image = struct.pack("<IiiHHIIiiII", 40, 1, 2, 1, 32, 0, 8, 0, 0, 0, 0)
image += bytes([0x20, 0x40, 0x80, 0xFF]) + bytes(4)
header = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", 1, 1, 0, 0, 1, 32, len(image), 6 + 16)
with open(sys.argv[1], "wb") as out:
    out.write(header + entry + image)
