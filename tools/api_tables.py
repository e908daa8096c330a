#!/usr/bin/python3
"""Generates the emulated libraries' API tables from api/tables/.

  api_tables.py generate --data DIR --out DIR [--sources FILE...]
  api_tables.py report   --data DIR [--sources FILE...]

`generate` writes the row and slot arrays, the descriptors, the system-service
lists, the handler bindings as declared (for tests), the ApiId constants and the
image layout constants. A slot naming a handler is bound only when one of the
--sources files defines that handler (a line starting with
"ApiStatus ApiName("); otherwise the row stays not emulated. `report` lists the
declared handler names that no source defines yet, per library.
"""

import argparse
import bisect
import os
import re
import sys

KIND_CODE_X86 = 0x40
KIND_CODE_X64 = 0x80
KIND_INTERNAL = 0x08
KIND_ORDINAL_ONLY = 0x10
KIND_VALID = 0x03 | KIND_INTERNAL | KIND_ORDINAL_ONLY | KIND_CODE_X86 | KIND_CODE_X64
# 0x0002 and 0x000C: a canned maths row's double result and its x87 operands.
FLAGS_FLOAT = 0x0002 | 0x000C
FLAGS_VALID = 0x0001 | FLAGS_FLOAT | 0x0100 | 0x0200 | 0x0400 | 0x0800 | 0x1000 | 0x2000 | 0x4000
MAX_ARGS = 20
ROW_COST = 500

STUB_SIZE = {"x86": 24, "x64": 32}
STUB_ALIGN = {"x86": 4, "x64": 8}
CODE_ALIGN = {"x86": 1, "x64": 16}
DEFAULT_CODE_SIZE = 64
IMAGE_CODE_START = 0x1000
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
HANDLER_DEF = re.compile(r"^ApiStatus\s+(Api[A-Za-z0-9_]+)\s*\(", re.M)


class DataError(Exception):
    pass


def fail(where, message):
    raise DataError(f"{where}: {message}")


def data_lines(path):
    with open(path, "rb") as f:
        for number, raw in enumerate(f.read().split(b"\n"), 1):
            line = raw.decode("ascii")
            stripped = line.strip()
            if stripped and not stripped.startswith("#"):
                yield f"{path}:{number}", stripped.split()


def parse_int(where, text):
    try:
        return int(text, 0)
    except ValueError:
        fail(where, f"not a number: {text}")


class Row:
    __slots__ = ("name", "ord", "args", "kind", "flags", "constant", "slot", "alias", "rva",
                 "where")


def load_library(path):
    rows = []
    for where, f in data_lines(path):
        if len(f) != 10:
            fail(where, f"expected 10 columns, found {len(f)}")
        r = Row()
        r.where = where
        r.name = f[0]
        r.ord = {"x86": parse_int(where, f[1]), "x64": parse_int(where, f[2])}
        r.args = parse_int(where, f[3])
        r.kind = parse_int(where, f[4])
        r.flags = parse_int(where, f[5])
        r.constant = parse_int(where, f[6])
        r.slot = f[7]
        r.alias = {"x86": None if f[8] == "-" else f[8], "x64": None if f[9] == "-" else f[9]}
        r.rva = {"x86": 0, "x64": 0}
        if not 0 <= r.constant <= 0xFFFFFFFF:
            fail(where, "constant out of range")
        if not 0 <= r.args <= MAX_ARGS:
            fail(where, f"argument count {r.args} out of range")
        if r.kind & ~KIND_VALID:
            fail(where, f"unknown kind bits 0x{r.kind:02X}")
        if r.flags & ~FLAGS_VALID:
            fail(where, f"unknown flag bits 0x{r.flags:04X}")
        if not (r.slot.startswith("Api") and IDENT.match(r.slot)) and r.slot not in (
                "0", "-1", "-2", "-3", "-4", "-5", "-6", "-7"):
            fail(where, f"slot must be a handler name or 0 to -7: {r.slot}")
        if r.flags & FLAGS_FLOAT and (r.slot.startswith("Api") or r.slot == "0"):
            fail(where, "the double-result and x87-operand flags need a canned outcome")
        for bits in ("x86", "x64"):
            if not 0 <= r.ord[bits] <= 0xFFFF:
                fail(where, f"{bits} ordinal out of range")
            if r.alias[bits] and not r.ord[bits]:
                fail(where, f"{bits} alias on a row the {bits} image does not export")
        rows.append(r)
    names = [r.name.encode("ascii") for r in rows]
    for i in range(1, len(names)):
        if names[i - 1] >= names[i]:
            fail(rows[i].where, f"rows out of byte order or repeated: {rows[i].name}")
    by_name = {r.name: i for i, r in enumerate(rows)}
    for bits in ("x86", "x64"):
        seen = {}
        for r in rows:
            o = r.ord[bits]
            if o:
                if o in seen:
                    fail(r.where, f"{bits} ordinal {o} also used by {seen[o]}")
                seen[o] = r.name
            target = r.alias[bits]
            if target:
                if target not in by_name:
                    fail(r.where, f"{bits} alias target {target} is no row")
                t = rows[by_name[target]]
                if not t.ord[bits] or t.alias[bits]:
                    fail(r.where, f"{bits} alias target {target} has no stub of its own")
    return rows, by_name


