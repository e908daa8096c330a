#!/usr/bin/python3
"""Writes the names real programs import from the emulated libraries.

  real_imports.py --data api/tables --out tests/api/real_imports.txt [PROGRAM...]

Reads the import tables of x86 and x64 PE programs with pefile (each distinct
file once) and writes one line per (library, name, bitness) whose library is
one of the 48: how many of the programs import it and whether the XP or
Server 2003 image of that bitness had it (tools/xp_names.py). Without
programs it reads Debian's wine x64 programs and the Visual C++-built
launchers that pip vendors in every Python under /root/.pyenv.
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

WINE = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/*.exe"
LAUNCHERS = "/root/.pyenv/versions/*/lib/python*/site-packages/pip/_vendor/distlib/[tw]{}.exe"
MACHINES = {0x14C: "x86", 0x8664: "x64"}

HEADER = """\
# Names real programs import from the emulated libraries, taken once from the
# import tables of {programs} distinct programs by tools/real_imports.py: {wine}
# of Debian's wine x64 programs ({wine_glob})
# and {launchers} distinct Visual C++-built launchers that pip vendors
# (pip/_vendor/distlib/t32.exe, t64.exe, w32.exe and w64.exe of every Python
# under /root/.pyenv/versions). Ordinal imports are left out.
#
# The last column says whether the Windows XP (x86) or Server 2003 (x64) image
# had the export, by tools/xp_names.py: "xp" where the mingw-w64 import library
# of that bitness carries the name and the mingw-w64 headers (Debian's
# mingw-w64-common) declare it with _WIN32_WINNT 0x0501 / NTDDI_VERSION
# 0x05010200 for x86 and 0x0502 / 0x05020200 for x64, or (ntdll) the XP SP2 or
# Server 2003 SP2 system-service list names it; "later" where the headers
# declare it only with _WIN32_WINNT 0x0A00; "undeclared" where no header
# declares it, which decides nothing: such a name is left out of the test.
# The C runtime's headers carry no version guards, so msvcrt's names are
# "undeclared" unless kernel32-style headers declare them.
#
# dll name bits programs verdict
"""


def programs():
    found = sorted(glob.glob(WINE))
    for bits in ("32", "64"):
        found += sorted(glob.glob(LAUNCHERS.format(bits)))
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("programs", nargs="*")
    a = p.parse_args()
    tables = api_tables.Tables(a.data)
    owners = {m.dll.lower(): tables.owner(m).file for m in tables.modules}
    verdicts = xp_names.Verdicts(a.data)
    counts = collections.Counter()
    seen = set()
    kinds = collections.Counter()
    for path in a.programs or programs():
        with open(path, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data).digest()
        if digest in seen:
            continue
        pe = pefile.PE(data=data, fast_load=True)
        bits = MACHINES.get(pe.FILE_HEADER.Machine)
        if bits is None:
            continue
        seen.add(digest)
        kinds["wine" if path.startswith(WINE.split("*")[0]) else "launcher"] += 1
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
        counts.update(names)
    out = [HEADER.format(programs=len(seen), wine=kinds["wine"], wine_glob=WINE,
                         launchers=kinds["launcher"])]
    for (dll, name, bits), n in sorted(counts.items()):
        verdict = verdicts.verdict(owners[dll], name, bits)
        out.append(f"{dll} {name} {bits} {n} {verdict}\n")
    api_tables.write_if_changed(a.out, "".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
