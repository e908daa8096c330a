#include "remover/path.h"

#include <cstdarg>

#include "native/crt.h"

namespace {

// Whether `path` starts with `scheme` (ASCII case ignored) and is at least
// `least` units long.
bool StartsWithScheme(const char16_t* path, size_t length, const char16_t* scheme, size_t least) {
    if (length < least) {
        return false;
    }
    for (size_t i = 0; scheme[i] != 0; ++i) {
        if (AsciiToUpper(path[i]) != AsciiToUpper(scheme[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

size_t TextLength(const char16_t* text) {
    size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

void FormatText(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    CrtFormatWide(buffer, capacity, format, args);
    va_end(args);
}

char16_t AsciiToUpper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

int AsciiCompareNoCase(const char16_t* a, const char16_t* b) {
    for (;; ++a, ++b) {
        const char16_t x = AsciiToUpper(*a);
        const char16_t y = AsciiToUpper(*b);
        if (x != y || x == 0) {
            return static_cast<int>(x) - static_cast<int>(y);
        }
    }
}

const char16_t* PathFileName(const char16_t* path) {
    const char16_t* name = path;
    for (const char16_t* p = path; *p != 0; ++p) {
        if (*p == u'\\') {
            name = p + 1;
        }
    }
    return name;
}

char16_t* PathFolder(const char16_t* path) {
    size_t end = 0;
    for (size_t i = 0; path[i] != 0; ++i) {
        end = path[i] == u'\\' || path[i] == u'/' ? i : end;
    }
    if (end == 0) {
        return nullptr;
    }
    auto* folder = static_cast<char16_t*>(CrtAlloc((end + 1) * sizeof(char16_t)));
    if (folder != nullptr) {
        CrtMemCpy(folder, path, end * sizeof(char16_t));
        folder[end] = 0;
    }
    return folder;
}

const char16_t* PathExtension(const char16_t* path) {
    const char16_t* extension = path;
    for (const char16_t* p = path; *p != 0; ++p) {
        if (*p == u'.') {
            extension = p + 1;
        }
    }
    return extension;
}

bool PathAppendSeparator(char16_t* path, size_t capacity) {
    const size_t length = TextLength(path);
    if (length < 2 || path[length - 1] == u'\\' || path[length - 1] == u'/') {
        return true;
    }
    if (length + 2 > capacity) {
        return false;
    }
    const bool address = StartsWithScheme(path, length, u"https:", 7) ||
                         StartsWithScheme(path, length, u"http:", 6) ||
                         StartsWithScheme(path, length, u"ftp:", 5);
    path[length] = address ? u'/' : u'\\';
    path[length + 1] = 0;
    return true;
}

bool PathReplaceExtension(char16_t* path, size_t capacity, const char16_t* extension) {
    size_t cut = TextLength(path);
    for (size_t i = 0; path[i] != 0; ++i) {
        if (path[i] == u'.') {
            cut = i;
        }
    }
    if (extension != nullptr && extension[0] == u'.') {
        ++extension;
    }
    const size_t added = extension != nullptr && extension[0] != 0 ? 1 + TextLength(extension) : 0;
    if (cut + added + 1 > capacity) {
        return false;
    }
    path[cut] = 0;
    if (added > 0) {
        path[cut] = u'.';
        for (size_t i = 0; i + 1 < added; ++i) {
            path[cut + 1 + i] = extension[i];
        }
        path[cut + added] = 0;
    }
    return true;
}

bool PathTrimTrailing(char16_t* out, size_t capacity, const char16_t* path) {
    size_t length = TextLength(path);
    while (length > 1 &&
           (path[length - 1] == u' ' || path[length - 1] == u'"' || path[length - 1] == u'\\')) {
        --length;
    }
    if (length + 1 > capacity) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        out[i] = path[i];
    }
    out[length] = 0;
    return true;
}
