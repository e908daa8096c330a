"""Which exports of an emulated library the Windows XP and Server 2003 images had.

A name counts as the XP image's (x86) or the Server 2003 image's (x64) when the
mingw-w64 import library of that bitness carries it and the mingw-w64 headers
declare it as a function with _WIN32_WINNT 0x0501 and NTDDI_VERSION 0x05010200
(XP SP2, compiled for i686) or 0x0502 and 0x05020200 (Server 2003 SP2, x86-64).
It counts as later when the headers declare it only with _WIN32_WINNT 0x0A00,
and as undeclared when no header declares it at all. The headers test
NTDDI_WIN7SP1 without defining it, so it is given its published value here.
ntdll's Nt and Zw exports are not declared; those the system-service lists
of XP SP2 and Server 2003 SP2 (syscalls-x86.txt, syscalls-x64.txt) name count
as the image's of that bitness.
"""

import os
import re
import subprocess
import tempfile

# The headers that declare each library's exports (windows.h holds most).
HEADERS = {
    "kernel32": ["windows.h", "tlhelp32.h", "winternl.h"],
    "user32": ["windows.h"],
    "gdi32": ["windows.h"],
    "advapi32": ["windows.h", "sddl.h", "aclapi.h", "wincrypt.h", "ntsecapi.h", "evntrace.h",
                 "winsafer.h", "winefs.h"],
    "shlwapi": ["windows.h", "shlwapi.h"],
    "shell32": ["windows.h", "shellapi.h", "shlobj.h"],
    "ws2_32": ["winsock2.h", "ws2tcpip.h", "windows.h"],
    "ntdll": ["windows.h", "winternl.h"],
    "iphlpapi": ["winsock2.h", "windows.h", "iphlpapi.h", "icmpapi.h"],
    "rpcrt4": ["windows.h", "rpc.h", "rpcndr.h", "rpcproxy.h"],
    "netapi32": ["windows.h", "lm.h", "dsgetdc.h"],
    "comctl32": ["windows.h", "commctrl.h"],
    "comdlg32": ["windows.h", "commdlg.h"],
    "ole32": ["windows.h", "ole2.h", "objbase.h"],
    "oleaut32": ["windows.h", "oleauto.h", "ole2.h"],
    "setupapi": ["windows.h", "setupapi.h"],
    "mpr": ["windows.h", "winnetwk.h"],
    "version": ["windows.h", "winver.h"],
    "urlmon": ["windows.h", "urlmon.h"],
    "winmm": ["windows.h", "mmsystem.h"],
    "psapi": ["windows.h", "psapi.h"],
    "wininet": ["windows.h", "wininet.h"],
    "crypt32": ["windows.h", "wincrypt.h"],
    "imagehlp": ["windows.h", "imagehlp.h"],
    "lz32": ["windows.h", "lzexpand.h"],
    "wtsapi32": ["windows.h", "wtsapi32.h"],
    "winhttp": ["windows.h", "winhttp.h"],
    "dnsapi": ["winsock2.h", "windows.h", "windns.h"],
    "rasapi32": ["windows.h", "ras.h"],
}

# Names an import library carries that the library's XP image did not export:
# the i686 kernel32 one holds advapi32's thread-token pair.
FOREIGN = {("kernel32", "x86"): ("OpenThreadToken", "SetThreadToken")}

COMPILER = {"x86": "i686-w64-mingw32-gcc", "x64": "x86_64-w64-mingw32-gcc"}
NM = {"x86": "i686-w64-mingw32-nm", "x64": "x86_64-w64-mingw32-nm"}
IMPORT_LIBRARY = {"x86": "/usr/i686-w64-mingw32/lib/lib{}.a",
                  "x64": "/usr/x86_64-w64-mingw32/lib/lib{}.a"}
# (_WIN32_WINNT, NTDDI_VERSION): the XP SP2 image, the Server 2003 SP2 image, today.
VERSIONS = {"x86": ("0x0501", "0x05010200"), "x64": ("0x0502", "0x05020200"),
            "later": ("0x0A00", "0x0A00000C")}
# -aux-info lines: /* file:line:NC */ a prototype declared (C), not defined (F).
AUX_LINE = re.compile(r"^/\* \S+:\d+:NC \*/ (?:extern )?.*?\b([A-Za-z_][A-Za-z0-9_]*) \((.*)\);$")


def declared(library, bits, version):
    """Function names the headers declare, with their parameter counts."""
    winnt, ntddi = VERSIONS[version]
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "names.c")
        aux = os.path.join(folder, "names.aux")
        with open(source, "w") as f:
            f.write("".join(f"#include <{h}>\n" for h in HEADERS[library]))
        subprocess.run([COMPILER[bits], f"-D_WIN32_WINNT={winnt}", f"-DWINVER={winnt}",
                        f"-DNTDDI_VERSION={ntddi}", "-DNTDDI_WIN7SP1=0x06010100",
                        "-fsyntax-only", "-aux-info", aux, source], check=True,
                       capture_output=True)
        names = {}
        with open(aux) as f:
            for line in f:
                m = AUX_LINE.match(line.rstrip("\n"))
                if m:
                    params = m.group(2).strip()
                    names[m.group(1)] = 0 if params in ("void", "") else len(split_params(params))
        return names


def split_params(text):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p for p in parts if p.strip() != "..."]


def imported(library, bits):
    """Names the import library carries, with the x86 stdcall argument count
    (None where the name has no stdcall decoration)."""
    path = IMPORT_LIBRARY[bits].format(library)
    if not os.path.exists(path):
        return {}
    out = subprocess.run([NM[bits], "-g", path], check=True, capture_output=True,
                         text=True).stdout
    names = {}
    for m in re.finditer(r" I __imp_(\S+)$", out, re.M):
        symbol = m.group(1)
        if bits == "x86":
            symbol = symbol[1:] if symbol.startswith("_") else symbol
            d = re.match(r"^([^@]+)@(\d+)$", symbol)
            if d:
                names[d.group(1)] = int(d.group(2)) // 4
                continue
        names[symbol] = None
    for name in FOREIGN.get((library, bits), ()):
        names.pop(name, None)
    return names


def syscall_names(data, bits):
    names = set()
    with open(os.path.join(data, f"syscalls-{bits}.txt")) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                names.add(fields[1])
                names.add("Zw" + fields[1][2:])
    return names


class Verdicts:
    """verdict(library, name, bits): "xp", "later" or "undeclared"."""

    def __init__(self, data):
        self.data = data
        self.cache = {}

    def tables(self, library, bits):
        key = (library, bits)
        if key not in self.cache:
            if library not in HEADERS:
                self.cache[key] = ({}, {}, {})
            else:
                then = declared(library, bits, bits)
                now = declared(library, bits, "later")
                lib = imported(library, bits)
                xp = {n: then[n] for n in then if n in lib}
                if library == "ntdll":
                    xp.update({n: None for n in syscall_names(self.data, bits) if n in lib})
                later = {n: now[n] for n in now if n in lib and n not in xp}
                self.cache[key] = (xp, later, lib)
        return self.cache[key]

    def verdict(self, library, name, bits):
        xp, later, _ = self.tables(library, bits)
        if name in xp:
            return "xp"
        return "later" if name in later else "undeclared"
