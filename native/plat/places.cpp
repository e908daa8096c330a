// Places: folders held open and what lies beneath them. A path is walked
// to its folder one name at a time beneath its drive, and every file or
// folder of a place is opened relative to the folder's handle.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/handle_steps.h"
#include "native/plat/internal.h"
#include "nt/object.h"

namespace plat {

NTSTATUS OpenBeneath(HANDLE* file, HANDLE folder, const char16_t* name, const Opening& how,
                     size_t units) {
    *file = nullptr;
    if (name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (units == kWholeName) {
        for (units = 0; units <= kMaxCountedUnits && name[units] != 0; ++units) {
        }
    }
    // A name cut to fit may name another object.
    if (units > kMaxCountedUnits) {
        return STATUS_NAME_TOO_LONG;
    }
    UNICODE_STRING text{static_cast<USHORT>(units * 2), static_cast<USHORT>(units * 2),
                        const_cast<char16_t*>(name)};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, how.made);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtCreateFile(file, how.access, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, how.share,
                     how.disposition, how.options, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        *file = nullptr;
    }
    return status;
}

NTSTATUS OpenPath(HANDLE* file, const char16_t* path, const Opening& how) {
    *file = nullptr;
    FilePath name(path);
    return name.ok() ? OpenBeneath(file, nullptr, name.name().Buffer, how,
                                   name.name().Length / sizeof(char16_t))
                     : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS FlushFolderOf(const char16_t* path) {
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, path);
    if (NT_SUCCESS(status)) {
        status = FlushFolder(place.folder);
    }
    PlatClosePlace(&place);
    return status;
}

NTSTATUS KeepIfFileId(HANDLE* file, LONGLONG id, NTSTATUS opened) {
    if (!NT_SUCCESS(opened)) {
        return opened;
    }
    LONGLONG found = 0;
    NTSTATUS status = QueryFileId(*file, &found);
    if (NT_SUCCESS(status) && found != id) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (!NT_SUCCESS(status)) {
        NtClose(*file);
        *file = nullptr;
        return status;
    }
    return opened;
}

NTSTATUS OpenPathWithId(HANDLE* file, const char16_t* path, ACCESS_MASK access,
                        const LONGLONG* id) {
    const NTSTATUS opened =
        OpenPath(file, path, {access, FILE_SHARE_VALID_FLAGS, FILE_OPEN_REPARSE_POINT});
    return id != nullptr ? KeepIfFileId(file, *id, opened) : opened;
}

NTSTATUS OpenAt(HANDLE* file, const PlatPlace& place, ACCESS_MASK access, ULONG share,
                ULONG options) {
    *file = nullptr;
    return place.folder == nullptr
               ? STATUS_INVALID_PARAMETER
               : OpenBeneath(file, place.folder, place.name,
                             {access, share, options | FILE_OPEN_REPARSE_POINT});
}

NTSTATUS OpenAtWithId(HANDLE* file, const PlatPlace& place, ACCESS_MASK access,
                      const LONGLONG* id) {
    const NTSTATUS opened = OpenAt(file, place, access, FILE_SHARE_VALID_FLAGS, 0);
    return id != nullptr ? KeepIfFileId(file, *id, opened) : opened;
}

}  // namespace plat