class Module:
    __slots__ = ("number", "dll", "file", "alias_of", "second_cost")


def load_modules(path):
    modules = []
    for where, f in data_lines(path):
        if len(f) != 5:
            fail(where, "expected: number dll file alias-of second-cost")
        m = Module()
        m.number = parse_int(where, f[0])
        m.dll, m.file = f[1], f[2]
        m.alias_of = None if f[3] == "-" else parse_int(where, f[3])
        m.second_cost = parse_int(where, f[4])
        if m.number != len(modules) + 1:
            fail(where, "modules must be numbered 1, 2, 3, ... in order")
        if m.alias_of is not None:
            if not 1 <= m.alias_of < m.number or modules[m.alias_of - 1].alias_of is not None:
                fail(where, "an alias names an earlier module that is no alias")
            if m.file != "-":
                fail(where, "an alias has no row file of its own")
        elif not IDENT.match(m.file):
            fail(where, f"bad file name {m.file}")
        modules.append(m)
    if len(modules) != 48:
        fail(path, f"expected 48 modules, found {len(modules)}")
    return modules


def load_layout(path, libraries):
    pins = []
    for where, f in data_lines(path):
        if len(f) not in (5, 6) or f[1] not in ("x86", "x64") or f[2] not in ("row", "code"):
            fail(where, "expected: file x86|x64 row|code name rva [size]")
        lib, bits, what, name = f[0], f[1], f[2], f[3]
        rva = parse_int(where, f[4])
        size = parse_int(where, f[5]) if len(f) == 6 else None
        if lib not in libraries:
            fail(where, f"unknown library {lib}")
        if what == "code" and (size is None or not IDENT.match(name)):
            fail(where, "a code block needs an identifier and a size")
        if what == "row":
            rows, by_name = libraries[lib]
            if name not in by_name:
                fail(where, f"{name} is no row of {lib}")
            r = rows[by_name[name]]
            if not r.ord[bits] or r.alias[bits]:
                fail(where, f"{name} has no stub of its own in the {bits} image")
        pins.append((where, lib, bits, what, name, rva, size))
    return pins


def load_syscalls(path, ntdll_rows, ntdll_by_name, bits, expected):
    pairs = []
    seen = set()
    for where, f in data_lines(path):
        if len(f) != 2:
            fail(where, "expected: service name")
        service, name = parse_int(where, f[0]), f[1]
        if name not in ntdll_by_name:
            fail(where, f"{name} is no ntdll row")
        if service in seen or not 0 <= service < expected:
            fail(where, f"service number {service} repeated or out of range")
        if not ntdll_rows[ntdll_by_name[name]].ord[bits]:
            fail(where, f"{name} is not exported by the {bits} ntdll")
        seen.add(service)
        pairs.append((service, name))
    if len(pairs) != expected:
        fail(path, f"expected {expected} services, found {len(pairs)}")
    return pairs


