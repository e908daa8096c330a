// The machine's ANSI code page, 1252: bytes 0x80-0x9F are the characters of
// Unicode's CP1252.TXT mapping (the five bytes it leaves undefined stand for
// U+0081, U+008D, U+008F, U+0090 and U+009D, as Windows maps them), every
// other byte is its Latin-1 character. Windows narrows the letters of Latin
// Extended-A that 1252 lacks to their best-fit letter.
#pragma once

#include <cstdint>

inline constexpr uint16_t kApiAnsiHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// U+0100-U+017F as Windows' best fit for 1252 narrows them; 0 where it has
// none (IJ, ij, kra, L with middle dot, eng, 'n, long s).
inline constexpr uint8_t kApiAnsiBestFit[128] = {
    'A',  'a',  'A',  'a',  'A', 'a', 'C', 'c', 'C',  'c', 'C', 'c', 'C', 'c',  'D',  'd',
    0xD0, 'd',  'E',  'e',  'E', 'e', 'E', 'e', 'E',  'e', 'E', 'e', 'G', 'g',  'G',  'g',
    'G',  'g',  'G',  'g',  'H', 'h', 'H', 'h', 'I',  'i', 'I', 'i', 'I', 'i',  'I',  'i',
    'I',  'i',  0,    0,    'J', 'j', 'K', 'k', 0,    'L', 'l', 'L', 'l', 'L',  'l',  0,
    0,    'L',  'l',  'N',  'n', 'N', 'n', 'N', 'n',  0,   0,   0,   'O', 'o',  'O',  'o',
    'O',  'o',  0x8C, 0x9C, 'R', 'r', 'R', 'r', 'R',  'r', 'S', 's', 'S', 's',  'S',  's',
    0x8A, 0x9A, 'T',  't',  'T', 't', 'T', 't', 'U',  'u', 'U', 'u', 'U', 'u',  'U',  'u',
    'U',  'u',  'U',  'u',  'W', 'w', 'Y', 'y', 0x9F, 'Z', 'z', 'Z', 'z', 0x8E, 0x9E, 0,
};

inline uint16_t ApiAnsiToWide(uint8_t byte) {
    return byte >= 0x80 && byte < 0xA0 ? kApiAnsiHigh[byte - 0x80] : byte;
}

// False when 1252 has no byte for the character (nor a best fit, if asked).
inline bool ApiWideToAnsi(uint16_t unit, bool bestFit, uint8_t* byte) {
    if (unit < 0x80 || (unit >= 0xA0 && unit < 0x100)) {
        *byte = static_cast<uint8_t>(unit);
        return true;
    }
    for (uint8_t i = 0; i < 32; ++i) {
        if (kApiAnsiHigh[i] == unit) {
            *byte = static_cast<uint8_t>(0x80 + i);
            return true;
        }
    }
    if (!bestFit || unit < 0x100 || unit >= 0x180 || kApiAnsiBestFit[unit - 0x100] == 0)
        return false;
    *byte = kApiAnsiBestFit[unit - 0x100];
    return true;
}
