// Text and path utilities of the platform layer.
#include <cstdarg>

#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "nt/security.h"

namespace {

// Entry 0 of the native program's argument list while the run lasts; the
// entry point owns the text.
const char16_t* g_program_path = nullptr;

}  // namespace

namespace plat {

size_t TextLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

char16_t AsciiUpper(char16_t unit) {
    return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - 0x20) : unit;
}

bool EqualsIgnoreCase(const char16_t* a, const char16_t* b) {
    return EqualsFolded(a, b, AsciiUpper);
}

bool EqualsFolded(const char16_t* a, const char16_t* b, char16_t (*fold)(char16_t)) {
    for (;; ++a, ++b) {
        if (fold(*a) != fold(*b)) {
            return false;
        }
        if (*a == 0) {
            return true;
        }
    }
}

bool StartsWithIgnoreCase(const char16_t* text, const char16_t* prefix) {
    for (; *prefix != 0; ++text, ++prefix) {
        if (AsciiUpper(*text) != AsciiUpper(*prefix)) {
            return false;
        }
    }
    return true;
}

size_t NameStartOf(const char16_t* path) {
    size_t start = 0;
    for (size_t i = 0; path[i] != 0; ++i) {
        if (path[i] == u'\\') {
            start = i + 1;
        }
    }
    return start > 1 && path[start] != 0 ? start : 0;
}

