# Reads every built-in image with pefile. The argument is a manifest: blocks of
# "image <path> <bits> <dll name> <base>" followed by "export <ordinal> <rva>
# <name or ->" lines for a family image, or "program", "driver" and
# "universal" lines for the three fixed images. Prints "ok" or what failed.
import sys

import pefile

# pefile's content heuristics: stub areas are mostly NOPs and zeros, and the
# catalogue asks for writable code in msvcrt and UNIDLL's .data.
HEURISTICS = ("Byte 0x", "Both IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def read(path, bits):
    pe = pefile.PE(path)
    for warning in pe.get_warnings():
        check(any(h in warning for h in HEURISTICS), f"{path}: {warning}")
    check(pe.verify_checksum(), f"{path}: checksum")
    check(pe.FILE_HEADER.Machine == (0x14C if bits == "x86" else 0x8664), f"{path}: machine")
    check(pe.OPTIONAL_HEADER.Magic == (0x10B if bits == "x86" else 0x20B), f"{path}: magic")
    check(not pe.FILE_HEADER.Characteristics & 1, f"{path}: relocations stripped")
    return pe


def family(path, bits, dll, base, exports):
    pe = read(path, bits)
    check(pe.OPTIONAL_HEADER.ImageBase == base, f"{path}: base")
    check(pe.FILE_HEADER.Characteristics & 0x2000, f"{path}: not a DLL")
    check(not hasattr(pe, "DIRECTORY_ENTRY_IMPORT"), f"{path}: imports")
    check(pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size == 0, f"{path}: relocations")
    names = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
    check(names == [".text", ".data", ".rdata"], f"{path}: sections {names}")
    data = pe.sections[1]
    check(data.Characteristics & 0x80000000, f"{path}: .data not writable")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    text = pe.sections[0]
    check(text.VirtualAddress <= entry < text.VirtualAddress + text.Misc_VirtualSize,
          f"{path}: entry outside .text")
    directory = pe.DIRECTORY_ENTRY_EXPORT
    check(directory.struct.Base == 1, f"{path}: export base")
    check(pe.get_string_at_rva(directory.struct.Name) == dll.encode(), f"{path}: export name")
    found = {(s.ordinal, s.address, s.name.decode() if s.name else "-")
             for s in directory.symbols if s.address}
    check(found == exports, f"{path}: exports differ: {sorted(found ^ exports)[:5]}")
    raw = [s.name for s in sorted(directory.symbols, key=lambda s: s.name or b"") if s.name]
    listed = []
    names_rva = directory.struct.AddressOfNames
    for i in range(directory.struct.NumberOfNames):
        listed.append(pe.get_string_at_rva(pe.get_dword_at_rva(names_rva + 4 * i)))
    check(listed == sorted(listed) and listed == raw, f"{path}: names not in byte order")


def imports(pe):
    return [(d.dll.decode(), [i.name.decode() for i in d.imports])
            for d in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def universal(path, bits):
    pe = read(path, bits)
    size = 2560 if bits == "x86" else 2048
    check(len(pe.__data__) == size, f"{path}: size")
    check(pe.OPTIONAL_HEADER.ImageBase == 0x73DD0000, f"{path}: base")
    check(pe.OPTIONAL_HEADER.SizeOfImage == (0xA000 if bits == "x86" else 0x9000), f"{path}: size of image")
    names = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
    check(names == ([".text", ".rdata", ".data", ".reloc"] if bits == "x86" else
                    [".text", ".rdata", ".data"]), f"{path}: sections {names}")
    data = pe.sections[2]
    check(data.VirtualAddress == 0x3000 and data.Misc_VirtualSize == 0x6000
          and data.SizeOfRawData == 0 and data.Characteristics & 0xE0000000 == 0xE0000000,
          f"{path}: .data")
    symbols = pe.DIRECTORY_ENTRY_EXPORT.symbols
    by_ordinal = {s.ordinal: s for s in symbols}
    check(len(symbols) == 12 and by_ordinal[1].name is None, f"{path}: exports")
    named = {s.name.decode(): s.address for s in symbols if s.name}
    check(sorted(named) == sorted(["SfcGetFiles", "DllCanUnloadNow", "DllFunctionCall",
                                   "DllGetClassObject", "DllGetVersion", "DllInstall",
                                   "DllRegisterServer", "DllUnregisterServer", "IsAppThemed",
                                   "IsThemeActive", "zD"]), f"{path}: names")
    check(named.get("zD") == 0x3000, f"{path}: zD")
    if bits == "x86":
        blocks = pe.DIRECTORY_ENTRY_BASERELOC
        check(len(blocks) == 1 and any(e.type == 3 for e in blocks[0].entries), f"{path}: .reloc")
        pe.relocate_image(0x10000000)
    else:
        check(pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].Size == 0, f"{path}: .reloc")


def program(path, bits):
    pe = read(path, bits)
    check(len(pe.__data__) == 2560, f"{path}: size")
    check(pe.OPTIONAL_HEADER.ImageBase == 0x1000000, f"{path}: base")
    check(pe.OPTIONAL_HEADER.AddressOfEntryPoint == 0x1020, f"{path}: entry")
    check(pe.OPTIONAL_HEADER.Subsystem == 2, f"{path}: subsystem")
    names = [s.Name.rstrip(b"\0").decode() for s in pe.sections]
    check(names == [".text", ".data", ".reloc"], f"{path}: sections {names}")
    check(imports(pe) == [("urlmon.dll", ["URLDownloadToFileA"]), ("KERNEL32.dll", ["ExitProcess"])],
          f"{path}: imports {imports(pe)}")
    check(pe.__data__[0x7F] == 0, f"{path}: byte 0x7F")


def driver(path, bits):
    pe = read(path, bits)
    check(len(pe.__data__) == (3072 if bits == "x86" else 3584), f"{path}: size")
    check(pe.OPTIONAL_HEADER.Subsystem == 1, f"{path}: subsystem")
    check("INIT" in [s.Name.rstrip(b"\0").decode() for s in pe.sections], f"{path}: INIT")
    function = "KeTickCount" if bits == "x86" else "KeBugCheckEx"
    check(imports(pe) == [("ntoskrnl.exe", [function])], f"{path}: imports {imports(pe)}")


current = None
with open(sys.argv[1]) as manifest:
    for line in manifest:
        f = line.split()
        if f[0] == "image":
            if current:
                family(*current)
            current = (f[1], f[2], f[3], int(f[4], 0), set())
        elif f[0] == "export":
            current[4].add((int(f[1]), int(f[2], 0), f[3]))
        else:
            {"universal": universal, "program": program, "driver": driver}[f[0]](f[1], f[2])
if current:
    family(*current)
print("\n".join(failures[:20]) if failures else "ok")
