#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cpu/core/opcodes.h"
#include "cpu/cpu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr int kAny = -1;

struct DecodeCase {
    const char* name;
    uint8_t mode;
    std::vector<uint8_t> bytes;
    int length;
    int operandSize;
    int addressSize;
    int immediateLength;
    uint64_t immediate;
    int reg;
    int rm;
    int segment;
    int prefixes;
    int row;
};

// Registers whose values make effective addresses easy to read.
void SetAddressRegisters(CpuContext* cpu) {
    for (int r = 0; r < 16; ++r)
        cpu->gpr[r] = 0x100u * (r + 1);
}

void ExpectField(const char* field, int expected, int actual) {
    if (expected != kAny) {
        EXPECT_EQ(actual, expected) << field;
    }
}

void ExpectDecoded(const DecodeCase& c, const CpuContext& cpu) {
    EXPECT_EQ(cpu.length, c.length);
    EXPECT_EQ(cpu.immediateLength, c.immediateLength);
    EXPECT_EQ(cpu.immediate, c.immediate);
    ExpectField("operandSize", c.operandSize, cpu.operandSize);
    ExpectField("addressSize", c.addressSize, cpu.addressSize);
    ExpectField("reg", c.reg, cpu.reg);
    ExpectField("rm", c.rm, cpu.rm);
    ExpectField("segment", c.segment, cpu.segment);
    ExpectField("prefixes", c.prefixes, cpu.prefixes);
    ExpectField("row", c.row, cpu.savedRow);
}

