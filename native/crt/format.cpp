// Wide formatted output for the boot console and the log. Output past the
// capacity is counted but not stored, so callers can size a second attempt.
#include <cmath>
#include <cstdint>

#include "native/crt.h"
#include "native/format.h"
#include "nt/nt.h"

namespace {

struct Output {
    char16_t* buffer;
    size_t capacity;
    size_t count;
    CrtTextUnit textUnit;  // applied to what text arguments give, or null

    void Put(char16_t unit) {
        if (count < capacity) {
            buffer[count] = unit;
        }
        ++count;
    }
    void Repeat(char16_t unit, int64_t times) {
        for (int64_t i = 0; i < times; ++i) {
            Put(unit);
        }
    }
};

// va_list is an array type on some ABIs; a struct lets helpers share one cursor.
struct Args {
    va_list list;
};

struct Spec {
    bool blank = false;
    bool alternate = false;
    bool plus = false;
    bool left = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    char16_t size = 0;  // 'h', 'l', 'L', 'w', '6' for I64
    bool far_pointer = false;
};

bool CrtIsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

int CrtParseDecimal(const char16_t*& p) {
    int value = 0;
    while (CrtIsDigit(*p)) {
        if (value < 100000000) {
            value = value * 10 + (*p - u'0');
        }
        ++p;
    }
    return value;
}

void CrtFormatInteger(Output& out, const Spec& spec, uint64_t magnitude, bool negative,
                      bool is_signed, unsigned base, bool upper, bool prefix) {
    char16_t digits[70];
    int ndigits = 0;
    const char* set =
        upper ? "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ" : "0123456789abcdefghijklmnopqrstuvwxyz";
    if (!(magnitude == 0 && spec.precision == 0)) {
        do {
            digits[ndigits++] = static_cast<char16_t>(set[magnitude % base]);
            magnitude /= base;
        } while (magnitude != 0);
    }
    char16_t sign = 0;
    if (is_signed) {
        if (negative) {
            sign = u'-';
        } else if (spec.plus) {
            sign = u'+';
        } else if (spec.blank) {
            sign = u' ';
        }
    }
    const int precision_zeros = spec.precision > ndigits ? spec.precision - ndigits : 0;
    const int fixed = (sign != 0 ? 1 : 0) + (prefix ? 2 : 0) + precision_zeros + ndigits;
    const int pad = spec.width > fixed ? spec.width - fixed : 0;
    if (!spec.left && !spec.zero) {
        out.Repeat(u' ', pad);
    }
    if (sign != 0) {
        out.Put(sign);
    }
    if (prefix) {
        out.Put(u'0');
        out.Put(upper ? u'X' : u'x');
    }
    if (!spec.left && spec.zero) {
        out.Repeat(u'0', pad);
    }
    out.Repeat(u'0', precision_zeros);
    while (ndigits > 0) {
        out.Put(digits[--ndigits]);
    }
    if (spec.left) {
        out.Repeat(u' ', pad);
    }
}

// Lays out `length` units produced by `unit(i)` as a text field.
template <typename UnitAt>
void LayOutText(Output& out, const Spec& spec, size_t length, UnitAt unit) {
    const int64_t pad =
        spec.width > static_cast<int64_t>(length) ? spec.width - static_cast<int64_t>(length) : 0;
    if (!spec.left) {
        out.Repeat(spec.zero ? u'0' : u' ', pad);
    }
    for (size_t i = 0; i < length; ++i) {
        out.Put(out.textUnit != nullptr ? out.textUnit(unit(i), i > 0 ? unit(i - 1) : 0) : unit(i));
    }
    if (spec.left) {
        out.Repeat(u' ', pad);
    }
}

size_t CappedLength(const Spec& spec, size_t length) {
    if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < length) {
        return static_cast<size_t>(spec.precision);
    }
    return length;
}

void CrtFormatWideText(Output& out, const Spec& spec, const char16_t* text, size_t max_length) {
    if (text == nullptr) {
        text = u"<NULL>";
        max_length = 6;
    }
    size_t length = 0;
    while (length < max_length && text[length] != 0) {
        ++length;
    }
    LayOutText(out, spec, CappedLength(spec, length), [&](size_t i) { return text[i]; });
}

