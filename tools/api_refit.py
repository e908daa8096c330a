#!/usr/bin/python3
"""Refits the names of the rows no fixed place or named behaviour holds.

  api_refit.py --data api/tables --imports tests/api/real_imports.txt --texts DIR [--write]

Within every per-library figure and every fixed place (api/tables/README.md,
"How the rows were chosen"), a row whose name only a later system exported
(tools/xp_names.py) gives its place to a name the XP or Server 2003 image had
in the same bitnesses: first the names real programs import (the most
importing programs first), then the others. Prints what it changes; --write
rewrites the row files.
"""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_tables  # noqa: E402
import xp_names  # noqa: E402

# Libraries whose ordinals follow rules of their own (README.md) stay as fitted.
SKIPPED = {"msvcrt", "msvcp90", "MSVBVM60"}
# Rows whose x86 position in the export-name table is a traced API's code, and
# rows whose ordinals in both images are fixed.
TRACED = {
    "kernel32": ["CreateFileA", "OpenFile", "ReadFile", "WriteFile", "CopyFileA", "MoveFileA",
                 "DeleteFileA", "CreateEventA", "OpenEventA", "CreateMutexA", "OpenMutexA",
                 "LoadLibraryA", "CreateProcessA", "LoadModule", "WinExec"],
    "advapi32": ["RegCreateKeyA", "RegOpenKeyA", "RegSetValueExA", "CreateServiceA",
                 "StartServiceA"],
    "shell32": ["ShellExecuteA"],
    "urlmon": ["URLDownloadToFileA"],
}
TELLING = {
    "ntdll": ["NtAcceptConnectPort", "NtContinue"],
    "kernel32": ["CreateFileA", "ExitProcess", "GetEnvironmentStringsW", "GetFileSize",
                 "GetProcAddress", "Sleep"],
    "user32": ["CreateWindowExA"],
    "shell32": ["SHELL32_ORD12"],
}
# IsValidCodePage answers TRUE for every code page, as GetCPInfo does, since a
# start-up acts on a FALSE, and IsValidLocale for every locale, as GetLocaleInfo
# answers every locale: a row more with result 1, one fewer with result 0, each.
RULE_SLOTS = [("kernel32", re.compile(r"^IsValid(CodePage|Locale)$"), "-2", False)]
BITS = ("x86", "x64")
PASSES = 8
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


# The figures test's lists in full of the rows with slot 0 and of the real
# code: its words name rows as the texts do, not as code that calls them.
LISTS = "tests/api/figures_test.cpp"


def named_anywhere(root, texts):
    """Every word of the sources and of the texts (*.md) in `texts`: a row so
    named keeps its name and its place. Also the words that only the texts and
    the lists in full name."""
    code, lists = set(), set()
    paths = glob.glob(os.path.join(texts, "*.md"))
    for ext in ("cpp", "h", "c", "py", "asm", "md", "txt", "rc", "def"):
        paths += glob.glob(os.path.join(root, "**", f"*.{ext}"), recursive=True)
    for path in paths:
        rel = os.path.relpath(path, root)
        if rel.startswith(("api/tables/", "build/", "tests/api/real_imports.txt")):
            continue
        listed = rel == LISTS or os.path.dirname(os.path.abspath(path)) == os.path.abspath(texts)
        with open(path, encoding="utf-8", errors="replace") as f:
            (lists if listed else code).update(WORD.findall(f.read()))
    return code | lists, lists - code


def numeric_ids(root, texts):
    """(module, row) of every ApiId written as a number: its row keeps its index."""
    ids = set()
    paths = glob.glob(os.path.join(texts, "*.md"))
    for ext in ("cpp", "h", "c"):
        paths += glob.glob(os.path.join(root, "**", f"*.{ext}"), recursive=True)
    for path in paths:
        if "/build/" in path:
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for m in re.finditer(r"0xFF([89A][0-9A-F])([0-9A-F]{4})", f.read()):
                ids.add((int(m.group(1), 16) - 0x80, int(m.group(2), 16)))
    return ids