const DecodeCase kDecodeCases[] = {
    // name, mode, bytes, length, operand size, address size, immediate length,
    // immediate, reg, rm, segment, prefixes, row
    {"66 REX.W: REX.W wins, Iz stays 4",
     4,
     {0x66, 0x48, 0x05, 0x78, 0x56, 0x34, 0x82},
     7,
     8,
     8,
     4,
     0xFFFFFFFF82345678,
     kAny,
     0,
     3,
     0x18,
     0x05},
    {"REX before 66 is dropped",
     4,
     {0x48, 0x66, 0x05, 0x34, 0x12},
     5,
     2,
     8,
     2,
     0x1234,
     kAny,
     0,
     3,
     0x80,
     0x05},
    {"REX replaced by a later REX",
     4,
     {0x48, 0x41, 0x05, 1, 0, 0, 0},
     7,
     4,
     8,
     4,
     1,
     kAny,
     0,
     3,
     0x11,
     0x05},
    {"Iz 16-bit mode", 0, {0x05, 0x34, 0x12}, 3, 2, 2, 2, 0x1234, kAny, 0, 3, 0, 0x05},
    {"Iz 16-bit mode with 66",
     0,
     {0x66, 0x05, 1, 2, 3, 4},
     6,
     4,
     2,
     4,
     0x04030201,
     kAny,
     0,
     3,
     0x80,
     0x05},
    {"Ib sign-extended", 3, {0x6A, 0x80}, 2, kAny, 4, 1, 0xFFFFFFFFFFFFFF80, kAny, 0, 3, 0, 0x6A},
    {"Ib not sign-extended", 3, {0x04, 0x80}, 2, kAny, 4, 1, 0x80, kAny, 0, 3, 0, 0x04},
    {"MOV r,Iv 64-bit",
     4,
     {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 0x88},
     10,
     kAny,
     8,
     8,
     0x8807060504030201,
     kAny,
     0,
     3,
     0x18,
     0xB8},
    {"MOV r,Iv 32-bit", 3, {0xBB, 1, 2, 3, 4}, 5, kAny, 4, 4, 0x04030201, kAny, 0, 3, 0, 0xBB},
    {"MOV r,Iv with 66 in 64-bit mode",
     4,
     {0x66, 0xB8, 1, 2},
     4,
     kAny,
     8,
     2,
     0x0201,
     kAny,
     0,
     3,
     0x80,
     0xB8},
    {"F6 /0 has an immediate", 3, {0xF6, 0xC0, 0x12}, 3, kAny, 4, 1, 0x12, 0, 0, 3, 0, 0xF6},
    {"F6 /1 has an immediate", 3, {0xF6, 0xC8, 0x12}, 3, kAny, 4, 1, 0x12, 1, 0, 3, 0, 0xF6},
    {"F6 /2 has none", 3, {0xF6, 0xD0}, 2, kAny, 4, 0, 0, 2, 0, 3, 0, 0xF6},
    {"F7 /1 reads Iz", 3, {0xF7, 0xC8, 1, 2, 3, 4}, 6, 4, 4, 4, 0x04030201, 1, 0, 3, 0, 0xF7},
    {"F7 /1 with 66", 3, {0x66, 0xF7, 0xC8, 1, 2}, 5, 2, 4, 2, 0x0201, 1, 0, 3, 0x80, 0xF7},
    {"F7 /3 has none", 3, {0xF7, 0xD8}, 2, 4, 4, 0, 0, 3, 0, 3, 0, 0xF7},
    {"F7 /0 with REX.W sign-extends",
     4,
     {0x48, 0xF7, 0xC1, 0, 0, 0, 0x80},
     7,
     8,
     8,
     4,
     0xFFFFFFFF80000000,
     0,
     1,
     3,
     0x18,
     0xF7},
    {"mandatory 66 last wins",
     4,
     {0xF3, 0x66, 0x0F, 0x7F, 0xC0},
     5,
     kAny,
     8,
     0,
     0,
     0,
     0,
     3,
     0x80,
     0x17F},
    {"mandatory F3 last wins",
     4,
     {0x66, 0xF3, 0x0F, 0x7F, 0xC0},
     5,
     kAny,
     8,
     0,
     0,
     0,
     0,
     3,
     0x200,
     0x17F},
    {"mandatory 66 survives REX.W",
     4,
     {0x66, 0x48, 0x0F, 0x6E, 0xC0},
     5,
     kAny,
     8,
     0,
     0,
     0,
     0,
     3,
     0x98,
     0x16E},
    {"F2 then F3 keeps F3", 3, {0xF2, 0xF3, 0xA4}, 3, kAny, 4, 0, 0, kAny, 0, 3, 0x200, 0xA4},
    {"three-byte escape 38",
     3,
     {0x66, 0x0F, 0x38, 0x00, 0xC1},
     5,
     kAny,
     4,
     0,
     0,
     0,
     1,
     3,
     0x80,
     0x138},
    {"three-byte escape 3A",
     3,
     {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08},
     6,
     kAny,
     4,
     1,
     8,
     0,
     1,
     3,
     0x80,
     0x13A},
    {"MOV from CR reads ModRM as an immediate",
     3,
     {0x0F, 0x20, 0xC3},
     3,
     kAny,
     4,
     1,
     0xC3,
     kAny,
     0,
     3,
     0,
     0x120},
    {"3DNow! suffix is the immediate",
     3,
     {0x0F, 0x0F, 0x41, 0x10, 0xB4},
     5,
     kAny,
     4,
     1,
     0xB4,
     0,
     16,
     3,
     0,
     0x10F},
    {"ENTER", 3, {0xC8, 0x10, 0x00, 0x02}, 4, kAny, 4, 3, 0x020010, kAny, 0, 3, 0, 0xC8},
    {"far pointer 32-bit",
     3,
     {0x9A, 1, 2, 3, 4, 5, 6},
     7,
     kAny,
     4,
     6,
     0x060504030201,
     kAny,
     0,
     3,
     0,
     0x9A},
    {"far pointer 16-bit", 2, {0x9A, 1, 2, 3, 4}, 5, kAny, 2, 4, 0x04030201, kAny, 0, 3, 0, 0x9A},
    {"moffs 64-bit",
     4,
     {0xA1, 1, 2, 3, 4, 5, 6, 7, 8},
     9,
     4,
     8,
     8,
     0x0807060504030201,
     kAny,
     0,
     3,
     0,
     0xA1},
    {"moffs 64-bit with 67",
     4,
     {0x67, 0xA1, 1, 2, 3, 4},
     6,
     4,
     4,
     4,
     0x04030201,
     kAny,
     0,
     3,
     0x40,
     0xA1},
    {"moffs 16-bit", 0, {0xA0, 1, 2}, 3, kAny, 2, 2, 0x0201, kAny, 0, 3, 0, 0xA0},
    {"moffs 16-bit with 67",
     0,
     {0x67, 0xA2, 1, 2, 3, 4},
     6,
     kAny,
     4,
     4,
     0x04030201,
     kAny,
     0,
     3,
     0x40,
     0xA2},
    {"segment prefixes ignored in 64-bit mode",
     4,
     {0x26, 0x2E, 0x8B, 0x00},
     4,
     4,
     8,
     0,
     0,
     0,
     16,
     3,
     0,
     0x8B},
    {"FS in 64-bit mode", 4, {0x64, 0x8B, 0x00}, 3, 4, 8, 0, 0, 0, 16, 4, 0, 0x8B},
    {"ES override", 3, {0x26, 0x8B, 0x00}, 3, 4, 4, 0, 0, 0, 16, 0, 0, 0x8B},
    {"GS override beats an SS default",
     3,
     {0x65, 0x8B, 0x45, 0x00},
     4,
     4,
     4,
     0,
     0,
     0,
     16,
     5,
     0,
     0x8B},
    {"legacy prefix cancels REX", 4, {0x41, 0x2E, 0x8B, 0xC0}, 4, 4, 8, 0, 0, 0, 0, 3, 0, 0x8B},
    {"REX.R and REX.B", 4, {0x45, 0x8B, 0xC1}, 3, 4, 8, 0, 0, 8, 9, 3, 0x15, 0x8B},
    {"register operand of a 16-bit form", 0, {0x8B, 0xC3}, 2, 2, 2, 0, 0, 0, 3, 3, 0, 0x8B},
    {"LOCK, F2, 66 and CS counted",
     3,
     {0xF0, 0xF2, 0x66, 0x2E, 0x01, 0x00},
     6,
     2,
     4,
     0,
     0,
     0,
     16,
     1,
     0x1A0,
     0x01},
    {"PUSH r in 64-bit mode", 4, {0x41, 0x50}, 2, kAny, 8, 0, 0, kAny, 0, 3, 0x11, 0x50},
};

