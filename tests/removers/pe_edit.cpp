#include "tests/removers/pe_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/support/standin_root.h"

namespace scx_test {

namespace {

constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kImportDirectory = 96 + 8;

uint32_t SectionAlignmentOf(const Bytes& pe) {
    return OptionalField(pe, kOptionalSectionAlignment);
}

// The section holding an RVA, or -1.
int FindSection(const Bytes& pe, uint32_t rva) {
    for (int i = 0; i < static_cast<int>(SectionCount(pe)); ++i) {
        const uint32_t start = SectionField(pe, i, kSectionVirtualAddress);
        const uint32_t size = std::max(SectionField(pe, i, kSectionVirtualSize),
                                       SectionField(pe, i, kSectionRawSize));
        if (rva - start < size) {
            return i;
        }
    }
    return -1;
}

// The file offset of an RVA (in the headers, the RVA itself), or 0xFFFFFFFF.
uint32_t RvaOffset(const Bytes& pe, uint32_t rva) {
    const int index = FindSection(pe, rva);
    if (index < 0) {
        return rva < OptionalField(pe, kOptionalSizeOfHeaders) ? rva : 0xFFFFFFFF;
    }
    return rva - SectionField(pe, index, kSectionVirtualAddress) +
           SectionField(pe, index, kSectionRawPointer);
}

std::string CString(const Bytes& pe, uint32_t offset) {
    std::string text;
    while (offset < pe.size() && pe[offset] != 0) {
        text += static_cast<char>(pe[offset++]);
    }
    return text;
}

}  // namespace

void PutBytes(Bytes& bytes, size_t offset, const Bytes& part) {
    if (bytes.size() < offset + part.size()) {
        bytes.resize(offset + part.size());
    }
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<ptrdiff_t>(offset));
}

uint32_t FileHeaderAt(const Bytes& pe) {
    return Get32(pe, 0x3C) + 4;
}

uint32_t OptionalHeaderAt(const Bytes& pe) {
    return FileHeaderAt(pe) + 20;
}

uint32_t SectionCount(const Bytes& pe) {
    return Get16(pe, FileHeaderAt(pe) + 2);
}

uint32_t SectionHeaderAt(const Bytes& pe, int index) {
    const uint32_t table = OptionalHeaderAt(pe) + Get16(pe, FileHeaderAt(pe) + 16);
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

uint32_t EntryRva(const Bytes& pe) {
    return OptionalField(pe, kOptionalEntryPoint);
}

uint32_t EntryAddress(const Bytes& pe) {
    return ImageBaseOf(pe) + EntryRva(pe);
}

int SectionOfRva(const Bytes& pe, uint32_t rva) {
    const int index = FindSection(pe, rva);
    EXPECT_GE(index, 0) << "no section holds RVA " << std::hex << rva;
    return index < 0 ? 0 : index;
}

uint32_t FileOffsetOfRva(const Bytes& pe, uint32_t rva) {
    const uint32_t offset = RvaOffset(pe, rva);
    EXPECT_NE(offset, 0xFFFFFFFF) << "no section holds RVA " << std::hex << rva;
    return offset;
}

uint32_t FileOffsetOf(const Bytes& pe, uint32_t address) {
    return FileOffsetOfRva(pe, address - ImageBaseOf(pe));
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

AddedSection AddSection(Bytes& pe, const char* name, const Bytes& raw, uint32_t characteristics,
                        uint32_t virtualSize, uint32_t rawSize) {
    const uint32_t fileAlignment = OptionalField(pe, kOptionalFileAlignment);
    const uint32_t address = OptionalField(pe, kOptionalSizeOfImage);
    const uint32_t pointer = AlignUp(static_cast<uint32_t>(pe.size()), fileAlignment);
    if (rawSize == 0) {
        rawSize = AlignUp(static_cast<uint32_t>(raw.size()), fileAlignment);
    }
    const uint32_t header = SectionHeaderAt(pe, static_cast<int>(SectionCount(pe)));
    EXPECT_LE(header + kSectionHeaderSize, OptionalField(pe, kOptionalSizeOfHeaders))
        << "no room for a section header";
    for (uint32_t i = 0; i < kSectionHeaderSize && header + i < pe.size(); ++i) {
        EXPECT_EQ(pe[header + i], 0) << "no room for a section header";
    }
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
    return {ImageBaseOf(pe) + address, pointer, rawSize};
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

Bytes LastSectionCutBack(const Bytes& host, uint32_t added) {
    Bytes pe = host;
    const uint32_t raw = SectionField(pe, -1, kSectionRawSize);
    SetSectionField(pe, -1, kSectionVirtualSize, raw);
    SetSectionField(pe, -1, kSectionCharacteristics,
                    SectionField(pe, -1, kSectionCharacteristics) | added);
    SetOptionalField(
        pe, kOptionalSizeOfImage,
        AlignUp(SectionField(pe, -1, kSectionVirtualAddress) + raw, SectionAlignmentOf(pe)));
    return pe;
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

std::string Pefile(const Bytes& pe, const std::string& script) {
    return RunHostPython("import sys, pefile\npe = pefile.PE(sys.argv[1])\n" + script,
                         {reinterpret_cast<const char*>(pe.data()), pe.size()});
}

bool PefileReads(const Bytes& pe) {
    const std::string output =
        Pefile(pe,
               "found = [w for w in pe.get_warnings()\n"
               "         if not w.startswith('Suspicious flags') and not w.startswith('Byte 0x')]\n"
               "print('entry', pe.OPTIONAL_HEADER.AddressOfEntryPoint, 'warnings', len(found))\n"
               "for w in found: print(w)\n");
    const std::string clean = "entry " + std::to_string(EntryRva(pe)) + " warnings 0\n";
    EXPECT_EQ(output, clean);
    return output == clean;
}

}  // namespace scx_test
