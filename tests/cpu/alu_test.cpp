// The flag-computing primitives: the stated edge cases, and tables of
// operands run both through a primitive and through this machine's own
// processor, compared on every result the architecture defines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "cpu/integer/alu.h"
#include "tests/cpu/difftest/layout.h"
#include "tests/cpu/difftest/native.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;
using difftest::MachineState;
using difftest::NativeCpu;
using difftest::Outcome;

constexpr uint64_t kCf = kCpuFlagCf, kPf = kCpuFlagPf, kAf = kCpuFlagAf, kZf = kCpuFlagZf,
                   kSf = kCpuFlagSf, kOf = kCpuFlagOf;
constexpr uint64_t kStatus = kCpuStatusFlags;

NativeCpu& Host() {
    NativeCpu* cpu = NativeCpu::Shared();
    if (!cpu)
        std::abort();
    return *cpu;
}

// Runs `bytes` natively with RAX, RCX, RDX and RFLAGS given.
Outcome Native(std::vector<uint8_t> bytes, uint64_t rax, uint64_t rcx, uint64_t rdx,
               uint64_t flags) {
    MachineState state = {};
    state.gpr[kCpuRax] = rax;
    state.gpr[kCpuRcx] = rcx;
    state.gpr[kCpuRdx] = rdx;
    state.gpr[kCpuRsp] = difftest::kDataBase + 0x1000;
    state.rflags = 0x202 | flags;
    return Host().Execute(bytes.data(), bytes.size(), state);
}

// The operand-size prefixes of a width, then the opcode bytes.
std::vector<uint8_t> Encode(unsigned width, std::initializer_list<uint8_t> opcode) {
    std::vector<uint8_t> bytes;
    if (width == 2)
        bytes.push_back(0x66);
    if (width == 8)
        bytes.push_back(0x48);
    for (uint8_t byte : opcode)
        bytes.push_back(byte);
    return bytes;
}

uint64_t Mask(unsigned width) {
    return width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
}