TEST(CpuDecode, EncodingsPerMode) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        FlatMachine machine(c.mode);
        SetAddressRegisters(&machine.cpu);
        machine.Poke(0x1000, c.bytes.data(), c.bytes.size());
        machine.cpu.rip = 0x1000;
        ASSERT_EQ(CpuDecodeInstruction(&machine.cpu), kCpuStatusDone);
        ExpectDecoded(c, machine.cpu);
        EXPECT_EQ(machine.cpu.rip, 0x1000u);
        int prefixCount = 0;
        while (c.bytes[prefixCount] != (c.row & 0xFF) && c.bytes[prefixCount] != 0x0F) {
            ++prefixCount;
        }
        EXPECT_EQ(machine.cpu.prefixCount, prefixCount);
        // The decode-only pass keeps every byte of the instruction.
        EXPECT_EQ(std::memcmp(machine.cpu.instructionBytes, c.bytes.data(), c.bytes.size()), 0);
    }
}

struct AddressCase {
    const char* name;
    uint8_t mode;
    std::vector<uint8_t> bytes;
    uint64_t effectiveAddress;
    int segment;
    int length;
};

// With SetAddressRegisters: rAX 0x100, rCX 0x200, rDX 0x300, rBX 0x400,
// rSP 0x500, rBP 0x600, rSI 0x700, rDI 0x800, R8 0x900 ... R15 0x1000.
const AddressCase kAddressCases[] = {
    {"[BX+SI]", 0, {0x8B, 0x00}, 0xB00, 3, 2},
    {"[BX+DI+disp8]", 0, {0x8B, 0x41, 0xFF}, 0xBFF, 3, 3},
    {"[BP+SI] uses SS", 0, {0x8B, 0x02}, 0xD00, 2, 2},
    {"[BP+DI+disp16]", 0, {0x8B, 0x83, 0x34, 0x12}, 0x2034, 2, 4},
    {"[SI]", 0, {0x8B, 0x04}, 0x700, 3, 2},
    {"[DI]", 0, {0x8B, 0x05}, 0x800, 3, 2},
    {"[disp16] uses DS", 0, {0x8B, 0x06, 0x34, 0x12}, 0x1234, 3, 4},
    {"[BP+disp8] uses SS", 0, {0x8B, 0x46, 0xFE}, 0x5FE, 2, 3},
    {"[BX]", 0, {0x8B, 0x07}, 0x400, 3, 2},
    {"[BX+SI+disp16] wraps at 64 KB", 0, {0x8B, 0x80, 0x00, 0xF5}, 0x0000, 3, 4},
    {"[BP] with a DS override", 0, {0x3E, 0x8B, 0x46, 0x00}, 0x600, 3, 4},
    {"32-bit addressing in 16-bit mode", 0, {0x67, 0x8B, 0x44, 0x8D, 0x10}, 0xE10, 2, 5},
    {"[EAX]", 3, {0x8B, 0x00}, 0x100, 3, 2},
    {"[disp32]", 3, {0x8B, 0x05, 0x78, 0x56, 0x34, 0x12}, 0x12345678, 3, 6},
    {"[EBP+disp8] uses SS", 3, {0x8B, 0x45, 0x08}, 0x608, 2, 3},
    {"[ESP] uses SS", 3, {0x8B, 0x04, 0x24}, 0x500, 2, 3},
    {"[EBP+ECX*4+disp8]", 3, {0x8B, 0x44, 0x8D, 0x10}, 0xE10, 2, 4},
    {"[EAX+EBP] uses SS through the index", 3, {0x8B, 0x04, 0x28}, 0x700, 2, 3},
    {"[ESI*8+disp32] without base", 3, {0x8B, 0x04, 0xF5, 0x00, 0x10, 0x00, 0x00}, 0x4800, 3, 7},
    {"[disp32] through SIB", 3, {0x8B, 0x04, 0x25, 0x44, 0x33, 0x22, 0x11}, 0x11223344, 3, 7},
    {"[EBX+disp32] negative", 3, {0x8B, 0x83, 0x00, 0xFF, 0xFF, 0xFF}, 0x300, 3, 6},
    {"32-bit wrap", 3, {0x8B, 0x80, 0x00, 0xFF, 0xFF, 0xFF}, 0, 3, 6},
    {"16-bit addressing in 32-bit mode", 3, {0x67, 0x8B, 0x46, 0x02}, 0x602, 2, 4},
    {"[RAX]", 4, {0x8B, 0x00}, 0x100, 3, 2},
    {"[R8+R12*2]", 4, {0x43, 0x8B, 0x04, 0x60}, 0x900 + 0xD00 * 2, 3, 4},
    {"[RSP+8] uses SS", 4, {0x8B, 0x44, 0x24, 0x08}, 0x508, 2, 4},
    {"[R12] uses DS", 4, {0x41, 0x8B, 0x04, 0x24}, 0xD00, 3, 4},
    {"[R13+0] uses DS", 4, {0x41, 0x8B, 0x45, 0x00}, 0xE00, 3, 4},
    {"REX.B with a no-base SIB", 4, {0x41, 0x8B, 0x04, 0x25, 0x10, 0, 0, 0}, 0x10, 3, 8},
    {"R12 as an index", 4, {0x42, 0x8B, 0x04, 0x20}, 0xE00, 3, 4},
    {"RIP-relative", 4, {0x8B, 0x05, 0x10, 0x00, 0x00, 0x00}, 0x1000 + 6 + 0x10, 3, 6},
    {"RIP-relative past the immediate",
     4,
     {0xC7, 0x05, 0xF0, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
     0x1000 + 10 - 0x10,
     3,
     10},
    {"RIP-relative past a group F7 immediate",
     4,
     {0xF7, 0x05, 0x00, 0x01, 0, 0, 1, 2, 3, 4},
     0x1000 + 10 + 0x100,
     3,
     10},
    {"RIP-relative with a short immediate",
     4,
     {0x66, 0x81, 0x05, 0x00, 0x01, 0, 0, 1, 2},
     0x1000 + 9 + 0x100,
     3,
     9},
    {"RIP-relative cut to 32 bits",
     4,
     {0x67, 0x8B, 0x05, 0x00, 0xE0, 0xFF, 0xFF},
     0xFFFFF007,
     3,
     7},
    {"POP Ev raises RSP first (64-bit)", 4, {0x8F, 0x44, 0x24, 0x08}, 0x500 + 16, 2, 4},
    {"POP Ev raises RSP by 2 with 66", 4, {0x66, 0x8F, 0x44, 0x24, 0x08}, 0x500 + 10, 2, 5},
    {"POP Ev raises ESP by 4 (32-bit)", 3, {0x8F, 0x04, 0x24}, 0x504, 2, 3},
    {"POP Ev with another base", 3, {0x8F, 0x00}, 0x100, 3, 2},
    {"POP Ev in 16-bit addressing", 0, {0x8F, 0x46, 0x02}, 0x602, 2, 3},
};

TEST(CpuDecode, EffectiveAddresses) {
    for (const AddressCase& c : kAddressCases) {
        SCOPED_TRACE(c.name);
        FlatMachine machine(c.mode);
        SetAddressRegisters(&machine.cpu);
        machine.Poke(0x1000, c.bytes.data(), c.bytes.size());
        machine.cpu.rip = 0x1000;
        ASSERT_EQ(CpuDecodeInstruction(&machine.cpu), kCpuStatusDone);
        EXPECT_EQ(machine.cpu.effectiveAddress, c.effectiveAddress);
        EXPECT_EQ(machine.cpu.segment, c.segment);
        EXPECT_EQ(machine.cpu.length, c.length);
        EXPECT_EQ(machine.cpu.rm, kCpuRmMemory);
    }
}

TEST(CpuDecode, AddressWrapsAtTheAddressSize) {
    FlatMachine machine(kCpuModeLong);
    machine.cpu.gpr[kCpuRax] = 0x1'0000'0010;
    machine.cpu.gpr[kCpuRsp] = 0xFFFF'FFFF'FFFF'FFF8;
    machine.PlaceCode(0x1000, {0x67, 0x8B, 0x00});  // mov eax, [eax]
    ASSERT_EQ(CpuDecodeInstruction(&machine.cpu), kCpuStatusDone);
    EXPECT_EQ(machine.cpu.effectiveAddress, 0x10u);
    EXPECT_EQ(machine.cpu.addressSize, 4);
    machine.PlaceCode(0x1000, {0x8F, 0x44, 0x24, 0x10});  // pop qword [rsp+16]
    ASSERT_EQ(CpuDecodeInstruction(&machine.cpu), kCpuStatusDone);
    EXPECT_EQ(machine.cpu.effectiveAddress, 0x10u);  // old RSP + 8 + 16, wrapped

    FlatMachine real(kCpuModeReal);
    real.cpu.gpr[kCpuRbp] = 0xFFFF;
    real.PlaceCode(0x1000, {0x8B, 0x46, 0x02});  // mov ax, [bp+2]
    ASSERT_EQ(CpuDecodeInstruction(&real.cpu), kCpuStatusDone);
    EXPECT_EQ(real.cpu.effectiveAddress, 1u);
}

// The decoder gives the same result whether the instruction lies in the
// cached page, straddles a page boundary, or is fetched byte by byte.
TEST(CpuDecode, FetchPathsAgree) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        FlatMachine reference(c.mode);
        SetAddressRegisters(&reference.cpu);
        reference.Poke(0x1000, c.bytes.data(), c.bytes.size());
        reference.cpu.rip = 0x1000;
        ASSERT_EQ(CpuDecodeInstruction(&reference.cpu), kCpuStatusDone);
        for (uint64_t start = 0x2000 - 16; start <= 0x2000; ++start) {
            for (bool cache : {true, false}) {
                FlatMachine machine(c.mode, 0, 0x10000);
                SetAddressRegisters(&machine.cpu);
                machine.Poke(start, c.bytes.data(), c.bytes.size());
                machine.cpu.rip = start;
                if (!cache)
                    machine.cpu.runFlags &= ~kCpuRunCodeCache;
                // Prime the cache with the page the instruction starts in.
                uint8_t byte;
                ASSERT_EQ(machine.cpu.fetch(&machine.cpu, start, 1, &byte), kCpuStatusDone);
                ASSERT_EQ(CpuDecodeInstruction(&machine.cpu), kCpuStatusDone);
                const CpuContext& a = reference.cpu;
                const CpuContext& b = machine.cpu;
                EXPECT_EQ(b.length, a.length);
                EXPECT_EQ(b.immediate, a.immediate);
                EXPECT_EQ(b.prefixes, a.prefixes);
                EXPECT_EQ(b.savedRow, a.savedRow);
                EXPECT_EQ(b.reg, a.reg);
                EXPECT_EQ(b.rm, a.rm);
                EXPECT_EQ(b.segment, a.segment);
                EXPECT_EQ(std::memcmp(b.instructionBytes, a.instructionBytes, a.length), 0);
                if (a.rm == kCpuRmMemory && c.mode != kCpuModeLong) {
                    EXPECT_EQ(b.effectiveAddress, a.effectiveAddress);
                }
            }
        }
    }
}