void CrtFormatNarrowText(Output& out, const Spec& spec, const char* text, size_t max_length) {
    if (text == nullptr) {
        CrtFormatWideText(out, spec, nullptr, 0);
        return;
    }
    size_t length = 0;
    while (length < max_length && text[length] != 0) {
        ++length;
    }
    LayOutText(out, spec, CappedLength(spec, length),
               [&](size_t i) { return static_cast<char16_t>(static_cast<uint8_t>(text[i])); });
}

// Doubles print their integer part only; the system itself never formats one.
void CrtFormatFloat(Output& out, Spec spec, double value) {
    if (std::isnan(value)) {
        CrtFormatWideText(out, Spec{.left = spec.left, .width = spec.width}, u"Nan", SIZE_MAX);
        return;
    }
    if (std::isinf(value)) {
        CrtFormatWideText(out, Spec{.left = spec.left, .width = spec.width},
                          value > 0 ? u"+Inf" : u"-Inf", SIZE_MAX);
        return;
    }
    if (spec.precision < 0) {
        spec.precision = 6;
    }
    const double magnitude = std::trunc(std::fabs(value));
    // Magnitudes beyond 64 bits saturate.
    const uint64_t integer =
        magnitude >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(magnitude);
    CrtFormatInteger(out, spec, integer, value < 0 && integer != 0, true, 10, false, false);
}

