// The registry's text form, shared by the store file, import and export.
//
//   SCOUREX REGISTRY 1
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Example]
//   !time=2024-01-02T03:04:05.0000000Z
//   !owner=S-1-5-32-544
//   !dacl
//   !allow=S-1-5-32-544 000F003F
//   !deny=S-1-1-0 00000002 02
//   @="default value"
//   "Path"=expand:"%SystemRoot%\\x.dll"
//   "List"=multi:"a","b"
//   "Count":7=dword:00000001
//   "Blob"=hex:01,02,03    (long data goes on over lines ending in a backslash)
//   "Other"=hex(b):00,00,00,00,00,00,00,00
//
// Quoted texts are UTF-8 with \\, \", \n, \r, \t and \uXXXX (one UTF-16
// unit) escapes; key names write a unit that cannot stand as it is as %XXXX.
// Text forms are used only where they give the data back byte for byte;
// everything else is hex, so any value survives the round trip.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nt/posix/names.h"
#include "nt/posix/registry.h"

namespace standin {
namespace {

constexpr std::string_view kHeader = "SCOUREX REGISTRY 1";
constexpr std::string_view kMachineText = "HKEY_LOCAL_MACHINE";
constexpr std::string_view kUsersText = "HKEY_USERS";
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kDaysFrom1970To1601 = -134774;
// Hex data lines are wrapped once they reach this many columns.
constexpr size_t kWrapColumn = 76;

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

std::string TimeText(int64_t time) {
    if (time < 0) {
        time = 0;
    }
    const int64_t seconds = time / kTicksPerSecond;
    int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(seconds / 86400 + kDaysFrom1970To1601, &year, &month, &day);
    const int64_t of_day = seconds % 86400;
    char text[64];
    std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%07lldZ",
                  static_cast<long long>(year), month, day, static_cast<long long>(of_day / 3600),
                  static_cast<long long>(of_day / 60 % 60), static_cast<long long>(of_day % 60),
                  static_cast<long long>(time % kTicksPerSecond));
    return text;
}

bool ParseDigits(std::string_view text, size_t at, size_t count, int64_t* value) {
    if (at + count > text.size()) {
        return false;
    }
    *value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

bool ParseTimeText(std::string_view text, int64_t* time) {
    // YYYY-MM-DDTHH:MM:SS.fffffffZ
    if (text.size() != 28 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[27] != 'Z') {
        return false;
    }
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
    if (!ParseDigits(text, 0, 4, &year) || !ParseDigits(text, 5, 2, &month) ||
        !ParseDigits(text, 8, 2, &day) || !ParseDigits(text, 11, 2, &hour) ||
        !ParseDigits(text, 14, 2, &minute) || !ParseDigits(text, 17, 2, &second) ||
        !ParseDigits(text, 20, 7, &fraction)) {
        return false;
    }
    if (year < 1601 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
        second > 59) {
        return false;
    }
    const int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    int64_t check_year = 0;
    unsigned check_month = 0;
    unsigned check_day = 0;
    CivilFromDays(days, &check_year, &check_month, &check_day);
    if (check_month != month || check_day != day) {
        return false;  // 31 April and the like
    }
    const int64_t seconds =
        (days - kDaysFrom1970To1601) * 86400 + hour * 3600 + minute * 60 + second;
    *time = seconds * kTicksPerSecond + fraction;
    return true;
}

// The value of a hex digit, -1 for anything else.
int HexDigitValue(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

char HexDigit(unsigned value) {
    return "0123456789abcdef"[value & 0xF];
}

void AppendUnitEscape(char lead, char16_t unit, std::string* out) {
    out->push_back(lead);
    if (lead == '\\') {
        out->push_back('u');
    }
    for (int shift = 12; shift >= 0; shift -= 4) {
        out->push_back(HexDigit(unit >> shift));
    }
}

// UTF-16 as UTF-8; `escape` says which units are written as escapes.
template <typename Escape>
void AppendUnits(std::u16string_view text, Escape escape, std::string* out) {
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(
                0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00),
                out);
            ++i;
        } else if (!escape(unit, out)) {
            AppendUtf8(unit, out);
        }
    }
}

