#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win32/win32.h"

namespace {

// A process's memory: one readable range starting at `base`.
struct Memory {
    uint64_t base;
    std::vector<uint8_t> bytes;
};

size_t ReadMemory(void* context, uint64_t address, void* buffer, size_t count) {
    const auto* memory = static_cast<const Memory*>(context);
    if (address < memory->base || address - memory->base >= memory->bytes.size()) {
        return 0;
    }
    const size_t at = address - memory->base;
    const size_t n = std::min(count, memory->bytes.size() - at);
    std::memcpy(buffer, memory->bytes.data() + at, n);
    return n;
}

constexpr uint64_t kBase = 0x400000;
constexpr uint32_t kEntry = 0x200;
const char kSignature[] = "60E8000000005D";  // PUSHAD; CALL $+5; POP EBP

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

Memory Image(size_t size, int32_t peOffset = 0x80, uint16_t characteristics = 0x0102) {
    Memory memory{kBase, std::vector<uint8_t>(size, 0x90)};
    memory.bytes[0] = 'M';
    memory.bytes[1] = 'Z';
    Put32(memory.bytes, 0x3C, static_cast<uint32_t>(peOffset));
    if (peOffset > 3 && static_cast<size_t>(peOffset) + 248 <= size) {
        std::memcpy(memory.bytes.data() + peOffset, "PE\0\0", 4);
        std::memcpy(memory.bytes.data() + peOffset + 0x16, &characteristics, 2);
        Put32(memory.bytes, peOffset + 0x28, kEntry);
    }
    const uint8_t code[] = {0x60, 0xE8, 0, 0, 0, 0, 0x5D};
    if (kEntry + sizeof(code) <= size) {
        std::memcpy(memory.bytes.data() + kEntry, code, sizeof(code));
    }
    return memory;
}

bool EntryMatches(Memory memory) {
    return W32MatchEntryCode({&memory, ReadMemory}, kBase, kSignature);
}

TEST(ProcessMatch, EntryCode) {
    EXPECT_TRUE(EntryMatches(Image(0x1000)));
    EXPECT_FALSE(EntryMatches(Image(0x1000, 3)));  // e_lfanew 3
    EXPECT_FALSE(EntryMatches(Image(0x1000, -8)));
    EXPECT_FALSE(EntryMatches(Image(0x1000, 0x80, 0x2102)));  // a DLL
    EXPECT_FALSE(EntryMatches(Image(kEntry + 127)));          // the code's read is 127 bytes
    EXPECT_TRUE(EntryMatches(Image(kEntry + 128)));
    EXPECT_FALSE(EntryMatches(Image(0x80 + 247)));  // the header's read comes back short
    Memory plain = Image(0x1000);
    plain.bytes[0] = 'N';
    EXPECT_FALSE(EntryMatches(plain));
}

bool TargetMatches(const Memory& memory, uint64_t address) {
    Memory copy = memory;
    return W32MatchCallTarget({&copy, ReadMemory}, address, "558BEC");
}

TEST(ProcessMatch, CallTarget) {
    Memory memory{0x10000, std::vector<uint8_t>(0x1000, 0xCC)};
    const uint8_t target[] = {0x55, 0x8B, 0xEC};
    std::memcpy(memory.bytes.data() + 0x100, target, sizeof(target));
    // E8 backward: from 0x10800 to 0x10100.
    memory.bytes[0x800] = 0xE8;
    Put32(memory.bytes, 0x801, static_cast<uint32_t>(0x10100 - (0x10800 + 5)));
    EXPECT_TRUE(TargetMatches(memory, 0x10800));
    memory.bytes[0x800] = 0xE9;
    EXPECT_TRUE(TargetMatches(memory, 0x10800));
    memory.bytes[0x800] = 0xEB;  // neither E8 nor E9
    EXPECT_FALSE(TargetMatches(memory, 0x10800));
    memory.bytes[0x800] = 0xE8;
    Put32(memory.bytes, 0x801, 0x100000);  // an unreadable target
    EXPECT_FALSE(TargetMatches(memory, 0x10800));
    // A target whose 80 bytes run off the readable range.
    Put32(memory.bytes, 0x801, static_cast<uint32_t>(0x10FD0 - (0x10800 + 5)));
    std::memcpy(memory.bytes.data() + 0xFD0, target, sizeof(target));
    EXPECT_FALSE(TargetMatches(memory, 0x10800));
    EXPECT_FALSE(TargetMatches(memory, 0x10FF8));  // the 16-byte read comes back short
}

}  // namespace
