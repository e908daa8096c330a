# Resolves by name, in the built-in image of its bitness, every name of
# real_imports.txt that the XP or Server 2003 image had. The argument is a
# manifest: "oracle <path of real_imports.txt>", then "<bits> <dll> <image
# path>" for every library, aliases included. Prints "ok" or what failed.
import sys

import pefile

# Names whose every possible place a fixed place or a named row holds
# (api/tables/README.md lists them); each must still not resolve.
NO_ROOM = {
    ("x64", "kernel32.dll", "SetWaitableTimer"),
    ("x64", "kernel32.dll", "UpdateResourceW"),
    ("x64", "kernel32.dll", "WaitNamedPipeA"),
    ("x64", "kernel32.dll", "WaitNamedPipeW"),
}
# Libraries whose image of a bitness exports nothing (winhttp has no x64
# exports): none of their names may resolve there.
NO_EXPORTS = {("x64", "winhttp.dll")}

images = {}
with open(sys.argv[1]) as manifest:
    for line in manifest:
        fields = line.split()
        if fields[0] == "oracle":
            oracle_path = fields[1]
        else:
            images[(fields[0], fields[1].lower())] = fields[2]

exports = {}
failures = []
checked = 0
with open(oracle_path) as oracle:
    for line in oracle:
        if line.startswith("#"):
            continue
        dll, name, bits, _, verdict = line.split()
        if verdict != "xp":
            continue
        key = (bits, dll)
        if key not in exports:
            exports[key] = set()
            if key in images:
                pe = pefile.PE(images[key])
                exports[key] = {s.name.decode() for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name}
        checked += 1
        if (bits, dll, name) in NO_ROOM or key in NO_EXPORTS:
            if name in exports[key]:
                failures.append(f"{bits} {dll}: {name} resolves now; take it off NO_ROOM")
        elif name not in exports[key]:
            failures.append(f"{bits} {dll}: {name} does not resolve")
if checked == 0:
    failures.append("no name was checked")
print("\n".join(failures) if failures else "ok")