TEST(CpuDecode, EmptyCacheIsAMiss) {
    // A freshly reset context caches nothing: base 0 and a null page must not
    // let a fetch below 4096 read through the null pointer.
    FlatMachine machine(kCpuModeReal);
    machine.cpu.codePageBase = 0;
    machine.cpu.codePage = nullptr;
    machine.PlaceCode(0x100, {0x05, 0x34, 0x12});
    ASSERT_EQ(CpuDecodeInstruction(&machine.cpu), kCpuStatusDone);
    EXPECT_EQ(machine.cpu.immediate, 0x1234u);
    EXPECT_GT(machine.fetches, 0u);
    // CpuRun empties the cache on entry, both fields.
    machine.cpu.codePageBase = 0x100;
    machine.cpu.codePage = machine.Host(0x3000);
    machine.cpu.event = [](CpuContext* context, CpuStatus) -> CpuStatus {
        EXPECT_NE(context->codePage, nullptr);  // refilled by the fetch
        return kCpuAnswerFirstStop;
    };
    machine.PlaceCode(0x100, {0x0F, 0x1F, 0xC0});
    CpuRun(&machine.cpu);
    EXPECT_EQ(machine.cpu.codePageBase, 0u);
    EXPECT_EQ(machine.cpu.rip, 0x103u);
}