void FormatDirective(Output& out, const char16_t*& p, Args& args) {
    Spec spec;
    for (;; ++p) {
        if (*p == u' ') {
            spec.blank = true;
        } else if (*p == u'#') {
            spec.alternate = true;
        } else if (*p == u'+') {
            spec.plus = true;
        } else if (*p == u'-') {
            spec.left = true;
        } else if (*p == u'0') {
            spec.zero = true;
        } else {
            break;
        }
    }
    if (*p == u'*') {
        ++p;
        int width = va_arg(args.list, int);
        if (width < 0) {
            spec.left = true;
            width = width == INT32_MIN ? INT32_MAX : -width;
        }
        spec.width = width;
    } else {
        spec.width = CrtParseDecimal(p);
    }
    if (spec.left) {
        spec.zero = false;
    }
    if (*p == u'.') {
        ++p;
        if (*p == u'*') {
            ++p;
            const int precision = va_arg(args.list, int);
            spec.precision = precision < 0 ? 0 : precision;
        } else {
            spec.precision = CrtParseDecimal(p);
        }
    }
    for (;;) {
        if (*p == u'h' || *p == u'l' || *p == u'L' || *p == u'w') {
            spec.size = *p++;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            spec.size = u'6';
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            spec.size = u'l';
            p += 3;
        } else if (p[0] == u'F' && p[1] == u'p') {
            spec.far_pointer = true;
            ++p;
        } else {
            break;
        }
    }
    const char16_t conversion = *p;
    if (conversion == 0) {
        return;
    }
    ++p;
    const bool wide64 = spec.size == u'6';
    switch (conversion) {
        case u'd':
        case u'i': {
            const int64_t value = wide64 ? va_arg(args.list, long long)
                                         : static_cast<int64_t>(va_arg(args.list, int));
            const uint64_t magnitude =
                value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
            CrtFormatInteger(out, spec, magnitude, value < 0, true, 10, false, false);
            break;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X':
        case u'b': {
            const uint64_t value =
                wide64 ? va_arg(args.list, unsigned long long) : va_arg(args.list, unsigned int);
            const unsigned base = conversion == u'u'   ? 10
                                  : conversion == u'o' ? 8
                                  : conversion == u'b' ? 2
                                                       : 16;
            const bool hex = base == 16;
            CrtFormatInteger(out, spec, value, false, false, base, conversion == u'X',
                             hex && spec.alternate);
            break;
        }
        case u'p': {
            // The whole pointer: on x64 its high half matters.
            const auto value = reinterpret_cast<uintptr_t>(va_arg(args.list, void*));
            if (spec.width == 0 && spec.precision < 0) {
                spec.precision = 16;
            }
            CrtFormatInteger(out, spec, value, false, false, 16, true,
                             spec.alternate && !spec.far_pointer);
            break;
        }
        case u'c':
        case u'C': {
            const int value = va_arg(args.list, int);
            const bool sixteen = conversion == u'C' || spec.size == u'h' || spec.size == u'w';
            const char16_t unit =
                static_cast<char16_t>(sixteen ? (value & 0xFFFF) : (value & 0xFF));
            Spec text_spec = spec;
            text_spec.precision = -1;
            if (conversion == u'C') {
                text_spec.zero = false;
            }
            LayOutText(out, text_spec, 1, [&](size_t) { return unit; });
            break;
        }
        case u's':
            if (spec.size == u'h') {
                CrtFormatNarrowText(out, spec, va_arg(args.list, const char*), SIZE_MAX);
            } else {
                CrtFormatWideText(out, spec, va_arg(args.list, const char16_t*), SIZE_MAX);
            }
            break;
        case u'S':
            if (spec.size == u'l' || spec.size == u'w') {
                CrtFormatWideText(out, spec, va_arg(args.list, const char16_t*), SIZE_MAX);
            } else {
                CrtFormatNarrowText(out, spec, va_arg(args.list, const char*), SIZE_MAX);
            }
            break;
        case u'Z':
            if (spec.size == u'h') {
                const auto* text = va_arg(args.list, const ANSI_STRING*);
                if (text == nullptr || text->Buffer == nullptr) {
                    CrtFormatWideText(out, spec, nullptr, 0);
                } else {
                    CrtFormatNarrowText(out, spec, text->Buffer, text->Length);
                }
            } else {
                const auto* text = va_arg(args.list, const UNICODE_STRING*);
                if (text == nullptr || text->Buffer == nullptr) {
                    CrtFormatWideText(out, spec, nullptr, 0);
                } else {
                    CrtFormatWideText(out, spec, text->Buffer, text->Length / 2);
                }
            }
            break;
        case u'n': {
            int* target = va_arg(args.list, int*);
            if (target != nullptr) {
                *target = static_cast<int>(out.count);
            }
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'g':
        case u'G':
            CrtFormatFloat(out, spec, va_arg(args.list, double));
            break;
        default:
            out.Put(conversion);
            break;
    }
}

}  // namespace

size_t CrtFormatWide(char16_t* buffer, size_t capacity, const char16_t* format, va_list list) {
    return CrtFormatWideFiltered(buffer, capacity, format, list, nullptr);
}

size_t CrtFormatWideFiltered(char16_t* buffer, size_t capacity, const char16_t* format,
                             va_list list, CrtTextUnit textUnit) {
    Output out{buffer, capacity, 0, textUnit};
    Args args;
    va_copy(args.list, list);
    for (const char16_t* p = format; *p != 0;) {
        if (*p != u'%') {
            out.Put(*p++);
            continue;
        }
        ++p;
        FormatDirective(out, p, args);
    }
    va_end(args.list);
    if (capacity != 0) {
        buffer[out.count < capacity ? out.count : capacity - 1] = 0;
    }
    return out.count;
}

// The narrow form, for the machine's own names and paths: the format is
// widened with the string and character conversions turned to their narrow
// forms, and every output unit is one byte again.
size_t CrtFormatNarrow(char* buffer, size_t capacity, const char* format, ...) {
    size_t formatLength = 0;
    while (format[formatLength] != 0) {
        ++formatLength;
    }
    auto* wideFormat = static_cast<char16_t*>(CrtHeapAlloc((formatLength + 1) * sizeof(char16_t)));
    auto* wide = static_cast<char16_t*>(CrtHeapAlloc((capacity + 1) * sizeof(char16_t)));
    size_t count = 0;
    if (wideFormat != nullptr && wide != nullptr) {
        bool inDirective = false;
        for (size_t i = 0; i <= formatLength; ++i) {
            char16_t unit = static_cast<uint8_t>(format[i]);
            if (!inDirective) {
                inDirective = unit == u'%';
            } else if (unit == u'%') {
                inDirective = false;
            } else if (unit == u's' || unit == u'c') {
                unit = static_cast<char16_t>(unit - u'a' + u'A');
                inDirective = false;
            } else if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z')) {
                inDirective = unit == u'h' || unit == u'l' || unit == u'L' || unit == u'w' ||
                              unit == u'I' || unit == u'z' || unit == u'j' || unit == u't';
            }
            wideFormat[i] = unit;
        }
        va_list list;
        va_start(list, format);
        count = CrtFormatWide(wide, capacity, wideFormat, list);
        va_end(list);
        for (size_t i = 0; i < capacity && i <= count; ++i) {
            buffer[i] = static_cast<char>(wide[i]);
            if (wide[i] == 0) {
                break;
            }
        }
    } else if (capacity != 0) {
        buffer[0] = 0;
    }
    CrtHeapFree(wideFormat);
    CrtHeapFree(wide);
    return count;
}
