// Text as the machine keeps it and as each form gives it: names and string
// data are kept as UTF-8 (machine/text.h), read from wide text unit for unit
// and from ANSI text as the characters of code page 1252; a wide form gets
// the units back, an ANSI form each character's 1252 byte (best fit for
// Latin Extended-A) or '?' where 1252 has none, as Windows converts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cpu/cpu.h"
#include "machine/vm.h"

// ANSI bytes as kept.
std::string ApiStoredFromAnsi(std::string_view ansi);
// `count` little-endian UTF-16 units as kept.
std::string ApiStoredFromWide(const uint8_t* units, uint64_t count);
// Kept text as the form writes it: 2 bytes a unit when `wide`, else 1252 bytes.
std::string ApiGuestText(std::string_view stored, bool wide);
// Characters of kept text in either form: a unit is one 1252 byte or '?'.
uint64_t ApiGuestLength(std::string_view stored);

// EmuReadGuestString for text the machine keeps: wide text (0xC0) read as
// UTF-8, ANSI text (0x40) converted; `capacity` bytes hold whole characters
// and a terminator, and a cut text reports the capacity as `stored`. Other
// modes read as they are.
CpuStatus ApiReadStoredText(CpuContext* context, GuestStringMode mode, uint64_t address,
                            uint32_t capacity, char* buffer, uint32_t* stored);
