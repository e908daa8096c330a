// Heals on a work copy: the file's bytes copied beside it, healed there, and
// the copy renamed over the file in one step.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/shared.h"
#include "nt/security.h"

namespace {

constexpr unsigned kWorkNameTries = 256;
constexpr ULONG kCopyChunk = 64 * 1024;
constexpr SECURITY_INFORMATION kCarriedSecurity =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Where the NT name's last component starts; 0 when it has no folder.
size_t NameStart(const UNICODE_STRING& path) {
    for (size_t i = path.Length / 2; i > 0; --i) {
        if (path.Buffer[i - 1] == u'\\') {
            return i;
        }
    }
    return 0;
}

// The folder of an NT name: its text up to the last backslash, which a
// drive's root keeps ("\??\C:\").
NTSTATUS OpenFolder(const UNICODE_STRING& path, size_t nameStart, HANDLE* folder) {
    size_t units = nameStart - 1;
    if (units > 0 && path.Buffer[units - 1] == u':') {
        ++units;
    }
    UNICODE_STRING name{static_cast<USHORT>(units * 2), static_cast<USHORT>(units * 2),
                        path.Buffer};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    return NtOpenFile(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io,
                      FILE_SHARE_VALID_FLAGS, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
}

// A link at the name is opened as itself, so that nothing is done through
// it: its own id is never the id of the file that was scanned.
NTSTATUS OpenInFolder(HANDLE folder, const char16_t* name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, HANDLE* file) {
    plat::ObjectName object(name, folder);
    if (!object.ok()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    IO_STATUS_BLOCK io{};
    return NtCreateFile(file, access | SYNCHRONIZE, object.attributes(), &io, nullptr,
                        FILE_ATTRIBUTE_NORMAL, share, disposition,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                            FILE_OPEN_REPARSE_POINT,
                        nullptr, 0);
}

// A new file "zamtorXXXX.heal" in the folder, never one that is there.
NTSTATUS CreateWorkFile(HANDLE folder, HANDLE* work) {
    LUID luid{};
    NTSTATUS status = NtAllocateLocallyUniqueId(&luid);
    uint32_t seed = luid.LowPart ^ static_cast<uint32_t>(luid.HighPart);
    for (unsigned attempt = 0; NT_SUCCESS(status) && attempt < kWorkNameTries; ++attempt, ++seed) {
        char16_t name[16];
        plat::FormatText(name, sizeof name / sizeof *name, u"zamtor%04X.heal", seed & 0xFFFF);
        status = OpenInFolder(folder, name,
                              GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER, 0,
                              FILE_CREATE, work);
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            return status;
        }
    }
    return status;
}

NTSTATUS CopyBytes(HANDLE from, HANDLE to) {
    auto* chunk = static_cast<uint8_t*>(CrtAlloc(kCopyChunk));
    if (chunk == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = plat::CopyContent(from, to, chunk, kCopyChunk);
    CrtFree(chunk);
    return status;
}

NTSTATUS SetInformation(HANDLE file, const void* information, ULONG length,
                        FILE_INFORMATION_CLASS information_class) {
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, const_cast<void*>(information), length,
                                information_class);
}

// The file's owner, group and access list. An owner that this process may
// not give is left as it is; a list that cannot be given fails the heal,
// which never changes who may use the file.
NTSTATUS CarrySecurity(HANDLE work, void* descriptor) {
    if (descriptor == nullptr) {
        return STATUS_SUCCESS;  // a file system that keeps none
    }
    const NTSTATUS status = NtSetSecurityObject(work, kCarriedSecurity, descriptor);
    if (status == STATUS_INVALID_OWNER || status == STATUS_PRIVILEGE_NOT_HELD ||
        status == STATUS_ACCESS_DENIED) {
        return NtSetSecurityObject(work, kCarriedSecurity & ~OWNER_SECURITY_INFORMATION,
                                   descriptor);
    }
    return status;
}

// The name is taken in the folder the copy was made in, through its handle,
// so the copy replaces the file there whatever has been renamed since.
NTSTATUS RenameOver(HANDLE work, HANDLE folder, const char16_t* name) {
    const size_t bytes = plat::TextLength(name) * sizeof(char16_t);
    const size_t length = offsetof(FILE_RENAME_INFORMATION, FileName) + bytes;
    auto* rename = static_cast<FILE_RENAME_INFORMATION*>(CrtAlloc(length));
    if (rename == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CrtMemSet(rename, 0, length);
    rename->ReplaceIfExists = TRUE_B;
    rename->RootDirectory = folder;
    rename->FileNameLength = static_cast<ULONG>(bytes);
    CrtMemCpy(rename->FileName, name, bytes);
    const NTSTATUS status =
        SetInformation(work, rename, static_cast<ULONG>(length), FileRenameInformation);
    CrtFree(rename);
    return status;
}

void Release(PlatWorkCopy* copy) {
    for (HANDLE* handle : {&copy->work, &copy->folder}) {
        if (*handle != nullptr) {
            NtClose(*handle);
            *handle = nullptr;
        }
    }
    CrtFree(copy->security);
    copy->security = nullptr;
    CrtFree(copy->name);
    copy->name = nullptr;
}

}  // namespace

NTSTATUS PlatCreateWorkCopy(PlatWorkCopy* copy, const char16_t* path, LONGLONG id) {
    *copy = PlatWorkCopy{};
    plat::FilePath nt(path);
    if (!nt.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const size_t nameStart = NameStart(nt.name());
    const size_t nameUnits = nt.name().Length / 2 - nameStart;
    if (nameStart < 2 || nameUnits == 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    copy->name = plat::CopyText(nt.name().Buffer + nameStart, nameUnits);
    NTSTATUS status =
        copy->name != nullptr ? OpenFolder(nt.name(), nameStart, &copy->folder) : STATUS_NO_MEMORY;
    HANDLE original = nullptr;
    if (NT_SUCCESS(status)) {
        status = OpenInFolder(copy->folder, copy->name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ, FILE_OPEN, &original);
    }
    LONGLONG found = 0;
    if (NT_SUCCESS(status) && (!plat::FileIdOf(original, &found) || found != id)) {
        status = STATUS_OBJECT_NAME_NOT_FOUND;  // not the file that was scanned
    }
    if (NT_SUCCESS(status)) {
        NTSTATUS queried = STATUS_SUCCESS;
        copy->security = plat::QuerySecurity(original, kCarriedSecurity, &queried);
        status = CreateWorkFile(copy->folder, &copy->work);
    }
    if (NT_SUCCESS(status)) {
        status = CopyBytes(original, copy->work);
    }
    if (original != nullptr) {
        NtClose(original);
    }
    if (!NT_SUCCESS(status)) {
        PlatDiscardWorkCopy(copy);
    }
    return status;
}

NTSTATUS PlatReplaceByWorkCopy(PlatWorkCopy* copy, const FILE_BASIC_INFORMATION* basic) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtFlushBuffersFile(copy->work, &io);
    if (NT_SUCCESS(status) && basic != nullptr) {
        // Read-only waits for the caller, after the rename: not every file
        // system lets a read-only file take another's place.
        FILE_BASIC_INFORMATION writable = *basic;
        writable.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
        if (writable.FileAttributes == 0) {
            writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        status = SetInformation(copy->work, &writable, sizeof writable, FileBasicInformation);
    }
    if (NT_SUCCESS(status)) {
        status = CarrySecurity(copy->work, copy->security);
    }
    if (NT_SUCCESS(status)) {
        status = RenameOver(copy->work, copy->folder, copy->name);
    }
    if (!NT_SUCCESS(status)) {
        PlatDiscardWorkCopy(copy);
        return status;
    }
    Release(copy);
    return status;
}

void PlatDiscardWorkCopy(PlatWorkCopy* copy) {
    if (copy->work != nullptr) {
        FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
        SetInformation(copy->work, &disposition, sizeof disposition, FileDispositionInformation);
    }
    Release(copy);
}

bool PlatIsWorkCopyName(const char16_t* name) {
    return IsScratchName(name, static_cast<uint32_t>(plat::TextLength(name)), u".heal");
}