def code_bit(bits):
    return KIND_CODE_X86 if bits == "x86" else KIND_CODE_X64


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def lay_out(lib, bits, rows, pins):
    """Gives every row its stub RVA in one image; returns the code blocks."""
    taken = []  # (start, end, label), sorted and disjoint
    blocks = []

    def claim(start, size, label, where):
        i = bisect.bisect_left(taken, (start,))
        for s, e, other in taken[max(i - 1, 0):i + 1]:
            if start < e and s < start + size:
                fail(where, f"{lib} {bits}: {label} at 0x{start:X} overlaps {other}")
        taken.insert(i, (start, start + size, label))

    pinned_rows = {}
    for where, plib, pbits, what, name, rva, size in pins:
        if plib != lib or pbits != bits:
            continue
        if what == "code":
            claim(rva, size, name, where)
            blocks.append((name, rva, size))
        else:
            r = rows[[x.name for x in rows].index(name)]
            if r.kind & code_bit(bits):
                size = size or DEFAULT_CODE_SIZE
            else:
                size = STUB_SIZE[bits]
            claim(rva, size, name, where)
            pinned_rows[name] = rva

    # Nothing is ever freed, so the first fit of one size and alignment only
    # moves up: each search starts where the last one of its kind ended.
    hints = {}

    def first_fit(size, alignment):
        start = hints.get((size, alignment), IMAGE_CODE_START)
        i = max(bisect.bisect_left(taken, (start,)) - 1, 0)
        for s, e, _ in taken[i:]:
            if align(start, alignment) + size <= s:
                break
            start = max(start, e)
        hints[(size, alignment)] = align(start, alignment)
        return hints[(size, alignment)]

    for r in rows:
        if not r.ord[bits] or r.alias[bits]:
            continue
        if r.name in pinned_rows:
            r.rva[bits] = pinned_rows[r.name]
            continue
        if r.kind & code_bit(bits):
            size, alignment = DEFAULT_CODE_SIZE, CODE_ALIGN[bits]
        else:
            size, alignment = STUB_SIZE[bits], STUB_ALIGN[bits]
        r.rva[bits] = first_fit(size, alignment)
        claim(r.rva[bits], size, r.name, r.where)
    by_name = {r.name: r for r in rows}
    for r in rows:
        if r.alias[bits]:
            r.rva[bits] = by_name[r.alias[bits]].rva[bits]
    end = max((e for _, e, _ in taken), default=IMAGE_CODE_START)
    return blocks, end


def find_handlers(sources):
    present = set()
    for path in sources:
        with open(path, encoding="utf-8") as f:
            present.update(HANDLER_DEF.findall(f.read()))
    return present


class Tables:
    def __init__(self, data):
        self.modules = load_modules(os.path.join(data, "modules.txt"))
        self.libraries = {}
        for m in self.modules:
            if m.alias_of is None:
                self.libraries[m.file] = load_library(os.path.join(data, m.file + ".txt"))
        if "ntdll" not in self.libraries:
            fail("modules.txt", "module 1 must be ntdll")
        nt_rows, nt_by_name = self.libraries["ntdll"]
        self.syscalls = {
            "x86": load_syscalls(os.path.join(data, "syscalls-x86.txt"), nt_rows, nt_by_name,
                                 "x86", 284),
            "x64": load_syscalls(os.path.join(data, "syscalls-x64.txt"), nt_rows, nt_by_name,
                                 "x64", 296),
        }
        pins = load_layout(os.path.join(data, "layout.txt"), self.libraries)
        self.pins = pins
        self.blocks = {}
        self.image_end = {}
        for lib, (rows, _) in self.libraries.items():
            for bits in ("x86", "x64"):
                self.blocks[(lib, bits)], self.image_end[(lib, bits)] = lay_out(
                    lib, bits, rows, pins)

    def owner(self, m):
        return self.modules[m.alias_of - 1] if m.alias_of else m


def slot_outcome(slot):
    return 0 if slot.startswith("Api") else int(slot)


