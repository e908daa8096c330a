# Prints one "DLL NAME" line per import of a PE file ("#N" for an ordinal).
import sys

import pefile

pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
for descriptor in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
    for entry in descriptor.imports:
        name = entry.name.decode() if entry.name else "#%d" % entry.ordinal
        print(descriptor.dll.decode(), name)