namespace {

// Whether `name` is "zamtor", `digits` hexadecimal digits and `ending`.
bool IsOwnName(const char16_t* name, size_t digits, const char16_t* ending) {
    constexpr size_t kPrefixUnits = sizeof kWorkPrefix / 2 - 1;
    if (TextLength(name) != kPrefixUnits + digits + TextLength(ending) ||
        !StartsWithIgnoreCase(name, kWorkPrefix) ||
        !EqualsIgnoreCase(name + kPrefixUnits + digits, ending)) {
        return false;
    }
    for (size_t i = kPrefixUnits; i < kPrefixUnits + digits; ++i) {
        const char16_t unit = AsciiUpper(name[i]);
        if (!((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsWorkName(const char16_t* name, const char16_t* ending) {
    return IsOwnName(name, kWorkDigits, ending);
}

bool IsTemporaryName(const char16_t* name) {
    return IsOwnName(name, 4, u".tmp");
}

char16_t* CopyText(const char16_t* text, size_t length) {
    if (length >= SIZE_MAX / sizeof(char16_t)) {
        return nullptr;
    }
    auto* copy = static_cast<char16_t*>(CrtAlloc((length + 1) * sizeof(char16_t)));
    if (copy != nullptr) {
        CrtMemCpy(copy, text, length * sizeof(char16_t));
        copy[length] = 0;
    }
    return copy;
}

char16_t* JoinTexts(const char16_t* first, const char16_t* second, const char16_t* third) {
    const size_t a = TextLength(first);
    const size_t b = TextLength(second);
    const size_t c = TextLength(third);
    if (a > kMaxCountedUnits || b > kMaxCountedUnits || c > kMaxCountedUnits ||
        a + b + c > kMaxCountedUnits) {
        return nullptr;
    }
    auto* text = static_cast<char16_t*>(CrtAlloc((a + b + c + 1) * sizeof(char16_t)));
    if (text != nullptr) {
        CrtMemCpy(text, first, a * sizeof(char16_t));
        CrtMemCpy(text + a, second, b * sizeof(char16_t));
        CrtMemCpy(text + a + b, third, c * sizeof(char16_t));
        text[a + b + c] = 0;
    }
    return text;
}

size_t FormatText(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t length = CrtFormatWide(buffer, capacity, format, args);
    va_end(args);
    return length;
}

bool CountedText(UNICODE_STRING* out, const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0) {
        if (++length > kMaxCountedUnits) {
            return false;
        }
    }
    out->Buffer = const_cast<char16_t*>(text);
    out->Length = static_cast<USHORT>(length * 2);
    out->MaximumLength = static_cast<USHORT>(length * 2 + 2);
    return true;
}

ObjectName::ObjectName(const char16_t* name, HANDLE root) {
    ok_ = name != nullptr && CountedText(&name_, name);
    Finish(root);
}

ObjectName::~ObjectName() {
    if (owned_) {
        RtlFreeUnicodeString(&name_);
    }
}

void ObjectName::Finish(HANDLE root) {
    InitializeObjectAttributes(&attributes_, &name_, OBJ_CASE_INSENSITIVE, root, nullptr);
}

FilePath::FilePath(const char16_t* path) {
    ok_ = owned_ = path != nullptr && CrtMakeNtPath(&name_, path, true);
    Finish(nullptr);
}

NTSTATUS QueryFileId(HANDLE file, LONGLONG* id) {
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryInformationFile(file, &io, &internal, sizeof(internal), FileInternalInformation);
    *id = internal.IndexNumber.QuadPart;
    return status;
}

NTSTATUS PathFileId(const char16_t* path, LONGLONG* id, ULONG options) {
    HANDLE file = nullptr;
    NTSTATUS status =
        OpenPath(&file, path, {FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, options});
    if (NT_SUCCESS(status)) {
        status = QueryFileId(file, id);
        NtClose(file);
    }
    return status;
}

size_t PutHostValue(uint8_t* list, size_t at, const char* name, ULONG value) {
    constexpr size_t kNameBytes = 6;
    FILE_FULL_EA_INFORMATION entry{};
    entry.NextEntryOffset = static_cast<ULONG>(kHostValueBytes);
    entry.EaNameLength = kNameBytes;
    entry.EaValueLength = sizeof(ULONG);
    CrtMemSet(list + at, 0, kHostValueBytes);
    CrtMemCpy(list + at, &entry, offsetof(FILE_FULL_EA_INFORMATION, EaName));
    CrtMemCpy(list + at + offsetof(FILE_FULL_EA_INFORMATION, EaName), name, kNameBytes);
    CrtMemCpy(list + at + offsetof(FILE_FULL_EA_INFORMATION, EaName) + kNameBytes + 1, &value,
              sizeof value);
    return at + kHostValueBytes;
}

NTSTATUS MoveFileTo(HANDLE file, HANDLE root, const char16_t* name) {
    const size_t bytes = TextLength(name) * sizeof(char16_t);
    const size_t length = offsetof(FILE_RENAME_INFORMATION, FileName) + bytes;
    auto* rename = static_cast<FILE_RENAME_INFORMATION*>(CrtAlloc(length));
    if (rename == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CrtMemSet(rename, 0, length);
    rename->ReplaceIfExists = FALSE_B;
    rename->RootDirectory = root;
    rename->FileNameLength = static_cast<ULONG>(bytes);
    CrtMemCpy(rename->FileName, name, bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtSetInformationFile(file, &io, rename, static_cast<ULONG>(length), FileRenameInformation);
    CrtFree(rename);
    return status;
}

void* QuerySecurity(HANDLE object, ULONG information, NTSTATUS* status) {
    ULONG needed = 0;
    *status = NtQuerySecurityObject(object, information, nullptr, 0, &needed);
    // The descriptor may grow between the two calls; a few tries settle it.
    for (int attempt = 0; attempt < 4 && *status == STATUS_BUFFER_TOO_SMALL; ++attempt) {
        void* descriptor = CrtAlloc(needed);
        if (descriptor == nullptr) {
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return nullptr;
        }
        *status = NtQuerySecurityObject(object, information, descriptor, needed, &needed);
        if (NT_SUCCESS(*status)) {
            return descriptor;
        }
        CrtFree(descriptor);
    }
    if (NT_SUCCESS(*status)) {
        *status = STATUS_UNSUCCESSFUL;  // an empty descriptor cannot happen
    }
    return nullptr;
}

}  // namespace plat

const char16_t* PlatGetWildcard() {
    return u"*";
}

const char16_t* PlatGetProgramPath() {
    return g_program_path;
}

void PlatSetProgramPath(const char16_t* path) {
    g_program_path = path;
}

const char16_t* PlatGetWindowsDir() {
    return u"\\SystemRoot";
}

char16_t* PlatCopyCountedText(const char16_t* text, size_t length) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t units = length > 1 ? length / 2 : plat::TextLength(text);
    return plat::CopyText(text, units);
}

char16_t* PlatWidenText(const char* bytes, size_t count) {
    if (bytes == nullptr) {
        return nullptr;
    }
    if (count == 0) {
        while (bytes[count] != 0) {
            ++count;
        }
    }
    if (count >= SIZE_MAX / sizeof(char16_t)) {
        return nullptr;
    }
    auto* text = static_cast<char16_t*>(CrtAlloc((count + 1) * sizeof(char16_t)));
    if (text != nullptr) {
        for (size_t i = 0; i < count; ++i) {
            text[i] = static_cast<unsigned char>(bytes[i]);
        }
        text[count] = 0;
    }
    return text;
}

NTSTATUS PlatCloseHandle(HANDLE handle) {
    return NtClose(handle);
}