def renumber(rows):
    """Named exports in name order from 1, skipping ordinal-only ordinals;
    internal entries last."""
    for bits in BITS:
        taken = {r.ord[bits] for r in rows if r.kind & api_tables.KIND_ORDINAL_ONLY and r.ord[bits]}
        n = 0
        for r in rows:
            if not r.ord[bits] or r.kind & (api_tables.KIND_ORDINAL_ONLY | api_tables.KIND_INTERNAL):
                continue
            n += 1
            while n in taken:
                n += 1
            r.ord[bits] = n
        for r in rows:
            if r.ord[bits] and r.kind & api_tables.KIND_INTERNAL:
                n += 1
                while n in taken:
                    n += 1
                r.ord[bits] = n


def renumbering_holds(rows):
    copies = []
    for r in rows:
        c = api_tables.Row()
        c.name, c.ord, c.kind = r.name, dict(r.ord), r.kind
        copies.append(c)
    renumber(copies)
    return all(c.ord == r.ord for c, r in zip(copies, rows))


def exported(r):
    return frozenset(b for b in BITS if r.ord[b])


def snapshot(rows, anchors):
    index = {r.name: i for i, r in enumerate(rows)}
    return {(name, what): (index[name] if what == "index" else rows[index[name]].ord[what])
            for name, what in anchors}


