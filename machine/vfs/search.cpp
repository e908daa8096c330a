// Wildcard matching, directory listings and the search path.
#include <cstring>

#include "machine/text.h"
#include "machine/vfs.h"
#include "machine/vfs/text.h"

namespace {

constexpr char kSystemSearchPath[] = "C:\\WINDOWS\\system32;C:\\WINDOWS\\system;C:\\WINDOWS";

// What the pattern still asks for once the name has run out: only '*'s, or a
// '.' followed by only '*'s.
bool TailAcceptsTheEnd(const char* pattern) {
    while (*pattern == '*')
        ++pattern;
    if (*pattern == '.')
        ++pattern;
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

// The bytes of the first character of a terminated kept name (machine/text.h).
uint32_t CharacterSize(const char* text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    uint16_t unit;
    return EmuUtf8Next(bytes, bytes[1] ? (bytes[2] ? 3 : 2) : 1, &unit);
}

// The file named by `candidate`, normalised, when it exists.
NTSTATUS Probe(EmuProcess* process, const char* candidate, char* found) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, candidate, kVfsRedirectSystem, &walk))
        return status;
    if (!walk.node)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    std::memcpy(found, walk.path, kVfsPathCapacity);
    return STATUS_SUCCESS;
}

// Each ';'-separated directory in turn; the first that holds the name wins.
NTSTATUS SearchDirectories(EmuProcess* process, const char* directories, const char* name,
                           const char* extension, char* found) {
    const size_t nameLength = std::strlen(name);
    const size_t extensionLength = std::strlen(extension);
    for (const char* entry = directories; *entry;) {
        const char* end = CrtStrChr(entry, ';');
        const size_t length = end ? static_cast<size_t>(end - entry) : std::strlen(entry);
        const char* next = end ? end + 1 : entry + length;
        const bool separated = length > 0 && VfsIsSeparator(entry[length - 1]);
        const size_t total = length + (separated ? 0 : 1) + nameLength + extensionLength;
        if (length == 0 || length + nameLength >= kVfsPathCapacity || total >= kVfsPathCapacity) {
            entry = next;
            continue;
        }
        char candidate[kVfsPathCapacity];
        std::memcpy(candidate, entry, length);
        size_t at = length;
        if (!separated)
            candidate[at++] = '\\';
        std::memcpy(candidate + at, name, nameLength);
        std::memcpy(candidate + at + nameLength, extension, extensionLength + 1);
        if (Probe(process, candidate, found) == STATUS_SUCCESS)
            return STATUS_SUCCESS;
        entry = next;
    }
    return STATUS_NO_SUCH_FILE;
}

}  // namespace

// Greedy with a return to the last '*': every '*' before it is settled, so
// each name position is retried at most once per pattern position.
bool EmuVfsWildcardMatch(const char* name, const char* pattern) {
    size_t n = 0;
    size_t p = 0;
    size_t starAt = SIZE_MAX;  // pattern position after the last '*'
    size_t starName = 0;       // name position that '*' has swallowed up to
    for (;;) {
        if (!name[n]) {
            if (TailAcceptsTheEnd(pattern + p))
                return true;
        } else if (pattern[p] == '*') {
            starAt = ++p;
            starName = n;
            continue;
        } else if (pattern[p] && (pattern[p] == '?' || VfsFold(pattern[p]) == VfsFold(name[n]))) {
            // '?' takes a whole character of a kept name, up to three bytes.
            n += pattern[p] == '?' ? CharacterSize(name + n) : 1;
            ++p;
            continue;
        }
        if (starAt == SIZE_MAX || !name[starName])
            return false;
        n = starName += CharacterSize(name + starName);
        p = starAt;
    }
}

