// The printf engine behind the emulated sprintf family: it reads the format
// and the variadic arguments from guest memory and writes the result back in
// pieces, never holding the whole format or result in host memory.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// Characters produced, those beyond the capacity included; 0 when guest
// memory failed, with the failing status in `lastStatus`. Wide mode reads the
// format and writes the output as UTF-16; 8-bit text is code page 1252.
uint32_t EmuGuestFormat(CpuContext* context, uint8_t wide, uint64_t output, uint32_t capacity,
                        uint64_t format, uint64_t arguments);
// One stack slot: 8 bytes for a 64-bit caller, 4 zero-extended otherwise. A
// fault gives 0, leaves the address and puts the status in `lastStatus`.
uint64_t EmuGuestNextArg(CpuContext* context, uint64_t* address);