namespace {

using plat::AttributeTagOf;
using plat::FilePath;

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

// Units of "\SystemRoot" where an NT name starts with it, else 0.
size_t SystemRootUnits(const char16_t* text, size_t units) {
    const size_t first = units != 0 && text[0] == u'\\' ? PartEnd(text, units, 1) : 0;
    return first != 0 && IsPart(text, 1, first, u"SystemRoot") ? first : 0;
}

// How much of an NT name is opened by its name, as the root the walk starts
// from: "\SystemRoot", or a device with its backslash ("\??\D:\",
// "\Device\HarddiskVolume2\", "\Device\Harddisk0\Partition1\", a share
// "\??\UNC\server\share\"); 0 for a name without one.
size_t RootUnits(const char16_t* text, size_t units) {
    if (units == 0 || text[0] != u'\\') {
        return 0;
    }
    if (const size_t systemRoot = SystemRootUnits(text, units); systemRoot != 0) {
        return systemRoot;
    }
    const size_t first = PartEnd(text, units, 1);
    if (first >= units) {
        return 0;
    }
    size_t device = PartEnd(text, units, first + 1);
    if (device == first + 1) {
        return 0;
    }
    // A disk's partition is its volume, named below the disk.
    if (IsPart(text, 1, first, u"Device") && device - first - 1 > 8 &&
        plat::StartsWithIgnoreCase(text + first + 1, u"Harddisk") &&
        !plat::StartsWithIgnoreCase(text + first + 1, u"HarddiskVolume") && device < units) {
        const size_t partition = PartEnd(text, units, device + 1);
        if (partition > device + 1 && plat::StartsWithIgnoreCase(text + device + 1, u"Partition")) {
            device = partition;
        }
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
    // Only what no sharing and no list denies: a folder on the way that
    // another program holds unshared, or that this account may not list,
    // still leads on.
    return plat::OpenBeneath(part, folder, name,
                             {access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
                              options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT},
                             units);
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
    HANDLE folder = nullptr;
    NTSTATUS status =
        plat::OpenBeneath(&folder, nullptr, text,
                          {access | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
                           FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT},
                          root);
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

// The first `units` of an NT name with its "\??\" taken off: "\??\D:\u" is
// "D:\u", "\??\UNC\server\share\u" "\\server\share\u".
char16_t* ShownByPrefix(const char16_t* text, size_t units) {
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

// The target of the symbolic link object `name` (heap), or null.
char16_t* LinkTarget(const char16_t* name) {
    plat::ObjectName object(name);
    HANDLE link = nullptr;
    if (!object.ok() ||
        !NT_SUCCESS(NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, object.attributes()))) {
        return nullptr;
    }
    ULONG needed = 0;
    UNICODE_STRING target{0, 0, nullptr};
    NTSTATUS status = NtQuerySymbolicLinkObject(link, &target, &needed);
    char16_t* text = nullptr;
    if (status == STATUS_BUFFER_TOO_SMALL && needed >= 2 && needed <= 2 * plat::kMaxCountedUnits) {
        text = static_cast<char16_t*>(CrtAlloc(needed + 2));
        target = UNICODE_STRING{0, static_cast<USHORT>(needed), text};
        status = text != nullptr ? NtQuerySymbolicLinkObject(link, &target, &needed)
                                 : STATUS_INSUFFICIENT_RESOURCES;
    }
    NtClose(link);
    if (!NT_SUCCESS(status) || text == nullptr) {
        CrtFree(text);
        return nullptr;
    }
    text[target.Length / 2] = 0;
    return text;
}

}  // namespace

char16_t* plat::ShownPath(const char16_t* text, size_t units) {
    if (units >= 4 && plat::StartsWithIgnoreCase(text, u"\\??\\")) {
        return ShownByPrefix(text, units);
    }
    char16_t drive[] = u"\\??\\A:";
    char16_t* shown = nullptr;
    for (char16_t letter = u'A'; letter <= u'Z' && shown == nullptr; ++letter) {
        drive[4] = letter;
        char16_t* target = LinkTarget(drive);
        const size_t length = target != nullptr ? plat::TextLength(target) : 0;
        bool same = length != 0 && length <= units && (length == units || text[length] == u'\\');
        for (size_t i = 0; i < length && same; ++i) {
            same = plat::AsciiUpper(text[i]) == plat::AsciiUpper(target[i]);
        }
        CrtFree(target);
        if (same) {
            shown = static_cast<char16_t*>(CrtAlloc((2 + units - length + 1) * sizeof(char16_t)));
            if (shown == nullptr) {
                return nullptr;
            }
            shown[0] = letter;
            shown[1] = u':';
            CrtMemCpy(shown + 2, text + length, (units - length) * sizeof(char16_t));
            shown[2 + units - length] = 0;
        }
    }
    return shown != nullptr ? shown : ShownByPrefix(text, units);
}

namespace {

// The NT name a path is walked by: its own, or where it starts with
// "\SystemRoot" (the Windows folder's link, no drive of its own) the link's
// target and the rest of it, so that the walk starts at the drive the
// Windows folder lies on and meets a link at the Windows folder, or on its
// way, as any other.
class WalkedName {
public:
    WalkedName(const char16_t* text, size_t units) : text_(text), units_(units) {
        const size_t systemRoot = SystemRootUnits(text, units);
        char16_t* target = systemRoot != 0 ? LinkTarget(u"\\SystemRoot") : nullptr;
        const size_t targetUnits = target != nullptr ? plat::TextLength(target) : 0;
        const size_t expandedUnits = targetUnits + units - systemRoot;
        char16_t* expanded =
            targetUnits != 0 && expandedUnits <= plat::kMaxCountedUnits
                ? static_cast<char16_t*>(CrtAlloc((expandedUnits + 1) * sizeof(char16_t)))
                : nullptr;
        if (expanded != nullptr) {
            CrtMemCpy(expanded, target, targetUnits * sizeof(char16_t));
            CrtMemCpy(expanded + targetUnits, text + systemRoot,
                      (units - systemRoot) * sizeof(char16_t));
            expanded[expandedUnits] = 0;
            // A target that names no drive is opened by its name, as
            // "\SystemRoot" always was.
            if (RootUnits(expanded, expandedUnits) != 0) {
                expanded_ = expanded;
                text_ = expanded;
                units_ = expandedUnits;
                systemRoot_ = systemRoot;
                target_ = targetUnits;
                expanded = nullptr;
            }
        }
        CrtFree(expanded);
        CrtFree(target);
    }
    ~WalkedName() { CrtFree(expanded_); }
    WalkedName(const WalkedName&) = delete;
    WalkedName& operator=(const WalkedName&) = delete;

    const char16_t* text() const { return text_; }
    size_t units() const { return units_; }
    // The first `end` units, as the user names them: within the Windows
    // folder's own path by its drive ("C:\WINDOWS"), below it as the path
    // was given ("\SystemRoot\lw").
    char16_t* Shown(size_t end) const {
        if (expanded_ == nullptr) {
            return plat::ShownPath(text_, end);
        }
        if (end <= target_) {
            return plat::ShownPath(expanded_, end);
        }
        char16_t* shown =
            static_cast<char16_t*>(CrtAlloc((systemRoot_ + end - target_ + 1) * sizeof(char16_t)));
        if (shown != nullptr) {
            CrtMemCpy(shown, u"\\SystemRoot", systemRoot_ * sizeof(char16_t));
            CrtMemCpy(shown + systemRoot_, expanded_ + target_, (end - target_) * sizeof(char16_t));
            shown[systemRoot_ + end - target_] = 0;
        }
        return shown;
    }

private:
    const char16_t* text_;
    size_t units_;
    char16_t* expanded_ = nullptr;
    size_t systemRoot_ = 0;
    size_t target_ = 0;
};

}  // namespace

char16_t* PlatShownPath(const char16_t* path) {
    FilePath nt(path);
    if (path == nullptr || !nt.ok()) {
        return nullptr;
    }
    const WalkedName walked(nt.name().Buffer, nt.name().Length / sizeof(char16_t));
    return walked.Shown(walked.units());
}

void PlatForgetLink(PlatMetLink* met) {
    CrtFree(met->path);
    CrtFree(met->link);
    *met = PlatMetLink{};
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
    const WalkedName walked(nt.name().Buffer, nt.name().Length / sizeof(char16_t));
    const char16_t* text = walked.text();
    const size_t units = walked.units();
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
            met->link = walked.Shown(linkEnd);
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

namespace {

// The entries of `folder` that `part` names when case is ignored, ", "
// between them (heap), or null.
char16_t* EntriesNamed(HANDLE folder, const char16_t* part, size_t units) {
    UNICODE_STRING filter{static_cast<USHORT>(units * 2), static_cast<USHORT>(units * 2),
                          const_cast<char16_t*>(part)};
    alignas(8) uint8_t buffer[4096];
    char16_t* entries = nullptr;
    for (bool restart = true;; restart = false) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = NtQueryDirectoryFile(
            folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, FileDirectoryInformation,
            FALSE_B, restart ? &filter : nullptr, restart ? TRUE_B : FALSE_B);
        if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) {
            return entries;
        }
        if (!NT_SUCCESS(status)) {
            CrtFree(entries);
            return nullptr;
        }
        plat::Listed entry{};
        for (size_t at = 0;; at += entry.next) {
            if (!plat::ReadListed(buffer, sizeof buffer, io.Information, at,
                                  FileDirectoryInformation, &entry)) {
                CrtFree(entries);
                return nullptr;
            }
            char16_t* name = plat::CopyText(entry.name, entry.units);
            char16_t* joined = name == nullptr || entries == nullptr
                                   ? name
                                   : plat::JoinTexts(entries, u", ", name);
            if (joined != name) {
                CrtFree(name);
            }
            CrtFree(entries);
            entries = joined;
            if (entries == nullptr) {
                return nullptr;
            }
            if (entry.next == 0) {
                break;
            }
        }
    }
}

}  // namespace

void PlatFindCaseClash(const char16_t* path, PlatCaseClash* clash) {
    *clash = PlatCaseClash{};
    FilePath nt(path);
    if (path == nullptr || !nt.ok()) {
        return;
    }
    const WalkedName walked(nt.name().Buffer, nt.name().Length / sizeof(char16_t));
    const char16_t* text = walked.text();
    const size_t units = walked.units();
    const size_t root = RootUnits(text, units);
    if (root == 0) {
        return;
    }
    HANDLE folder = nullptr;
    NTSTATUS status =
        OpenPart(&folder, nullptr, text, root, FILE_DIRECTORY_FILE, FILE_LIST_DIRECTORY);
    for (size_t at = root; NT_SUCCESS(status) && at < units;) {
        if (text[at] == u'\\') {
            ++at;
        }
        const size_t end = PartEnd(text, units, at);
        HANDLE next = nullptr;
        status = IsWalkablePart(text + at, end - at)
                     ? OpenPart(&next, folder, text + at, end - at, FILE_DIRECTORY_FILE,
                                FILE_LIST_DIRECTORY)
                     : STATUS_OBJECT_PATH_SYNTAX_BAD;
        if (status == STATUS_CASE_DIFFERING_NAMES_IN_DIR) {
            clash->entries = EntriesNamed(folder, text + at, end - at);
            clash->name = clash->entries != nullptr ? walked.Shown(end) : nullptr;
            if (clash->name == nullptr) {
                PlatForgetCaseClash(clash);
            }
        } else if (NT_SUCCESS(status) && IsLink(next)) {
            NtClose(next);
            status = STATUS_STOPPED_ON_SYMLINK;
        }
        if (NT_SUCCESS(status)) {
            NtClose(folder);
            folder = next;
        }
        at = end;
    }
    if (folder != nullptr) {
        NtClose(folder);
    }
}

void PlatForgetCaseClash(PlatCaseClash* clash) {
    CrtFree(clash->name);
    CrtFree(clash->entries);
    *clash = PlatCaseClash{};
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
        status = plat::QueryFileId(file, id);
        NtClose(file);
    }
    return status;
}

NTSTATUS PlatOpenFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access, ULONG share) {
    *handle = nullptr;
    return place.folder == nullptr
               ? STATUS_INVALID_PARAMETER
               : plat::OpenBeneath(handle, place.folder, place.name,
                                   {access, share, FILE_SYNCHRONOUS_IO_NONALERT});
}

NTSTATUS PlatCreatePlainFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access,
                               ULONG share, ULONG disposition) {
    return plat::CreatePlainFileAt(handle, place, access, share, disposition, nullptr);
}

NTSTATUS plat::CreatePlainFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access,
                                 ULONG share, ULONG disposition, void* made) {
    *handle = nullptr;
    if (place.folder == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    HANDLE file = nullptr;
    NTSTATUS status = plat::OpenBeneath(
        &file, place.folder, place.name,
        {access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, share,
         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
         disposition, made});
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
