#include "tests/removers/infection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/support/standin_root.h"

namespace scx_test {

namespace {

constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kImportDirectory = 96 + 8;

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

uint32_t SectionAlignmentOf(const Bytes& pe) {
    return OptionalField(pe, 32);
}

// The file offset of an RVA, or 0xFFFFFFFF.
uint32_t RvaOffset(const Bytes& pe, uint32_t rva) {
    for (uint32_t i = 0; i < SectionCount(pe); ++i) {
        const int index = static_cast<int>(i);
        const uint32_t start = SectionField(pe, index, kSectionVirtualAddress);
        uint32_t size = SectionField(pe, index, kSectionVirtualSize);
        if (size == 0) {
            size = SectionField(pe, index, kSectionRawSize);
        }
        if (rva - start < size) {
            return rva - start + SectionField(pe, index, kSectionRawPointer);
        }
    }
    return 0xFFFFFFFF;
}

std::string CString(const Bytes& pe, uint32_t offset) {
    std::string text;
    while (offset < pe.size() && pe[offset] != 0) {
        text += static_cast<char>(pe[offset++]);
    }
    return text;
}

}  // namespace

uint32_t OptionalHeaderAt(const Bytes& pe) {
    return Get32(pe, 0x3C) + 24;
}

uint32_t SectionCount(const Bytes& pe) {
    return Get16(pe, Get32(pe, 0x3C) + 6);
}

uint32_t SectionHeaderAt(const Bytes& pe, int index) {
    const uint32_t table = OptionalHeaderAt(pe) + Get16(pe, Get32(pe, 0x3C) + 20);
    const int count = static_cast<int>(SectionCount(pe));
    return table + static_cast<uint32_t>(index < 0 ? count + index : index) * kSectionHeaderSize;
}

uint32_t SectionField(const Bytes& pe, int index, uint32_t field) {
    return Get32(pe, SectionHeaderAt(pe, index) + field);
}

void SetSectionField(Bytes& pe, int index, uint32_t field, uint32_t value) {
    Put32(pe, SectionHeaderAt(pe, index) + field, value);
}

uint32_t OptionalField(const Bytes& pe, uint32_t field) {
    return Get32(pe, OptionalHeaderAt(pe) + field);
}

void SetOptionalField(Bytes& pe, uint32_t field, uint32_t value) {
    Put32(pe, OptionalHeaderAt(pe) + field, value);
}

uint32_t ImageBaseOf(const Bytes& pe) {
    return OptionalField(pe, kOptionalImageBase);
}

uint32_t EntryAddress(const Bytes& pe) {
    return ImageBaseOf(pe) + OptionalField(pe, kOptionalEntryPoint);
}

uint32_t FileOffsetOf(const Bytes& pe, uint32_t address) {
    const uint32_t offset = RvaOffset(pe, address - ImageBaseOf(pe));
    EXPECT_NE(offset, 0xFFFFFFFF) << std::hex << address;
    return offset;
}

uint32_t ImportSlot(const Bytes& pe, const char* function) {
    uint32_t descriptor = RvaOffset(pe, OptionalField(pe, kImportDirectory));
    for (; descriptor != 0xFFFFFFFF && Get32(pe, descriptor + 12) != 0; descriptor += 20) {
        const uint32_t firstThunk = Get32(pe, descriptor + 16);
        const uint32_t lookup = Get32(pe, descriptor) != 0 ? Get32(pe, descriptor) : firstThunk;
        const uint32_t thunks = RvaOffset(pe, lookup);
        for (uint32_t i = 0; thunks != 0xFFFFFFFF && Get32(pe, thunks + 4 * i) != 0; ++i) {
            const uint32_t thunk = Get32(pe, thunks + 4 * i);
            if ((thunk & 0x80000000) == 0 && CString(pe, RvaOffset(pe, thunk) + 2) == function) {
                return ImageBaseOf(pe) + firstThunk + 4 * i;
            }
        }
    }
    ADD_FAILURE() << "no import of " << function;
    return 0;
}

uint32_t NextSectionAddress(const Bytes& pe) {
    return ImageBaseOf(pe) + OptionalField(pe, kOptionalSizeOfImage);
}

void AddSection(Bytes& pe, const char* name, const Bytes& raw, uint32_t characteristics,
                uint32_t virtualSize) {
    const uint32_t fileAlignment = OptionalField(pe, kOptionalFileAlignment);
    const uint32_t address = OptionalField(pe, kOptionalSizeOfImage);
    const uint32_t pointer = AlignUp(static_cast<uint32_t>(pe.size()), fileAlignment);
    const uint32_t rawSize = AlignUp(static_cast<uint32_t>(raw.size()), fileAlignment);
    const uint32_t header = SectionHeaderAt(pe, static_cast<int>(SectionCount(pe)));
    ASSERT_LE(header + kSectionHeaderSize, OptionalField(pe, kOptionalSizeOfHeaders));
    Bytes entry(kSectionHeaderSize, 0);
    std::memcpy(entry.data(), name, std::min<size_t>(std::strlen(name), 8));
    std::copy(entry.begin(), entry.end(), pe.begin() + header);
    Put16(pe, Get32(pe, 0x3C) + 6, static_cast<uint16_t>(SectionCount(pe) + 1));
    SetSectionField(pe, -1, kSectionVirtualSize, virtualSize);
    SetSectionField(pe, -1, kSectionVirtualAddress, address);
    SetSectionField(pe, -1, kSectionRawSize, rawSize);
    SetSectionField(pe, -1, kSectionRawPointer, pointer);
    SetSectionField(pe, -1, kSectionCharacteristics, characteristics);
    pe.resize(pointer, 0);
    pe.insert(pe.end(), raw.begin(), raw.end());
    pe.resize(pointer + rawSize, 0);
    const uint32_t span = std::max(virtualSize, rawSize);
    SetOptionalField(pe, kOptionalSizeOfImage, address + AlignUp(span, SectionAlignmentOf(pe)));
}

uint32_t LastSectionEndAddress(const Bytes& pe) {
    return ImageBaseOf(pe) + SectionField(pe, -1, kSectionVirtualAddress) +
           SectionField(pe, -1, kSectionRawSize);
}

void AppendToLastSection(Bytes& pe, const Bytes& bytes) {
    const uint32_t end =
        SectionField(pe, -1, kSectionRawPointer) + SectionField(pe, -1, kSectionRawSize);
    ASSERT_EQ(end, pe.size());
    const uint32_t rawSize =
        AlignUp(SectionField(pe, -1, kSectionRawSize) + static_cast<uint32_t>(bytes.size()),
                OptionalField(pe, kOptionalFileAlignment));
    pe.insert(pe.end(), bytes.begin(), bytes.end());
    pe.resize(SectionField(pe, -1, kSectionRawPointer) + rawSize, 0);
    SetSectionField(pe, -1, kSectionRawSize, rawSize);
    SetSectionField(pe, -1, kSectionVirtualSize, rawSize);
    SetOptionalField(
        pe, kOptionalSizeOfImage,
        SectionField(pe, -1, kSectionVirtualAddress) + AlignUp(rawSize, SectionAlignmentOf(pe)));
}

std::string Differences(const Bytes& actual, const Bytes& expected) {
    if (actual == expected) {
        return "";
    }
    std::string text = "sizes " + std::to_string(actual.size()) + " and " +
                       std::to_string(expected.size()) + "; differ at";
    int shown = 0;
    char line[48];
    for (size_t i = 0; i < std::min(actual.size(), expected.size()) && shown < 8; ++i) {
        if (actual[i] != expected[i]) {
            std::snprintf(line, sizeof line, " 0x%zX (%02X, not %02X)", i, actual[i], expected[i]);
            text += line;
            ++shown;
        }
    }
    return text;
}

std::string DataBytes(const Bytes& bytes) {
    std::string line = "db ";
    char number[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(number, sizeof number, "%s0x%02X", i == 0 ? "" : ",", bytes[i]);
        line += number;
    }
    return bytes.empty() ? std::string() : line + "\n";
}

bool PefileReads(const Bytes& pe) {
    const std::string output = RunHostPython(
        "import sys, pefile\n"
        "pe = pefile.PE(sys.argv[1])\n"
        "found = [w for w in pe.get_warnings()\n"
        "         if not w.startswith('Suspicious flags') and not w.startswith('Byte 0x')]\n"
        "print('sections', len(pe.sections), 'warnings', len(found))\n"
        "for w in found: print(w)\n",
        {reinterpret_cast<const char*>(pe.data()), pe.size()});
    const bool clean = output.find("warnings 0\n") != std::string::npos;
    EXPECT_TRUE(clean) << output;
    return clean;
}

}  // namespace scx_test