void AppendQuoted(std::u16string_view text, std::string* out) {
    out->push_back('"');
    AppendUnits(
        text,
        [](char16_t unit, std::string* to) {
            switch (unit) {
                case '\\':
                    *to += "\\\\";
                    return true;
                case '"':
                    *to += "\\\"";
                    return true;
                case '\n':
                    *to += "\\n";
                    return true;
                case '\r':
                    *to += "\\r";
                    return true;
                case '\t':
                    *to += "\\t";
                    return true;
                default:
                    if (unit < 0x20 || unit == 0x7F || IsHighSurrogate(unit) ||
                        IsLowSurrogate(unit)) {
                        AppendUnitEscape('\\', unit, to);
                        return true;
                    }
                    return false;
            }
        },
        out);
    out->push_back('"');
}

void AppendKeyName(std::u16string_view name, std::string* out) {
    AppendUnits(
        name,
        [](char16_t unit, std::string* to) {
            if (unit < 0x20 || unit == 0x7F || unit == '%' || IsHighSurrogate(unit) ||
                IsLowSurrogate(unit)) {
                AppendUnitEscape('%', unit, to);
                return true;
            }
            return false;
        },
        out);
}

bool ParseHexUnit(std::string_view text, size_t at, char16_t* unit) {
    if (at + 4 > text.size()) {
        return false;
    }
    unsigned value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0) {
            return false;
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    *unit = static_cast<char16_t>(value);
    return true;
}

// Appends the UTF-16 of the UTF-8 character at `*at`; false when invalid.
bool TakeCharacter(std::string_view text, size_t* at, std::u16string* out) {
    char32_t point = 0;
    const size_t length = DecodeUtf8(text, *at, &point);
    if (length == 0) {
        return false;
    }
    if (point >= 0x10000) {
        point -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
        out->push_back(static_cast<char16_t>(point));
    }
    *at += length;
    return true;
}

// A quoted text starting at `*at` (the opening quote); `*at` ends after it.
bool ParseQuoted(std::string_view line, size_t* at, std::u16string* text, std::string* error) {
    text->clear();
    size_t i = *at + 1;
    while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\') {
            if (i + 1 >= line.size()) {
                break;
            }
            const char code = line[i + 1];
            char16_t unit = 0;
            switch (code) {
                case '\\':
                case '"':
                    unit = static_cast<char16_t>(code);
                    break;
                case 'n':
                    unit = '\n';
                    break;
                case 'r':
                    unit = '\r';
                    break;
                case 't':
                    unit = '\t';
                    break;
                case 'u':
                    if (!ParseHexUnit(line, i + 2, &unit)) {
                        *error = "\\u needs four hex digits";
                        return false;
                    }
                    i += 4;
                    break;
                default:
                    *error = std::string("unknown escape \\") + code;
                    return false;
            }
            text->push_back(unit);
            i += 2;
        } else if (static_cast<unsigned char>(line[i]) < 0x20 && line[i] != '\t') {
            *error = "control character in a quoted text";
            return false;
        } else if (!TakeCharacter(line, &i, text)) {
            *error = "text that is not UTF-8";
            return false;
        }
    }
    if (i >= line.size()) {
        *error = "quoted text without its closing quote";
        return false;
    }
    *at = i + 1;
    return true;
}