class Library:
    def __init__(self, name, rows, verdicts, imports, words, listed, ids, number):
        self.name = name
        self.rows = rows
        self.verdicts = verdicts
        self.imports = {n: count for n, (count, _) in imports.items()}
        self.imported_bits = {n: bits for n, (_, bits) in imports.items()}
        outcomes = [r.slot for r in rows if not r.slot.startswith("Api")]
        self.default = "-3" if outcomes.count("-3") >= outcomes.count("0") else "0"
        self.max_args = max(r.args for r in rows)
        aliased = {r.alias[b] for r in rows for b in BITS if r.alias[b]}
        aliased |= {r.name for r in rows if any(r.alias[b] for b in BITS)}
        held = {r.name for r in rows
                if r.name in aliased or r.kind or r.flags or r.constant
                or r.slot.startswith("Api") or r.args >= self.max_args}
        self.fixed = held | {r.name for r in rows if r.name in words}
        anchors = set()
        for i, r in enumerate(rows):
            if (number, i) in ids:
                anchors.add((r.name, "index"))
        for n in TRACED.get(name, []):
            anchors.add((n, "x86"))
        for n in TELLING.get(name, []):
            anchors |= {(n, "index"), (n, "x86"), (n, "x64")}
        self.anchors = anchors
        self.fixed |= {n for n, _ in anchors}
        # Rows with slot 0 that only the texts and the lists in full name, and
        # that nothing else holds, give way to names real programs import alone.
        self.listed = {r.name for r in rows
                       if r.slot == "0" and r.name in listed and r.name not in held
                       and r.name not in {n for n, _ in anchors}}
        self.fixed -= self.listed
        self.pinned = snapshot(rows, anchors)

    def verdict(self, name, bits):
        return self.verdicts.verdict(self.name, name, bits)

    def later(self, r):
        """A row only a later system exported, in every image that exports it."""
        bits = exported(r)
        return bits and all(self.verdict(r.name, b) == "later" for b in bits)

    def unknown(self, r):
        """A row no header declares for an image that exports it, nor any XP image."""
        bits = exported(r)
        return bits and all(self.verdict(r.name, b) != "xp" for b in BITS)

    def movable(self, r):
        return r.name not in self.fixed and r.name not in self.listed and self.unknown(r)

    def slot_for(self, name):
        """The new row's outcome, and whether it takes the place of a row with it."""
        for lib, pattern, slot, same in RULE_SLOTS:
            if lib == self.name and pattern.match(name):
                return slot, same
        return self.default, True

    def holds(self):
        renumber(self.rows)
        return snapshot(self.rows, self.anchors) == self.pinned

    def new_row(self, name, bits, slot):
        xp86 = self.verdicts.tables(self.name, "x86")
        xp64 = self.verdicts.tables(self.name, "x64")
        args = None
        if "x86" in bits:
            args = xp86[2].get(name)
            if args is None and xp86[0].get(name):
                args = 0  # no stdcall decoration: the stub must pop nothing
        if args is None:
            args = (xp64[0].get(name) or xp86[0].get(name) or 0) if "x86" not in bits else 0
        r = api_tables.Row()
        r.name = name
        r.ord = {b: (1 if b in bits else 0) for b in BITS}
        r.args = min(args, self.max_args)
        r.kind = 0
        r.flags = 0
        r.constant = 0
        r.slot = slot
        r.alias = {"x86": None, "x64": None}
        r.where = "refit"
        return r

    def insert(self, r):
        names = [x.name.encode() for x in self.rows]
        i = 0
        while i < len(names) and names[i] < r.name.encode():
            i += 1
        self.rows.insert(i, r)
        return i

    def yields_to(self, r, programs):
        """Whether row r gives its place to a name that `programs` programs import:
        a name no header declares for XP does, and so does an XP name fewer of
        the programs import."""
        if r.name in self.listed:
            return programs > 0 and self.unknown(r) and not self.imports.get(r.name)
        if r.name in self.fixed:
            return False
        return self.unknown(r) or self.imports.get(r.name, 0) < programs

    def order(self, r, name):
        """Unlisted rows go first; then later names, then undeclared ones, then
        XP names fewer programs import; among equals the nearest by name, as
        the fixed places between them hold more often."""
        return (r.name in self.listed, not self.later(r), not self.unknown(r),
                self.imports.get(r.name, 0), common(r.name, name), r.name)

    def try_replace(self, name, bits, slots, slot, programs):
        """Puts a new row in the place of a row of the same bitnesses that
        yields to it; the new row takes the old one's outcome unless `slot` is
        given."""
        candidates = [r for r in self.rows
                      if self.yields_to(r, programs) and exported(r) == bits and r.slot in slots]
        candidates.sort(key=lambda r: self.order(r, name))
        for old in candidates:
            saved = list(self.rows), {id(x): dict(x.ord) for x in self.rows}
            self.rows.remove(old)
            new = self.new_row(name, bits, slot or old.slot)
            self.insert(new)
            if self.holds():
                return old
            self.rows[:] = saved[0]
            for x in self.rows:
                x.ord = dict(saved[1][id(x)])
        return None

    def try_extend(self, row, bit, programs):
        """Exports an existing row in one more image, taking that image's export
        from a row exported in both that yields to it."""
        if row.name in self.fixed or row.name in self.listed:
            return None
        spare = [r for r in self.rows
                 if r is not row and self.yields_to(r, programs) and exported(r) == frozenset(BITS)]
        for old in sorted(spare, key=lambda r: self.order(r, row.name)):
            before = {id(x): dict(x.ord) for x in self.rows}
            old.ord[bit] = 0
            row.ord[bit] = 1
            if self.holds():
                return old
            for x in self.rows:
                x.ord = dict(before[id(x)])
        return None


def common(a, b):
    """Negative length of the common prefix, so that sorting puts near names first."""
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    return -n


def wanted(lib):
    """(name, bitnesses the XP images had) in the order the fit takes them."""
    xp = {b: lib.verdicts.tables(lib.name, b)[0] for b in BITS}
    names = set(xp["x86"]) | set(xp["x64"])
    out = []
    for n in names:
        bits = frozenset(b for b in BITS if n in xp[b])
        out.append((-lib.imports.get(n, 0), -len(bits), n, bits))
    out.sort()
    return [(n, bits, -count) for count, _, n, bits in out]