// A small generator for operand tables (xorshift), the same on every run.
struct Numbers {
    uint64_t state;
    uint64_t Next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// The primitives touch no memory: a bare context in 64-bit mode serves.
struct Machine {
    CpuContext context;
    CpuContext* cpu = &context;
    Machine(uint64_t rax, uint64_t rcx, uint64_t rdx, uint64_t flags) {
        CpuReset(cpu);
        cpu->mode = kCpuModeLong;
        cpu->gpr[kCpuRax] = rax;
        cpu->gpr[kCpuRcx] = rcx;
        cpu->gpr[kCpuRdx] = rdx;
        cpu->rflags = 0x202 | flags;
    }
};

const std::vector<uint64_t> kValues = {0,
                                       1,
                                       0x81,
                                       0x7F,
                                       0x8000,
                                       0x80000001,
                                       0x7FFFFFFFFFFFFFFF,
                                       0x8000000000000000,
                                       0xFFFFFFFFFFFFFFFF,
                                       0xC3A5F00F96E1D2B4};

TEST(CpuAlu, ParityTable) {
    EXPECT_EQ(CpuParityTable[0], kPf);
    EXPECT_EQ(CpuParityTable[1], 0);
    EXPECT_EQ(CpuParityTable[3], kPf);
    EXPECT_EQ(CpuParityTable[0x80], 0);
    EXPECT_EQ(CpuParityTable[0xFF], kPf);
}

// The low byte is rebuilt (bit 1 set, bits 3 and 5 clear); the bits above
// OF's byte are never touched.
TEST(CpuAlu, FlagsImage) {
    Machine m(0, 0, 0, 0);
    m.cpu->rflags = 0xFFFFFFFFFFFFFFFFull & ~kOf;
    uint64_t value = 0xF;
    CpuAluAdd(m.cpu, &value, 1, 8, false, true);
    EXPECT_EQ(value, 0x10u);
    EXPECT_EQ(m.cpu->rflags & 0xFF, 0x12u);  // AF, bit 1
    EXPECT_EQ(m.cpu->rflags & ~0x8FFull, 0xFFFFFFFFFFFFF700ull);
}

TEST(CpuAlu, StatedEdgeCases) {
    {  // ADC with CF set, 0xFF + 0xFF
        Machine m(0, 0, 0, kCf);
        uint8_t a = 0xFF;
        CpuAluAdd8(m.cpu, &a, 0xFF, true, true);
        EXPECT_EQ(a, 0xFF);
        EXPECT_EQ(m.cpu->rflags & kStatus, kCf | kAf | kSf | kPf);
    }
    {  // SBB with CF set and equal operands
        Machine m(0, 0, 0, kCf);
        uint64_t a = 0x1234;
        CpuAluSub(m.cpu, &a, 0x1234, 4, true, true, true);
        EXPECT_EQ(a, 0xFFFFFFFFu);
        EXPECT_EQ(m.cpu->rflags & (kCf | kAf), kCf | kAf);
    }
    {  // INC of 0x7FFF keeps CF, sets OF and SF
        Machine m(0, 0, 0, kCf);
        uint16_t a = 0x7FFF;
        CpuAluAdd(m.cpu, &a, 1, 2, false, false);
        EXPECT_EQ(a, 0x8000);
        EXPECT_EQ(m.cpu->rflags & kStatus, kCf | kOf | kSf | kAf | kPf);
    }
    {  // DEC of 0 keeps CF clear, sets SF, AF and PF
        Machine m(0, 0, 0, 0);
        uint16_t a = 0;
        CpuAluSub(m.cpu, &a, 1, 2, false, false, true);
        EXPECT_EQ(a, 0xFFFF);
        EXPECT_EQ(m.cpu->rflags & kStatus, kSf | kAf | kPf);
    }
    {  // CMP leaves a 32-bit register whole; SUB clears its upper half in 64-bit mode
        Machine m(0xFFFFFFFF00000005ull, 0, 0, 0);
        CpuAluSub(m.cpu, &m.cpu->gpr[kCpuRax], 5, 4, false, true, false);
        EXPECT_EQ(m.cpu->gpr[kCpuRax], 0xFFFFFFFF00000005ull);
        EXPECT_TRUE(m.cpu->rflags & kZf);
        CpuAluSub(m.cpu, &m.cpu->gpr[kCpuRax], 5, 4, false, true, true);
        EXPECT_EQ(m.cpu->gpr[kCpuRax], 0u);
    }
    {  // outside 64-bit mode the upper half stays
        FlatMachine narrow(kCpuModeProtected32);
        narrow.cpu.gpr[kCpuRbx] = 0xAAAAAAAA00000001ull;
        CpuAluXor(&narrow.cpu, &narrow.cpu.gpr[kCpuRbx], 1, 4);
        EXPECT_EQ(narrow.cpu.gpr[kCpuRbx], 0xAAAAAAAA00000000ull);
    }
    {  // logic clears CF, AF and OF
        Machine m(0, 0, 0, kCf | kAf | kOf);
        uint64_t a = 0xF0;
        CpuAluAnd(m.cpu, &a, 0x0F, 8, true);
        EXPECT_EQ(a, 0u);
        EXPECT_EQ(m.cpu->rflags & kStatus, kZf | kPf);
    }
}

TEST(CpuAlu, MultiplyAndDivideStatedCases) {
    {  // MUL r64: 1 x all ones
        Machine m(1, 0, 0, kCf | kOf | kZf);
        CpuAluMul(m.cpu, ~0ull, 8);
        EXPECT_EQ(m.cpu->gpr[kCpuRax], ~0ull);
        EXPECT_EQ(m.cpu->gpr[kCpuRdx], 0u);
        EXPECT_EQ(m.cpu->rflags & (kCf | kOf | kZf), kZf);  // ZF untouched
    }
    {  // IMUL r64: 1 x -2^63
        Machine m(1, 0, 0, 0);
        CpuAluImul(m.cpu, 0x8000000000000000ull, 8);
        EXPECT_EQ(m.cpu->gpr[kCpuRax], 0x8000000000000000ull);
        EXPECT_EQ(m.cpu->gpr[kCpuRdx], ~0ull);
        EXPECT_EQ(m.cpu->rflags & (kCf | kOf), 0u);
    }
    {  // DIV r64 with a 128-bit dividend
        Machine m(0, 0, 0x8000000000000000ull, 0);
        EXPECT_EQ(CpuAluDiv(m.cpu, ~0ull, 8), kCpuStatusDone);
        EXPECT_EQ(m.cpu->gpr[kCpuRax], 0x8000000000000000ull);
        EXPECT_EQ(m.cpu->gpr[kCpuRdx], 0x8000000000000000ull);
    }
    struct Fault {
        const char* name;
        bool isSigned;
        uint8_t width;
        uint64_t rax, rdx, divisor;
        bool marker;
    };
    const Fault faults[] = {
        {"IDIV r16 0x0001:0000 / 2", true, 2, 0x0000, 0x0001, 2, true},
        {"DIV by 0", false, 4, 1, 0, 0, false},
        {"IDIV by 0", true, 8, 1, 0, 0, false},
        {"IDIV r8 0xFF80 / -1", true, 1, 0xFF80, 0, 0xFF, true},
        {"IDIV r32 MIN / -1", true, 4, 0, 0x80000000, 0xFFFFFFFF, true},
        {"IDIV r64 MIN / -1", true, 8, 0, 0xFFFFFFFFFFFFFFFF, ~0ull, true},
        {"IDIV r64 MIN (128-bit) / -1", true, 8, 0x8000000000000000ull, ~0ull, ~0ull, true},
        {"DIV r8 high part too big", false, 1, 0x0500, 0, 5, true},
        {"DIV r64 high part equal", false, 8, 0, 7, 7, true},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        Machine m(f.rax, 0, f.rdx, kCf | kZf);
        m.cpu->pendingTraps = kCpuTrapQuotientOverflow;  // a stale marker is cleared first
        CpuStatus status = f.isSigned ? CpuAluIdiv(m.cpu, f.divisor, f.width)
                                      : CpuAluDiv(m.cpu, f.divisor, f.width);
        EXPECT_EQ(status, kCpuStatusDivideError);
        EXPECT_EQ(bool(m.cpu->pendingTraps & kCpuTrapQuotientOverflow), f.marker);
        EXPECT_EQ(m.cpu->gpr[kCpuRax], f.rax);
        EXPECT_EQ(m.cpu->gpr[kCpuRdx], f.rdx);
        EXPECT_EQ(m.cpu->rflags, 0x202 | kCf | kZf);
    }
    {  // a division that succeeds clears a stale marker; 32-bit forms clear upper halves
        FlatMachine narrow(kCpuModeProtected32);
        narrow.cpu.gpr[kCpuRax] = 0xFFFFFFFF00000007ull;
        narrow.cpu.gpr[kCpuRdx] = 0xFFFFFFFF00000000ull;
        narrow.cpu.pendingTraps = kCpuTrapQuotientOverflow;
        EXPECT_EQ(CpuAluDiv(&narrow.cpu, 2, 4), kCpuStatusDone);
        EXPECT_EQ(narrow.cpu.gpr[kCpuRax], 3u);
        EXPECT_EQ(narrow.cpu.gpr[kCpuRdx], 1u);
        EXPECT_EQ(narrow.cpu.pendingTraps & kCpuTrapQuotientOverflow, 0);
        narrow.cpu.gpr[kCpuRax] = 0xFFFFFFFF00000003ull;
        CpuAluMul(&narrow.cpu, 3, 4);
        EXPECT_EQ(narrow.cpu.gpr[kCpuRax], 9u);
        EXPECT_EQ(narrow.cpu.gpr[kCpuRdx], 0u);
    }
}

TEST(CpuAlu, Mul128AgainstWideArithmetic) {
    Numbers numbers{0x9E3779B97F4A7C15ull};
    auto next = [&numbers] { return numbers.Next(); };
    std::vector<uint64_t> values = kValues;
    for (int i = 0; i < 200; ++i)
        values.push_back(next());
    for (uint64_t a : values) {
        for (uint64_t b : values) {
            uint64_t low, high;
            CpuAluMul128(&low, &high, a, b, false);
            unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
            ASSERT_EQ(low, static_cast<uint64_t>(product)) << a << " " << b;
            ASSERT_EQ(high, static_cast<uint64_t>(product >> 64)) << a << " " << b;
            CpuAluMul128(&low, &high, a, b, true);
            __int128 signedProduct =
                static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b);
            ASSERT_EQ(low, static_cast<uint64_t>(signedProduct)) << a << " " << b;
            ASSERT_EQ(high,
                      static_cast<uint64_t>(static_cast<unsigned __int128>(signedProduct) >> 64))
                << a << " " << b;
        }
    }
}

