"""Prints a PE file's exports and resource tree as pefile reads them, one per
line, for the loader and resource handler tests:

    export ORDINAL RVA NAME|- FORWARDER|-
    resource TYPE NAME LANGUAGE ENTRY_RVA ENTRY_OFFSET OFFSET_TO_DATA SIZE DATA_OFFSET
    string ID TEXT|-

TEXT is a string of the string tables' first languages, hexadecimal UTF-16
units joined by '.', '-' when empty; every id of each block is listed.

TYPE and NAME are a decimal identifier or '"text"'; numbers are hexadecimal;
resources come in directory order."""
import sys

import pefile


def key(entry):
    return '"%s"' % entry.name.decode() if entry.name is not None else "%d" % entry.id


def main(path):
    pe = pefile.PE(path)
    if hasattr(pe, "DIRECTORY_ENTRY_EXPORT"):
        for symbol in pe.DIRECTORY_ENTRY_EXPORT.symbols:
            name = symbol.name.decode() if symbol.name else "-"
            forwarder = symbol.forwarder.decode() if symbol.forwarder else "-"
            print("export %x %x %s %s" % (symbol.ordinal, symbol.address, name, forwarder))
    if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        for type_ in pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for name in type_.directory.entries:
                for language in name.directory.entries:
                    data = language.data.struct
                    offset = data.get_file_offset()
                    print("resource %s %s %d %x %x %x %x %x" % (
                        key(type_), key(name), language.id, pe.get_rva_from_offset(offset),
                        offset, data.OffsetToData, data.Size,
                        pe.get_offset_from_rva(data.OffsetToData)))

    strings(pe)


def strings(pe):
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return
    for type_ in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if type_.id != pefile.RESOURCE_TYPE["RT_STRING"]:
            continue
        for block in type_.directory.entries:
            data = block.directory.entries[0].data.struct
            raw = pe.get_data(data.OffsetToData, data.Size)
            at = 0
            for index in range(16):
                count = int.from_bytes(raw[at:at + 2], "little")
                units = [int.from_bytes(raw[at + 2 + 2 * i:at + 4 + 2 * i], "little")
                         for i in range(count)]
                at += 2 + 2 * count
                text = ".".join("%x" % u for u in units) if units else "-"
                print("string %d %s" % ((block.id - 1) * 16 + index, text))


main(sys.argv[1])
