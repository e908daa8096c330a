#!/usr/bin/env python3
"""Builds the processor's dispatch table from its data files.

opcodes.txt gives the shape of each of the 512 rows (decode flags and
immediate kind); every *.rows file binds rows to handlers by name. A row that
no file binds answers #UD through CpuOpUndefined. Writes opcode_handlers.h
(one declaration per handler, for the files that define them) and
opcode_table.cpp (the table itself).
"""

import argparse
import re
import sys
from pathlib import Path

ROW_COUNT = 512
ROW_COST = 2
DEFAULT_HANDLER = "CpuOpUndefined"
# Shared stubs of native/shared.h; the table's slot type picks the instance.
SHARED_STUBS = {"StubReturnZero", "StubReturnFalse"}
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*$")


class TableError(Exception):
    pass


def parse_row(text, where):
    """'C4' is one-byte row 0xC4, '0FC4' is row 0x1C4."""
    value = None
    if re.fullmatch(r"[0-9A-Fa-f]{2}", text):
        value = int(text, 16)
    elif re.fullmatch(r"0[Ff][0-9A-Fa-f]{2}", text):
        value = 0x100 + int(text[2:], 16)
    if value is None:
        raise TableError(f"{where}: '{text}' is not a row (write C4 or 0FC4)")
    return value


def row_name(row):
    return f"{row:02X}" if row < 0x100 else f"0F {row - 0x100:02X}"


def data_lines(path):
    for number, line in enumerate(Path(path).read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if line:
            yield f"{path}:{number}", line


def read_shapes(path):
    shapes = {}
    for where, line in data_lines(path):
        fields = line.split(None, 3)
        if len(fields) < 3:
            raise TableError(f"{where}: expected row, decode flags, immediate kind")
        row = parse_row(fields[0], where)
        if row in shapes:
            raise TableError(f"{where}: row {row_name(row)} given twice")
        flags, kind = int(fields[1], 16), int(fields[2])
        if flags > 0x7F or kind not in (0, 1, 2, 3, 5, 6, 7, 8, 9, 10):
            raise TableError(f"{where}: bad decode flags or immediate kind")
        shapes[row] = (flags, kind, fields[3] if len(fields) > 3 else "")
    missing = [row_name(r) for r in range(ROW_COUNT) if r not in shapes]
    if missing:
        raise TableError(f"{path}: rows without a shape: {', '.join(missing)}")
    return shapes


def read_bindings(paths):
    bound = {}  # row -> (handler, where)
    for path in paths:
        for where, line in data_lines(path):
            fields = line.split()
            if len(fields) != 2:
                raise TableError(f"{where}: expected a row or range and a handler name")
            span, handler = fields
            if not IDENTIFIER.match(handler):
                raise TableError(f"{where}: '{handler}' is not a handler name")
            first, _, last = span.partition("-")
            first = parse_row(first, where)
            last = parse_row(last, where) if last else first
            if last < first:
                raise TableError(f"{where}: empty range {span}")
            for row in range(first, last + 1):
                if row in bound:
                    raise TableError(
                        f"{where}: row {row_name(row)} is already bound at {bound[row][1]}")
                bound[row] = (handler, where)
    return bound


def handler_expression(name):
    if name in SHARED_STUBS:
        return f"&{name}<CpuStatus, CpuContext*>"
    return f"&{name}"


def write_if_changed(path, text):
    path = Path(path)
    if not path.exists() or path.read_text() != text:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def generate(shapes_path, rows_paths, out_dir):
    shapes = read_shapes(shapes_path)
    bound = read_bindings(rows_paths)
    handlers = sorted({h for h, _ in bound.values()} | {DEFAULT_HANDLER})
    own = [h for h in handlers if h not in SHARED_STUBS]

    header = ["// Generated from the *.rows files; do not edit.", "#pragma once", "",
              '#include "cpu/cpu.h"', ""]
    header += [f"CpuStatus {name}(CpuContext* context);" for name in own]

    table = ["// Generated from cpu/core/opcodes.txt and the *.rows files; do not edit.",
             '#include "cpu/core/opcode_handlers.h"', '#include "cpu/core/opcodes.h"',
             '#include "native/shared.h"', "",
             "const OpcodeRow CpuOpcodeTable[kOpcodeRowCount] = {"]
    for row in range(ROW_COUNT):
        flags, kind, text = shapes[row]
        handler = bound.get(row, (DEFAULT_HANDLER, None))[0]
        table.append(f"    /* {row_name(row):5} {text} */ "
                     f"{{{handler_expression(handler)}, {ROW_COST}, 0x{flags:02X}, {kind}}},")
    table.append("};")

    write_if_changed(Path(out_dir) / "opcode_handlers.h", "\n".join(header) + "\n")
    write_if_changed(Path(out_dir) / "opcode_table.cpp", "\n".join(table) + "\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--shapes", required=True)
    parser.add_argument("--out", required=True, help="folder for the generated files")
    parser.add_argument("rows", nargs="*", help="*.rows files")
    args = parser.parse_args(argv)
    try:
        generate(args.shapes, args.rows, args.out)
    except TableError as error:
        print(f"opcode_table: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