// MUL, IMUL, DIV and IDIV (rm = RCX) against the processor, at every width.
TEST(CpuAlu, MultiplyAndDivideAgainstProcessor) {
    struct Operation {
        const char* name;
        unsigned digit;
        CpuStatus (*primitive)(CpuContext*, uint64_t, uint8_t);
        uint64_t undefined;
    };
    const Operation operations[] = {
        {"MUL", 4, CpuAluMul, kSf | kZf | kAf | kPf},
        {"IMUL", 5, CpuAluImul, kSf | kZf | kAf | kPf},
        {"DIV", 6, CpuAluDiv, kStatus},
        {"IDIV", 7, CpuAluIdiv, kStatus},
    };
    Numbers numbers{0x2545F4914F6CDD1Dull};
    auto next = [&numbers] { return numbers.Next(); };
    for (const Operation& op : operations) {
        for (unsigned width : {1u, 2u, 4u, 8u}) {
            std::vector<uint8_t> bytes =
                Encode(width, {static_cast<uint8_t>(width == 1 ? 0xF6 : 0xF7),
                               static_cast<uint8_t>(0xC1 | op.digit << 3)});
            for (int i = 0; i < 400; ++i) {
                uint64_t rax = i < 100 ? kValues[i % 10] : next();
                uint64_t rdx = i < 100 ? kValues[i / 10] : next() >> (next() % 64);
                uint64_t rcx = i % 3 ? next() >> (next() % 64) : kValues[(i / 3) % 10];
                if (i % 7 == 0)  // small high halves, so that divisions succeed
                    rdx = rdx % (rcx & Mask(width) ? rcx & Mask(width) : 1);
                uint64_t flags = next() & kStatus;
                SCOPED_TRACE(testing::Message()
                             << op.name << " width " << width << " rax " << std::hex << rax
                             << " rdx " << rdx << " rcx " << rcx);
                Outcome native = Native(bytes, rax, rcx, rdx, flags);
                Machine m(rax, rcx, rdx, flags);
                CpuStatus status = op.primitive(m.cpu, rcx, static_cast<uint8_t>(width));
                int vector = status ? status - kCpuStatusException : -1;
                ASSERT_EQ(vector, native.vector);
                EXPECT_EQ(m.cpu->gpr[kCpuRax], native.state.gpr[kCpuRax]);
                EXPECT_EQ(m.cpu->gpr[kCpuRdx], native.state.gpr[kCpuRdx]);
                if (native.vector < 0) {
                    uint64_t compared = kStatus & ~op.undefined;
                    EXPECT_EQ(m.cpu->rflags & compared, native.state.rflags & compared);
                }
            }
        }
    }
}

