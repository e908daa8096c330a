#!/usr/bin/python3
"""Writes the names real programs import from the emulated libraries.

  real_imports.py --data api/tables --out tests/api/real_imports.txt [--nsis DIR] [PROGRAM...]

Reads the import tables of x86 and x64 PE programs and DLLs with pefile (each
distinct file once; files that are not PE images are passed over) and writes
one line per (library, name, bitness) whose library is one of the 48: how many
of the programs import it and whether the XP or Server 2003 image of that
bitness had it (tools/xp_names.py). Without programs it reads the Windows
programs a Debian machine of this project has (SOURCES) and, with --nsis, the
files of Debian's nsis and nsis-common packages unpacked into DIR:

  apt-get download nsis nsis-common   (into a scratch folder)
  dpkg-deb -x nsis_*.deb DIR; dpkg-deb -x nsis-common_*.deb DIR

The packages are read in place, never installed, and only names are kept.
"""

import argparse
import collections
import glob
import hashlib
import os
import sys

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_tables  # noqa: E402
import xp_names  # noqa: E402

PYTHONS = "/root/.pyenv/versions/*/lib/python*"
# (what, the globs of its files), in the order they are read.
SOURCES = [
    ("wine's x64 programs and DLLs (Debian's libwine)",
     ["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*"]),
    ("pip's and setuptools' launchers and distutils'\n#   "
     "wininst installers of every Python under /root/.pyenv/versions",
     [PYTHONS + "/site-packages/pip/_vendor/distlib/[tw]32.exe",
      PYTHONS + "/site-packages/pip/_vendor/distlib/[tw]64.exe",
      PYTHONS + "/site-packages/setuptools/cli*.exe",
      PYTHONS + "/site-packages/setuptools/gui*.exe",
      PYTHONS + "/distutils/command/wininst-*.exe"]),
    ("the mingw-w64 and gcc run-time DLLs (Debian's\n#   "
     "gcc-mingw-w64-*-runtime, mingw-w64-*-dev, libz-mingw-w64)",
     ["/usr/lib/gcc/*-w64-mingw32/*/*.dll",
      "/usr/lib/gcc/*-w64-mingw32/*/adalib/*.dll",
      "/usr/*-w64-mingw32/lib/*.dll"]),
]
NSIS = "the stubs, plug-ins and tools of Debian's nsis\n#   and nsis-common 3.08"
MACHINES = {0x14C: "x86", 0x8664: "x64"}

HEADER = """\
# Names real programs import from the emulated libraries, taken once from the
# import tables of {programs} distinct x86 and x64 programs and DLLs by
# tools/real_imports.py (its help says how to read them again):
{sources}#
# The last column says whether the Windows XP (x86) or Server 2003 (x64) image
# had the export, by tools/xp_names.py: "xp" where the mingw-w64 import library
# of that bitness carries the name and the mingw-w64 headers (Debian's
# mingw-w64-common) declare it with _WIN32_WINNT 0x0501 / NTDDI_VERSION
# 0x05010200 for x86 and 0x0502 / 0x05020200 for x64, or (ntdll) the XP SP2 or
# Server 2003 SP2 system-service list names it; "later" where the headers
# declare it only with _WIN32_WINNT 0x0A00; "undeclared" where no header
# declares it, which decides nothing: such a name is left out of the test.
# The C runtime's headers carry no version guards, so msvcrt's names are
# "undeclared" unless kernel32-style headers declare them. Ordinal imports
# are left out.
#
# dll name bits programs verdict
"""


def sources(nsis):
    """(what, files) in reading order."""
    out = []
    for what, patterns in SOURCES:
        files = []
        for pattern in patterns:
            files += sorted(p for p in glob.glob(pattern) if os.path.isfile(p))
        out.append((what, files))
    if nsis:
        files = sorted(os.path.join(folder, name)
                       for folder, _, names in os.walk(nsis) for name in names)
        out.append((NSIS, [p for p in files if os.path.isfile(p) and not os.path.islink(p)]))
    return out


def imported_names(data, owners):
    """(bits, {(dll, name, bits)}) of a PE image, or None for another file."""
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        return None
    bits = MACHINES.get(pe.FILE_HEADER.Machine)
    if bits is None:
        return None
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    names = set()
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode("ascii").lower()
        if dll not in owners:
            continue
        for i in entry.imports:
            if i.name:
                names.add((dll, i.name.decode("ascii"), bits))
    return bits, names


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--nsis", help="where nsis and nsis-common were unpacked")
    p.add_argument("programs", nargs="*")
    a = p.parse_args()
    tables = api_tables.Tables(a.data)
    owners = {m.dll.lower(): tables.owner(m).file for m in tables.modules}
    verdicts = xp_names.Verdicts(a.data)
    counts = collections.Counter()
    seen = set()
    read = []
    for what, files in ([("the programs named", a.programs)] if a.programs else sources(a.nsis)):
        tally = collections.Counter()
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            digest = hashlib.sha256(data).digest()
            if digest in seen:
                continue
            found = imported_names(data, owners)
            if found is None:
                continue
            seen.add(digest)
            tally[found[0]] += 1
            counts.update(found[1])
        read.append(f"# - {tally['x86'] + tally['x64']} ({tally['x86']} x86, {tally['x64']} x64): "
                     f"{what};\n")
    out = [HEADER.format(programs=len(seen), sources="".join(read))]
    for (dll, name, bits), n in sorted(counts.items()):
        verdict = verdicts.verdict(owners[dll], name, bits)
        out.append(f"{dll} {name} {bits} {n} {verdict}\n")
    api_tables.write_if_changed(a.out, "".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
