// DOS paths, the current directory and the DOS names of host folders.
#include <algorithm>
#include <string_view>
#include <vector>

#include "nt/file.h"
#include "nt/posix/host.h"
#include "nt/posix/kernel.h"
#include "nt/posix/names.h"

namespace standin {
namespace {

// A UNICODE_STRING holds at most 32767 units with room for the NUL.
constexpr size_t kMaxNameUnits = 32766;

bool IsSeparator(char16_t c) {
    return c == '\\' || c == '/';
}
bool IsLetter(char16_t c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
char16_t Upper(char16_t c) {
    return static_cast<char16_t>(c & ~0x20);
}

// The next component of `path` from `at`, skipping separators before it.
std::u16string_view NextPart(std::u16string_view path, size_t* at) {
    while (*at < path.size() && IsSeparator(path[*at])) {
        ++*at;
    }
    const size_t start = *at;
    while (*at < path.size() && !IsSeparator(path[*at])) {
        ++*at;
    }
    return path.substr(start, *at - start);
}

// Appends the components of `rest` to `out`, which holds a root without a
// trailing separator, "." and ".." taken by the text but never above the
// root. A root followed by nothing gets a separator when
// `separator_after_root`.
void AppendNormalized(std::u16string* out, std::u16string_view rest, bool separator_after_root) {
    const std::vector<std::u16string_view> parts = DosNamesByText(rest);
    for (const std::u16string_view part : parts) {
        *out += u'\\';
        *out += part;
    }
    const bool trailing = !rest.empty() && IsSeparator(rest.back());
    if ((parts.empty() && separator_after_root) || (!parts.empty() && trailing)) {
        *out += u'\\';
    }
}

// The NT name of a full DOS path: "X:\...", "\\server\share\...", "\\.\..."
// or "\\?\...".
bool FullDosToNt(std::u16string_view full, std::u16string* nt) {
    *nt = u"\\??\\";
    if (full.size() >= 4 && full[0] == '\\' && full[1] == '\\' && full[2] == '?' &&
        full[3] == '\\') {
        *nt += full.substr(4);  // taken as it is
        return true;
    }
    if (full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1])) {
        size_t at = 2;
        if (full.size() >= 4 && (full[2] == '.' || full[2] == '?') && IsSeparator(full[3])) {
            at = 4;
            const std::u16string_view device = NextPart(full, &at);
            if (device.empty()) {
                return false;
            }
            *nt += device;
            AppendNormalized(nt, full.substr(at), false);
            return true;
        }
        const std::u16string_view server = NextPart(full, &at);
        const std::u16string_view share = NextPart(full, &at);
        if (server.empty()) {
            return false;
        }
        *nt += u"UNC\\";
        *nt += server;
        if (!share.empty()) {
            *nt += u'\\';
            *nt += share;
        }
        AppendNormalized(nt, full.substr(at), false);
        return true;
    }
    if (full.size() >= 3 && IsLetter(full[0]) && full[1] == ':' && IsSeparator(full[2])) {
        *nt += Upper(full[0]);
        *nt += u':';
        AppendNormalized(nt, full.substr(2), true);
        return true;
    }
    return false;
}

// "X:" or "\\server\share" of a full DOS path.
std::u16string_view RootOf(std::u16string_view full) {
    if (full.size() >= 2 && IsLetter(full[0]) && full[1] == ':') {
        return full.substr(0, 2);
    }
    if (full.size() >= 2 && IsSeparator(full[0]) && IsSeparator(full[1])) {
        size_t at = 2;
        NextPart(full, &at);
        NextPart(full, &at);
        return full.substr(0, at);
    }
    return {};
}

std::u16string_view CurrentDirectory() {
    const UNICODE_STRING& text = NtCurrentPeb()->ProcessParameters->CurrentDirectoryPath;
    return std::u16string_view(text.Buffer, text.Length / 2);
}

bool DosToNt(std::u16string_view path, std::u16string_view current, std::u16string* nt) {
    if (path.empty()) {
        return false;
    }
    if (IsSeparator(path[0]) && path.size() >= 2 && IsSeparator(path[1])) {
        return FullDosToNt(path, nt);
    }
    if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') {
        if (path.size() >= 3 && IsSeparator(path[2])) {
            return FullDosToNt(path, nt);
        }
        // Drive-relative: from the current directory when it is on that
        // drive, else from the drive's root.
        std::u16string full;
        if (current.size() >= 2 && Upper(current[0]) == Upper(path[0]) && current[1] == ':') {
            full = std::u16string(current) + u"\\";
        } else {
            full = std::u16string(1, path[0]) + u":\\";
        }
        full += path.substr(2);
        return FullDosToNt(full, nt);
    }
    if (IsSeparator(path[0])) {
        const std::u16string_view root = RootOf(current);
        return !root.empty() && FullDosToNt(std::u16string(root) + std::u16string(path), nt);
    }
    return !current.empty() &&
           FullDosToNt(std::u16string(current) + u"\\" + std::u16string(path), nt);
}

