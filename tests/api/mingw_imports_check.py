# Builds a small program with each mingw-w64 compiler (-nostdlib) importing
# names from kernel32, ntdll, user32 and msvcrt, and resolves every import by
# name in the built-in images. The argument is a manifest of
# "<bits> <dll> <image path>" lines. Prints "ok" or what failed.
import os
import subprocess
import sys
import tempfile

import pefile

SOURCE = r"""
typedef void *HANDLE;
__declspec(dllimport) void __stdcall Sleep(unsigned long);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
__declspec(dllimport) void *__stdcall GetProcAddress(void *, const char *);
__declspec(dllimport) void *__stdcall GetModuleHandleA(const char *);
__declspec(dllimport) long __stdcall NtClose(HANDLE);
__declspec(dllimport) unsigned long __stdcall RtlGetLastWin32Error(void);
__declspec(dllimport) int __stdcall MessageBoxA(void *, const char *, const char *, unsigned);
__declspec(dllimport) void *__stdcall CreateWindowExA(unsigned long, const char *, const char *,
    unsigned long, int, int, int, int, void *, void *, void *, void *);
__declspec(dllimport) int __cdecl printf(const char *, ...);
__declspec(dllimport) void *__cdecl malloc(__SIZE_TYPE__);

void start(void) {
    Sleep(1);
    NtClose(GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep"));
    MessageBoxA(0, "a", "b", (unsigned)RtlGetLastWin32Error());
    CreateWindowExA(0, "c", "d", 0, 0, 0, 0, 0, 0, 0, 0, malloc(4));
    printf("x");
    ExitProcess(0);
}
"""

COMPILERS = {"x86": ("i686-w64-mingw32-gcc", "_start"), "x64": ("x86_64-w64-mingw32-gcc", "start")}
EXPECTED = {"kernel32.dll": {"Sleep", "ExitProcess", "GetProcAddress", "GetModuleHandleA"},
            "ntdll.dll": {"NtClose", "RtlGetLastWin32Error"},
            "user32.dll": {"MessageBoxA", "CreateWindowExA"},
            "msvcrt.dll": {"printf", "malloc"}}

images = {}
with open(sys.argv[1]) as manifest:
    for line in manifest:
        bits, dll, path = line.split()
        images[(bits, dll)] = path

failures = []
with tempfile.TemporaryDirectory() as folder:
    source = os.path.join(folder, "program.c")
    with open(source, "w") as f:
        f.write(SOURCE)
    for bits, (compiler, entry) in COMPILERS.items():
        program = os.path.join(folder, f"program-{bits}.exe")
        run = subprocess.run([compiler, "-O1", "-fno-builtin", "-nostdlib", "-e", entry, "-o", program, source,
                              "-lkernel32", "-lntdll", "-luser32", "-lmsvcrt"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            failures.append(f"{compiler}: {run.stderr.strip()}")
            continue
        found = {}
        for d in pefile.PE(program).DIRECTORY_ENTRY_IMPORT:
            found.setdefault(d.dll.decode().lower(), set()).update(
                i.name.decode() for i in d.imports)
        if found != EXPECTED:
            failures.append(f"{bits}: the program imports {found}")
        for dll, names in found.items():
            exports = {s.name.decode()
                       for s in pefile.PE(images[(bits, dll)]).DIRECTORY_ENTRY_EXPORT.symbols if s.name}
            for name in sorted(names - exports):
                failures.append(f"{bits} {dll}: {name} does not resolve")
print("\n".join(failures) if failures else "ok")
