// The machine's 8-bit store of names and string data holds wide text as
// UTF-8: each UTF-16 unit the guest gives becomes its own sequence (a
// surrogate its own three bytes), so the text reads back unit for unit and
// ASCII stays as it is. A byte that begins no sequence reads back as the
// Latin-1 character of its value.
//
// The machine's ANSI code page, 1252: bytes 0x80-0x9F are the characters of
// Unicode's CP1252.TXT mapping (the five bytes it leaves undefined stand for
// U+0081, U+008D, U+008F, U+0090 and U+009D, as Windows maps them), every
// other byte is its Latin-1 character. Windows narrows the letters of Latin
// Extended-A that 1252 lacks to their best-fit letter.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of a unit's sequence: 1, 2 or 3.
inline uint32_t EmuUtf8Size(uint16_t unit) {
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

// Writes a unit's sequence (room for 3 bytes) and gives its size.
inline uint32_t EmuUtf8Put(uint16_t unit, uint8_t* out) {
    if (unit < 0x80) {
        out[0] = static_cast<uint8_t>(unit);
        return 1;
    }
    if (unit < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | unit >> 6);
        out[1] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
        return 2;
    }
    out[0] = static_cast<uint8_t>(0xE0 | unit >> 12);
    out[1] = static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (unit & 0x3F));
    return 3;
}

// One unit from the `length` bytes at `text` (at least one); gives the bytes
// it took.
inline uint32_t EmuUtf8Next(const uint8_t* text, size_t length, uint16_t* unit) {
    const uint8_t lead = text[0];
    auto follows = [text, length](size_t i) { return i < length && (text[i] & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead < 0xE0 && follows(1)) {
        *unit = static_cast<uint16_t>((lead & 0x1F) << 6 | (text[1] & 0x3F));
        return 2;
    }
    if (lead >= 0xE0 && lead < 0xF0 && follows(1) && follows(2)) {
        const uint16_t value =
            static_cast<uint16_t>((lead & 0x0F) << 12 | (text[1] & 0x3F) << 6 | (text[2] & 0x3F));
        if (value >= 0x800) {
            *unit = value;
            return 3;
        }
    }
    *unit = lead;
    return 1;
}

// UTF-16 units of the `length` stored bytes at `text`.
inline uint64_t EmuUtf8Units(const uint8_t* text, size_t length) {
    uint64_t units = 0;
    for (size_t at = 0; at < length; ++units) {
        uint16_t unit;
        at += EmuUtf8Next(text + at, length - at, &unit);
    }
    return units;
}

inline constexpr uint16_t kEmuAnsiHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// U+0100-U+017F as Windows' best fit for 1252 narrows them; 0 where it has
// none (IJ, ij, kra, L with middle dot, eng, 'n, long s).
inline constexpr uint8_t kEmuAnsiBestFit[128] = {
    'A',  'a',  'A',  'a',  'A', 'a', 'C', 'c', 'C',  'c', 'C', 'c', 'C', 'c',  'D',  'd',
    0xD0, 'd',  'E',  'e',  'E', 'e', 'E', 'e', 'E',  'e', 'E', 'e', 'G', 'g',  'G',  'g',
    'G',  'g',  'G',  'g',  'H', 'h', 'H', 'h', 'I',  'i', 'I', 'i', 'I', 'i',  'I',  'i',
    'I',  'i',  0,    0,    'J', 'j', 'K', 'k', 0,    'L', 'l', 'L', 'l', 'L',  'l',  0,
    0,    'L',  'l',  'N',  'n', 'N', 'n', 'N', 'n',  0,   0,   0,   'O', 'o',  'O',  'o',
    'O',  'o',  0x8C, 0x9C, 'R', 'r', 'R', 'r', 'R',  'r', 'S', 's', 'S', 's',  'S',  's',
    0x8A, 0x9A, 'T',  't',  'T', 't', 'T', 't', 'U',  'u', 'U', 'u', 'U', 'u',  'U',  'u',
    'U',  'u',  'U',  'u',  'W', 'w', 'Y', 'y', 0x9F, 'Z', 'z', 'Z', 'z', 0x8E, 0x9E, 0,
};

inline uint16_t EmuAnsiToWide(uint8_t byte) {
    return byte >= 0x80 && byte < 0xA0 ? kEmuAnsiHigh[byte - 0x80] : byte;
}

// False when 1252 has no byte for the character (nor a best fit, if asked).
inline bool EmuWideToAnsi(uint16_t unit, bool bestFit, uint8_t* byte) {
    if (unit < 0x80 || (unit >= 0xA0 && unit < 0x100)) {
        *byte = static_cast<uint8_t>(unit);
        return true;
    }
    for (uint8_t i = 0; i < 32; ++i) {
        if (kEmuAnsiHigh[i] == unit) {
            *byte = static_cast<uint8_t>(0x80 + i);
            return true;
        }
    }
    if (!bestFit || unit < 0x100 || unit >= 0x180 || kEmuAnsiBestFit[unit - 0x100] == 0)
        return false;
    *byte = kEmuAnsiBestFit[unit - 0x100];
    return true;
}