bool ParseKeyName(std::string_view text, std::u16string* name, std::string* error) {
    name->clear();
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%') {
            char16_t unit = 0;
            if (!ParseHexUnit(text, i + 1, &unit)) {
                *error = "% in a key name needs four hex digits";
                return false;
            }
            // Written back as it is, a backslash would split the name in two.
            if (unit == '\\') {
                *error = "backslash in a key name";
                return false;
            }
            name->push_back(unit);
            i += 5;
        } else if (static_cast<unsigned char>(text[i]) < 0x20) {
            *error = "control character in a key name";
            return false;
        } else if (!TakeCharacter(text, &i, name)) {
            *error = "key name that is not UTF-8";
            return false;
        }
    }
    if (name->empty() || name->size() > kMaxKeyNameUnits) {
        *error = name->empty() ? "empty key name" : "key name longer than 255 characters";
        return false;
    }
    return true;
}

std::u16string UnitsOf(std::string_view data) {
    std::u16string units(data.size() / 2, u'\0');
    std::memcpy(units.data(), data.data(), units.size() * 2);
    return units;
}

// A text stored with exactly one NUL, at its end.
bool IsPlainText(std::string_view data) {
    if (data.size() < 2 || data.size() % 2 != 0) {
        return false;
    }
    const std::u16string units = UnitsOf(data);
    return units.back() == 0 && units.find(u'\0') == units.size() - 1;
}

// Non-empty texts each ending with a NUL, then one more NUL; or a lone NUL.
bool IsPlainMulti(std::string_view data) {
    if (data.size() % 2 != 0 || data.size() < 2) {
        return false;
    }
    const std::u16string units = UnitsOf(data);
    if (units.size() == 1) {
        return units[0] == 0;
    }
    if (units[0] == 0 || units[units.size() - 1] != 0 || units[units.size() - 2] != 0) {
        return false;
    }
    for (size_t i = 1; i + 1 < units.size(); ++i) {
        if (units[i] == 0 && units[i - 1] == 0) {
            return false;
        }
    }
    return true;
}

size_t Column(const std::string& out) {
    const size_t line_start = out.rfind('\n');
    return line_start == std::string::npos ? out.size() : out.size() - line_start - 1;
}

void AppendHexBytes(std::string_view data, std::string* out) {
    for (size_t i = 0; i < data.size(); ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        out->push_back(HexDigit(byte >> 4));
        out->push_back(HexDigit(byte));
        if (i + 1 < data.size()) {
            out->push_back(',');
            if (Column(*out) >= kWrapColumn) {
                *out += "\\\n  ";
            }
        }
    }
}

void AppendValueLine(const RegistryValue& value, std::string* out) {
    if (value.name.empty()) {
        out->push_back('@');
    } else {
        AppendQuoted(value.name, out);
    }
    if (value.title_index != 0) {
        *out += ":" + std::to_string(value.title_index);
    }
    out->push_back('=');
    const std::string_view data = value.data;
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && IsPlainText(data)) {
        if (value.type == REG_EXPAND_SZ) {
            *out += "expand:";
        }
        const std::u16string units = UnitsOf(data);
        AppendQuoted(std::u16string_view(units).substr(0, units.size() - 1), out);
    } else if (value.type == REG_MULTI_SZ && IsPlainMulti(data)) {
        *out += "multi:";
        const std::u16string units = UnitsOf(data);
        size_t start = 0;
        while (start + 1 < units.size()) {
            const size_t end = units.find(u'\0', start);
            if (start != 0) {
                out->push_back(',');
            }
            AppendQuoted(std::u16string_view(units).substr(start, end - start), out);
            start = end + 1;
        }
    } else if (value.type == REG_DWORD && data.size() == 4) {
        uint32_t number = 0;
        std::memcpy(&number, data.data(), 4);
        char text[16];
        std::snprintf(text, sizeof(text), "dword:%08x", number);
        *out += text;
    } else {
        if (value.type == REG_BINARY) {
            *out += "hex:";
        } else {
            char text[24];
            std::snprintf(text, sizeof(text), "hex(%x):", value.type);
            *out += text;
        }
        AppendHexBytes(data, out);
    }
    out->push_back('\n');
}

