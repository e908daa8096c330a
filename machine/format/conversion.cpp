// C's printf rules for the numeric conversions over a 16-, 32- or 64-bit value. Widths
// and precisions can ask for a billion characters: the text is cut at the
// limit while it is made, so no conversion makes more than it keeps.
#include "machine/format/conversion.h"

namespace {

// Anything at or above the limit cuts alike; larger numbers saturate here.
constexpr uint32_t kCountCap = 0x10000000;

struct Directive {
    bool left;
    bool plus;
    bool space;
    bool zero;
    bool hasPrecision;
    uint32_t width;
    uint32_t precision;
    char conversion;
};

Directive Parse(const char* text, uint32_t length) {
    Directive d{};
    d.conversion = text[length - 1];
    uint32_t i = 1;
    for (; i < length; ++i) {
        const char c = text[i];
        if (c == '-')
            d.left = true;
        else if (c == '+')
            d.plus = true;
        else if (c == ' ')
            d.space = true;
        else if (c == '0')
            d.zero = true;
        else
            break;
    }
    auto number = [&](uint32_t* value) {
        for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
            *value = *value >= kCountCap / 10 ? kCountCap : *value * 10 + uint32_t(text[i] - '0');
    };
    number(&d.width);
    if (i < length && text[i] == '.') {
        ++i;
        d.hasPrecision = true;
        number(&d.precision);
    }
    return d;
}

struct Output {
    char* text;
    uint32_t length;

    void Put(char c, uint64_t count = 1) {
        for (; count != 0 && length < kFormatConversionLimit; --count)
            text[length++] = c;
    }
    void Put(const char* s, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            Put(s[i]);
    }
};

// The parts of a conversion in C's order: padding, sign and prefix, zeros,
// the body, trailing zeros (hexadecimal precision), the suffix, padding.
struct Parts {
    const char* prefix;  // sign and "0x"
    uint32_t prefixLength;
    uint64_t zeros;
    const char* body;
    uint32_t bodyLength;
    uint64_t trailingZeros;
    const char* suffix;
    uint32_t suffixLength;
};

void Compose(const Directive& d, const Parts& p, bool zeroPadding, Output* out) {
    uint64_t core =
        uint64_t(p.prefixLength) + p.zeros + p.bodyLength + p.trailingZeros + p.suffixLength;
    uint64_t zeros = p.zeros;
    if (zeroPadding && d.zero && !d.left && d.width > core) {
        zeros += d.width - core;
        core = d.width;
    }
    const uint64_t padding = d.width > core ? d.width - core : 0;
    if (!d.left)
        out->Put(' ', padding);
    out->Put(p.prefix, p.prefixLength);
    out->Put('0', zeros);
    out->Put(p.body, p.bodyLength);
    out->Put('0', p.trailingZeros);
    out->Put(p.suffix, p.suffixLength);
    if (d.left)
        out->Put(' ', padding);
}

char SignOf(const Directive& d, bool negative) {
    return negative ? '-' : d.plus ? '+' : d.space ? ' ' : 0;
}

uint32_t Digits(uint64_t value, uint32_t base, bool upper, char* end) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint32_t count = 0;
    do {
        *--end = digits[value % base];
        value /= base;
        ++count;
    } while (value != 0);
    return count;
}

// `value` is already cut to `bits`.
void Integer(const Directive& d, uint64_t value, uint32_t bits, Output* out) {
    bool negative = false;
    uint64_t magnitude = value;
    uint32_t base = 10;
    char sign = 0;
    switch (d.conversion) {
        case 'd':
        case 'i':
            negative = (value >> (bits - 1)) & 1;
            magnitude = negative ? (~value + 1) & (~0ull >> (64 - bits)) : value;
            sign = SignOf(d, negative);
            break;
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        default:
            break;
    }
    char buffer[24];  // 22 octal digits of 64 bits
    char* end = buffer + sizeof(buffer);
    uint32_t count = Digits(magnitude, base, d.conversion == 'X', end);
    if (d.hasPrecision && d.precision == 0 && magnitude == 0)
        count = 0;
    Parts parts{};
    parts.prefix = &sign;
    parts.prefixLength = sign ? 1 : 0;
    parts.zeros = d.hasPrecision && d.precision > count ? d.precision - count : 0;
    parts.body = end - count;
    parts.bodyLength = count;
    Compose(d, parts, !d.hasPrecision, out);
}

