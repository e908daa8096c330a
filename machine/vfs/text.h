// Character rules of the file system's 8-bit names and paths.
#pragma once

#include <cstddef>

inline bool VfsIsSeparator(char c) {
    return c == '\\' || c == '/';
}

inline bool VfsIsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only a-z fold; every other byte compares as it is.
inline char VfsFold(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
}

inline bool VfsNamesEqual(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (VfsFold(a[i]) != VfsFold(b[i]))
            return false;
    return true;
}

// Length of `prefix` when `text` begins with it (case-insensitive; either
// separator matches a backslash), else 0.
inline size_t VfsMatchPrefix(const char* text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        if (!text[i])
            return 0;
        if (prefix[i] == '\\' ? !VfsIsSeparator(text[i]) : VfsFold(text[i]) != VfsFold(prefix[i]))
            return 0;
    }
    return i;
}
