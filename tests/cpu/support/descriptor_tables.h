// A hand-built global and local descriptor table for the flat test machine:
// the segment, far-transfer and system tests load their selectors from it.
#pragma once

#include <cstdint>

#include "tests/cpu/support/flat_machine.h"

namespace cputest {

// An 8-byte descriptor; `flags` holds G (0x80), D/B (0x40), L (0x20) and AVL.
constexpr uint64_t Descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
    return (limit & 0xFFFFull) | uint64_t{base & 0xFFFFFF} << 16 | uint64_t{access} << 40 |
           uint64_t{((limit >> 16) & 0xFu) | (flags & 0xF0u)} << 48 | uint64_t{base >> 24} << 56;
}

constexpr uint64_t kGdtBase = 0x20000;
constexpr uint64_t kLdtBase = 0x21000;
constexpr uint64_t kTssBase = 0x22000;

// Selectors of the table (RPL 0; OR 3 for user selectors).
namespace sel {
constexpr uint16_t kKernelCode = 0x08;    // 32-bit, DPL 0
constexpr uint16_t kKernelData = 0x10;    // DPL 0
constexpr uint16_t kUserCode = 0x18;      // 32-bit, DPL 3
constexpr uint16_t kUserData = 0x20;      // writable, DPL 3, B set
constexpr uint16_t kReadOnlyData = 0x28;  // DPL 3
constexpr uint16_t kUserCode16 = 0x30;    // 16-bit, limit 0xFFFF, DPL 3
constexpr uint16_t kUserCode64 = 0x38;    // L set, DPL 3
constexpr uint16_t kCallGate = 0x40;      // type 12, DPL 3
constexpr uint16_t kAbsentData = 0x48;    // writable, DPL 3, not present
constexpr uint16_t kUserData16 = 0x50;    // writable, DPL 3, B clear, limit 0xFFFF
constexpr uint16_t kLdt = 0x58;           // LDT at kLdtBase, two entries
constexpr uint16_t kTss = 0x60;           // available 32-bit TSS
constexpr uint16_t kExecuteOnly = 0x68;   // code, not readable, DPL 3
constexpr uint16_t kConforming = 0x70;    // readable conforming code, DPL 0
constexpr uint16_t kOffsetData = 0x78;    // writable, DPL 3, base 0x1000, limit 0xFFF
constexpr uint16_t kKernelCode64 = 0x80;  // L set, DPL 0
constexpr uint16_t kOddLimitCode = 0x88;  // 32-bit, DPL 3, limit 0x12345 (byte-granular)
constexpr uint16_t kGdtLimit = 0x8F;
constexpr uint16_t kLdtData = 0x04;  // LDT entry 0: writable, DPL 3, base 0x3000
}  // namespace sel

// Writes the tables into the machine's memory and points GDTR at them; LDTR
// stays null.
inline void InstallDescriptorTables(FlatMachine& m) {
    const uint64_t gdt[] = {
        0,
        Descriptor(0, 0xFFFFF, 0x9B, 0xC0),
        Descriptor(0, 0xFFFFF, 0x93, 0xC0),
        Descriptor(0, 0xFFFFF, 0xFB, 0xC0),
        Descriptor(0, 0xFFFFF, 0xF3, 0xC0),
        Descriptor(0, 0xFFFFF, 0xF1, 0xC0),
        Descriptor(0, 0xFFFF, 0xFB, 0x00),
        Descriptor(0, 0xFFFFF, 0xFB, 0xA0),
        Descriptor(0, 0, 0xEC, 0x00),
        Descriptor(0, 0xFFFFF, 0x73, 0xC0),
        Descriptor(0, 0xFFFF, 0xF3, 0x00),
        Descriptor(kLdtBase, 0x0F, 0x82, 0x00),
        Descriptor(kTssBase, 0x67, 0x89, 0x00),
        Descriptor(0, 0xFFFFF, 0xF9, 0xC0),
        Descriptor(0, 0xFFFFF, 0x9F, 0xC0),
        Descriptor(0x1000, 0xFFF, 0xF3, 0x40),
        Descriptor(0, 0xFFFFF, 0x9B, 0xA0),
        Descriptor(0, 0x12345, 0xFB, 0x40),
    };
    m.Poke(kGdtBase, gdt, sizeof gdt);
    m.Store<uint64_t>(kLdtBase, Descriptor(0x3000, 0xFFFF, 0xF3, 0x40));
    m.Store<uint64_t>(kLdtBase + 8, Descriptor(0, 0xFFFFF, 0xFB, 0xC0));
    m.cpu.gdtr.base = kGdtBase;
    m.cpu.gdtr.limit = sel::kGdtLimit;
    m.cpu.ldtr.selector = 0;
    m.cpu.ldtr.base = 0;
    m.cpu.ldtr.limit = 0;
}

// A flat machine in `mode` with the tables installed and RSP at `stack`.
struct TableMachine : FlatMachine {
    explicit TableMachine(uint8_t mode = kCpuModeProtected32, uint64_t stack = 0x80000)
        : FlatMachine(mode) {
        InstallDescriptorTables(*this);
        cpu.gpr[kCpuRsp] = stack;
    }
};

// Long mode active (compatibility mode while `mode` is 3).
inline void EnableLongMode(FlatMachine& m) {
    m.cpu.msrs[0].value |= 0x500;
    m.cpu.cr[0] |= 1ull << 31;
    m.cpu.cr[4] |= 1ull << 5;
}

// Privilege 0 without privileged host mode: CS selector RPL 0.
inline void EnterRingZero(FlatMachine& m) {
    m.cpu.segments[kCpuSegCs].selector = sel::kKernelCode;
    m.cpu.segments[kCpuSegCs].access = 0x9A;
}

}  // namespace cputest
