#include <cstring>

#include "nt/nt.h"

void RtlInitUnicodeString(UNICODE_STRING* text, const WCHAR* source) {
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

BOOLEAN RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING* text, const CHAR* source) {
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
