#!/usr/bin/env python3
"""Generate the machine's seed tables from machine/seeds/*.txt.

Reads directories.txt, files.txt, keys.txt, values.txt and processes.txt
(see machine/seeds/README.md) and the library list api/tables/modules.txt,
checks every row and writes seed_tables.cpp with the six row arrays of
machine/seeds.h. A fault in the data stops the build with its file and line.
"""

import argparse
import os
import sys

DIRECTORY_ROOTS = {"c": "kSeedRootDriveC", "windows": "kSeedRootWindows"}
KEY_ROOTS = {
    "software": "kSeedRootSoftware",
    "classes": "kSeedRootClasses",
    "controlset": "kSeedRootCurrentControlSet",
    "user": "kSeedRootCurrentUser",
}
VALUE_TYPES = {"REG_SZ": 1, "REG_EXPAND_SZ": 2, "REG_DWORD": 4, "REG_MULTI_SZ": 7}
TEXT_TYPES = {"REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ"}
SOURCES = {"real", "other", "content"}
NAME_LIMIT = 255


class DataError(Exception):
    pass


def rows(path, columns):
    """Yields (line number, fields) for each data line of a '|' table."""
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = [field.strip() for field in line.split("|")]
            if len(fields) != columns:
                raise DataError(f"{path}:{number}: {len(fields)} columns, want {columns}")
            yield number, fields


def quoted(text, where):
    if len(text) < 2 or text[0] != '"' or text[-1] != '"' or '"' in text[1:-1]:
        raise DataError(f"{where}: {text!r} is not one quoted text")
    return text[1:-1]


def c_string(text):
    out = []
    for byte in text.encode("latin-1"):
        if byte in (0x22, 0x5C):
            out.append("\\" + chr(byte))
        elif 0x20 <= byte < 0x7F and byte != 0x3F:  # '?' stays clear of trigraphs
            out.append(chr(byte))
        else:
            out.append(f'\\x{byte:02X}""')
    return '"' + "".join(out) + '"'


def check_name(name, where):
    if not name or len(name) > NAME_LIMIT or any(c in name for c in '\\/:*?"<>|'):
        raise DataError(f"{where}: bad name {name!r}")


def tree(path, roots, columns):
    """Rows of root | path | ...: each row's parent is the row of its path
    without the last component, which must come earlier, or the root."""
    seen = {}
    out = []
    for number, fields in rows(path, columns):
        where = f"{path}:{number}"
        root, below = fields[0], fields[1]
        if root not in roots:
            raise DataError(f"{where}: unknown root {root!r}")
        parts = below.split("\\")
        for part in parts:
            check_name(part, where)
        key = (root, below.lower())
        if key in seen:
            raise DataError(f"{where}: {below!r} given twice")
        if len(parts) == 1:
            parent = roots[root]
        else:
            parent_key = (root, "\\".join(parts[:-1]).lower())
            if parent_key not in seen:
                raise DataError(f"{where}: the parent of {below!r} is not an earlier row")
            parent = str(seen[parent_key])
        seen[key] = len(out)
        out.append((parts[-1], parent, fields[2:]))
    return out, seen


def modules(path):
    names = {}
    for _, fields in rows_whitespace(path):
        names[fields[1].lower()] = int(fields[0])
    return names


def rows_whitespace(path):
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.strip() and not line.startswith("#"):
                yield number, line.split()


def content(kind, bits, name, libraries, where):
    suffix = {"x86": "X86", "x64": "X64"}.get(bits)
    if not suffix:
        raise DataError(f"{where}: image bits {bits!r}")
    if kind == "library":
        module = libraries.get(name.lower())
        if module is None:
            raise DataError(f"{where}: no built-in library {name!r}")
        if suffix == "X64" and name.lower() in ("winhttp.dll", "msvbvm60.dll"):
            raise DataError(f"{where}: {name} has no x64 image")
        return f"&kApiLibraryImages{suffix}[{module}]"
    images = {"universal": "UniversalImage", "program": "StubProgram", "driver": "DriverStub"}
    if kind not in images:
        raise DataError(f"{where}: unknown content {kind!r}")
    return f"&kApi{images[kind]}{suffix}"


def file_tables(path, libraries):
    tables = {"x64": [], "x86": []}
    seen = set()
    for number, fields in rows(path, 8):
        where = f"{path}:{number}"
        table, folder, name, kind, bits, size, source, flags = fields
        if table not in tables:
            raise DataError(f"{where}: unknown table {table!r}")
        if not folder.startswith("C:\\") or not folder.endswith("\\"):
            raise DataError(f"{where}: folder {folder!r} is not a C: folder with its final '\\'")
        check_name(name, where)
        if (table, folder.lower(), name.lower()) in seen:
            raise DataError(f"{where}: {folder}{name} given twice")
        seen.add((table, folder.lower(), name.lower()))
        if source not in SOURCES or (source == "content") != (size == "0"):
            raise DataError(f"{where}: size {size} with source {source!r}")
        value = int(flags, 16)
        if value >> 32 or value & 0x80000000:
            raise DataError(f"{where}: flags {flags} (the borrowed-name bit is added at set-up)")
        tables[table].append(
            f"    {{{c_string(folder)}, {c_string(name)}, "
            f"{content(kind, bits, name, libraries, where)}, {int(size)}, 0x{value:08X}}},")
    return tables