TEST(CpuAlu, TwoOperandImulAgainstProcessor) {
    Numbers numbers{0x853C49E6748FEA9Bull};
    auto next = [&numbers] {
        uint64_t value = numbers.Next();
        return value >> (value % 64);
    };
    for (unsigned width : {2u, 4u, 8u}) {
        std::vector<uint8_t> bytes = Encode(width, {0x0F, 0xAF, 0xC1});  // IMUL eAX, eCX
        for (int i = 0; i < 300; ++i) {
            uint64_t rax = i < 100 ? kValues[i % 10] : next();
            uint64_t rcx = i < 100 ? kValues[i / 10] : next();
            Outcome native = Native(bytes, rax, rcx, 0, 0);
            Machine m(rax, rcx, 0, 0);
            CpuAluImulTwoOperand(m.cpu, &m.cpu->gpr[kCpuRax], rax, rcx,
                                 static_cast<uint8_t>(width));
            ASSERT_EQ(m.cpu->gpr[kCpuRax], native.state.gpr[kCpuRax])
                << width << " " << std::hex << rax << " " << rcx;
            EXPECT_EQ(m.cpu->rflags & (kCf | kOf), native.state.rflags & (kCf | kOf));
        }
    }
}

// Rotates and shifts by CL at every width and the counts around each width,
// against the processor. Count 0 changes nothing, not even the upper half of
// a 32-bit register; RCL and RCR come back after width + 1 steps.
TEST(CpuAlu, ShiftsAndRotatesAgainstProcessor) {
    enum Kind { kRotate, kRotateCarry, kShift };
    struct Operation {
        const char* name;
        unsigned digit;
        CpuStatus (*wide)(CpuContext*, void*, uint8_t, uint8_t);
        CpuStatus (*byte)(CpuContext*, uint8_t*, uint8_t);
        Kind kind;
    };
    const Operation operations[] = {
        {"ROL", 0, CpuAluRol, CpuAluRol8, kRotate},
        {"ROR", 1, CpuAluRor, CpuAluRor8, kRotate},
        {"RCL", 2, CpuAluRcl, CpuAluRcl8, kRotateCarry},
        {"RCR", 3, CpuAluRcr, CpuAluRcr8, kRotateCarry},
        {"SHL", 4, CpuAluShl, CpuAluShl8, kShift},
        {"SHR", 5, CpuAluShr, CpuAluShr8, kShift},
        {"SAR", 7, CpuAluSar, nullptr, kShift},
    };
    const uint8_t counts[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 0xC1};
    for (const Operation& op : operations) {
        for (unsigned width : {1u, 2u, 4u, 8u}) {
            unsigned bits = 8 * width;
            std::vector<uint8_t> bytes =
                Encode(width, {static_cast<uint8_t>(width == 1 ? 0xD2 : 0xD3),
                               static_cast<uint8_t>(0xC0 | op.digit << 3)});
            for (uint8_t count : counts) {
                unsigned masked = count & (width == 8 ? 0x3F : 0x1F);
                uint64_t undefined = 0;
                if (masked) {
                    if (masked != 1)
                        undefined |= kOf;
                    if (op.kind == kShift)
                        undefined |= kAf;
                    if (op.kind == kShift && op.digit != 7 && masked >= bits)
                        undefined |= kCf;
                }
                for (uint64_t value : kValues) {
                    for (uint64_t flags : {uint64_t{0}, kStatus}) {
                        SCOPED_TRACE(testing::Message()
                                     << op.name << " width " << width << " count " << int(count)
                                     << " value " << std::hex << value << " flags " << flags);
                        uint64_t rax = value | 0x5A5A5A5A00000000ull;
                        Outcome native = Native(bytes, rax, count, 0, flags);
                        Machine m(rax, count, 0, flags);
                        if (width == 1 && op.byte) {
                            op.byte(m.cpu, reinterpret_cast<uint8_t*>(&m.cpu->gpr[kCpuRax]), count);
                        } else {
                            op.wide(m.cpu, &m.cpu->gpr[kCpuRax], count,
                                    static_cast<uint8_t>(width));
                        }
                        ASSERT_EQ(native.vector, -1);
                        if (masked == 0 && width == 4) {
                            // The processor writes the register back (clearing
                            // bits 32-63); the emulator changes nothing at all.
                            EXPECT_EQ(m.cpu->gpr[kCpuRax], rax);
                        } else {
                            EXPECT_EQ(m.cpu->gpr[kCpuRax], native.state.gpr[kCpuRax]);
                        }
                        uint64_t compared = kStatus & ~undefined;
                        EXPECT_EQ(m.cpu->rflags & compared, native.state.rflags & compared);
                        if (masked == 0) {
                            EXPECT_EQ(m.cpu->rflags, 0x202 | flags);
                        }
                    }
                }
            }
        }
    }
}