void AppendMask(const char* kind, const Ace& ace, std::string* out) {
    char text[40];
    std::snprintf(text, sizeof(text), " %08X", ace.mask);
    *out += std::string("!") + kind + "=" + SidText(ace.sid) + text;
    if (ace.flags != 0) {
        std::snprintf(text, sizeof(text), " %02X", ace.flags);
        *out += text;
    }
    out->push_back('\n');
}

void AppendSecurity(const Security& security, std::string* out) {
    if (security.owner) {
        *out += "!owner=" + SidText(*security.owner) + "\n";
    }
    if (security.group) {
        *out += "!group=" + SidText(*security.group) + "\n";
    }
    if (!security.dacl_present) {
        *out += "!dacl=null\n";
        return;
    }
    *out += "!dacl\n";
    for (const Ace& ace : security.dacl) {
        AppendMask(ace.type == ACCESS_DENIED_ACE_TYPE ? "deny" : "allow", ace, out);
    }
}

// The key's own lines: its name, time, security and values.
void AppendKeyOwn(const KeyNode& key, const std::string& path, std::string* out) {
    *out += "[" + path + "]\n";
    *out += "!time=" + TimeText(key.last_write) + "\n";
    if (key.security) {
        AppendSecurity(*key.security, out);
    }
    for (const RegistryValue& value : key.values) {
        AppendValueLine(value, out);
    }
}

void AppendKey(const KeyNode& key, const std::string& path, std::string* out) {
    out->push_back('\n');
    AppendKeyOwn(key, path, out);
    for (const auto& child : key.children) {
        std::string child_path = path + "\\";
        AppendKeyName(child->name, &child_path);
        AppendKey(*child, child_path, out);
    }
}

bool ParseHexNumber(std::string_view text, uint64_t limit, uint64_t* value) {
    if (text.empty() || text.size() > 16) {
        return false;
    }
    *value = 0;
    for (const char c : text) {
        const int digit = HexDigitValue(c);
        if (digit < 0) {
            return false;
        }
        *value = *value * 16 + static_cast<unsigned>(digit);
    }
    return *value <= limit;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool ParseHexBytes(std::string_view text, std::string* data, std::string* error) {
    data->clear();
    text = TrimBlanks(text);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = std::min(text.find(',', at), text.size());
        uint64_t byte = 0;
        if (!ParseHexNumber(TrimBlanks(text.substr(at, end - at)), 0xFF, &byte)) {
            *error = "bad hex byte";
            return false;
        }
        data->push_back(static_cast<char>(byte));
        if (data->size() > kMaxValueData) {
            *error = "value data larger than the store keeps";
            return false;
        }
        at = end + 1;
        if (end + 1 == text.size()) {
            *error = "hex data ending with a comma";
            return false;
        }
    }
    return true;
}

