// Names between the host (UTF-8 bytes) and NT (UTF-16 units).
//
// Host names map reversibly: valid UTF-8 decodes to its characters; a byte
// that is not part of valid UTF-8, and the byte '\' (which an NT name cannot
// hold), become the lone low surrogate U+DC00 + byte. Valid UTF-8 never
// yields a lone surrogate, so the mapping is one to one and every host name
// can be listed and opened again by the name it was listed under.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Length of the valid UTF-8 sequence at `at` and its code point; 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view text, size_t at, char32_t* point);
void AppendUtf8(char32_t point, std::string* out);
inline bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
inline bool IsLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

std::u16string HostNameToNt(std::string_view host);
// A host text (a path from the environment or a file) as a line of stderr
// may show it: each control character (C0, DEL, C1), each character that
// reorders or breaks the line, and each byte that is not valid UTF-8 is '?'.
std::string ShownHostText(std::string_view host);
// False when the name holds a unit no host name maps to: NUL, '/', or a
// surrogate that is neither paired nor an escaped byte.
bool NtNameToHost(std::u16string_view nt, std::string* host);

// The names of a path with "." and ".." taken by the text alone, as a path
// given to be walked means them: "." is none, ".." takes the name before it
// away and never goes above where the path starts, and a doubled or last
// separator stands for no name. No link on the way is followed, so they
// mean what the text says. Host paths are separated by '/', DOS paths by
// '\' or '/'.
std::vector<std::string_view> HostNamesByText(std::string_view path);
std::vector<std::u16string_view> DosNamesByText(std::u16string_view path);
// An absolute host path so taken, its names each after a '/' ("" for "/").
std::string HostPathByText(std::string_view path);

bool NamesEqualIgnoringCase(std::u16string_view a, std::u16string_view b);
// Orders names the way NTFS lists them: by upcased units.
int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b);
// `*` matches any run of units, `?` exactly one; case-insensitive.
bool NameMatchesPattern(std::u16string_view name, std::u16string_view pattern);

}  // namespace standin