// C's %c pads with blanks only and ignores the precision.
void Character(const Directive& d, uint32_t value, Output* out) {
    const char c = static_cast<char>(value & 0xFF);
    Parts parts{};
    parts.body = &c;
    parts.bodyLength = 1;
    Compose(d, parts, false, out);
}

// The value as a signed integer converted to a double, in C's %a form: the
// leading digit, up to eight hexadecimal digits, rounded to the precision
// with ties to even as the host's default rounding does.
void HexFloat(const Directive& d, uint32_t value, Output* out) {
    const bool upper = d.conversion == 'A';
    const bool negative = static_cast<int32_t>(value) < 0;
    const uint64_t magnitude = negative ? 0x100000000ull - value : value;
    uint32_t exponent = 0;
    uint32_t lead = 0;
    uint64_t fraction = 0;
    uint32_t digits = 0;
    if (magnitude != 0) {
        while ((magnitude >> exponent) > 1)
            ++exponent;
        lead = 1;
        digits = (exponent + 3) / 4;
        fraction = (magnitude - (1ull << exponent)) << (4 * digits - exponent);
        if (!d.hasPrecision)
            for (; digits != 0 && (fraction & 0xF) == 0; --digits)
                fraction >>= 4;
    }
    uint64_t trailing = 0;
    if (d.hasPrecision && d.precision < digits) {
        const uint32_t shift = 4 * (digits - d.precision);
        const uint64_t rest = fraction & ((1ull << shift) - 1);
        const uint64_t half = 1ull << (shift - 1);
        fraction >>= shift;
        digits = d.precision;
        const bool odd = digits ? (fraction & 1) : (lead & 1);
        if (rest > half || (rest == half && odd)) {
            ++fraction;
            if (fraction >> (4 * digits)) {
                fraction = 0;
                ++lead;  // C keeps "0x2" rather than renormalising
            }
        }
    } else if (d.hasPrecision) {
        trailing = d.precision - digits;
    }
    char sign = SignOf(d, negative);
    char prefix[3] = {sign, '0', upper ? 'X' : 'x'};
    char body[16];
    uint32_t length = 0;
    body[length++] = static_cast<char>('0' + lead);
    if (digits != 0 || trailing != 0)
        body[length++] = '.';
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint32_t i = digits; i != 0; --i)
        body[length++] = hex[(fraction >> (4 * (i - 1))) & 0xF];
    char suffix[4] = {upper ? 'P' : 'p', '+'};
    uint32_t suffixLength = 2;
    if (exponent >= 10)
        suffix[suffixLength++] = static_cast<char>('0' + exponent / 10);
    suffix[suffixLength++] = static_cast<char>('0' + exponent % 10);
    Parts parts{};
    parts.prefix = sign ? prefix : prefix + 1;
    parts.prefixLength = sign ? 3 : 2;
    parts.body = body;
    parts.bodyLength = length;
    parts.trailingZeros = trailing;
    parts.suffix = suffix;
    parts.suffixLength = suffixLength;
    Compose(d, parts, true, out);
}

}  // namespace

uint32_t FormatConversion(const char* directive, uint32_t length, uint64_t value, uint32_t bits,
                          char* text) {
    const Directive d = Parse(directive, length);
    Output out{text, 0};
    switch (d.conversion) {
        case 'c':
            Character(d, static_cast<uint32_t>(value), &out);
            break;
        case 'a':
        case 'A':
            HexFloat(d, static_cast<uint32_t>(value), &out);
            break;
        default:
            Integer(d, value & (~0ull >> (64 - bits)), bits, &out);
            break;
    }
    text[out.length] = 0;
    return out.length;
}
