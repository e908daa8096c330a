#include <cstring>

#include "native/crt.h"

void* CrtMemSet(void* dst, int byte, size_t count) {
    return count != 0 ? std::memset(dst, byte, count) : dst;
}

int CrtMemCmp(const void* a, const void* b, size_t count) {
    if (count == 0) {
        return 0;
    }
    const auto* pa = static_cast<const uint8_t*>(a);
    const auto* pb = static_cast<const uint8_t*>(b);
    size_t i = 0;
    while (i + 1 < count && pa[i] == pb[i]) {
        ++i;
    }
    return static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
}

void* CrtMemCpy(void* dst, const void* src, size_t count) {
    return count != 0 ? std::memcpy(dst, src, count) : dst;
}

void* CrtMemMove(void* dst, const void* src, size_t count) {
    return count != 0 ? std::memmove(dst, src, count) : dst;
}

const char* CrtStrChr(const char* text, int byte) {
    const char wanted = static_cast<char>(byte);
    for (;; ++text) {
        if (*text == wanted) {
            return text;
        }
        if (*text == '\0') {
            return nullptr;
        }
    }
}

const char* CrtStrRChr(const char* text, int byte) {
    const char wanted = static_cast<char>(byte);
    const char* p = text + std::strlen(text);
    for (;; --p) {
        if (*p == wanted) {
            return p;
        }
        if (p == text) {
            return nullptr;
        }
    }
}

char* CrtStrNCpy(char* dst, const char* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != '\0'; ++i) {
        dst[i] = src[i];
    }
    for (; i < n; ++i) {
        dst[i] = '\0';
    }
    return dst;
}

namespace {
int FoldAscii(char c) {
    const auto u = static_cast<uint8_t>(c);
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}
}  // namespace

int CrtStrICmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int fa = FoldAscii(*a);
        const int fb = FoldAscii(*b);
        if (fa != fb || fa == 0) {
            return fa - fb;
        }
    }
}
