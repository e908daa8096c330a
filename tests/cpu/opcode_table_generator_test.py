#!/usr/bin/env python3
"""Checks that the dispatch-table generator refuses inconsistent data."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

GENERATOR = Path(__file__).resolve().parents[2] / "cpu" / "core" / "opcode_table.py"


def shapes(skip=None, extra=""):
    lines = ["# row flags kind text"]
    for row in range(512):
        if row == skip:
            continue
        name = f"{row:02X}" if row < 256 else f"0F{row - 256:02X}"
        lines.append(f"{name} 01 0 row {row}")
    return "\n".join(lines) + "\n" + extra


class GeneratorTest(unittest.TestCase):
    def run_generator(self, shape_text, *rows_texts):
        temporary = tempfile.TemporaryDirectory()
        self.addCleanup(temporary.cleanup)
        self.folder = Path(temporary.name)
        (self.folder / "opcodes.txt").write_text(shape_text)
        rows = []
        for index, text in enumerate(rows_texts):
            path = self.folder / f"family{index}.rows"
            path.write_text(text)
            rows.append(str(path))
        return subprocess.run(
            [sys.executable, str(GENERATOR), "--shapes", str(self.folder / "opcodes.txt"),
             "--out", str(self.folder / "out"), *rows],
            capture_output=True, text=True)

    def test_binds_rows_and_defaults_the_rest(self):
        result = self.run_generator(shapes(), "00-01 CpuOpAdd\n0FA2 CpuOpCpuid # comment\n",
                                    "26 StubReturnFalse\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        table = (self.folder / "out" / "opcode_table.cpp").read_text()
        self.assertIn("/* 01    row 1 */ {&CpuOpAdd, 2, 0x01, 0},", table)
        self.assertIn("/* 0F A2 row 418 */ {&CpuOpCpuid, 2, 0x01, 0},", table)
        self.assertIn("{&StubReturnFalse<CpuStatus, CpuContext*>, 2", table)
        self.assertIn("/* 02    row 2 */ {&CpuOpUndefined, 2", table)
        self.assertEqual(table.count("/* "), 512)
        header = (self.folder / "out" / "opcode_handlers.h").read_text()
        self.assertIn("CpuStatus CpuOpAdd(CpuContext* context);", header)
        self.assertNotIn("StubReturnFalse", header)

    def test_rejects_a_row_bound_twice(self):
        result = self.run_generator(shapes(), "00 CpuOpAdd\n", "00-03 CpuOpOther\n")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("already bound", result.stderr)

    def test_rejects_a_missing_shape(self):
        result = self.run_generator(shapes(skip=0x1C7))
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("0F C7", result.stderr)

    def test_rejects_a_duplicate_shape(self):
        result = self.run_generator(shapes(extra="90 00 0 again\n"))
        self.assertNotEqual(result.returncode, 0)

    def test_rejects_malformed_bindings(self):
        for text in ("1FF CpuOpX\n", "0F10 not-a-name\n", "05-02 CpuOpX\n", "05\n"):
            with self.subTest(text=text):
                self.assertNotEqual(self.run_generator(shapes(), text).returncode, 0)

    def test_rejects_a_bad_immediate_kind(self):
        result = self.run_generator(shapes().replace("\n90 01 0", "\n90 01 4"))
        self.assertNotEqual(result.returncode, 0)


if __name__ == "__main__":
    unittest.main()