TEST(CpuAlu, ShiftStatedCases) {
    {  // SHL 0xC0 by 1
        Machine m(0, 0, 0, 0);
        uint8_t a = 0xC0;
        CpuAluShl8(m.cpu, &a, 1);
        EXPECT_EQ(a, 0x80);
        EXPECT_EQ(m.cpu->rflags & (kCf | kOf), kCf);
    }
    {  // RCR 0x01 by 1 with CF clear, then by 9 back where it was
        Machine m(0, 0, 0, 0);
        uint8_t a = 0x01;
        CpuAluRcr8(m.cpu, &a, 1);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(m.cpu->rflags & (kCf | kOf), kCf);
        CpuAluRcr8(m.cpu, &a, 9);
        EXPECT_EQ(a, 0);
        EXPECT_EQ(m.cpu->rflags & kCf, kCf);
    }
    {  // SHR OF for counts above 1: 0 for dwords, the operand's sign for bytes
        Machine m(0, 0, 0, 0);
        uint32_t d = 0x80000000;
        CpuAluShr(m.cpu, &d, 2, 4);
        EXPECT_EQ(m.cpu->rflags & kOf, 0u);
        uint8_t b = 0x80;
        CpuAluShr8(m.cpu, &b, 2);
        EXPECT_EQ(m.cpu->rflags & kOf, kOf);
        uint16_t w = 0x8000;  // and byte and word shifts past the width give 0
        CpuAluShl(m.cpu, &w, 17, 2);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(m.cpu->rflags & kCf, 0u);
    }
    {  // a shift by 32 of a 32-bit register changes nothing in 64-bit mode
        Machine m(0xFFFFFFFF12345678ull, 0, 0, kCf);
        CpuAluShl(m.cpu, &m.cpu->gpr[kCpuRax], 32, 4);
        EXPECT_EQ(m.cpu->gpr[kCpuRax], 0xFFFFFFFF12345678ull);
        EXPECT_EQ(m.cpu->rflags, 0x202 | kCf);
    }
    {  // SHLD 16-bit 0x8000 with 0x0001 by 1
        Machine m(0, 0, 0, 0);
        uint16_t d = 0x8000;
        CpuAluShld(m.cpu, &d, 0x0001, 1, 2);
        EXPECT_EQ(d, 0);
        EXPECT_EQ(m.cpu->rflags & (kZf | kCf | kOf), kZf | kCf | kOf);
    }
    {  // SHLD 16-bit past the source: zeros come in
        Machine m(0, 0, 0, 0);
        uint16_t d = 0x1234;
        CpuAluShld(m.cpu, &d, 0xABCD, 20, 2);
        EXPECT_EQ(d, 0xBCD0);
        uint16_t e = 0x1234;
        CpuAluShrd(m.cpu, &e, 0xABCD, 20, 2);
        EXPECT_EQ(e, 0x0ABC);
    }
}