TEST(CpuDecode, FetchFaults) {
    FlatMachine machine(kCpuModeProtected32);
    machine.Unmap(0x2000, 0x1000);
    machine.PlaceCode(0x1FFE, {0x8B, 0x80});  // the displacement lies in the unmapped page
    EXPECT_EQ(CpuDecodeInstruction(&machine.cpu), kCpuStatusPageFault);
    EXPECT_EQ(machine.cpu.errorCode, 1u);
    EXPECT_EQ(machine.cpu.cr[2], 0x2000u);

    // A byte past CS.limit is #GP(0) before any fetch.
    FlatMachine small(kCpuModeProtected16);
    small.cpu.segments[kCpuSegCs].limit = 0x1001;
    small.PlaceCode(0x1000, {0x05, 0x34, 0x12});
    small.cpu.runFlags &= ~kCpuRunCodeCache;
    small.cpu.errorCode = 5;
    EXPECT_EQ(CpuDecodeInstruction(&small.cpu), kCpuStatusGeneralProtection);
    EXPECT_EQ(small.cpu.errorCode, 0u);

    // 64-bit mode: a non-canonical instruction pointer.
    FlatMachine wide(kCpuModeLong);
    wide.cpu.rip = 0x0000800000000000;
    EXPECT_EQ(CpuDecodeInstruction(&wide.cpu), kCpuStatusGeneralProtection);
    EXPECT_EQ(wide.fetches, 0u);
}

