// The numeric conversions of the guest formatter, by C's printf rules over an
// argument at its size, without the host's printf.
#pragma once

#include <cstdint>

// The most characters one conversion yields: the first ones of C's text.
constexpr uint32_t kFormatConversionLimit = 256;

// `directive` is "%", flags from " +-0", width digits, an optional "." with
// precision digits, an optional size prefix, and one of A X a c d i o u x; it
// is `length` characters long. The integer conversions take the low `bits`
// (16, 32 or 64) of `value`; c, a and A its low 32. Writes C's text, cut to
// the limit, into `text` (which holds the limit plus a terminator) and
// returns its length; %c of 0 yields its zero byte like C.
uint32_t FormatConversion(const char* directive, uint32_t length, uint64_t value, uint32_t bits,
                          char* text);
