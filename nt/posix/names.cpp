#include "nt/posix/names.h"

#include <algorithm>

#include "nt/nt.h"

namespace standin {
namespace {

constexpr char16_t kEscapeBase = 0xDC00;

// Characters a terminal acts on rather than shows: controls, and the marks
// that reorder a line or start another.
bool MovesTheLine(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
           point == 0x200F || (point >= 0x2028 && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

template <typename Char>
std::vector<std::basic_string_view<Char>> NamesByText(std::basic_string_view<Char> path,
                                                      bool (*separates)(Char)) {
    std::vector<std::basic_string_view<Char>> names;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = at;
        while (end < path.size() && !separates(path[end])) {
            ++end;
        }
        const std::basic_string_view<Char> name = path.substr(at, end - at);
        const bool dot = name.size() == 1 && name[0] == Char('.');
        if (name.size() == 2 && name[0] == Char('.') && name[1] == Char('.')) {
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (!name.empty() && !dot) {
            names.push_back(name);
        }
        at = end + 1;
    }
    return names;
}

}  // namespace

std::vector<std::string_view> HostNamesByText(std::string_view path) {
    return NamesByText<char>(path, [](char c) { return c == '/'; });
}

std::vector<std::u16string_view> DosNamesByText(std::u16string_view path) {
    return NamesByText<char16_t>(path, [](char16_t c) { return c == u'\\' || c == u'/'; });
}

std::string HostPathByText(std::string_view path) {
    std::string out;
    for (const std::string_view name : HostNamesByText(path)) {
        out += '/';
        out += name;
    }
    return out;
}

size_t DecodeUtf8(std::string_view text, size_t at, char32_t* point) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        *point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    *point = value;
    return length;
}

void AppendUtf8(char32_t point, std::string* out) {
    if (point < 0x80) {
        out->push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (point >> 6)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (point >> 12)));
        out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (point >> 18)));
        out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

std::string ShownHostText(std::string_view host) {
    std::string shown;
    shown.reserve(host.size());
    size_t at = 0;
    while (at < host.size()) {
        char32_t point = 0;
        const size_t length = DecodeUtf8(host, at, &point);
        if (length == 0 || MovesTheLine(point)) {
            shown.push_back('?');
            at += length == 0 ? 1 : length;
        } else {
            shown.append(host.substr(at, length));
            at += length;
        }
    }
    return shown;
}

std::u16string HostNameToNt(std::string_view host) {
    std::u16string nt;
    nt.reserve(host.size());
    size_t at = 0;
    while (at < host.size()) {
        char32_t point = 0;
        const size_t length = DecodeUtf8(host, at, &point);
        if (length == 0 || point == '\\') {
            nt.push_back(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(host[at])));
            ++at;
            continue;
        }
        if (point >= 0x10000) {
            point -= 0x10000;
            nt.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            nt.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            nt.push_back(static_cast<char16_t>(point));
        }
        at += length;
    }
    return nt;
}

bool NtNameToHost(std::u16string_view nt, std::string* host) {
    host->clear();
    host->reserve(nt.size());
    for (size_t i = 0; i < nt.size(); ++i) {
        const char16_t unit = nt[i];
        if (unit == 0 || unit == '/') {
            return false;
        }
        if (IsHighSurrogate(unit)) {
            if (i + 1 >= nt.size() || !IsLowSurrogate(nt[i + 1])) {
                return false;
            }
            const char32_t point =
                0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (nt[i + 1] - 0xDC00);
            AppendUtf8(point, host);
            ++i;
            continue;
        }
        if (IsLowSurrogate(unit)) {
            const unsigned byte = unit - kEscapeBase;
            if (byte > 0xFF || (byte < 0x80 && byte != '\\')) {
                return false;
            }
            host->push_back(static_cast<char>(byte));
            continue;
        }
        AppendUtf8(unit, host);
    }
    return true;
}

int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const char16_t x = RtlUpcaseUnicodeChar(a[i]);
        const char16_t y = RtlUpcaseUnicodeChar(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool NamesEqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareNamesIgnoringCase(a, b) == 0;
}

bool NameMatchesPattern(std::u16string_view name, std::u16string_view pattern) {
    // Iterative match with one backtrack point: the last '*' seen.
    size_t n = 0;
    size_t p = 0;
    size_t star = std::u16string_view::npos;
    size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || RtlUpcaseUnicodeChar(pattern[p]) ==
                                                                   RtlUpcaseUnicodeChar(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace standin

WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR unit) {
    const char16_t c = unit;
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') ? static_cast<char16_t>(c - 32) : c;
    }
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A)) {
        return static_cast<char16_t>(c - 32);
    }
    if (c == 0xFF) {
        return 0x178;
    }
    if (c == 0x3C2) {
        return 0x3A3;  // final sigma
    }
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<char16_t>(c - 80);
    }
    // Latin Extended-A: upper and lower case alternate in pairs.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        return static_cast<char16_t>(c & ~1u);
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c & 1u) != 0 ? c : static_cast<char16_t>(c - 1);
    }
    return c;
}