TEST(CpuAlu, DoubleShiftsAgainstProcessor) {
    const uint8_t counts[] = {0, 1, 7, 8, 9, 15, 16, 31, 32, 33, 63, 64};
    for (bool left : {true, false}) {
        for (unsigned width : {2u, 4u, 8u}) {
            unsigned bits = 8 * width;
            // SHLD/SHRD eAX, eDX, CL
            std::vector<uint8_t> bytes =
                Encode(width, {0x0F, static_cast<uint8_t>(left ? 0xA5 : 0xAD), 0xD0});
            for (uint8_t count : counts) {
                unsigned masked = count & (width == 8 ? 0x3F : 0x1F);
                if (masked > bits)
                    continue;  // result and flags undefined
                uint64_t undefined = masked > 1 ? kOf | kAf : kAf;
                for (uint64_t value : kValues) {
                    uint64_t source = ~value * 0x9E3779B97F4A7C15ull;
                    SCOPED_TRACE(testing::Message()
                                 << (left ? "SHLD" : "SHRD") << " width " << width << " count "
                                 << int(count) << " value " << std::hex << value);
                    Outcome native = Native(bytes, value, count, source, 0);
                    Machine m(value, count, source, 0);
                    if (left) {
                        CpuAluShld(m.cpu, &m.cpu->gpr[kCpuRax], source, count,
                                   static_cast<uint8_t>(width));
                    } else {
                        CpuAluShrd(m.cpu, &m.cpu->gpr[kCpuRax], source, count,
                                   static_cast<uint8_t>(width));
                    }
                    if (!(masked == 0 && width == 4)) {
                        EXPECT_EQ(m.cpu->gpr[kCpuRax], native.state.gpr[kCpuRax]);
                    }
                    if (masked) {
                        uint64_t compared = kStatus & ~undefined;
                        EXPECT_EQ(m.cpu->rflags & compared, native.state.rflags & compared);
                    }
                }
            }
        }
    }
}

