#!/usr/bin/env python3
"""Remakes api/errors/oracle/wine_status_errors.txt, the outside answer for
every status of mingw-w64's ntstatus.h: what ntdll's RtlNtStatusToDosError
gives for it under wine64. Builds api/errors/oracle/status_oracle.c with
x86_64-w64-mingw32-gcc and runs it in a fresh wine prefix under a temporary
folder. Needs gcc-mingw-w64-x86-64 and wine64 (tools/packages)."""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ORACLE = os.path.join(ROOT, "api", "errors", "oracle")
NTSTATUS = "/usr/share/mingw-w64/include/ntstatus.h"
DEFINE = re.compile(r"^#define ([A-Z][A-Z0-9_]*) +\(\(NTSTATUS\)(0x[0-9A-Fa-f]{8})L?\)")
WINE = "/usr/lib/wine/wine64"


def statuses():
    """Every status the header defines, first name of each value, in header order."""
    seen = set()
    rows = []
    with open(NTSTATUS, encoding="ascii") as f:
        for line in f:
            m = DEFINE.match(line)
            if m and int(m.group(2), 16) not in seen:
                seen.add(int(m.group(2), 16))
                rows.append((int(m.group(2), 16), m.group(1)))
    return rows


def main():
    rows = statuses()
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "status_list.h"), "w", encoding="ascii") as f:
            for value, name in rows:
                f.write(f'    {{0x{value:08X}ul, "{name}"}},\n')
        program = os.path.join(work, "status_oracle.exe")
        subprocess.run(["x86_64-w64-mingw32-gcc", "-O1", "-Wall", "-Werror", "-I", work, "-o",
                        program, os.path.join(ORACLE, "status_oracle.c"), "-lntdll"], check=True)
        env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        out = subprocess.run([WINE, program], env=env, check=True, capture_output=True,
                             text=True, timeout=600).stdout
        subprocess.run(["/usr/lib/wine/wineserver64", "-k"], env=env, check=False)
    lines = [line.strip() for line in out.splitlines() if line.startswith("0x")]
    if len(lines) != len(rows):
        sys.exit(f"expected {len(rows)} answers, got {len(lines)}")
    version = subprocess.run([WINE, "--version"], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(ORACLE, "wine_status_errors.txt"), "w", encoding="ascii") as f:
        f.write(f"# RtlNtStatusToDosError under {version} for every status of mingw-w64's\n")
        f.write("# ntstatus.h, made by tools/status_oracle.py: status error status-name\n")
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