def c_string(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


def camel(file):
    return "".join(p[:1].upper() + p[1:] for p in re.split(r"[^A-Za-z0-9]", file) if p)


HEADER = "// Generated by tools/api_tables.py from api/tables/; do not edit.\n"


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def emit_library(t, lib, present):
    rows, _ = t.libraries[lib]
    owner = next(m for m in t.modules if m.file == lib)
    bound = sorted({r.slot for r in rows if r.slot in present})
    out = [HEADER, '#include "api/tables.h"\n\n']
    for h in bound:
        out.append(f"ApiStatus {h}(CpuContext* context, const uint64_t* args);\n")
    out.append(f"\nextern const ApiRow kApiRows{camel(lib)}[{len(rows)}];\n")
    out.append(f"const ApiRow kApiRows{camel(lib)}[{len(rows)}] = {{\n")
    for r in rows:
        out.append(
            f"    {{{c_string(r.name)}, 0x{r.rva['x86']:X}, 0x{r.rva['x64']:X}, {ROW_COST}, "
            f"{owner.second_cost}, {r.ord['x86']}, {r.ord['x64']}, {r.args}, 0x{r.kind:02X}, "
            f"0x{r.flags:04X}, {r.constant}, 0}},\n")
    out.append("};\n\n")
    out.append(f"extern const ApiSlot kApiSlots{camel(lib)}[{len(rows)}];\n")
    out.append(f"const ApiSlot kApiSlots{camel(lib)}[{len(rows)}] = {{\n")
    for r in rows:
        if r.slot in present:
            out.append(f"    {{{r.slot}, 0}},  // {r.name}\n")
        else:
            out.append(f"    {{nullptr, {slot_outcome(r.slot)}}},  // {r.name}\n")
    out.append("};\n")
    return "".join(out)


def emit_descriptors(t):
    out = [HEADER, '#include "api/tables.h"\n\n']
    for lib, (rows, _) in t.libraries.items():
        out.append(f"extern const ApiRow kApiRows{camel(lib)}[{len(rows)}];\n")
        out.append(f"extern const ApiSlot kApiSlots{camel(lib)}[{len(rows)}];\n")
    out.append(f"\nconst DllDescriptor kApiDescriptors[{len(t.modules) + 2}] = {{\n")
    out.append("    {nullptr, nullptr, 0, 0, nullptr},\n")
    for m in t.modules:
        o = t.owner(m)
        n = len(t.libraries[o.file][0])
        out.append(f"    {{{c_string(m.dll)}, kApiRows{camel(o.file)}, {n}, 0, "
                   f"kApiSlots{camel(o.file)}}},\n")
    out.append("    {nullptr, nullptr, 0, 0, nullptr},\n};\n\n")
    nt_rows, nt_by_name = t.libraries["ntdll"]
    for bits in ("x86", "x64"):
        pairs = sorted(((0xFF810000 | nt_by_name[name]), service)
                       for service, name in t.syscalls[bits])
        up = bits.upper()
        out.append(f"static const SyscallPair kSyscallPairs{up}[{len(pairs)}] = {{\n")
        for api_id, service in pairs:
            name = nt_rows[api_id & 0xFFFF].name
            out.append(f"    {{0x{service:03X}, 0x{api_id:08X}}},  // {name}\n")
        out.append("};\n\n")
    out.append(f"const SyscallTable kSyscallTablesX86[4] = {{\n"
               f"    {{284, 284, kSyscallPairsX86}}, {{667, 0, nullptr}}, {{0, 0, nullptr}}, "
               f"{{0, 0, nullptr}},\n}};\n")
    out.append(f"const SyscallTable kSyscallTablesX64[2] = {{\n"
               f"    {{296, 296, kSyscallPairsX64}}, {{667, 0, nullptr}},\n}};\n")
    return "".join(out)


def emit_declared(t):
    """Slots exactly as the data files declare them, for tests and reports."""
    out = [HEADER, '#include "api/declared.h"\n\n']
    for lib, (rows, _) in t.libraries.items():
        out.append(f"static const ApiDeclaredSlot kDeclared{camel(lib)}[{len(rows)}] = {{\n")
        for r in rows:
            if r.slot.startswith("Api"):
                out.append(f"    {{{c_string(r.slot)}, 0}},\n")
            else:
                out.append(f"    {{nullptr, {r.slot}}},\n")
        out.append("};\n")
    out.append(f"\nconst ApiDeclaredSlot* const kApiDeclaredSlots[{len(t.modules) + 2}] = {{\n"
               "    nullptr,\n")
    for m in t.modules:
        out.append(f"    kDeclared{camel(t.owner(m).file)},\n")
    out.append("    nullptr,\n};\n")
    return "".join(out)


def trace_positions(rows):
    """Position of each named x86 export in the image's export-name table, whose entries
    follow the x86 ordinals (internal and ordinal-only rows have no name there)."""
    named = sorted((r for r in rows if r.ord["x86"] and not r.kind & (KIND_INTERNAL | KIND_ORDINAL_ONLY)),
                   key=lambda r: r.ord["x86"])
    return {r.name: i for i, r in enumerate(named)}


def emit_ids(t):
    out = [HEADER, "#pragma once\n\n#include <cstdint>\n\n#include \"api/tables.h\"\n\n",
           "// One constant per row whose name is an identifier: kApi<Library>_<Name>; and for\n"
           "// the rows a handler answers, the behaviour-trace code kApiTrace<Library>_<Name>\n"
           "// (module number x 2048 + position among the x86 image's named exports).\n"]
    for m in t.modules:
        if m.alias_of:
            continue
        rows, _ = t.libraries[m.file]
        out.append(f"\n// {m.dll}\n")
        out.append(f"constexpr uint32_t kApiModule{camel(m.file)} = {m.number};\n")
        for i, r in enumerate(rows):
            if IDENT.match(r.name):
                out.append(f"constexpr ApiId kApi{camel(m.file)}_{r.name} = "
                           f"0x{0xFF000000 | ((0x80 + m.number) << 16) | i:08X};\n")
        positions = trace_positions(rows)
        for r in rows:
            code = m.number * 2048 + positions.get(r.name, 0)
            # Only modules below 32 give codes that fit the trace's 16-bit words.
            if r.slot.startswith("Api") and r.name in positions and IDENT.match(r.name) and code <= 0xFFFF:
                out.append(f"constexpr uint16_t kApiTrace{camel(m.file)}_{r.name} = {code};\n")
    return "".join(out)


def emit_layout(t):
    out = [HEADER, "#pragma once\n\n#include <cstdint>\n\n",
           "// Offsets inside the built-in library images. Stubs and code start at\n"
           "// kApiImageCodeStart; kApiImageEnd<Bits><Library> is the end of the last one.\n",
           f"constexpr uint32_t kApiImageCodeStart = 0x{IMAGE_CODE_START:X};\n"]
    for lib, (rows, _) in t.libraries.items():
        for bits in ("x86", "x64"):
            b = bits.upper()
            c = camel(lib)
            out.append(f"\n// {lib} {bits}\n")
            out.append(f"constexpr uint32_t kApiImageEnd{b}{c} = "
                       f"0x{t.image_end[(lib, bits)]:X};\n")
            for name, rva, size in t.blocks[(lib, bits)]:
                out.append(f"constexpr uint32_t kApiRva{b}{c}_{name} = 0x{rva:X};\n")
                out.append(f"constexpr uint32_t kApiSize{b}{c}_{name} = 0x{size:X};\n")
            for r in rows:
                if (r.kind & code_bit(bits)) and r.ord[bits] and IDENT.match(r.name):
                    out.append(f"constexpr uint32_t kApiRva{b}{c}_{r.name} = "
                               f"0x{r.rva[bits]:X};\n")
    return "".join(out)


def generate(t, out_dir, present):
    os.makedirs(out_dir, exist_ok=True)
    files = {}
    for lib in t.libraries:
        files[f"api_rows_{lib}.cpp"] = emit_library(t, lib, present)
    files["api_descriptors.cpp"] = emit_descriptors(t)
    files["api_declared.cpp"] = emit_declared(t)
    files["api_ids.h"] = emit_ids(t)
    files["api_layout.h"] = emit_layout(t)
    for name, text in files.items():
        write_if_changed(os.path.join(out_dir, name), text)


def report(t, present):
    total = 0
    for m in t.modules:
        if m.alias_of:
            continue
        rows, _ = t.libraries[m.file]
        declared = sorted({r.slot for r in rows if r.slot.startswith("Api")})
        unbound = [h for h in declared if h not in present]
        total += len(unbound)
        print(f"{m.dll}: {len(declared) - len(unbound)} of {len(declared)} handlers bound")
        for h in unbound:
            print(f"    {h}")
    print(f"{total} handler names still unbound")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("mode", choices=("generate", "report"))
    p.add_argument("--data", required=True)
    p.add_argument("--out")
    p.add_argument("--sources", nargs="*", default=[])
    a = p.parse_args()
    try:
        t = Tables(a.data)
        present = find_handlers(a.sources)
        if a.mode == "generate":
            if not a.out:
                p.error("generate needs --out")
            generate(t, a.out, present)
        else:
            report(t, present)
    except DataError as e:
        print(f"api_tables.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
