// Segment loading and far control transfers, shared by the segment, far
// transfer and system rows: descriptor reads and the segment-load rules, the
// privilege level the checks use, and a far target that is computed first and
// committed together with CS.
#pragma once

#include "cpu/cpu.h"

constexpr uint64_t kCpuEferSce = 1ull << 0;
constexpr uint64_t kCpuEferLme = 1ull << 8;
constexpr uint64_t kCpuEferLma = 1ull << 10;

constexpr uint64_t kCpuCr0Pe = 1ull << 0;
// The x87 and SSE state belongs to another task (CR0.TS); no x87 unit (CR0.EM).
constexpr uint64_t kCpuCr0Em = 1ull << 2;
constexpr uint64_t kCpuCr0Ts = 1ull << 3;

// RFLAGS bits used by IRET, the privilege checks and the system rows.
constexpr uint64_t kCpuFlagIf = 1ull << 9;
constexpr uint64_t kCpuFlagIopl = 3ull << 12;
constexpr uint64_t kCpuFlagNt = 1ull << 14;
constexpr uint64_t kCpuFlagVm = 1ull << 17;
constexpr uint64_t kCpuFlagVif = 1ull << 19;
constexpr uint64_t kCpuFlagVip = 1ull << 20;

// Descriptor-table register kinds of CpuLoadSystemSegment (the descriptor types).
constexpr uint8_t kCpuSystemLdt = 2;
constexpr uint8_t kCpuSystemTss = 11;

// Branch kinds that the far and system transfers record.
constexpr uint8_t kCpuBranchCallIndirect = 2;
constexpr uint8_t kCpuBranchJmpIndirect = 4;
constexpr uint8_t kCpuBranchJmpFar = 7;
constexpr uint8_t kCpuBranchCallFar = 8;
constexpr uint8_t kCpuBranchJmpFarIndirect = 9;
constexpr uint8_t kCpuBranchCallFarIndirect = 10;
constexpr uint8_t kCpuBranchRetf = 11;
constexpr uint8_t kCpuBranchRetfImm = 12;
constexpr uint8_t kCpuBranchIret = 13;
constexpr uint8_t kCpuBranchSysexit = 16;
constexpr uint8_t kCpuBranchSysret = 17;

// The value of an MSR of the bank, or 0 when the bank has none.
inline uint64_t CpuMsrValue(CpuContext* context, uint32_t number) {
    const CpuMsrEntry* entry = CpuFindMsr(context, number);
    return entry ? entry->value : 0;
}

inline bool CpuLongModeActive(const CpuContext* context) {
    return context->msrs[0].value & kCpuEferLma;
}

// CPL as the checks see it: 0 in privileged host mode, the CS selector's RPL
// in protected and 64-bit mode, 3 in real and virtual-8086 mode.
inline unsigned CpuCurrentPrivilege(const CpuContext* context) {
    if (context->runFlags & kCpuRunPrivileged)
        return 0;
    return context->mode >= kCpuModeProtected16 ? context->segments[kCpuSegCs].selector & 3 : 3;
}

// The one privilege rule of the system rows: privileged host mode, or
// protected or 64-bit mode at CPL 0.
inline bool CpuIsPrivileged(const CpuContext* context) {
    return CpuCurrentPrivilege(context) == 0;
}

// Reads `length` bytes of a descriptor table at `linear` through the
// system-access callback, so page rights do not apply.
CpuStatus CpuReadSystemTable(CpuContext* context, uint64_t linear, uint32_t length, void* buffer);

// Loads the descriptor of `selector` into `out` (the real-mode form in real
// and virtual-8086 mode). Changes nothing in the context but `errorCode`.
CpuStatus CpuLoadDescriptor(CpuContext* context, uint16_t selector, CpuSegment* out);
// The same as if the processor were in `mode`.
CpuStatus CpuLoadDescriptorIn(CpuContext* context, uint8_t mode, uint16_t selector,
                              CpuSegment* out);

// Access-byte tests of loaded descriptors (bit 0 already means writable).
inline unsigned CpuDescriptorPrivilege(uint8_t access) {
    return (access >> 5) & 3;
}
inline bool CpuIsDataDescriptor(uint8_t access) {
    return (access & 0x18) == 0x10;
}
inline bool CpuIsCodeDescriptor(uint8_t access) {
    return (access & 0x18) == 0x18;
}
inline bool CpuIsReadableCode(uint8_t access) {
    return (access & 0x1A) == 0x1A;
}
inline bool CpuIsConformingCode(uint8_t access) {
    return (access & 0x1C) == 0x1C;
}

// The data and stack segment rules for segment register `index` (0-5). On
// success an SS load outside 64-bit mode has set `stackWidth`; the caller
// stores `out` into the register.
CpuStatus CpuLoadDataSegment(CpuContext* context, uint8_t index, uint16_t selector,
                             CpuSegment* out);

// The same rules as if the processor were in `mode` at privilege `cpl`
// (IRET checks the new SS this way); the width an SS load gives outside
// 64-bit mode goes to *stackWidth and the context is left alone.
CpuStatus CpuLoadDataSegmentAs(CpuContext* context, uint8_t index, uint16_t selector, uint8_t mode,
                               unsigned cpl, CpuSegment* out, uint8_t* stackWidth);

// LLDT (kind 2) and LTR (kind 11): loads LDTR or TR itself.
CpuStatus CpuLoadSystemSegment(CpuContext* context, uint8_t kind, uint16_t selector);

// LES, LDS, LSS, LFS, LGS: the offset and selector at the memory operand,
// the segment by the data rules, then register `reg` and the segment.
CpuStatus CpuLoadFarPointer(CpuContext* context, uint8_t index);

// What a far transfer changes, computed before anything is stored: the new
// CS and offset and the processor state that describes the new code segment.
struct CpuFarTarget {
    CpuSegment code;
    uint64_t offset;
    uint8_t mode;
    uint8_t stackWidth;
    uint8_t runFlags;
    bool writableCaches;  // 64-bit code: every segment cache becomes writable
};

// Checks the code segment of a far transfer to selector:offset and computes
// the state it leads to; the context is left as it was (but `errorCode`).
// The caller finishes its own steps and then calls CpuCommitFarTarget.
CpuStatus CpuLoadFarTarget(CpuContext* context, uint64_t offset, uint16_t selector,
                           CpuFarTarget* out);
// The same as if the processor were already in `mode` (IRET to virtual-8086 mode).
CpuStatus CpuLoadFarTargetIn(CpuContext* context, uint8_t mode, uint64_t offset, uint16_t selector,
                             CpuFarTarget* out);
// Stores CS, RIP, `mode`, `stackWidth` and the run flags of a computed target.
void CpuCommitFarTarget(CpuContext* context, const CpuFarTarget& target);

// Low 32 bits of a flags image as the processor can hold them: reserved bits
// clear, bit 1 set.
inline uint64_t CpuValidFlags(uint64_t image) {
    return (image & 0x3F7FD7) | 2;
}
