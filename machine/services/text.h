// Name rules of the service manager.
#pragma once

#include <cstddef>

// The prefix's length when `text` begins with it, ASCII case folded; else 0.
inline size_t SvcPrefixLength(const char* text, const char* prefix) {
    size_t i = 0;
    for (; prefix[i]; ++i) {
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        const char b =
            prefix[i] >= 'A' && prefix[i] <= 'Z' ? static_cast<char>(prefix[i] + 32) : prefix[i];
        if (a != b)
            return 0;
    }
    return i;
}