void AppendUnitsAsData(std::u16string_view units, std::string* data) {
    data->append(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

bool ParseValueData(std::string_view text, RegistryValue* value, std::string* error) {
    const auto starts = [&](std::string_view prefix) {
        return text.substr(0, prefix.size()) == prefix;
    };
    std::u16string units;
    value->data.clear();
    if (!text.empty() && text[0] == '"') {
        value->type = REG_SZ;
    } else if (starts("expand:\"")) {
        value->type = REG_EXPAND_SZ;
        text.remove_prefix(7);
    } else if (starts("multi:")) {
        value->type = REG_MULTI_SZ;
        text.remove_prefix(6);
        size_t at = 0;
        bool any = false;
        while (at < text.size()) {
            if (any && text[at++] != ',') {
                *error = "multi: texts must be separated by commas";
                return false;
            }
            if (at >= text.size() || text[at] != '"' || !ParseQuoted(text, &at, &units, error)) {
                if (error->empty()) {
                    *error = "multi: expects quoted texts";
                }
                return false;
            }
            if (units.empty() || units.find(u'\0') != std::u16string::npos) {
                *error = "multi: texts cannot be empty or hold NUL";
                return false;
            }
            units.push_back(0);
            AppendUnitsAsData(units, &value->data);
            any = true;
        }
        AppendUnitsAsData(std::u16string(1, u'\0'), &value->data);
        return true;
    } else if (starts("dword:")) {
        uint64_t number = 0;
        if (!ParseHexNumber(text.substr(6), 0xFFFFFFFF, &number) || text.size() > 14) {
            *error = "dword: needs up to eight hex digits";
            return false;
        }
        value->type = REG_DWORD;
        const auto dword = static_cast<uint32_t>(number);
        value->data.assign(reinterpret_cast<const char*>(&dword), 4);
        return true;
    } else if (starts("hex:")) {
        value->type = REG_BINARY;
        return ParseHexBytes(text.substr(4), &value->data, error);
    } else if (starts("hex(")) {
        const size_t close = text.find("):");
        uint64_t type = 0;
        if (close == std::string_view::npos ||
            !ParseHexNumber(text.substr(4, close - 4), 0xFFFFFFFF, &type)) {
            *error = "hex( needs a type in hex and \"):\"";
            return false;
        }
        value->type = static_cast<ULONG>(type);
        return ParseHexBytes(text.substr(close + 2), &value->data, error);
    } else {
        *error = "unknown value data";
        return false;
    }
    size_t at = 0;
    if (!ParseQuoted(text, &at, &units, error)) {
        return false;
    }
    if (at != text.size()) {
        *error = "text after the closing quote";
        return false;
    }
    if (units.find(u'\0') != std::u16string::npos) {
        *error = "quoted data cannot hold NUL (use hex)";
        return false;
    }
    units.push_back(0);
    AppendUnitsAsData(units, &value->data);
    return true;
}

bool ParseValueLine(std::string_view line, RegistryValue* value, std::string* error) {
    size_t at = 0;
    if (line[0] == '@') {
        value->name.clear();
        at = 1;
    } else if (!ParseQuoted(line, &at, &value->name, error)) {
        return false;
    } else if (value->name.empty() || value->name.size() > kMaxValueNameUnits) {
        *error = value->name.empty() ? "the default value is written @"
                                     : "value name longer than 16383 characters";
        return false;
    }
    value->title_index = 0;
    if (at < line.size() && line[at] == ':') {
        const size_t equals = line.find('=', at);
        int64_t index = 0;
        const size_t digits = equals == std::string_view::npos ? 0 : equals - at - 1;
        if (digits == 0 || digits > 10 || !ParseDigits(line, at + 1, digits, &index) ||
            index > 0xFFFFFFFFLL) {
            *error = "bad title index";
            return false;
        }
        value->title_index = static_cast<ULONG>(index);
        at = equals;
    }
    if (at >= line.size() || line[at] != '=') {
        *error = "expected = after the value name";
        return false;
    }
    return ParseValueData(line.substr(at + 1), value, error);
}

class Parser {
public:
    // With `replace`, each key named loses its values and security first.
    Parser(Registry& registry, int64_t now, bool replace = false)
        : registry_(registry), now_(now), replace_(replace) {}

    // Deletes the last key named, with everything below it.
    bool EraseLastKey(std::string* error) {
        if (key_ == nullptr || parent_ == nullptr) {
            *error = "only keys below HKEY_LOCAL_MACHINE or HKEY_USERS can be deleted";
            return false;
        }
        auto& siblings = parent_->children;
        for (auto it = siblings.begin(); it != siblings.end(); ++it) {
            if (it->get() == key_) {
                siblings.erase(it);
                break;
            }
        }
        key_ = nullptr;
        return true;
    }

    bool Run(std::string_view text, std::string* error) {
        if (text.substr(0, 3) == "\xEF\xBB\xBF") {
            text.remove_prefix(3);
        }
        bool header = false;
        size_t at = 0;
        size_t number = 0;
        while (at <= text.size()) {
            size_t end = std::min(text.find('\n', at), text.size());
            ++number;
            const size_t first = number;
            std::string line(text.substr(at, end - at));
            at = end + 1;
            StripReturn(&line);
            const bool value_line = !line.empty() && (line[0] == '"' || line[0] == '@');
            while (value_line && !line.empty() && line.back() == '\\' && at <= text.size()) {
                line.pop_back();
                end = std::min(text.find('\n', at), text.size());
                std::string next(text.substr(at, end - at));
                StripReturn(&next);
                line += TrimBlanks(next);
                at = end + 1;
                ++number;
            }
            std::string message;
            if (!Line(line, &header, &message)) {
                *error = "line " + std::to_string(first) + ": " + message;
                return false;
            }
        }
        if (!header) {
            *error = "no \"SCOUREX REGISTRY 1\" header";
            return false;
        }
        return true;
    }

private:
    static void StripReturn(std::string* line) {
        if (!line->empty() && line->back() == '\r') {
            line->pop_back();
        }
    }

    bool Line(std::string_view line, bool* header, std::string* error) {
        if (TrimBlanks(line).empty() || line[0] == ';') {
            return true;
        }
        if (!*header) {
            if (TrimBlanks(line) != kHeader) {
                *error = "expected the header \"SCOUREX REGISTRY 1\"";
                return false;
            }
            *header = true;
            return true;
        }
        if (line[0] == '[') {
            return KeyLine(line, error);
        }
        if (key_ == nullptr) {
            *error = "data before the first [key] line";
            return false;
        }
        if (line[0] == '!') {
            return MetaLine(line.substr(1), error);
        }
        if (line[0] == '"' || line[0] == '@') {
            RegistryValue value;
            if (!ParseValueLine(line, &value, error)) {
                return false;
            }
            if (RegistryValue* existing = FindValue(*key_, value.name); existing != nullptr) {
                existing->type = value.type;
                existing->title_index = value.title_index;
                existing->data = std::move(value.data);
            } else {
                key_->values.push_back(std::move(value));
            }
            return true;
        }
        *error = "unexpected text";
        return false;
    }

    bool KeyLine(std::string_view line, std::string* error) {
        if (line.back() != ']' || line.size() < 3) {
            *error = "a key line is [name]";
            return false;
        }
        const std::string_view path = line.substr(1, line.size() - 2);
        const size_t first_end = std::min(path.find('\\'), path.size());
        const std::string_view top = path.substr(0, first_end);
        const auto same = [](std::string_view a, std::string_view b) {
            return a.size() == b.size() &&
                   std::equal(a.begin(), a.end(), b.begin(),
                              [](char x, char y) { return (x | 0x20) == (y | 0x20); });
        };
        std::vector<KeyNode*> chain{registry_.root.get()};
        if (same(top, kMachineText)) {
            chain.push_back(FindChild(*chain[0], u"MACHINE"));
        } else if (same(top, kUsersText)) {
            chain.push_back(FindChild(*chain[0], u"USER"));
        } else {
            *error = "a key name starts with HKEY_LOCAL_MACHINE or HKEY_USERS";
            return false;
        }
        size_t at = first_end;
        while (at < path.size()) {
            const size_t end = std::min(path.find('\\', at + 1), path.size());
            std::u16string name;
            if (!ParseKeyName(path.substr(at + 1, end - at - 1), &name, error)) {
                return false;
            }
            name = LinkedName(chain, name);
            KeyNode* child = FindChild(*chain.back(), name);
            if (child == nullptr) {
                child = AddChild(registry_, *chain.back(), std::move(name), now_);
            }
            chain.push_back(child);
            at = end;
        }
        key_ = chain.back();
        parent_ = chain.size() > 2 ? chain[chain.size() - 2] : nullptr;
        security_started_ = false;
        if (replace_) {
            key_->values.clear();
            key_->security.reset();
        }
        return true;
    }

    bool MetaLine(std::string_view line, std::string* error) {
        const size_t equals = line.find('=');
        const std::string_view name = line.substr(0, equals);
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
        if (name == "time") {
            if (!ParseTimeText(value, &key_->last_write)) {
                *error = "!time= takes YYYY-MM-DDTHH:MM:SS.fffffffZ";
                return false;
            }
            return true;
        }
        if (!security_started_) {
            key_->security = Security{};
            security_started_ = true;
            dacl_started_ = false;
        }
        Security& security = *key_->security;
        Sid sid;
        if (name == "owner" || name == "group") {
            if (!ParseSidText(value, &sid)) {
                *error = "bad SID";
                return false;
            }
            (name == "owner" ? security.owner : security.group) = std::move(sid);
            return true;
        }
        if (name == "dacl") {
            if (dacl_started_ || (equals != std::string_view::npos && value != "null")) {
                *error = "!dacl (a list follows) or !dacl=null, once per key";
                return false;
            }
            dacl_started_ = true;
            security.dacl_present = equals == std::string_view::npos;
            return true;
        }
        if (name == "allow" || name == "deny") {
            if (!security.dacl_present) {
                *error = "!allow and !deny follow !dacl";
                return false;
            }
            return AceLine(value, name == "deny", &security, error);
        }
        *error = "unknown !" + std::string(name);
        return false;
    }

    static bool AceLine(std::string_view text, bool deny, Security* security, std::string* error) {
        std::vector<std::string_view> fields;
        size_t at = 0;
        while (at < text.size()) {
            const size_t end = std::min(text.find(' ', at), text.size());
            if (end > at) {
                fields.push_back(text.substr(at, end - at));
            }
            at = end + 1;
        }
        Ace ace;
        uint64_t mask = 0;
        uint64_t flags = 0;
        if (fields.size() < 2 || fields.size() > 3 || !ParseSidText(fields[0], &ace.sid) ||
            !ParseHexNumber(fields[1], 0xFFFFFFFF, &mask) ||
            (fields.size() == 3 && !ParseHexNumber(fields[2], 0xFF, &flags))) {
            *error = "an ACE is SID MASK [FLAGS], both in hex";
            return false;
        }
        if (security->dacl.size() >= kMaxAces) {
            *error = "too many ACEs";
            return false;
        }
        ace.type = deny ? ACCESS_DENIED_ACE_TYPE : ACCESS_ALLOWED_ACE_TYPE;
        ace.mask = static_cast<uint32_t>(mask);
        ace.flags = static_cast<uint8_t>(flags);
        security->dacl.push_back(std::move(ace));
        return true;
    }

    Registry& registry_;
    int64_t now_;
    bool replace_;
    KeyNode* key_ = nullptr;
    KeyNode* parent_ = nullptr;
    bool security_started_ = false;
    bool dacl_started_ = false;
};

}  // namespace

bool ParseRegistryText(std::string_view text, Registry& registry, int64_t now, std::string* error) {
    EnsureRootKeys(registry, now);
    return Parser(registry, now).Run(text, error);
}

namespace {

std::string TopText(const KeyNode& node) {
    return std::string(NamesEqualIgnoringCase(node.name, u"MACHINE") ? kMachineText : kUsersText);
}

// The text name of a key below \Registry ("HKEY_LOCAL_MACHINE\SOFTWARE").
std::string ChainText(const std::vector<KeyNode*>& chain) {
    std::string path = TopText(*chain[1]);
    for (size_t i = 2; i < chain.size(); ++i) {
        path += "\\";
        AppendKeyName(chain[i]->name, &path);
    }
    return path;
}

// Journal records: a line "#record LENGTH CHECKSUM" (decimal, then the
// payload's FNV-1a in 16 hex digits) and the payload: a kind line and the
// key's own lines as the store has them ("key": they replace the key's
// values and security; "time": its time; "delete": the key goes, with
// everything below it).
constexpr std::string_view kRecordHead = "#record ";

uint64_t Checksum(std::string_view text) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    }
    return hash;
}

