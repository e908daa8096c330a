"""Prints a PE file's exports and resource tree as pefile reads them, one per
line, for the loader and resource handler tests:

    export ORDINAL RVA NAME|- FORWARDER|-
    resource TYPE NAME LANGUAGE ENTRY_RVA ENTRY_OFFSET OFFSET_TO_DATA SIZE DATA_OFFSET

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


main(sys.argv[1])
