#include "tests/removers/stub_kit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/standin_root.h"

namespace scx_test {

namespace {

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

constexpr char kPefile[] = R"(
import sys, pefile
pe = pefile.PE(sys.argv[1])
# Writable code sections are the samples' own; a small image whose virus was
# zeroed is mostly zeros.
warnings = [w for w in pe.get_warnings()
            if not w.startswith('Suspicious flags') and 'makes up' not in w]
print(pe.OPTIONAL_HEADER.AddressOfEntryPoint, warnings)
)";

}  // namespace

Bytes Nasm(const std::string& source) {
    TempHostFolder folder;
    const std::string input = folder.path() + "/stub.asm";
    const std::string output = folder.path() + "/stub.bin";
    WriteHostFile(input, source);
    std::string messages;
    EXPECT_EQ(RunHostCommand("nasm -f bin -o " + output + " " + input + " 2>&1", &messages), 0)
        << messages << source;
    const std::string bytes = ReadHostFile(output);
    return Bytes(bytes.begin(), bytes.end());
}

uint32_t OptionalHeaderOffset(const Bytes& pe) {
    return Get32(pe, 0x3C) + 24;
}

uint32_t EntryPointOf(const Bytes& pe) {
    return Get32(pe, OptionalHeaderOffset(pe) + 16);
}

void SetEntryPoint(Bytes& pe, uint32_t rva) {
    Put32(pe, OptionalHeaderOffset(pe) + 16, rva);
}

uint32_t SectionHeaderOffset(const Bytes& pe, uint32_t index) {
    return OptionalHeaderOffset(pe) + Get16(pe, Get32(pe, 0x3C) + 20) + index * 40;
}

AddedSection NextSection(const Bytes& pe, uint32_t size) {
    const uint32_t optional = OptionalHeaderOffset(pe);
    const uint32_t sectionAlignment = Get32(pe, optional + 32);
    const uint32_t fileAlignment = Get32(pe, optional + 36);
    const uint32_t last = SectionHeaderOffset(pe, SectionCount(pe) - 1);
    const uint32_t lastSize = std::max(Get32(pe, last + 8), Get32(pe, last + 16));
    AddedSection added;
    added.address = ImageBaseOf(pe) + AlignUp(Get32(pe, last + 12) + lastSize, sectionAlignment);
    added.rawPointer = AlignUp(static_cast<uint32_t>(pe.size()), fileAlignment);
    added.rawSize = AlignUp(size, fileAlignment);
    return added;
}

AddedSection AddSection(Bytes& pe, const Bytes& content, uint32_t characteristics) {
    const uint32_t size = static_cast<uint32_t>(content.size());
    const AddedSection added = NextSection(pe, size);
    const uint32_t optional = OptionalHeaderOffset(pe);
    const uint32_t header = SectionHeaderOffset(pe, SectionCount(pe));
    EXPECT_LE(header + 40, Get32(pe, optional + 60)) << "no room for a section header";
    for (uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(pe[header + i], 0) << "no room for a section header";
    }
    const char name[8] = {'.', 's', 't', 'u', 'b'};
    std::copy(name, name + 8, pe.begin() + header);
    const uint32_t rva = added.address - ImageBaseOf(pe);
    Put32(pe, header + 8, size);
    Put32(pe, header + 12, rva);
    Put32(pe, header + 16, added.rawSize);
    Put32(pe, header + 20, added.rawPointer);
    Put32(pe, header + 36, characteristics);
    Put16(pe, Get32(pe, 0x3C) + 6, static_cast<uint16_t>(SectionCount(pe) + 1));
    Put32(pe, optional + 56, AlignUp(rva + size, Get32(pe, optional + 32)));
    pe.resize(added.rawPointer, 0);
    pe.insert(pe.end(), content.begin(), content.end());
    pe.resize(added.rawPointer + added.rawSize, 0);
    return added;
}

void ExpectPefileReads(const Bytes& pe) {
    EXPECT_EQ(RunHostPython(kPefile, {reinterpret_cast<const char*>(pe.data()), pe.size()}),
              std::to_string(EntryPointOf(pe)) + " []\n");
}

}  // namespace scx_test
