// Files and folders: opening, enumerating, drive letters, copying, creating
// folders, keeping and restoring attributes.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "nt/object.h"
#include "nt/security.h"

namespace {

// The attributes and reparse tag of a file, asked through its handle.
NTSTATUS AttributeTagOf(HANDLE file, ULONG* attributes, ULONG* tag) {
    FILE_ATTRIBUTE_TAG_INFORMATION information{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryInformationFile(file, &io, &information, sizeof information,
                                                   FileAttributeTagInformation);
    if (NT_SUCCESS(status)) {
        *attributes = information.FileAttributes;
        *tag = information.ReparseTag;
    }
    return status;
}

using plat::FilePath;

// One entry of the largest record class, with a name of up to 524 units.
constexpr ULONG kEntryBufferBytes = 1152;

constexpr ULONG kCopyChunk = 4096;
constexpr unsigned kCopyNumbers = 100;

struct EntryView {
    ULONG attributes;
    ULONG tag;    // 0 where the class carries none
    LONGLONG id;  // 0 where the class carries none
    const char16_t* name;
    size_t name_units;
};

// The entry at the start of `buffer`, checked against what the call wrote.
bool ReadEntry(const uint8_t* buffer, size_t written, FILE_INFORMATION_CLASS information_class,
               EntryView* entry) {
    size_t name_offset = offsetof(FILE_DIRECTORY_INFORMATION, FileName);
    ULONG name_bytes = 0;
    if (information_class == FileIdBothDirectoryInformation) {
        const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer);
        name_offset = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
        entry->attributes = record->FileAttributes;
        entry->tag =
            (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? record->EaSize : 0;
        entry->id = record->FileId.QuadPart;
        name_bytes = record->FileNameLength;
    } else {
        const auto* record = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer);
        entry->attributes = record->FileAttributes;
        name_bytes = record->FileNameLength;
    }
    if (written > kEntryBufferBytes || written < name_offset ||
        name_bytes > written - name_offset) {
        return false;
    }
    entry->name = reinterpret_cast<const char16_t*>(buffer + name_offset);
    entry->name_units = name_bytes / 2;
    return true;
}

// The folder part of `state->path` is kept; the entry's name follows it.
bool PlaceEntry(DirEnumState* state, size_t folder_units, const EntryView& entry) {
    const size_t needed = folder_units + entry.name_units + 1;
    if (needed > state->capacity) {
        const size_t capacity = needed + 64;
        auto* path =
            static_cast<char16_t*>(CrtHeapRealloc(state->path, capacity * sizeof(char16_t)));
        if (path == nullptr) {
            return false;
        }
        state->path = path;
        state->capacity = capacity;
    }
    state->name = state->path + folder_units;
    CrtMemCpy(state->name, entry.name, entry.name_units * sizeof(char16_t));
    state->name[entry.name_units] = 0;
    state->attributes = entry.attributes;
    state->is_folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    state->is_read_only = (entry.attributes & FILE_ATTRIBUTE_READONLY) != 0;
    state->reparse_tag = entry.tag;
    state->file_id = entry.id;
    // The plain class carries no tag: the entry itself is asked.
    if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && entry.tag == 0) {
        ULONG attributes = 0;
        PlatQueryAttributeTag(state->path, false, &attributes, &state->reparse_tag);
    }
    return true;
}

NTSTATUS QueryEntry(DirEnumState* state, uint64_t* buffer, UNICODE_STRING* filter, bool restart,
                    size_t* written) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryDirectoryFile(
        state->directory, nullptr, nullptr, nullptr, &io, buffer, kEntryBufferBytes,
        state->information_class, TRUE_B, filter, restart ? TRUE_B : FALSE_B);
    *written = io.Information;
    return status;
}

