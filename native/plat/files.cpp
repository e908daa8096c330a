// Files and folders: opening by path, drive letters, copying, creating
// folders, keeping and restoring attributes.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/handle_steps.h"
#include "native/plat/internal.h"
#include "nt/object.h"
#include "nt/security.h"

NTSTATUS plat::AttributeTagOf(HANDLE file, ULONG* attributes, ULONG* tag) {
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

namespace {

using plat::AttributeTagOf;
using plat::FilePath;

constexpr ULONG kCopyChunk = 4096;
constexpr unsigned kCopyNumbers = 100;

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
    return plat::OpenPath(folder, path,
                          {SYNCHRONIZE | FILE_LIST_DIRECTORY, FILE_SHARE_READ,
                           FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT, FILE_OPEN_IF});
}

}  // namespace

NTSTATUS PlatOpenFile(HANDLE* handle, const char16_t* path, ACCESS_MASK access, ULONG share,
                      ULONG disposition) {
    if (handle != nullptr) {
        *handle = nullptr;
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
    NTSTATUS status = plat::OpenPath(&file, path, {access, share, options, disposition & 0xFFFF});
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

NTSTATUS PlatCopyFileAt(const PlatPlace& source, const LONGLONG* id, const char16_t* target,
                        char16_t** last_name, bool numbering, PlatMetLink* met,
                        PlatCopyAccess access) {
    if (last_name != nullptr) {
        *last_name = nullptr;
    }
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
    // grant opened it, not the grant), or the program alone. Its POSIX form
    // counts only where its disk's says who may use it.
    PlatAccessForm from{};
    const bool carried = access == kPlatCopySourceAccess;
    FILE_STAT_LX_INFORMATION lx{};
    if (NT_SUCCESS(status) && carried) {
        status = plat::ReadAccessForm(input, grant.saved, false, &from);
        from.host = from.host && plat::HostFormCounts(input, &lx);
    }
    char16_t* name = nullptr;
    if (NT_SUCCESS(status) && numbering) {
        plat::PrivateDescriptor mine(false);
        HANDLE output = nullptr;
        status = mine.status();
        if (NT_SUCCESS(status)) {
            status = CreateNumberedTarget(target, &name, &output, met, mine.descriptor());
        }
        if (NT_SUCCESS(status)) {
            uint8_t chunk[kCopyChunk];
            status = plat::CopyContent(input, output, chunk, kCopyChunk);
        }
        if (NT_SUCCESS(status)) {
            status = plat::FlushThrough(output);
        }
        if (NT_SUCCESS(status) && carried) {
            status = plat::GiveAccess(output, from, plat::HostFormCounts(output, &lx), nullptr);
            if (NT_SUCCESS(status)) {
                status = plat::FlushThrough(output);
            }
        }
        if (NT_SUCCESS(status)) {
            // Its name too.
            status = plat::FlushFolderOf(name);
        }
        if (output != nullptr) {
            NtClose(output);
        }
    } else if (NT_SUCCESS(status)) {
        PlatPlace at{};
        status = PlatOpenPlace(&at, target, met, true);
        LONGLONG from_id = 0;
        LONGLONG to_id = 0;
        if (NT_SUCCESS(status) && NT_SUCCESS(plat::QueryFileId(input, &from_id)) &&
            NT_SUCCESS(PlatGetFileIdAt(at, &to_id)) && from_id == to_id) {
            // The source itself, by any of its names, is no copy of it.
            status = STATUS_SHARING_VIOLATION;
        } else if (NT_SUCCESS(status)) {
            status = plat::CopyOnto(at, input, &from);
        }
        PlatClosePlace(&at);
        if (NT_SUCCESS(status)) {
            name = plat::CopyText(target, plat::TextLength(target));
        }
    }
    if (NT_SUCCESS(status) && last_name != nullptr) {
        *last_name = name;
    } else {
        CrtFree(name);
    }
    plat::ForgetAccessForm(&from);
    if (input != nullptr) {
        NtClose(input);
    }
    // A source the copy opened up whose own access list its disk did not
    // save back fails the copy: its record waits, and the caller says so.
    bool unsaved = false;
    const NTSTATUS undone = PlatUndoFileGrant(&grant, &unsaved);
    return NT_SUCCESS(status) && unsaved ? undone : status;
}

NTSTATUS PlatCopyFile(const char16_t* source, const char16_t* target, char16_t** last_name,
                      bool numbering, PlatMetLink* met) {
    if (last_name != nullptr) {
        *last_name = nullptr;
    }
    if (source == nullptr || target == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, source, met, true);
    if (NT_SUCCESS(status)) {
        status = PlatCopyFileAt(place, nullptr, target, last_name, numbering, met);
    }
    PlatClosePlace(&place);
    return status;
}

NTSTATUS PlatOwnFileRefusal(HANDLE file) {
    if (plat::NameCountOf(file) > 1) {
        return STATUS_TOO_MANY_LINKS;
    }
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    if (user == nullptr) {
        return status;
    }
    void* descriptor = plat::QuerySecurity(file, OWNER_SECURITY_INFORMATION, &status);
    if (descriptor != nullptr) {
        status = plat::OwnedByTrusted(descriptor, user->User.Sid) ? STATUS_SUCCESS
                                                                  : STATUS_INVALID_OWNER;
    } else if (status == STATUS_NOT_SUPPORTED || status == STATUS_INVALID_DEVICE_REQUEST) {
        status = STATUS_SUCCESS;
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    CrtFree(descriptor);
    CrtFree(user);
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
    if (!NT_SUCCESS(plat::OpenPath(
            &file, path,
            {FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, FILE_OPEN_REPARSE_POINT}))) {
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
    const NTSTATUS status = plat::OpenPath(
        &file, path,
        {FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, follow ? 0 : FILE_OPEN_REPARSE_POINT});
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