VfsListing* EmuVfsBuildListing(VfsDirectory* directory, const char* pattern) {
    const VfsNode* self = directory->owner;
    const bool dots = directory->parent && self;
    const bool dot = dots && EmuVfsWildcardMatch(".", pattern);
    const bool dotDot = dots && EmuVfsWildcardMatch("..", pattern);
    uint32_t count = (dot ? 1 : 0) + (dotDot ? 1 : 0);
    size_t nameBytes = 5;
    for (const VfsNode* node = directory->first; node; node = node->next)
        if (!(node->flags & kVfsDeleted) && EmuVfsWildcardMatch(node->name, pattern)) {
            ++count;
            nameBytes += node->nameLength + 1;
        }
    const size_t bytes = sizeof(VfsListing) + count * sizeof(VfsListingEntry) + nameBytes;
    auto* listing = static_cast<VfsListing*>(CrtHeapAlloc(bytes));
    if (!listing)
        return nullptr;
    listing->count = count;
    listing->cursor = 0;
    listing->entries = reinterpret_cast<VfsListingEntry*>(listing + 1);
    char* names = reinterpret_cast<char*>(listing->entries + count);
    std::memcpy(names, ".\0..", 5);
    VfsListingEntry* entry = listing->entries;
    for (int i = 0; i < 2; ++i) {
        if (!(i == 0 ? dot : dotDot))
            continue;
        *entry = VfsListingEntry{};
        entry->name = i == 0 ? names : names + 2;
        entry->nameLength = i + 1u;
        entry->type = kVfsDirectory;
        entry->attributes = kFileAttributeDirectory;
        entry->creationTime = self->creationTime;
        entry->lastAccessTime = self->lastAccessTime;
        entry->lastWriteTime = self->lastWriteTime;
        ++entry;
    }
    names += 5;
    for (const VfsNode* node = directory->first; node; node = node->next) {
        if ((node->flags & kVfsDeleted) || !EmuVfsWildcardMatch(node->name, pattern))
            continue;
        std::memcpy(names, node->name, node->nameLength);
        names[node->nameLength] = 0;
        *entry = VfsListingEntry{names,          node->nameLength,     node->type,
                                 node->attributes, node->size,         node->id,
                                 node->creationTime, node->lastAccessTime, node->lastWriteTime};
        names += node->nameLength + 1;
        ++entry;
    }
    return listing;
}

bool EmuVfsNextListing(VfsListing* listing, VfsNodeInfo* info) {
    if (!listing || listing->cursor >= listing->count)
        return false;
    const VfsListingEntry& entry = listing->entries[listing->cursor++];
    *info = VfsNodeInfo{};
    info->name = entry.name;
    info->nameLength = entry.nameLength;
    info->size = entry.size;
    info->attributes = entry.attributes;
    info->creationTime = entry.creationTime;
    info->lastAccessTime = entry.lastAccessTime;
    info->lastWriteTime = entry.lastWriteTime;
    info->id = entry.id;
    return true;
}

void EmuVfsFreeListing(VfsListing* listing) {
    CrtHeapFree(listing);
}

NTSTATUS EmuVfsSearchPath(EmuProcess* process, const char* directories, const char* name,
                          const char* extension, char* buffer, uint32_t bufferSize,
                          uint32_t* length, uint32_t* filePart) {
    const char* base = name;
    for (const char* at = name; *at; ++at)
        if (VfsIsSeparator(*at))
            base = at + 1;
    if (!extension || CrtStrChr(base, '.'))
        extension = "";
    char found[kVfsPathCapacity];
    NTSTATUS status;
    const bool direct = VfsIsSeparator(name[0]) ||
                        (VfsIsLetter(name[0]) && name[1] == ':' && VfsIsSeparator(name[2]));
    if (direct) {
        const size_t nameLength = std::strlen(name);
        const size_t extensionLength = std::strlen(extension);
        if (nameLength + extensionLength > kVfsPathCapacity)
            return STATUS_OBJECT_PATH_INVALID;
        char candidate[kVfsPathCapacity + 1];
        std::memcpy(candidate, name, nameLength);
        std::memcpy(candidate + nameLength, extension, extensionLength + 1);
        status = Probe(process, candidate, found);
    } else if (directories) {
        status = SearchDirectories(process, directories, name, extension, found);
    } else {
        status = STATUS_NO_SUCH_FILE;
        if (process->imageDirectory[0])
            status = SearchDirectories(process, process->imageDirectory, name, extension, found);
        if (status != STATUS_SUCCESS) {
            const char* current = process->currentDirectory[0] ? process->currentDirectory : "C:\\";
            status = SearchDirectories(process, current, name, extension, found);
        }
        if (status == STATUS_NO_SUCH_FILE)
            status = SearchDirectories(process, kSystemSearchPath, name, extension, found);
    }
    if (status != STATUS_SUCCESS)
        return status;
    const auto foundLength = static_cast<uint32_t>(std::strlen(found));
    if (length)
        *length = foundLength;
    if (foundLength >= bufferSize)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, found, foundLength + 1);
    if (filePart) {
        const char* slash = CrtStrRChr(found, '\\');
        *filePart = slash ? static_cast<uint32_t>(slash - found + 1) : 0;
    }
    return STATUS_SUCCESS;
}