// False at the end of the entries, and with `state->failure` set when the
// listing broke off.
bool NextEntry(DirEnumState* state, UNICODE_STRING* filter, bool restart) {
    uint64_t buffer[kEntryBufferBytes / sizeof(uint64_t)];
    size_t written = 0;
    NTSTATUS status = QueryEntry(state, buffer, filter, restart, &written);
    if (status == STATUS_INVALID_INFO_CLASS &&
        state->information_class == FileIdBothDirectoryInformation) {
        state->information_class = FileDirectoryInformation;
        status = QueryEntry(state, buffer, filter, restart, &written);
    }
    if (!NT_SUCCESS(status)) {
        const bool end = status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE;
        state->failure = end ? STATUS_SUCCESS : status;
        return false;
    }
    EntryView entry{};
    if (!ReadEntry(reinterpret_cast<const uint8_t*>(buffer), written, state->information_class,
                   &entry)) {
        state->failure = STATUS_INVALID_PARAMETER;
        return false;
    }
    if (!PlaceEntry(state, static_cast<size_t>(state->name - state->path), entry)) {
        state->failure = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    return true;
}

// Length of the folder part of a pattern: through its last backslash, or
// the "X:" of a drive-relative name, or nothing.
size_t FolderPartOf(const char16_t* pattern, size_t length) {
    for (size_t i = length; i > 0; --i) {
        if (pattern[i - 1] == '\\') {
            return i;
        }
    }
    return length >= 2 && pattern[1] == ':' ? 2 : 0;
}

// The numbered target format must hold exactly one unsigned or decimal
// conversion (with an optional 0 flag and width) and nothing else that
// would read an argument.
bool IsNumberFormat(const char16_t* format) {
    int conversions = 0;
    for (const char16_t* p = format; *p != 0; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        if (*p == '0') {
            ++p;
        }
        for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
            if (++digits > 2) {
                return false;
            }
        }
        if (*p != 'u' && *p != 'd') {
            return false;
        }
        ++conversions;
    }
    return conversions == 1;
}

// What a new copy is written and given its access through.
constexpr ACCESS_MASK kCopyWrites = FILE_GENERIC_WRITE | WRITE_DAC | WRITE_OWNER;

// The target's folder is walked as every path given is; a new file, `new`
// its descriptor, is made only where nothing, a link neither, has the name.
NTSTATUS CreateTarget(const char16_t* name, HANDLE* file, PlatMetLink* met, void* made) {
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, name, met, false);
    if (NT_SUCCESS(status)) {
        status =
            plat::CreatePlainFileAt(file, place, kCopyWrites, FILE_SHARE_READ, FILE_CREATE, made);
    }
    PlatClosePlace(&place);
    return status;
}

// Tries the numbers 0 to 99 in the format for a new file.
NTSTATUS CreateNumberedTarget(const char16_t* format, char16_t** name, HANDLE* file,
                              PlatMetLink* met, void* made) {
    if (!IsNumberFormat(format)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    for (unsigned number = 0; number < kCopyNumbers; ++number) {
        const size_t needed = plat::FormatText(nullptr, 0, format, number) + 1;
        auto* text = static_cast<char16_t*>(CrtAlloc(needed * sizeof(char16_t)));
        if (text == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        plat::FormatText(text, needed, format, number);
        // A link at a name takes that number: a new file is never made
        // through it.
        status = CreateTarget(text, file, met, made);
        if (NT_SUCCESS(status)) {
            *name = text;
            return status;
        }
        CrtFree(text);
        // Every other failure would repeat for each number.
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            break;
        }
    }
    return status;
}

}  // namespace

