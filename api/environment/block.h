// A host copy of a process's environment block, parsed into its entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/cpu.h"

struct EnvironmentBlock {
    std::vector<std::u16string> entries;  // "name=value", without terminators

    // The value of the first entry that begins with the name and "=", ASCII
    // case ignored, compared on the low bytes of the units.
    bool Find(std::string_view name, std::u16string_view* value) const;
    // Removes the entry of that name (the text before its first "=" after
    // its first character); true when there was one.
    bool Remove(std::u16string_view name);
    // Each entry terminated, then the block's own terminator, as UTF-16 bytes.
    std::vector<uint8_t> Serialise() const;
};

// The recorded size of the context's process's block, read with the guest's
// rights; a fault ends the handler.
CpuStatus ReadEnvironmentBlock(CpuContext* context, EnvironmentBlock* block);

// The low byte of each unit.
std::string NarrowUnits(std::u16string_view text);
// UTF-16 bytes, or one byte a unit (the low one) when not wide.
void AppendUnits(std::vector<uint8_t>* out, std::u16string_view text, bool wide);