def value_rows(path, keys):
    out = []
    for number, fields in rows(path, 6):
        where = f"{path}:{number}"
        root, key_path, name, kind, size, data = fields
        key = keys.get((root, key_path.lower()))
        if key is None:
            raise DataError(f"{where}: no key row {root} | {key_path}")
        name = quoted(name, where)
        if kind not in VALUE_TYPES:
            raise DataError(f"{where}: unknown type {kind!r}")
        size = int(size)
        if kind in TEXT_TYPES:
            text = quoted(data, where)
            if size != -1 and size > len(text) + 1:
                raise DataError(f"{where}: size {size} beyond the text")
        else:
            number_value = int(data, 0)
            if size != 4 or not 0 <= number_value <= 0xFFFFFFFF:
                raise DataError(f"{where}: a REG_DWORD is 4 bytes")
            text = "".join(chr(b) for b in number_value.to_bytes(4, "little"))
        size_text = "kSeedTextSize" if size == -1 else str(size)
        out.append(f"    {{{c_string(name)}, {c_string(text)}, {size_text}, {key}, "
                   f"{VALUE_TYPES[kind]}}},")
    return out


PROCESS_ROWS = 64
# Rows whose ids the table fixes one by one; rows 8-61 follow a rule.
FIXED_PROCESS_IDS = {0: (0, 0, 0), 1: (4, 8, 0), 2: (12, 16, 4), 3: (20, 24, 12),
                     4: (28, 32, 12), 5: (36, 40, 28), 6: (44, 48, 28), 7: (52, 56, 36),
                     62: (492, 496, 28), 63: (500, 504, -1)}


def process_rows(path):
    out = []
    names = set()
    for number, fields in rows(path, 5):
        where = f"{path}:{number}"
        row = int(fields[0])
        name = fields[1]
        ids = tuple(int(field) for field in fields[2:])
        if row != len(out):
            raise DataError(f"{where}: row {row} out of order")
        if row in FIXED_PROCESS_IDS:
            want = FIXED_PROCESS_IDS[row]
        else:
            want = (60 + 8 * (row - 8), 64 + 8 * (row - 8), 36)
            if name != name.upper() or not name.endswith(".EXE"):
                raise DataError(f"{where}: a security product's name is an upper-case .EXE")
        if ids != want:
            raise DataError(f"{where}: ids {ids}, want {want}")
        if not name or len(name) > NAME_LIMIT or name.lower() in names:
            raise DataError(f"{where}: bad or repeated name {name!r}")
        names.add(name.lower())
        parent = ids[2] & 0xFFFFFFFF
        out.append(f"    {{{c_string(name)}, {ids[0]}, {ids[1]}, 0x{parent:X}, 0}},")
    if len(out) != PROCESS_ROWS:
        raise DataError(f"{path}: {len(out)} rows, want {PROCESS_ROWS}")
    return out


def generate(data, modules_path):
    libraries = modules(modules_path)
    directories, _ = tree(os.path.join(data, "directories.txt"), DIRECTORY_ROOTS, 2)
    files = file_tables(os.path.join(data, "files.txt"), libraries)
    keys, key_index = tree(os.path.join(data, "keys.txt"), KEY_ROOTS, 3)
    values = value_rows(os.path.join(data, "values.txt"), key_index)
    processes = process_rows(os.path.join(data, "processes.txt"))

    lines = ["// Generated by tools/seed_tables.py from machine/seeds/*.txt: do not edit.",
             '#include "machine/seeds.h"', "",
             "const SeedDirRow kSeedDirectories[] = {"]
    lines += [f"    {{{c_string(name)}, {parent}}}," for name, parent, _ in directories]
    lines += ["    {nullptr, 0},", "};", ""]
    for table, array in (("x64", "kSeedFilesX64"), ("x86", "kSeedFilesX86")):
        lines += [f"const SeedFileRow {array}[] = {{"] + files[table]
        lines += ["    {nullptr, nullptr, nullptr, 0, 0},", "};", ""]
    lines.append("const SeedKeyRow kSeedKeys[] = {")
    for name, parent, rest in keys:
        flags = int(rest[0], 0)
        if flags not in (0, 0x8):
            raise DataError(f"keys.txt: flags {rest[0]} of {name!r}")
        lines.append(f"    {{{c_string(name)}, {parent}, 0x{flags:X}}},")
    lines += ["    {nullptr, 0, 0},", "};", "",
              "const SeedValueRow kSeedValues[] = {"] + values
    lines += ["    {nullptr, nullptr, 0, 0, 0},", "};", ""]
    lines += ["const PredefinedProcessRow kPredefinedProcesses[kPredefinedProcessCount] = {"]
    lines += processes + ["};", ""]
    return "\n".join(lines)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True, help="machine/seeds")
    p.add_argument("--modules", required=True, help="api/tables/modules.txt")
    p.add_argument("--out", required=True, help="the generated source")
    args = p.parse_args()
    try:
        text = generate(args.data, args.modules)
    except (DataError, ValueError) as error:
        print(f"seed_tables: {error}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    write_if_changed(args.out, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