TEST(CpuDecode, FifteenBytesAtMost) {
    struct Case {
        const char* name;
        uint8_t mode;
        int prefixes;
        std::vector<uint8_t> body;
        bool fits;
    };
    const Case cases[] = {
        {"14 prefixes and a one-byte opcode", 3, 14, {0x90}, true},
        {"15 prefixes", 3, 15, {0x90}, false},
        {"15 bytes with a displacement", 4, 7, {0x0F, 0x1F, 0x84, 0x24, 1, 2, 3, 4}, true},
        {"16 bytes with a displacement", 4, 8, {0x0F, 0x1F, 0x84, 0x24, 1, 2, 3, 4}, false},
        {"16 bytes with an immediate",
         4,
         5,
         {0x48, 0xC7, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8},
         false},
        {"16 bytes with a SIB", 3, 13, {0x0F, 0x1F, 0x04, 0x24}, false},
        // LOCK TEST r/m16 with SS and both size overrides: the processor refuses the length before
        // it looks at LOCK or the operand's segment.
        {"16-byte LOCK TEST",
         4,
         0,
         {0xF0, 0x36, 0x67, 0x66, 0x48, 0xF7, 0x0C, 0xED, 0x15, 0xD1, 0x07, 0x00, 0xFF, 0xFF, 0xFF,
          0xFF},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> code(c.prefixes, 0x3E);
        code.insert(code.end(), c.body.begin(), c.body.end());
        // The instruction ends right at an unmapped page: a 16th byte would
        // lie there, and is never fetched.
        for (bool atPageEnd : {false, true}) {
            FlatMachine machine(c.mode);
            uint64_t start = atPageEnd ? 0x2000 - std::min<size_t>(code.size(), 15) : 0x1000;
            machine.Unmap(0x2000, 0x1000);
            machine.Poke(start, code.data(), std::min<size_t>(code.size(), 0x2000 - start));
            machine.cpu.rip = start;
            machine.cpu.errorCode = 7;
            CpuStatus status = CpuDecodeInstruction(&machine.cpu);
            if (c.fits) {
                EXPECT_EQ(status, kCpuStatusDone);
                EXPECT_EQ(machine.cpu.length, code.size());
            } else {
                EXPECT_EQ(status, kCpuStatusGeneralProtection);
                EXPECT_EQ(machine.cpu.errorCode, 0u);
            }
            EXPECT_EQ(machine.cpu.rip, start);
        }
    }
}

TEST(CpuDecode, FifteenthByteFaultComesFirst) {
    // The bytes up to the 15th are fetched before the length is refused.
    FlatMachine machine(kCpuModeLong);
    machine.Unmap(0x2000, 0x1000);
    // 8 prefixes, then an instruction of 8 bytes whose displacement is cut off.
    const std::vector<uint8_t> code = {0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E,
                                       0x3E, 0x3E, 0x0F, 0x1F, 0x84, 0x24};
    uint64_t start = 0x2000 - code.size();
    machine.Poke(start, code.data(), code.size());
    machine.cpu.rip = start;
    EXPECT_EQ(CpuDecodeInstruction(&machine.cpu), kCpuStatusPageFault);
    EXPECT_EQ(machine.cpu.cr[2], 0x2000u);
}

// Hostile bytes in every mode, anywhere, including next to unmapped pages and
// the end of guest memory: decoding and one run step stay inside the context
// and the guest's memory (the sanitizer build checks the host side).
TEST(CpuDecode, RandomBytesStayInBounds) {
    std::mt19937_64 random(20240611);
    for (uint8_t mode :
         {kCpuModeReal, kCpuModeV86, kCpuModeProtected16, kCpuModeProtected32, kCpuModeLong}) {
        FlatMachine machine(mode, 0, 0x10000);
        machine.Unmap(0x8000, 0x1000);
        for (int i = 0; i < 20000; ++i) {
            uint64_t start = random() % 3 == 0 ? 0x10000 - 1 - random() % 20
                             : random() % 2    ? 0x8000 - 1 - random() % 20
                                               : 0x1000 + random() % 0x4000;
            uint8_t bytes[16];
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(random());
            for (int b = 0; b < 16 && machine.Host(start + b); ++b) {
                if (machine.PageFlags(start + b) & cputest::kPagePresent) {
                    machine.Poke(start + b, {bytes[b]});
                }
            }
            for (uint64_t& r : machine.cpu.gpr)
                r = random();
            machine.cpu.rip = start;
            machine.cpu.runFlags = static_cast<uint8_t>(random() & 0x19);
            CpuStatus status = CpuDecodeInstruction(&machine.cpu);
            if (status == kCpuStatusDone) {
                ASSERT_LE(machine.cpu.length, 15);
                ASSERT_LT(machine.cpu.segment, 6);
                ASSERT_LE(machine.cpu.rm, kCpuRmMemory);
                ASSERT_LT(machine.cpu.reg, 16);
            } else {
                ASSERT_TRUE(status == kCpuStatusGeneralProtection || status == kCpuStatusPageFault)
                    << int(status);
            }
            machine.cpu.rip = start;
            machine.Step();
            ASSERT_LE(machine.cpu.length, 15);
        }
    }
}

// The decode-only pass leaves the decode state the run loop works from:
// random instructions in every mode, most of them two-byte rows, decoded by
// CpuDecodeInstruction and run by CpuRun from the same state.
TEST(CpuDecode, DecodeOnlyAgreesWithTheRunLoop) {
    static const uint8_t kTwoByteRows[] = {
        0x40, 0x43, 0x45, 0x4C, 0x4F, 0x90, 0x94, 0x97, 0x9C, 0x9F, 0xA0, 0xA2, 0xA3,
        0xA4, 0xA5, 0xA8, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB3, 0xB6, 0xB7,
        0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC7, 0xC8, 0xCB, 0xCF};
    static const uint8_t kPrefixes[] = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x2E, 0x64, 0x48, 0x41};
    std::mt19937_64 random(20261214);
    int compared = 0;
    for (uint8_t mode : {kCpuModeReal, kCpuModeProtected16, kCpuModeProtected32, kCpuModeLong}) {
        FlatMachine decoder(mode), runner(mode);
        const CpuContext decoderStart = decoder.cpu, runnerStart = runner.cpu;
        for (int i = 0; i < 4000; ++i) {
            uint8_t bytes[16];
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(random());
            unsigned n = static_cast<unsigned>(random() % 3);
            for (unsigned p = 0; p < n; ++p)
                bytes[p] = kPrefixes[random() % sizeof kPrefixes];
            if (random() % 4) {
                bytes[n] = 0x0F;
                bytes[n + 1] = kTwoByteRows[random() % sizeof kTwoByteRows];
            }
            decoder.cpu = decoderStart;
            runner.cpu = runnerStart;
            for (int r = 0; r < 16; ++r) {
                uint64_t value = random() % 2 ? random() : random() % 0x4000;
                decoder.cpu.gpr[r] = runner.cpu.gpr[r] = value;
            }
            decoder.Poke(0x1000, bytes, sizeof bytes);
            runner.Poke(0x1000, bytes, sizeof bytes);
            decoder.cpu.rip = runner.cpu.rip = 0x1000;

            CpuStatus decoded = CpuDecodeInstruction(&decoder.cpu);
            CpuStatus ran = runner.Step();
            const CpuContext& a = decoder.cpu;
            const CpuContext& b = runner.cpu;
            ASSERT_EQ(a.rip, 0x1000u);
            if (decoded) {
                // Only the run loop's own checks come after decoding.
                ASSERT_EQ(ran, decoded) << int(mode) << " " << i;
                continue;
            }
            ++compared;
            SCOPED_TRACE(testing::Message()
                         << "mode " << int(mode) << ", row " << std::hex << a.savedRow);
            ASSERT_EQ(b.savedRow, a.savedRow);
            ASSERT_EQ(b.length, a.length);
            EXPECT_EQ(b.prefixes, a.prefixes);
            EXPECT_EQ(b.prefixCount, a.prefixCount);
            EXPECT_EQ(b.addressSize, a.addressSize);
            EXPECT_EQ(b.immediateLength, a.immediateLength);
            if (a.immediateLength) {  // INT3 and its kin put their vector there
                EXPECT_EQ(b.immediate, a.immediate);
            }
            EXPECT_EQ(b.segment, a.segment);
            EXPECT_EQ(std::memcmp(b.instructionBytes, a.instructionBytes, a.length), 0);
            const OpcodeRow& row = CpuOpcodeTable[a.savedRow];
            if (row.decodeFlags & kOpOperandSize) {
                EXPECT_EQ(b.operandSize, a.operandSize);
            }
            if (row.decodeFlags & kOpModRm) {
                EXPECT_EQ(b.reg, a.reg);
                EXPECT_EQ(b.rm, a.rm);
                if (a.rm == kCpuRmMemory) {
                    EXPECT_EQ(b.effectiveAddress, a.effectiveAddress);
                }
            }
        }
    }
    EXPECT_GT(compared, 10000);
}

}  // namespace
