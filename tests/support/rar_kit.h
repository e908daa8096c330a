// RAR 2.x/3.x blocks for tests, written from the published block layout: the
// marker and main header, file blocks (stored unless a method is given) and
// the end block.
#pragma once

#include <cstdint>
#include <string>

namespace scx_test {

inline std::string Le16(uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF)};
}
inline std::string Le32(uint32_t v) {
    return Le16(v & 0xFFFF) + Le16(v >> 16);
}
inline const std::string kRarStart = std::string("Rar!\x1A\x07\x00", 7) +
                                     std::string("\x00\x00\x73\x00\x00", 5) + Le16(13) +
                                     std::string(6, '\0');
inline std::string RarFile(const std::string& name, const std::string& data,
                           uint8_t method = 0x30, uint16_t flags = 0x8000,
                           uint32_t packed = 0xFFFFFFFF) {
    std::string block = std::string("\x00\x00\x74", 3) + Le16(flags) + Le16(32 + name.size());
    block += Le32(packed == 0xFFFFFFFF ? data.size() : packed) + Le32(data.size());
    block += std::string("\x02", 1) + Le32(0) + Le32(0) + std::string("\x14", 1);
    block += std::string(1, char(method)) + Le16(name.size()) + Le32(0x20) + name;
    return block + data;
}
inline const std::string kRarEnd = std::string("\x00\x00\x7B\x00\x40\x07\x00", 7);

}  // namespace scx_test