bool ParseRecordHead(std::string_view line, size_t* length, uint64_t* checksum) {
    if (line.substr(0, kRecordHead.size()) != kRecordHead) {
        return false;
    }
    line.remove_prefix(kRecordHead.size());
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0 || blank > 10 ||
        line.size() - blank - 1 != 16) {
        return false;
    }
    *length = 0;
    for (size_t i = 0; i < blank; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
        *length = *length * 10 + static_cast<size_t>(line[i] - '0');
    }
    return ParseHexNumber(line.substr(blank + 1), ~0ull, checksum);
}

bool ApplyRecord(std::string_view payload, Registry& registry, int64_t now, std::string* error) {
    const size_t end = std::min(payload.find('\n'), payload.size());
    const std::string_view kind = payload.substr(0, end);
    if (kind != "key" && kind != "time" && kind != "delete") {
        *error = "unknown record kind";
        return false;
    }
    std::string text(kHeader);
    text.push_back('\n');
    text += payload.substr(std::min(end + 1, payload.size()));
    Parser parser(registry, now, kind == "key");
    return parser.Run(text, error) && (kind != "delete" || parser.EraseLastKey(error));
}

}  // namespace

std::string JournalRecord(JournalKind kind, const std::vector<KeyNode*>& chain) {
    std::string payload = kind == JournalKind::Key    ? "key\n"
                          : kind == JournalKind::Time ? "time\n"
                                                      : "delete\n";
    if (kind == JournalKind::Key) {
        AppendKeyOwn(*chain.back(), ChainText(chain), &payload);
    } else {
        payload += "[" + ChainText(chain) + "]\n";
        if (kind == JournalKind::Time) {
            payload += "!time=" + TimeText(chain.back()->last_write) + "\n";
        }
    }
    char head[64];
    std::snprintf(head, sizeof(head), "#record %zu %016llx\n", payload.size(),
                  static_cast<unsigned long long>(Checksum(payload)));
    return head + payload;
}