bool CopyToHeap(std::u16string_view text, UNICODE_STRING* out) {
    auto* buffer = static_cast<WCHAR*>(
        RtlAllocateHeap(NtCurrentPeb()->ProcessHeap, 0, (text.size() + 1) * sizeof(WCHAR)));
    if (buffer == nullptr) {
        return false;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(text.size() * 2);
    out->MaximumLength = static_cast<USHORT>((text.size() + 1) * 2);
    return true;
}

// How many of `parts` the drive's folder takes (as the machine names it, or
// as the host resolved it when the machine was set up), compared by text; 0
// when the path does not lie in it.
size_t DriveFolderParts(const Volume& volume, const std::vector<std::string_view>& parts) {
    size_t best = 0;
    for (const std::string* folder : {&volume.host_root, &volume.real_root}) {
        if (folder->empty()) {
            continue;
        }
        const std::vector<std::string_view> head = HostNamesByText(*folder);
        if (!head.empty() && head.size() <= parts.size() &&
            std::equal(head.begin(), head.end(), parts.begin())) {
            best = std::max(best, head.size());
        }
    }
    return best;
}

}  // namespace

void SetCurrentDirectoryText(std::u16string_view dos) {
    UNICODE_STRING& current = NtCurrentPeb()->ProcessParameters->CurrentDirectoryPath;
    RtlFreeUnicodeString(&current);
    if (dos.empty()) {
        return;
    }
    std::u16string text(dos);
    if (text.back() != '\\') {
        text += u'\\';
    }
    CopyToHeap(text, &current);
}

bool HostPathToDos(Kernel& k, std::string_view host_path, std::u16string* dos) {
    if (host_path.empty() || host_path.front() != '/') {
        return false;
    }
    const std::vector<std::string_view> parts = HostNamesByText(host_path);
    const Volume* best = nullptr;
    size_t best_parts = 0;
    for (const Object* object : k.names) {
        if (object->type != &kVolumeType) {
            continue;
        }
        const auto* volume = static_cast<const Volume*>(object);
        if (volume->letter == u'Z') {
            continue;
        }
        const size_t taken = DriveFolderParts(*volume, parts);
        if (taken > best_parts) {
            best = volume;
            best_parts = taken;
        }
    }
    *dos = best != nullptr ? std::u16string(1, best->letter) + u":" : u"Z:";
    for (size_t i = best_parts; i < parts.size(); ++i) {
        *dos += u'\\';
        *dos += HostNameToNt(parts[i]);
    }
    if (best_parts == parts.size()) {
        *dos += u'\\';
    }
    return true;
}

}  // namespace standin

using namespace standin;

BOOLEAN NTAPI RtlDosPathNameToNtPathName_U(const WCHAR* dos_name, UNICODE_STRING* nt_name,
                                           WCHAR** file_part, PVOID reserved) {
    if (dos_name == nullptr || nt_name == nullptr || reserved != nullptr) {
        return FALSE_B;
    }
    if (CurrentDirectory().empty()) {
        KernelLock lock;  // setting the machine up sets the current directory
    }
    std::u16string nt;
    if (!DosToNt(dos_name, CurrentDirectory(), &nt) || nt.size() > kMaxNameUnits ||
        !CopyToHeap(nt, nt_name)) {
        return FALSE_B;
    }
    if (file_part != nullptr) {
        *file_part = nt.back() == '\\' ? nullptr : nt_name->Buffer + nt.rfind('\\') + 1;
    }
    return TRUE_B;
}

NTSTATUS NTAPI RtlSetCurrentDirectory_U(UNICODE_STRING* path) {
    if (path == nullptr || path->Length % 2 != 0 ||
        (path->Length != 0 && path->Buffer == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string dos(path->Buffer, path->Length / 2);
    UNICODE_STRING nt{};
    if (!RtlDosPathNameToNtPathName_U(dos.c_str(), &nt, nullptr, nullptr)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE folder = nullptr;
    const NTSTATUS status =
        NtOpenFile(&folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io,
                   FILE_SHARE_VALID_FLAGS, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    std::u16string_view full(nt.Buffer, nt.Length / 2);
    full.remove_prefix(4);  // "\??\"
    std::u16string text = full.substr(0, 4) == u"UNC\\" ? u"\\\\" + std::u16string(full.substr(4))
                                                        : std::u16string(full);
    RtlFreeUnicodeString(&nt);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    NtClose(folder);
    SetCurrentDirectoryText(text);
    return STATUS_SUCCESS;
}

bool StandInHostPathToDos(std::string_view host_path, std::u16string* dos) {
    KernelLock lock;
    return HostPathToDos(lock.k, host_path, dos);
}

std::string StandInHostPathByText(std::string_view host_path) {
    const std::string path = HostPathByText(host_path);
    return path.empty() ? "/" : path;
}

NTSTATUS StandInSetCurrentDirectoryFromHost() {
    std::u16string dos;
    if (!StandInHostPathToDos(HostWorkingFolder(), &dos)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    UNICODE_STRING text{static_cast<USHORT>(dos.size() * 2), static_cast<USHORT>(dos.size() * 2),
                        dos.data()};
    return RtlSetCurrentDirectory_U(&text);
}
