// RAR 2.x/3.x blocks for tests, written from the published block layout: the
// marker and main header, file blocks (stored unless a method is given) and
// the end block. Every header carries its HEAD_CRC and every file block its
// data's FILE_CRC, so that an outside reader accepts what the tests build.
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
// The CRC-32 of zip and RAR (reflected, polynomial 0xEDB88320).
inline uint32_t RarCrc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
        }
    }
    return ~crc;
}
// A header from HEAD_TYPE on, with its HEAD_CRC (the CRC-32's low 16 bits) in front.
inline std::string RarHeader(const std::string& fromType) {
    return Le16(RarCrc32(fromType) & 0xFFFF) + fromType;
}
inline const std::string kRarStart = std::string("Rar!\x1A\x07\x00", 7) +
                                     RarHeader(std::string("\x73\x00\x00", 3) + Le16(13) +
                                               std::string(6, '\0'));
inline std::string RarFile(const std::string& name, const std::string& data,
                           uint8_t method = 0x30, uint16_t flags = 0x8000,
                           uint32_t packed = 0xFFFFFFFF) {
    std::string header = std::string("\x74", 1) + Le16(flags) + Le16(32 + name.size());
    header += Le32(packed == 0xFFFFFFFF ? data.size() : packed) + Le32(data.size());
    header += std::string("\x02", 1) + Le32(RarCrc32(data)) + Le32(0) + std::string("\x14", 1);
    header += std::string(1, char(method)) + Le16(name.size()) + Le32(0x20) + name;
    return RarHeader(header) + data;
}
inline const std::string kRarEnd = RarHeader(std::string("\x7B\x00\x40\x07\x00", 5));

}  // namespace scx_test