bool ReplayJournal(std::string_view text, Registry& registry, int64_t now, size_t* whole,
                   std::string* error) {
    *whole = 0;
    size_t line = 1;
    while (*whole < text.size()) {
        const size_t head_end = text.find('\n', *whole);
        // A record cut short ends the journal: its change never returned.
        if (head_end == std::string_view::npos) {
            return true;
        }
        size_t length = 0;
        uint64_t checksum = 0;
        const char* problem = nullptr;
        if (!ParseRecordHead(text.substr(*whole, head_end - *whole), &length, &checksum)) {
            problem = "not a record line";
        } else if (length > text.size() - head_end - 1) {
            return true;
        } else if (Checksum(text.substr(head_end + 1, length)) != checksum) {
            if (head_end + 1 + length == text.size()) {
                return true;  // the last record, cut short
            }
            problem = "a record whose checksum does not match";
        }
        std::string message;
        if (problem == nullptr &&
            !ApplyRecord(text.substr(head_end + 1, length), registry, now, &message)) {
            problem = message.c_str();
        }
        if (problem != nullptr) {
            *error = "journal line " + std::to_string(line) + ": " + problem;
            return false;
        }
        const std::string_view payload = text.substr(head_end + 1, length);
        line += 1 + static_cast<size_t>(std::count(payload.begin(), payload.end(), '\n'));
        *whole = head_end + 1 + length;
    }
    return true;
}

std::string FormatRegistryText(const std::vector<KeyNode*>& chain) {
    std::string out(kHeader);
    out.push_back('\n');
    std::vector<std::pair<const KeyNode*, std::string>> tops;
    if (chain.size() == 1) {
        for (const auto& child : chain[0]->children) {
            tops.emplace_back(child.get(), TopText(*child));
        }
    } else {
        tops.emplace_back(chain.back(), ChainText(chain));
    }
    for (const auto& [key, path] : tops) {
        AppendKey(*key, path, &out);
    }
    return out;
}

}  // namespace standin
