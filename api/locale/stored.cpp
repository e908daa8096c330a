// Conversions between guest text and the machine's UTF-8 store.
#include <cstring>
#include <vector>

#include "api/text.h"
#include "machine/text.h"

std::string ApiStoredFromAnsi(std::string_view ansi) {
    std::string out;
    out.reserve(ansi.size());
    for (const char c : ansi) {
        uint8_t sequence[3];
        const uint32_t size = EmuUtf8Put(EmuAnsiToWide(static_cast<uint8_t>(c)), sequence);
        out.append(reinterpret_cast<const char*>(sequence), size);
    }
    return out;
}

std::string ApiStoredFromWide(const uint8_t* units, uint64_t count) {
    std::string out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t sequence[3];
        const uint32_t size =
            EmuUtf8Put(static_cast<uint16_t>(units[2 * i] | units[2 * i + 1] << 8), sequence);
        out.append(reinterpret_cast<const char*>(sequence), size);
    }
    return out;
}

std::string ApiGuestText(std::string_view stored, bool wide) {
    const auto* text = reinterpret_cast<const uint8_t*>(stored.data());
    std::string out;
    out.reserve(wide ? 2 * stored.size() : stored.size());
    for (size_t at = 0; at < stored.size();) {
        uint16_t unit;
        at += EmuUtf8Next(text + at, stored.size() - at, &unit);
        if (wide) {
            out.push_back(static_cast<char>(unit & 0xFF));
            out.push_back(static_cast<char>(unit >> 8));
            continue;
        }
        uint8_t byte;
        out.push_back(EmuWideToAnsi(unit, true, &byte) ? static_cast<char>(byte) : '?');
    }
    return out;
}

uint64_t ApiGuestLength(std::string_view stored) {
    return EmuUtf8Units(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
}

CpuStatus ApiReadStoredText(CpuContext* context, GuestStringMode mode, uint64_t address,
                            uint32_t capacity, char* buffer, uint32_t* stored) {
    if (mode == kGuestString16To8)
        return EmuReadGuestString(context, kGuestString16ToUtf8, address, capacity, buffer, stored);
    if (mode != kGuestString8 || capacity == 0)
        return EmuReadGuestString(context, mode, address, capacity, buffer, stored);
    std::vector<char> ansi(capacity);
    uint32_t count = 0;
    const CpuStatus status =
        EmuReadGuestString(context, mode, address, capacity, ansi.data(), &count);
    const bool cut = count >= capacity;
    const std::string kept =
        ApiStoredFromAnsi(std::string_view(ansi.data(), cut ? capacity - 1 : count));
    // Whole characters only: a cut never ends inside a sequence.
    size_t length = 0;
    while (length < kept.size()) {
        uint16_t unit;
        const uint32_t size = EmuUtf8Next(reinterpret_cast<const uint8_t*>(kept.data()) + length,
                                          kept.size() - length, &unit);
        if (length + size >= capacity)
            break;
        length += size;
    }
    std::memcpy(buffer, kept.data(), length);
    std::memset(buffer + length, 0, capacity - length);
    if (stored)
        *stored = cut || length < kept.size() ? capacity : static_cast<uint32_t>(length);
    return status;
}