TEST(CpuAlu, BitTestsAgainstProcessor) {
    const uint8_t opcodes[] = {0xA3, 0xAB, 0xB3, 0xBB};  // BT, BTS, BTR, BTC
    const uint8_t kinds[] = {kCpuBitTest, kCpuBitTestSet, kCpuBitTestReset, kCpuBitTestComplement};
    for (int k = 0; k < 4; ++k) {
        for (unsigned width : {2u, 4u, 8u}) {
            std::vector<uint8_t> bytes = Encode(width, {0x0F, opcodes[k], 0xC8});  // eAX, eCX
            for (uint64_t value : kValues) {
                for (uint64_t index :
                     {0ull, 1ull, 15ull, 16ull, 31ull, 33ull, 63ull, 64ull, 0x1234567ull}) {
                    Outcome native = Native(bytes, value, index, 0, kZf);
                    Machine m(value, index, 0, kZf);
                    CpuAluBitTest(m.cpu, &m.cpu->gpr[kCpuRax], index, static_cast<uint8_t>(width),
                                  kinds[k]);
                    EXPECT_EQ(m.cpu->gpr[kCpuRax], native.state.gpr[kCpuRax])
                        << int(kinds[k]) << " " << width << " " << value << " " << index;
                    EXPECT_EQ(m.cpu->rflags & (kCf | kZf), native.state.rflags & (kCf | kZf));
                }
            }
        }
    }
}

TEST(CpuAlu, Bswap) {
    for (unsigned width : {4u, 8u}) {
        std::vector<uint8_t> bytes = Encode(width, {0x0F, 0xCB});  // BSWAP eBX
        Machine m(0, 0, 0, 0);
        m.cpu->gpr[kCpuRbx] = 0x0123456789ABCDEFull;
        m.cpu->operandSize = static_cast<uint8_t>(width);
        MachineState state = {};
        state.gpr[kCpuRbx] = 0x0123456789ABCDEFull;
        state.rflags = 0x202;
        Outcome native = Host().Execute(bytes.data(), bytes.size(), state);
        CpuAluBswap(m.cpu, kCpuRbx);
        EXPECT_EQ(m.cpu->gpr[kCpuRbx], native.state.gpr[kCpuRbx]) << width;
    }
    // 16-bit: the register is left alone; REX.B reaches R8-R15.
    Machine m(0, 0, 0, 0);
    m.cpu->gpr[kCpuRbx] = 0x1122334455667788ull;
    m.cpu->operandSize = 2;
    CpuAluBswap(m.cpu, kCpuRbx);
    EXPECT_EQ(m.cpu->gpr[kCpuRbx], 0x1122334455667788ull);
    m.cpu->gpr[11] = 0x11223344;
    m.cpu->operandSize = 4;
    m.cpu->prefixes = kCpuPrefixRex | kCpuPrefixRexB;
    CpuAluBswap(m.cpu, kCpuRbx);
    EXPECT_EQ(m.cpu->gpr[11], 0x44332211u);
}

}  // namespace
