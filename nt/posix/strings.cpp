#include <cstring>

#include "nt/nt.h"

namespace {

// Windows-1252 bytes 80-9F and the characters they stand for; the five
// unassigned bytes stand for the control characters of the same value.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char AnsiOf(char16_t unit) {
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
        return static_cast<char>(unit);
    }
    for (unsigned i = 0; i < 32; ++i) {
        if (kHighControls[i] == unit) {
            return static_cast<char>(0x80 + i);
        }
    }
    return '?';
}

}  // namespace

void NTAPI RtlInitUnicodeString(UNICODE_STRING* text, const WCHAR* source) {
    size_t length = 0;
    if (source != nullptr) {
        while (source[length] != 0) {
            ++length;
        }
    }
    // Longer texts are cut to what a counted text can hold.
    length = length > 32766 ? 32766 : length;
    text->Buffer = const_cast<WCHAR*>(source);
    text->Length = static_cast<USHORT>(length * 2);
    text->MaximumLength = source != nullptr ? static_cast<USHORT>(length * 2 + 2) : 0;
}

BOOLEAN NTAPI RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING* text, const CHAR* source) {
    if (text == nullptr || source == nullptr) {
        return FALSE_B;
    }
    const size_t length = std::strlen(source);
    if (length > 32766) {
        return FALSE_B;
    }
    auto* buffer = static_cast<WCHAR*>(
        RtlAllocateHeap(NtCurrentPeb()->ProcessHeap, 0, (length + 1) * sizeof(WCHAR)));
    if (buffer == nullptr) {
        return FALSE_B;
    }
    for (size_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<unsigned char>(source[i]);
    }
    buffer[length] = 0;
    text->Buffer = buffer;
    text->Length = static_cast<USHORT>(length * 2);
    text->MaximumLength = static_cast<USHORT>((length + 1) * 2);
    return TRUE_B;
}

NTSTATUS NTAPI RtlUnicodeToMultiByteN(CHAR* multi_byte, ULONG capacity, ULONG* written,
                                      const WCHAR* unicode, ULONG unicode_bytes) {
    if ((multi_byte == nullptr && capacity != 0) || (unicode == nullptr && unicode_bytes != 0)) {
        return STATUS_ACCESS_VIOLATION;
    }
    const ULONG count = unicode_bytes / 2 < capacity ? unicode_bytes / 2 : capacity;
    for (ULONG i = 0; i < count; ++i) {
        multi_byte[i] = AnsiOf(unicode[i]);
    }
    if (written != nullptr) {
        *written = count;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlUnicodeToMultiByteSize(ULONG* size, const WCHAR* /*unicode*/,
                                         ULONG unicode_bytes) {
    if (size == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *size = unicode_bytes / 2;  // a single-byte code page
    return STATUS_SUCCESS;
}
