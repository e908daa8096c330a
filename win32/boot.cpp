// The boot-run installer's choices and its edits of BootExecute and
// autoexec.bat, apart from the files and the registry they touch.
#include "native/crt.h"
#include "nt/nt.h"
#include "win32/win32.h"

uint32_t W32BootResourceIdFor(uint32_t architecture) {
    switch (architecture) {
        case kW32ProcessorX86:
            return kW32BootResourceNative32;
        case kW32ProcessorX64:
            return kW32BootResourceNative64;
        default:
            return 0;
    }
}

bool W32IsBootFileSize(uint64_t size) { return size > 256; }

W32Installer W32ChooseInstaller(uint32_t platform, uint32_t major, uint32_t minor) {
    if (platform == kW32PlatformWindows) {
        return major == 4 && minor < 90 ? W32Installer::Windows9x : W32Installer::WindowsMe;
    }
    return platform == kW32PlatformNt ? W32Installer::Nt : W32Installer::None;
}

namespace {

bool EqualsIgnoringCase(const char16_t* entry, size_t length, const char16_t* name) {
    size_t i = 0;
    for (; i < length && name[i] != 0; ++i) {
        if (RtlUpcaseUnicodeChar(entry[i]) != RtlUpcaseUnicodeChar(name[i])) {
            return false;
        }
    }
    return i == length && name[i] == 0;
}

}  // namespace

uint32_t W32BootExecuteWithEntry(const uint8_t* data, size_t size, const char16_t* name,
                                 char16_t** out, size_t* out_bytes) {
    *out = nullptr;
    *out_bytes = 0;
    // Whole units only; an odd last byte is no part of any entry.
    const size_t units = size / 2;
    auto unitAt = [data](size_t i) {
        return static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    };
    char16_t* copy = static_cast<char16_t*>(CrtAlloc((units + 1) * sizeof(char16_t)));
    if (copy == nullptr) {
        return kW32ErrorNotEnoughMemory;
    }
    for (size_t i = 0; i < units; ++i) {
        copy[i] = unitAt(i);
    }
    copy[units] = 0;
    // The entries up to the empty one, or up to the bytes read.
    size_t kept = 0;
    while (kept < units && copy[kept] != 0) {
        size_t length = 0;
        while (kept + length < units && copy[kept + length] != 0) {
            ++length;
        }
        if (EqualsIgnoringCase(copy + kept, length, name)) {
            CrtFree(copy);
            return 0;
        }
        kept += length + 1;  // past its NUL (the one added at the end, at worst)
    }
    size_t nameLength = 0;
    while (name[nameLength] != 0) {
        ++nameLength;
    }
    const size_t total = kept + nameLength + 2;
    auto* value = static_cast<char16_t*>(CrtAlloc(total * sizeof(char16_t)));
    if (value == nullptr) {
        CrtFree(copy);
        return kW32ErrorNotEnoughMemory;
    }
    CrtMemCpy(value, copy, kept * sizeof(char16_t));
    CrtMemCpy(value + kept, name, nameLength * sizeof(char16_t));
    value[kept + nameLength] = 0;
    value[kept + nameLength + 1] = 0;
    CrtFree(copy);
    *out = value;
    *out_bytes = total * sizeof(char16_t);
    return 0;
}

int32_t W32ReadAutoexecLine(const uint8_t* data, size_t size, size_t* position, char* line) {
    if (*position >= size) {
        line[0] = 0;
        return -1;
    }
    int32_t count = 0;
    while (*position < size) {
        const uint8_t byte = data[(*position)++];
        if (byte == '\n') {
            break;
        }
        if (count < static_cast<int32_t>(kW32AutoexecLineCapacity) - 1) {
            line[count++] = static_cast<char>(byte <= 32 && byte != '\t' ? ' ' : byte);
        }
    }
    line[count] = 0;
    return count;
}

namespace {

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithFolded(const char* line, const char* text) {
    for (; *text != 0; ++line, ++text) {
        if (FoldAscii(*line) != FoldAscii(*text)) {
            return false;  // a line's NUL ends it before the text's end
        }
    }
    return true;
}

}  // namespace

bool W32AutoexecHasLine(const uint8_t* data, size_t size, const char* text) {
    char line[kW32AutoexecLineCapacity];
    size_t position = 0;
    while (W32ReadAutoexecLine(data, size, &position, line) >= 0) {
        if (StartsWithFolded(line, text)) {
            return true;
        }
    }
    return false;
}