NTSTATUS plat::CopyContent(HANDLE source, HANDLE target, uint8_t* chunk, ULONG chunk_size) {
    LARGE_INTEGER offset{};
    for (;;) {
        IO_STATUS_BLOCK io{};
        NTSTATUS status =
            NtReadFile(source, nullptr, nullptr, nullptr, &io, chunk, chunk_size, &offset, nullptr);
        if (status == STATUS_END_OF_FILE) {
            return STATUS_SUCCESS;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const auto count = static_cast<ULONG>(io.Information);
        if (count == 0) {
            return STATUS_SUCCESS;
        }
        status =
            NtWriteFile(target, nullptr, nullptr, nullptr, &io, chunk, count, &offset, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (io.Information != count) {
            return STATUS_DISK_FULL;
        }
        offset.QuadPart += count;
    }
}

namespace {

NTSTATUS OpenSource(const PlatPlace& place, const LONGLONG* id, HANDLE* file) {
    const NTSTATUS opened = plat::OpenAt(file, place, SYNCHRONIZE | FILE_GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    return id != nullptr ? plat::KeepIfFileId(file, *id, opened) : opened;
}

NTSTATUS OpenFolder(const char16_t* path, HANDLE* folder) {
    FilePath name(path);
    if (!name.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IO_STATUS_BLOCK io{};
    return NtCreateFile(folder, SYNCHRONIZE | FILE_LIST_DIRECTORY, name.attributes(), &io, nullptr,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN_IF,
                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT, nullptr, 0);
}

// What PlatOpenPlace holds: the file's path and name, in one block.
struct OwnedPlace {
    char16_t* path;
    char16_t* name;
};

// Where the name that starts at `at` ends: at the next backslash or the end.
size_t PartEnd(const char16_t* text, size_t units, size_t at) {
    while (at < units && text[at] != u'\\') {
        ++at;
    }
    return at;
}

bool IsPart(const char16_t* text, size_t start, size_t end, const char16_t* part) {
    const size_t units = plat::TextLength(part);
    if (end - start != units) {
        return false;
    }
    for (size_t i = 0; i < units; ++i) {
        if (plat::AsciiUpper(text[start + i]) != plat::AsciiUpper(part[i])) {
            return false;
        }
    }
    return true;
}

// How much of an NT name is opened by its name, as the root the walk starts
// from: "\SystemRoot", or a device with its backslash ("\??\D:\",
// "\Device\HarddiskVolume2\", a share "\??\UNC\server\share\"); 0 for a
// name without one.
size_t RootUnits(const char16_t* text, size_t units) {
    if (units == 0 || text[0] != u'\\') {
        return 0;
    }
    const size_t first = PartEnd(text, units, 1);
    if (IsPart(text, 1, first, u"SystemRoot")) {
        return first;
    }
    if (first >= units) {
        return 0;
    }
    size_t device = PartEnd(text, units, first + 1);
    if (device == first + 1) {
        return 0;
    }
    if (IsPart(text, first + 1, device, u"UNC") && !IsPart(text, 1, first, u"Device")) {
        const size_t server = PartEnd(text, units, device + 1);
        const size_t share = server < units ? PartEnd(text, units, server + 1) : server;
        if (server == device + 1 || share == server + 1 || share >= units) {
            return 0;
        }
        device = share;
    }
    return device < units ? device + 1 : 0;
}

// A name of the walk on its own: "." and ".." never take it up a folder.
bool IsWalkablePart(const char16_t* part, size_t units) {
    return units != 0 && !(part[0] == u'.' && (units == 1 || (units == 2 && part[1] == u'.')));
}

NTSTATUS OpenPart(HANDLE* part, HANDLE folder, const char16_t* name, size_t units, ULONG options,
                  ACCESS_MASK access = 0) {
    UNICODE_STRING text{static_cast<USHORT>(units * 2), static_cast<USHORT>(units * 2),
                        const_cast<char16_t*>(name)};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    // Only what no sharing and no list denies: a folder on the way that
    // another program holds unshared, or that this account may not list,
    // still leads on.
    return NtOpenFile(part, access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io,
                      FILE_SHARE_VALID_FLAGS,
                      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT);
}

bool IsLink(HANDLE file) {
    ULONG attributes = 0;
    ULONG tag = 0;
    return NT_SUCCESS(AttributeTagOf(file, &attributes, &tag)) &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && PlatIsLinkTag(tag);
}

// Whether the name in `folder`, looked at as itself, is a link.
bool NamesLink(HANDLE folder, const char16_t* name, size_t units) {
    HANDLE part = nullptr;
    if (!NT_SUCCESS(OpenPart(&part, folder, name, units, 0))) {
        return false;
    }
    const bool link = IsLink(part);
    NtClose(part);
    return link;
}

// Walks the NT name `text` beneath its root (`root` units, opened by name):
// each folder up to the last name at `nameStart`, and with `lastName` the
// last name too, opened as itself relative to the folder before it. Holds
// the last folder; where a link stands, STATUS_STOPPED_ON_SYMLINK with the
// link's end in `*linkEnd`. `look` (null: none) is shown each folder.
NTSTATUS WalkBeneath(const char16_t* text, size_t units, size_t root, size_t nameStart,
                     bool lastName, HANDLE* held, size_t* linkEnd, const plat::FolderLook* look) {
    *held = nullptr;
    const ACCESS_MASK access = look != nullptr ? look->access : 0;
    UNICODE_STRING rootName{static_cast<USHORT>(root * 2), static_cast<USHORT>(root * 2),
                            const_cast<char16_t*>(text)};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &rootName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE folder = nullptr;
    NTSTATUS status =
        NtOpenFile(&folder, access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io,
                   FILE_SHARE_VALID_FLAGS, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    if (NT_SUCCESS(status) && look != nullptr) {
        look->look(look->context, folder, text, root);
    }
    size_t at = root;
    while (NT_SUCCESS(status) && at + 1 < nameStart) {
        if (text[at] == u'\\') {
            ++at;
        }
        const size_t end = PartEnd(text, units, at);
        if (!IsWalkablePart(text + at, end - at)) {
            status = STATUS_OBJECT_PATH_SYNTAX_BAD;
            break;
        }
        HANDLE next = nullptr;
        status = OpenPart(&next, folder, text + at, end - at, FILE_DIRECTORY_FILE, access);
        if (NT_SUCCESS(status) && IsLink(next)) {
            NtClose(next);
            status = STATUS_STOPPED_ON_SYMLINK;
        } else if (NT_SUCCESS(status) && look != nullptr) {
            look->look(look->context, next, text, end);
        } else if (status == STATUS_NOT_A_DIRECTORY) {
            // A file where a folder should be, unless it is a link to one.
            status = NamesLink(folder, text + at, end - at) ? STATUS_STOPPED_ON_SYMLINK
                                                            : STATUS_OBJECT_PATH_NOT_FOUND;
        } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            status = STATUS_OBJECT_PATH_NOT_FOUND;
        }
        if (status == STATUS_STOPPED_ON_SYMLINK) {
            *linkEnd = end;
        }
        if (NT_SUCCESS(status)) {
            NtClose(folder);
            folder = next;
        }
        at = end;
    }
    if (NT_SUCCESS(status) && lastName && NamesLink(folder, text + nameStart, units - nameStart)) {
        *linkEnd = units;
        status = STATUS_STOPPED_ON_SYMLINK;
    }
    if (!NT_SUCCESS(status)) {
        if (folder != nullptr) {
            NtClose(folder);
        }
        return status;
    }
    *held = folder;
    return status;
}

}  // namespace

char16_t* plat::ShownPath(const char16_t* text, size_t units) {
    if (units >= 4 && plat::StartsWithIgnoreCase(text, u"\\??\\")) {
        if (units >= 8 && plat::StartsWithIgnoreCase(text + 4, u"UNC\\")) {
            char16_t* shown = plat::CopyText(text + 6, units - 6);
            if (shown != nullptr) {
                shown[0] = u'\\';
            }
            return shown;
        }
        return plat::CopyText(text + 4, units - 4);
    }
    return plat::CopyText(text, units);
}

void PlatForgetLink(PlatMetLink* met) {
    CrtFree(met->path);
    CrtFree(met->link);
    *met = PlatMetLink{};
}

PlatPlace PlatPlaceOfListing(const DirEnumState* state) {
    return PlatPlace{state->directory, state->name, state->path, nullptr};
}

NTSTATUS PlatOpenPlace(PlatPlace* place, const char16_t* path, PlatMetLink* met, bool lastName) {
    return plat::OpenPlaceLooking(place, path, met, lastName, nullptr);
}

NTSTATUS plat::OpenPlaceLooking(PlatPlace* place, const char16_t* path, PlatMetLink* met,
                                bool lastName, const FolderLook* look) {
    *place = PlatPlace{};
    FilePath nt(path);
    if (path == nullptr || !nt.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const char16_t* text = nt.name().Buffer;
    const size_t units = nt.name().Length / sizeof(char16_t);
    // 0 where nothing follows the last backslash: no name to walk to.
    const size_t nameStart = plat::NameStartOf(text);
    const size_t root = RootUnits(text, units);
    if (root == 0 || units <= root) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (nameStart < root || !IsWalkablePart(text + nameStart, units - nameStart)) {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    const size_t pathUnits = plat::TextLength(path);
    auto* owned = static_cast<OwnedPlace*>(
        CrtAlloc(sizeof(OwnedPlace) + (pathUnits + 1 + units - nameStart + 1) * sizeof(char16_t)));
    if (owned == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    owned->path = reinterpret_cast<char16_t*>(owned + 1);
    owned->name = owned->path + pathUnits + 1;
    CrtMemCpy(owned->path, path, (pathUnits + 1) * sizeof(char16_t));
    CrtMemCpy(owned->name, text + nameStart, (units - nameStart) * sizeof(char16_t));
    owned->name[units - nameStart] = 0;
    size_t linkEnd = 0;
    const NTSTATUS status =
        WalkBeneath(text, units, root, nameStart, lastName, &place->folder, &linkEnd, look);
    if (!NT_SUCCESS(status)) {
        if (status == STATUS_STOPPED_ON_SYMLINK && met != nullptr) {
            PlatForgetLink(met);
            met->path = plat::CopyText(path, pathUnits);
            met->link = plat::ShownPath(text, linkEnd);
        }
        CrtFree(owned);
        *place = PlatPlace{};
        return status;
    }
    place->name = owned->name;
    place->path = owned->path;
    place->owned = owned;
    return STATUS_SUCCESS;
}

void PlatClosePlace(PlatPlace* place) {
    if (place->owned != nullptr) {
        if (place->folder != nullptr) {
            NtClose(place->folder);
        }
        CrtFree(place->owned);
    }
    *place = PlatPlace{};
}

NTSTATUS PlatGetFileIdAt(const PlatPlace& place, LONGLONG* id) {
    HANDLE file = nullptr;
    NTSTATUS status = plat::OpenAt(&file, place, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, 0);
    if (NT_SUCCESS(status)) {
        status = plat::FileIdOf(file, id) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        NtClose(file);
    }
    return status;
}

NTSTATUS PlatOpenFile(HANDLE* handle, const char16_t* path, ACCESS_MASK access, ULONG share,
                      ULONG disposition) {
    if (handle != nullptr) {
        *handle = nullptr;
    }
    FilePath name(path);
    if (!name.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const bool directory = (disposition & kPlatOpenDirectory) != 0;
    const bool plain = (disposition & kPlatOpenPlainFile) != 0;
    ULONG options = directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
    if ((access & SYNCHRONIZE) != 0) {
        options |= FILE_SYNCHRONOUS_IO_ALERT;
    }
    if (plain) {
        options |= FILE_OPEN_REPARSE_POINT;
        access |= FILE_READ_ATTRIBUTES;
    }
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtCreateFile(&file, access, name.attributes(), &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                     disposition & 0xFFFF, options, nullptr, 0);
    if (NT_SUCCESS(status) && plain) {
        status = CrtCheckPlainFile(file);
        if (!NT_SUCCESS(status)) {
            NtClose(file);
        }
    }
    if (NT_SUCCESS(status)) {
        if (handle != nullptr) {
            *handle = file;
        } else {
            NtClose(file);
        }
    }
    return status;
}

NTSTATUS PlatOpenFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access, ULONG share) {
    *handle = nullptr;
    UNICODE_STRING name{};
    if (place.folder == nullptr || place.name == nullptr || !plat::CountedText(&name, place.name)) {
        return STATUS_INVALID_PARAMETER;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, place.folder, nullptr);
    IO_STATUS_BLOCK io{};
    return NtCreateFile(handle, access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                        FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

NTSTATUS PlatCreatePlainFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access,
                               ULONG share, ULONG disposition) {
    return plat::CreatePlainFileAt(handle, place, access, share, disposition, nullptr);
}

NTSTATUS plat::CreatePlainFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access,
                                 ULONG share, ULONG disposition, void* made) {
    *handle = nullptr;
    if (place.folder == nullptr || place.name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    plat::ObjectName name(place.name, place.folder);
    if (!name.ok()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    name.attributes()->SecurityDescriptor = made;
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtCreateFile(
        &file, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, name.attributes(), &io, nullptr,
        FILE_ATTRIBUTE_NORMAL, share, disposition,
        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
        0);
    if (NT_SUCCESS(status)) {
        status = CrtCheckPlainFile(file);
        if (!NT_SUCCESS(status)) {
            NtClose(file);
            return status;
        }
        *handle = file;
    }
    return status;
}

namespace {

// The listing's path buffer, the folder's `copied` units of `folder` and
// room for a name after `folder_units`; false, the failure kept, without it.
bool StartPath(DirEnumState* state, const char16_t* folder, size_t copied, size_t folder_units) {
    state->capacity = folder_units + 64;
    state->path = static_cast<char16_t*>(CrtAlloc(state->capacity * sizeof(char16_t)));
    if (state->path == nullptr) {
        state->capacity = 0;
        state->failure = STATUS_INSUFFICIENT_RESOURCES;
        return false;
    }
    CrtMemCpy(state->path, folder, copied * sizeof(char16_t));
    state->path[folder_units] = 0;
    state->name = state->path + folder_units;
    return true;
}

}  // namespace

bool PlatFindFirst(DirEnumState* state, const char16_t* pattern) {
    *state = DirEnumState{};
    state->information_class = FileIdBothDirectoryInformation;
    if (pattern == nullptr) {
        state->failure = STATUS_INVALID_PARAMETER;
        return false;
    }
    const size_t length = plat::TextLength(pattern);
    const size_t folder_units = FolderPartOf(pattern, length);
    UNICODE_STRING filter{};
    if (length > plat::kMaxCountedUnits || !plat::CountedText(&filter, pattern + folder_units)) {
        state->failure = STATUS_OBJECT_NAME_INVALID;
        return false;
    }
    if (!StartPath(state, pattern, folder_units, folder_units)) {
        return false;
    }
    NTSTATUS status = STATUS_SUCCESS;
    {
        FilePath folder(folder_units == 0 ? u"." : state->path);
        IO_STATUS_BLOCK io{};
        // Shared as a listing on Windows is: a heal in the folder adds files
        // and flushes its entries meanwhile.
        status = folder.ok() ? NtOpenFile(&state->directory, SYNCHRONIZE | FILE_LIST_DIRECTORY,
                                          folder.attributes(), &io, FILE_SHARE_VALID_FLAGS,
                                          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT)
                             : STATUS_INSUFFICIENT_RESOURCES;
    }
    state->failure = status;
    if (!NT_SUCCESS(status) || !NextEntry(state, filter.Length != 0 ? &filter : nullptr, true)) {
        PlatFindClose(state);
        return false;
    }
    return true;
}

bool PlatFindFirstAt(DirEnumState* state, const PlatPlace& folder) {
    *state = DirEnumState{};
    state->information_class = FileIdBothDirectoryInformation;
    const size_t units = folder.path != nullptr ? plat::TextLength(folder.path) : 0;
    if (folder.folder == nullptr || folder.name == nullptr || units == 0 ||
        units > plat::kMaxCountedUnits) {
        state->failure = STATUS_INVALID_PARAMETER;
        return false;
    }
    const size_t folder_units = folder.path[units - 1] == u'\\' ? units : units + 1;
    if (!StartPath(state, folder.path, units, folder_units)) {
        return false;
    }
    state->path[folder_units - 1] = u'\\';
    // Opened as itself: a link put at its name is not listed through.
    NTSTATUS status = plat::OpenAt(
        &state->directory, folder, SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
        FILE_SHARE_VALID_FLAGS, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT);
    if (NT_SUCCESS(status)) {
        ULONG attributes = 0;
        ULONG tag = 0;
        status = AttributeTagOf(state->directory, &attributes, &tag);
        if (NT_SUCCESS(status) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            status = STATUS_STOPPED_ON_SYMLINK;
        }
    }
    state->failure = status;
    if (!NT_SUCCESS(status) || !NextEntry(state, nullptr, true)) {
        PlatFindClose(state);
        return false;
    }
    return true;
}

bool PlatFindNext(DirEnumState* state) {
    return state->directory != nullptr && NextEntry(state, nullptr, false);
}

void PlatFindClose(DirEnumState* state) {
    if (state->directory != nullptr) {
        NtClose(state->directory);
    }
    CrtFree(state->path);
    state->directory = nullptr;
    state->path = nullptr;
    state->name = nullptr;
    state->capacity = 0;
}

bool PlatIsMachinePath(const char16_t* path) {
    FilePath name(path);
    if (!name.ok()) {
        return false;
    }
    const char16_t* text = name.name().Buffer;
    const size_t units = name.name().Length / sizeof(char16_t);
    const auto root_ends = [&](size_t at) { return units == at || text[at] == '\\'; };
    size_t at = 0;
    if (units >= 11 && plat::StartsWithIgnoreCase(text, u"\\SystemRoot") && root_ends(11)) {
        at = 11;
    } else if (units >= 6 && text[0] == '\\' && text[1] == '?' && text[2] == '?' &&
               text[3] == '\\' && text[5] == ':' && root_ends(6)) {
        char16_t link[] = u"\\??\\A:";
        link[4] = text[4];
        plat::ObjectName drive(link);
        HANDLE handle = nullptr;
        if (!NT_SUCCESS(
                NtOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, drive.attributes()))) {
            return false;
        }
        NtClose(handle);
        at = 6;
    } else {
        return false;
    }
    while (at < units) {
        const size_t start = ++at;
        while (at < units && text[at] != '\\') {
            ++at;
        }
        const size_t length = at - start;
        if ((length == 1 || length == 2) && text[start] == '.' &&
            (length == 1 || text[start + 1] == '.')) {
            return false;
        }
    }
    return true;
}

size_t PlatListDriveLetters(char16_t* out) {
    size_t count = 0;
    char16_t link[] = u"\\??\\A:";
    for (char16_t letter = 'A'; letter <= 'Z'; ++letter) {
        link[4] = letter;
        plat::ObjectName name(link);
        HANDLE handle = nullptr;
        if (NT_SUCCESS(NtOpenSymbolicLinkObject(&handle, SYMBOLIC_LINK_QUERY, name.attributes()))) {
            NtClose(handle);
            out[count++] = letter;
        }
    }
    out[count] = 0;
    return count;
}

namespace {

// The file a copy replaces, as itself, for its bytes and its access: what
// lets the copy narrow it where the program may, and its bytes alone where
// not (the narrowing then says so).
NTSTATUS OpenReplaced(const PlatPlace& at, HANDLE* file) {
    constexpr ACCESS_MASK kBytes = FILE_GENERIC_WRITE | FILE_READ_EA;
    NTSTATUS status = PlatCreatePlainFileAt(file, at, kBytes | WRITE_DAC | WRITE_OWNER,
                                            FILE_SHARE_READ, FILE_OPEN);
    if (status == STATUS_ACCESS_DENIED) {
        status = PlatCreatePlainFileAt(file, at, kBytes, FILE_SHARE_READ, FILE_OPEN);
    }
    return status;
}

// The target at `at`, a new file the program's alone (`made` its
// descriptor), or the file at its name narrowed to what `from` lets in
// (null: the program alone) and emptied; `*made_new` says which.
NTSTATUS OpenTarget(const PlatPlace& at, void* made, const plat::AccessForm* from, HANDLE* output,
                    bool* made_new, bool* alone) {
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    // A file gone between the looks is looked for once more.
    for (int tries = 0; tries < 2 && status == STATUS_OBJECT_NAME_COLLISION; ++tries) {
        status =
            plat::CreatePlainFileAt(output, at, kCopyWrites, FILE_SHARE_READ, FILE_CREATE, made);
        *made_new = NT_SUCCESS(status);
        if (status == STATUS_OBJECT_NAME_COLLISION) {
            status = OpenReplaced(at, output);
            status = status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_NAME_COLLISION : status;
        }
    }
    if (NT_SUCCESS(status) && !*made_new) {
        status = plat::NarrowReplaced(*output, from, alone);
        FILE_END_OF_FILE_INFORMATION end{};
        if (NT_SUCCESS(status)) {
            IO_STATUS_BLOCK io{};
            status = NtSetInformationFile(*output, &io, &end, sizeof end, FileEndOfFileInformation);
        }
        if (!NT_SUCCESS(status)) {
            NtClose(*output);
            *output = nullptr;
        }
    }
    return status;
}

}  // namespace

NTSTATUS PlatCopyFileAt(const PlatPlace& source, const LONGLONG* id, const char16_t* target,
                        char16_t** last_name, bool numbering, PlatMetLink* met,
                        PlatCopyAccess access, bool* alone) {
    if (last_name != nullptr) {
        *last_name = nullptr;
    }
    bool narrowed = false;
    alone = alone != nullptr ? alone : &narrowed;
    *alone = false;
    if (target == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE input = nullptr;
    NTSTATUS status = OpenSource(source, id, &input);
    PlatFileGrant grant{};
    if (status == STATUS_ACCESS_DENIED) {
        // Read is granted for the copy only, through the file's own handle
        // and recorded first; its own owner and DACL come back after.
        LONGLONG known = 0;
        status = id != nullptr ? STATUS_SUCCESS : PlatGetFileIdAt(source, &known);
        if (NT_SUCCESS(status)) {
            status = PlatGrantFileAccess(&grant, source, id != nullptr ? id : &known, GENERIC_READ);
        }
        if (NT_SUCCESS(status)) {
            status = OpenSource(source, id != nullptr ? id : &known, &input);
        }
    }
    // What the copy may let in: the source's own (its access list where a
    // grant opened it, not the grant), or the program alone.
    plat::AccessForm from{};
    const bool carried = access == kPlatCopySourceAccess;
    if (NT_SUCCESS(status) && carried) {
        status = plat::ReadAccessForm(input, grant.saved, &from);
    }
    plat::PrivateDescriptor mine(false);
    if (NT_SUCCESS(status)) {
        status = mine.status();
    }
    if (NT_SUCCESS(status)) {
        HANDLE output = nullptr;
        char16_t* name = nullptr;
        bool made_new = true;
        if (numbering) {
            status = CreateNumberedTarget(target, &name, &output, met, mine.descriptor());
        } else {
            PlatPlace at{};
            status = PlatOpenPlace(&at, target, met, true);
            LONGLONG from_id = 0;
            LONGLONG to_id = 0;
            if (NT_SUCCESS(status) && plat::FileIdOf(input, &from_id) &&
                NT_SUCCESS(PlatGetFileIdAt(at, &to_id)) && from_id == to_id) {
                // Replacing the source itself, by any of its names, would
                // empty it before the copy.
                status = STATUS_SHARING_VIOLATION;
            } else if (NT_SUCCESS(status)) {
                status = OpenTarget(at, mine.descriptor(), carried ? &from : nullptr, &output,
                                    &made_new, alone);
            }
            PlatClosePlace(&at);
            if (NT_SUCCESS(status)) {
                name = plat::CopyText(target, plat::TextLength(target));
            }
        }
        if (NT_SUCCESS(status)) {
            uint8_t chunk[kCopyChunk];
            status = plat::CopyContent(input, output, chunk, kCopyChunk);
        }
        if (NT_SUCCESS(status) && made_new && carried) {
            status = plat::GiveCopyAccess(output, from);
        }
        if (output != nullptr) {
            NtClose(output);
        }
        if (NT_SUCCESS(status) && last_name != nullptr) {
            *last_name = name;
        } else {
            CrtFree(name);
        }
    }
    plat::ForgetAccessForm(&from);
    if (input != nullptr) {
        NtClose(input);
    }
    PlatUndoFileGrant(&grant);
    return status;
}

NTSTATUS PlatCopyFile(const char16_t* source, const char16_t* target, char16_t** last_name,
                      bool numbering, PlatMetLink* met, bool* alone) {
    if (last_name != nullptr) {
        *last_name = nullptr;
    }
    if (source == nullptr || target == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, source, met, true);
    if (NT_SUCCESS(status)) {
        status = PlatCopyFileAt(place, nullptr, target, last_name, numbering, met,
                                kPlatCopySourceAccess, alone);
    }
    PlatClosePlace(&place);
    return status;
}

NTSTATUS PlatCreateFolders(const char16_t* path, bool including_last) {
    if (path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const size_t length = plat::TextLength(path);
    char16_t* prefix = plat::CopyText(path, length);
    if (prefix == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // After "X:\" the first backslash is the root's; NT and UNC forms reach
    // their volume through prefixes that are no folders, so only the deepest
    // folder's status decides.
    size_t start = length >= 3 && path[1] == ':' && path[2] == '\\' ? 3 : 0;
    NTSTATUS first_failure = STATUS_SUCCESS;
    NTSTATUS last = STATUS_OBJECT_NAME_INVALID;
    auto create = [&](size_t end) {
        prefix[end] = 0;
        HANDLE folder = nullptr;
        last = OpenFolder(prefix, &folder);
        if (NT_SUCCESS(last)) {
            NtClose(folder);
        } else if (NT_SUCCESS(first_failure)) {
            first_failure = last;
        }
        prefix[end] = path[end];
    };
    for (size_t i = start; i < length; ++i) {
        if (path[i] == '\\' && i > 0 && path[i - 1] != '\\') {
            create(i);
        }
    }
    if (including_last && length > 0 && path[length - 1] != '\\') {
        create(length);
    }
    CrtFree(prefix);
    return NT_SUCCESS(last) ? STATUS_SUCCESS : first_failure;
}

bool PlatIsOnReadOnlyVolume(const char16_t* path) {
    HANDLE file = nullptr;
    if (!NT_SUCCESS(plat::OpenPath(&file, path, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS,
                                   FILE_OPEN_REPARSE_POINT))) {
        return false;
    }
    // The fixed part is enough: the file system's name is not needed.
    FILE_FS_ATTRIBUTE_INFORMATION volume{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryVolumeInformationFile(file, &io, &volume, sizeof volume, FileFsAttributeInformation);
    NtClose(file);
    return (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) &&
           (volume.FileSystemAttributes & FILE_READ_ONLY_VOLUME) != 0;
}

bool PlatHasOtherNames(const PlatPlace& place) {
    HANDLE file = nullptr;
    if (!NT_SUCCESS(plat::OpenAt(&file, place, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, 0))) {
        return false;
    }
    const bool others = plat::NameCountOf(file) > 1;
    NtClose(file);
    return others;
}

namespace {

// The attributes and reparse tag of a file opened for them, which is closed.
NTSTATUS AttributeTagOfClosing(HANDLE file, ULONG* attributes, ULONG* tag) {
    const NTSTATUS status = AttributeTagOf(file, attributes, tag);
    NtClose(file);
    return status;
}

}  // namespace

NTSTATUS PlatQueryAttributeTagAt(const PlatPlace& place, ULONG* attributes, ULONG* tag) {
    HANDLE file = nullptr;
    const NTSTATUS status =
        plat::OpenAt(&file, place, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, 0);
    return NT_SUCCESS(status) ? AttributeTagOfClosing(file, attributes, tag) : status;
}

NTSTATUS PlatQueryAttributeTag(const char16_t* path, bool follow, ULONG* attributes, ULONG* tag) {
    HANDLE file = nullptr;
    const NTSTATUS status =
        plat::OpenPath(&file, path, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS,
                       follow ? 0 : FILE_OPEN_REPARSE_POINT);
    return NT_SUCCESS(status) ? AttributeTagOfClosing(file, attributes, tag) : status;
}

bool PlatIsLinkTag(ULONG tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

NTSTATUS PlatLostDisk(const char16_t* path) {
    ULONG attributes = 0;
    ULONG tag = 0;
    const NTSTATUS status = PlatQueryAttributeTag(path, false, &attributes, &tag);
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_IO_DEVICE_ERROR
               ? status
               : STATUS_SUCCESS;
}
