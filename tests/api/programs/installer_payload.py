"""Writes the files the test installer packs into the folder given: a line of
text, and three versions of one file stamped 2001, 2010 and 2020, whose
times the installer's overwrite-if-newer compares."""
import os
import sys

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
files = {
    "text.txt": (b"hello from the payload", 1262304000),
    "older.txt": (b"older", 978307200),
    "middle.txt": (b"middle", 1262304000),
    "newer.txt": (b"newer", 1577836800),
}
for name, (data, stamp) in files.items():
    path = os.path.join(folder, name)
    with open(path, "wb") as out:
        out.write(data)
    os.utime(path, (stamp, stamp))