def refit(lib, log):
    by_name = {r.name: r for r in lib.rows}
    added = set()
    for name, bits, programs in wanted(lib):
        row = by_name.get(name)
        if row is not None:
            if row.kind & (api_tables.KIND_INTERNAL | api_tables.KIND_ORDINAL_ONLY):
                continue
            for bit in sorted(bits - exported(row)):
                old = lib.try_extend(row, bit, programs)
                if old:
                    log.append(f"{lib.name}: {name} now also in {bit}, {old.name} left it")
                elif programs:
                    log.append(f"{lib.name}: NO ROOM to export {name} in {bit}")
            continue
        slot, same = lib.slot_for(name)
        slots = [slot if same else lib.default]
        if same and lib.default != "0":
            slots.append("0")
        old = lib.try_replace(name, bits, slots, None if same else slot, programs)
        if not old and programs and lib.imported_bits.get(name, bits) < bits:
            # No room in both images: the one the programs import from.
            bits = lib.imported_bits[name]
            old = lib.try_replace(name, bits, slots, None if same else slot, programs)
        if old:
            del by_name[old.name]
            by_name[name] = next(r for r in lib.rows if r.name == name)
            added.add(name)
            log.append(f"{lib.name}: {name} {'/'.join(sorted(bits))} ({programs}) "
                       f"in place of {old.name} [{old.slot}]")
        elif programs:
            log.append(f"{lib.name}: NO ROOM for {name} {'/'.join(sorted(bits))} ({programs})")
    # A new row that took the place of a row with slot 0 takes the library's
    # default from a row XP lacked: slot 0 goes first to the names XP lacks.
    if lib.default != "0":
        spare = sorted((r for r in lib.rows if r.slot == lib.default and lib.movable(r)),
                       key=lambda r: not lib.later(r))
        for r, s in zip([r for r in lib.rows if r.slot == "0" and r.name in added], spare):
            r.slot, s.slot = s.slot, r.slot
            log.append(f"{lib.name}: {r.name} takes {r.slot} from {s.name}")


def write_library(path, rows):
    with open(path) as f:
        header = [line for line in f if line.startswith("#")]
    out = header[:]
    for r in rows:
        out.append(f"{r.name} {r.ord['x86']} {r.ord['x64']} {r.args} 0x{r.kind:02X} "
                   f"0x{r.flags:04X} {r.constant} {r.slot} {r.alias['x86'] or '-'} "
                   f"{r.alias['x64'] or '-'}\n")
    api_tables.write_if_changed(path, "".join(out))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True)
    p.add_argument("--imports", required=True)
    p.add_argument("--texts", required=True,
                   help="a folder of texts (*.md) whose words name rows that stay")
    p.add_argument("--write", action="store_true")
    p.add_argument("--only", nargs="*")
    a = p.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tables = api_tables.Tables(a.data)
    verdicts = xp_names.Verdicts(a.data)
    owners = {m.dll.lower(): tables.owner(m) for m in tables.modules}
    imports = {}
    with open(a.imports) as f:
        for line in f:
            if not line.startswith("#"):
                dll, name, bits, count, _ = line.split()
                known = imports.setdefault(owners[dll].file, {})
                most, seen = known.get(name, (0, frozenset()))
                known[name] = (max(most, int(count)), seen | {bits})
    words, listed = named_anywhere(root, a.texts)
    ids = numeric_ids(root, a.texts)
    log = []
    for m in tables.modules:
        if m.alias_of or m.file in SKIPPED or m.file not in xp_names.HEADERS:
            continue
        if a.only and m.file not in a.only:
            continue
        rows, _ = tables.libraries[m.file]
        if not renumbering_holds(rows):
            log.append(f"{m.file}: ordinals follow another rule; left as fitted")
            continue
        lib = Library(m.file, rows, verdicts, imports.get(m.file, {}), words, listed, ids,
                      m.number)
        # Again until nothing changes: a row added in the one image its
        # programs import it from may then find the other image's place.
        for _ in range(PASSES):
            passed = []
            refit(lib, passed)
            changed = [line for line in passed if "NO ROOM" not in line]
            log += changed
            if not changed:
                log += passed
                break
        else:
            log.append(f"{m.file}: still changing after {PASSES} passes")
        if a.write:
            write_library(os.path.join(a.data, m.file + ".txt"), lib.rows)
    print("\n".join(log))
    return 0


if __name__ == "__main__":
    sys.exit(main())
