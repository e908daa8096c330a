// Reading and changing a built PE32 file's headers in place, for tests that
// mark a clean host the way a family marks its victims.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pe_kit.h"

namespace scx_test {

struct PeEdit {
    explicit PeEdit(Bytes* file) : bytes(*file) {
        const uint32_t lfanew = Get32(bytes, 0x3C);
        fileHeader = lfanew + 4;
        optional = lfanew + 24;
        table = optional + Get16(bytes, fileHeader + 16);
    }
    uint32_t Sections() const { return Get16(bytes, fileHeader + 2); }
    uint32_t ImageBase() const { return Get32(bytes, optional + 28); }
    uint32_t Entry() const { return Get32(bytes, optional + 16); }
    uint32_t SectionAlignment() const { return Get32(bytes, optional + 32); }
    uint32_t FileAlignment() const { return Get32(bytes, optional + 36); }
    uint32_t SizeOfImage() const { return Get32(bytes, optional + 56); }
    // Offset of a field of section `index`'s header: 8 VirtualSize,
    // 12 VirtualAddress, 16 SizeOfRawData, 20 PointerToRawData, 36
    // Characteristics.
    uint32_t Header(uint32_t index, uint32_t field) const { return table + 40 * index + field; }
    uint32_t Field(uint32_t index, uint32_t field) const {
        return Get32(bytes, Header(index, field));
    }
    uint32_t FileOffsetOfRva(uint32_t rva) const {
        for (uint32_t i = 0; i < Sections(); ++i) {
            const uint32_t start = Field(i, 12);
            if (start <= rva && rva < start + Field(i, 8)) {
                return Field(i, 20) + rva - start;
            }
        }
        ADD_FAILURE() << "no section holds RVA " << rva;
        return 0;
    }

    Bytes& bytes;
    uint32_t fileHeader;
    uint32_t optional;
    uint32_t table;
};

inline uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The bytes as nasm's "db" operands.
inline std::string DbList(const Bytes& bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        text += (text.empty() ? "" : ",") + std::to_string(byte);
    }
    return text;
}

}  // namespace scx_test
