// System rows: the privilege rule, control and debug registers, the MSR bank
// and the time-stamp counter, the system-call instructions and their
// statuses, the descriptor-table registers, LAR and LSL.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "cpu/integer/alu.h"
#include "cpu/integer/segments.h"
#include "tests/cpu/support/descriptor_tables.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;
using ProtectedMachine = cputest::TableMachine;
namespace sel = cputest::sel;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kStack = 0x80000;

struct PrivilegedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool protectedOnly;  // #UD in real and virtual-8086 mode
};

void Place(FlatMachine& m, const std::vector<uint8_t>& bytes) {
    m.Poke(kCode, bytes.data(), bytes.size());
    m.cpu.rip = kCode;
}

// Every privileged instruction: #GP(0) at CPL 3 and in virtual-8086 mode
// without privileged host mode; it runs at CPL 0 and in privileged host mode
// (real mode has it on).
TEST(CpuSystem, PrivilegeRule) {
    const PrivilegedCase cases[] = {
        {"LGDT [BX]/[EDI]", {0x0F, 0x01, 0x17}, false},
        {"LIDT [BX]/[EDI]", {0x0F, 0x01, 0x1F}, false},
        {"LMSW AX", {0x0F, 0x01, 0xF0}, false},
        {"INVLPG", {0x0F, 0x01, 0x3F}, false},
        {"CLTS", {0x0F, 0x06}, false},
        {"INVD", {0x0F, 0x08}, false},
        {"WBINVD", {0x0F, 0x09}, false},
        {"MOV EAX, CR0", {0x0F, 0x20, 0xC0}, false},
        {"MOV CR3, EAX", {0x0F, 0x22, 0xD8}, false},
        {"MOV EAX, DR7", {0x0F, 0x21, 0xF8}, false},
        {"MOV DR0, EAX", {0x0F, 0x23, 0xC0}, false},
        {"WRMSR", {0x0F, 0x30}, false},
        {"RDMSR", {0x0F, 0x32}, false},
        {"LLDT BX", {0x0F, 0x00, 0xD3}, true},
        {"LTR DX", {0x0F, 0x00, 0xDA}, true},
    };
    for (const PrivilegedCase& c : cases) {
        for (uint8_t mode : {kCpuModeReal, kCpuModeV86, kCpuModeProtected32}) {
            FlatMachine m(mode);
            cputest::InstallDescriptorTables(m);
            m.Store<uint16_t>(0x9000, 0x3F);
            m.cpu.gpr[kCpuRbx] = m.cpu.gpr[kCpuRdi] = 0x9000;
            m.cpu.gpr[kCpuRdx] = sel::kTss;
            m.cpu.gpr[kCpuRcx] = 0x174;  // SYSENTER_CS
            m.cpu.gpr[kCpuRax] = mode == kCpuModeProtected32 ? 0x11 : 0x10;
            if (mode == kCpuModeProtected32) {
                m.cpu.gpr[kCpuRbx] = 0;  // LLDT 0
            }
            bool legacy = mode != kCpuModeProtected32;
            if (legacy && c.protectedOnly) {
                Place(m, c.bytes);
                EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode) << c.name << " " << int{mode};
                continue;
            }
            if (mode != kCpuModeReal) {
                m.cpu.runFlags &= ~kCpuRunPrivileged;
                Place(m, c.bytes);
                m.cpu.errorCode = 9;
                EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection) << c.name << " " << int{mode};
                EXPECT_EQ(m.cpu.errorCode, 0u) << c.name;
                EXPECT_EQ(m.cpu.rip, kCode) << c.name;
            }
            if (mode == kCpuModeProtected32) {
                cputest::EnterRingZero(m);
            } else {
                m.cpu.runFlags |= kCpuRunPrivileged;
            }
            Place(m, c.bytes);
            EXPECT_EQ(m.Step(), kCpuStatusDone) << c.name << " " << int{mode};
            EXPECT_EQ(m.cpu.rip, kCode + c.bytes.size()) << c.name;
        }
    }
}

TEST(CpuSystem, ControlRegisterReads) {
    FlatMachine m(kCpuModeReal);
    m.PlaceCode(kCode, {0x0F, 0x20, 0xC0});  // MOV EAX, CR0
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x60000010u);

    FlatMachine wide(kCpuModeLong);
    wide.cpu.runFlags |= kCpuRunPrivileged;
    wide.cpu.cr[8] = 5;
    wide.PlaceCode(kCode, {0x44, 0x0F, 0x20, 0xC1});  // MOV RCX, CR8
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[kCpuRcx], 5u);
    for (uint8_t modrm : {0xC8, 0xE8, 0xF0, 0xF8}) {  // CR1, CR5, CR6, CR7
        wide.PlaceCode(kCode, {0x0F, 0x20, modrm});
        EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode) << int{modrm};
    }
    wide.PlaceCode(kCode, {0xF0, 0x0F, 0x20, 0xC0});  // LOCK in long mode
    EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode);

    // LOCK MOV from CR0 outside long mode reads CR8.
    ProtectedMachine m32;
    cputest::EnterRingZero(m32);
    m32.cpu.cr[8] = 7;
    m32.PlaceCode(kCode, {0xF0, 0x0F, 0x20, 0xC0});
    EXPECT_EQ(m32.Step(), kCpuStatusDone);
    EXPECT_EQ(m32.cpu.gpr[kCpuRax], 7u);
    m32.PlaceCode(kCode, {0xF0, 0x0F, 0x20, 0xD8});  // LOCK with CR3
    EXPECT_EQ(m32.Step(), kCpuStatusInvalidOpcode);
}

TEST(CpuSystem, ClearingPeEntersRealMode) {
    ProtectedMachine m;
    cputest::EnterRingZero(m);
    m.cpu.segments[kCpuSegDs].selector = 0x1234;
    m.cpu.segments[kCpuSegSs].limit = 0xABCD;
    m.cpu.gpr[kCpuRax] = 0x60000010;
    m.PlaceCode(kCode, {0x0F, 0x22, 0xC0});  // MOV CR0, EAX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.mode, kCpuModeReal);
    EXPECT_EQ(m.cpu.stackWidth, 2);
    EXPECT_TRUE(m.cpu.runFlags & kCpuRunPrivileged);
    EXPECT_EQ(m.cpu.cr[0], 0x60000010u);
    for (int i = kCpuSegEs; i <= kCpuSegGs; ++i) {
        const CpuSegment& s = m.cpu.segments[i];
        EXPECT_EQ(s.base, s.selector * 16u) << i;
        EXPECT_EQ(s.flags, 0) << i;
        EXPECT_EQ(s.access, i == kCpuSegCs ? 0x9B : 0x93) << i;
    }
    EXPECT_EQ(m.cpu.segments[kCpuSegDs].base, 0x12340u);
    EXPECT_EQ(m.cpu.segments[kCpuSegSs].limit, 0xABCDu);
}

struct ControlWriteCase {
    const char* name;
    uint8_t modrm;
    uint64_t value;
    CpuStatus status;
    uint64_t stored;
};

TEST(CpuSystem, ControlRegisterWrites) {
    const ControlWriteCase cases[] = {
        {"CR0 keeps defined bits", 0xC0, 0xFFFFFFFF, kCpuStatusDone, 0xE005003F},
        {"CR0 NW without CD", 0xC0, 0x20000011, kCpuStatusGeneralProtection, 0},
        {"CR0 PG without PE", 0xC0, 0x80000010, kCpuStatusGeneralProtection, 0},
        {"CR0 ET always set", 0xC0, 0x00000001, kCpuStatusDone, 0x11},
        {"CR3 without PAE", 0xD8, 0x12345FFF, kCpuStatusDone, 0x12345018},
        {"CR4 low bits", 0xE0, 0x6D9, kCpuStatusDone, 0x6D9},
        {"CR4 bit 11", 0xE0, 0x800, kCpuStatusGeneralProtection, 0},
        {"CR2 anything", 0xD0, 0xDEADBEEF, kCpuStatusDone, 0xDEADBEEF},
    };
    for (const ControlWriteCase& c : cases) {
        ProtectedMachine m;
        cputest::EnterRingZero(m);
        m.cpu.cr[0] |= 1;
        m.cpu.gpr[kCpuRax] = c.value;
        unsigned cr = (c.modrm >> 3) & 7;
        uint64_t before = m.cpu.cr[cr];
        m.PlaceCode(kCode, {0x0F, 0x22, c.modrm});
        EXPECT_EQ(m.Step(), c.status) << c.name;
        EXPECT_EQ(m.cpu.cr[cr], c.status == kCpuStatusDone ? c.stored : before) << c.name;
    }
}

TEST(CpuSystem, PagingWithLongModeEnabled) {
    ProtectedMachine m;
    cputest::EnterRingZero(m);
    m.cpu.msrs[0].value = 0x100;  // LME
    m.cpu.gpr[kCpuRax] = 0x80000011;
    m.PlaceCode(kCode, {0x0F, 0x22, 0xC0});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);  // PAE clear
    EXPECT_FALSE(m.cpu.msrs[0].value & 0x400);
    m.cpu.cr[4] = 0x20;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_TRUE(m.cpu.msrs[0].value & 0x400);
    // With long mode active PAE cannot be cleared, and CR3 keeps bits 3 and 4.
    m.cpu.gpr[kCpuRax] = 0;
    m.PlaceCode(kCode, {0x0F, 0x22, 0xE0});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    m.cpu.gpr[kCpuRax] = 0x12345FFF;
    m.PlaceCode(kCode, {0x0F, 0x22, 0xD8});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.cr[3], 0x12345018u);

    FlatMachine wide(kCpuModeLong);
    wide.cpu.runFlags |= kCpuRunPrivileged;
    wide.cpu.gpr[kCpuRax] = 0x100000000;
    wide.PlaceCode(kCode, {0x0F, 0x22, 0xC0});  // CR0 above 32 bits
    EXPECT_EQ(wide.Step(), kCpuStatusGeneralProtection);
    wide.cpu.gpr[kCpuRax] = 0x10;
    wide.PlaceCode(kCode, {0x44, 0x0F, 0x22, 0xC0});  // CR8 above 15
    EXPECT_EQ(wide.Step(), kCpuStatusGeneralProtection);
    wide.cpu.gpr[kCpuRax] = 0xF;
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.cr[8], 0xFu);
}

TEST(CpuSystem, DebugRegisters) {
    FlatMachine m(kCpuModeReal);
    m.cpu.gpr[kCpuRax] = 0x10001;            // DR0 enabled, write breakpoint
    m.PlaceCode(kCode, {0x0F, 0x23, 0xF8});  // MOV DR7, EAX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.dr[7], 0x10401u);
    EXPECT_TRUE(m.cpu.accessFlags & kCpuAccessWriteWatched);
    m.cpu.gpr[kCpuRax] = 0x1;  // execute breakpoint
    m.cpu.rip = kCode;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_FALSE(m.cpu.accessFlags & kCpuAccessWriteWatched);
    m.cpu.gpr[kCpuRax] = 0x30000080;  // DR3 global, read or write
    m.cpu.rip = kCode;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_TRUE(m.cpu.accessFlags & kCpuAccessWriteWatched);

    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF;
    m.PlaceCode(kCode, {0x0F, 0x23, 0xF0});  // MOV DR6, EAX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.dr[6], 0xFFFFEFFFu);
    m.PlaceCode(kCode, {0x0F, 0x21, 0xE1});  // MOV ECX, DR4 reads DR6
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0xFFFFEFFFu);
    m.cpu.cr[4] |= 1u << 3;  // DE
    m.cpu.rip = kCode;
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);

    // General detect: the next MOV DR is #DB with DR6.BD.
    m.cpu.dr[7] |= 1u << 13;
    m.cpu.dr[6] = 0xFFFF0FF0;
    m.PlaceCode(kCode, {0x0F, 0x21, 0xC1});  // MOV ECX, DR0
    EXPECT_EQ(m.Step(), kCpuStatusDebug);
    EXPECT_EQ(m.cpu.errorCode, 1u);
    EXPECT_EQ(m.cpu.dr[6], 0xFFFF2FF0u);
    EXPECT_EQ(m.cpu.rip, kCode);

    FlatMachine wide(kCpuModeLong);
    wide.cpu.runFlags |= kCpuRunPrivileged;
    wide.PlaceCode(kCode, {0x44, 0x0F, 0x21, 0xC0});  // MOV RAX, DR8
    EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode);
    wide.cpu.gpr[kCpuRax] = 0x7FFF00001000;
    wide.PlaceCode(kCode, {0x0F, 0x23, 0xC8});  // MOV DR1, RAX
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.dr[1], 0x7FFF00001000u);
    wide.cpu.gpr[kCpuRax] = 0x100000001;
    wide.PlaceCode(kCode, {0x0F, 0x23, 0xF8});  // DR7 above 32 bits
    EXPECT_EQ(wide.Step(), kCpuStatusGeneralProtection);
}

TEST(CpuSystem, MsrBank) {
    FlatMachine m(kCpuModeReal);
    m.cpu.gpr[kCpuRcx] = 0x10;
    m.cpu.gpr[kCpuRdx] = 0;
    m.cpu.gpr[kCpuRax] = 1000;
    // WRMSR; RDTSC: the WRMSR's own cost comes after its handler.
    m.PlaceCode(kCode, {0x0F, 0x30, 0x0F, 0x31});
    m.stopWhen = [](CpuStatus) { return false; };
    m.Run(2);
    EXPECT_EQ(m.statuses, (std::vector<CpuStatus>{0, 0}));
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 1002u);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 0u);

    m.cpu.gpr[kCpuRcx] = 0x277;  // PAT
    m.cpu.gpr[kCpuRax] = ~0ull;
    m.cpu.gpr[kCpuRdx] = ~0ull;
    m.PlaceCode(kCode, {0x0F, 0x32});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x00070406u);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 0x00070406u);

    m.cpu.gpr[kCpuRcx] = 0xC0000081;  // STAR
    m.cpu.gpr[kCpuRdx] = 0x00230010;
    m.cpu.gpr[kCpuRax] = 0x12345678;
    m.PlaceCode(kCode, {0x0F, 0x30});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(CpuFindMsr(&m.cpu, 0xC0000081)->value, 0x0023001012345678u);

    m.cpu.gpr[kCpuRcx] = 0x12345678;
    for (uint8_t row : {0x30, 0x32}) {
        m.PlaceCode(kCode, {0x0F, row});
        EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection) << int{row};
        EXPECT_EQ(m.cpu.errorCode, 0u);
    }
}

TEST(CpuSystem, TimeStampAndPerformanceCounters) {
    ProtectedMachine m;
    m.cpu.cycles = 0x1122334455667788;
    m.cpu.gpr[kCpuRax] = m.cpu.gpr[kCpuRdx] = ~0ull;
    m.PlaceCode(kCode, {0x0F, 0x31});  // RDTSC at CPL 3
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x55667788u);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 0x11223344u);
    m.cpu.cr[4] = 1u << 2;  // TSD
    m.cpu.rip = kCode;
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    m.cpu.runFlags |= kCpuRunPrivileged;
    EXPECT_EQ(m.Step(), kCpuStatusDone);

    // RDTSCP: the counter and TSC_AUX.
    CpuFindMsr(&m.cpu, 0xC0000103)->value = 0xABCD;
    m.cpu.cycles = 0x500;
    m.PlaceCode(kCode, {0x0F, 0x01, 0xF9});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x500u);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 0u);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0xABCDu);
    m.cpu.runFlags &= ~kCpuRunPrivileged;
    m.cpu.rip = kCode;
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);

    // RDPMC: counters 0-3; CR4 bit 0 makes it privileged.
    m.cpu.cr[4] = 0;
    CpuFindMsr(&m.cpu, 0xC0010006)->value = 0x0000000900000008;
    m.cpu.gpr[kCpuRcx] = 2;
    m.PlaceCode(kCode, {0x0F, 0x33});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 8u);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 9u);
    m.cpu.cr[4] = 1;
    m.cpu.rip = kCode;
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    m.cpu.cr[4] = 1u << 8;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    m.cpu.gpr[kCpuRcx] = 4;
    m.cpu.rip = kCode;
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
}

TEST(CpuSystem, SyscallAndSysret) {
    FlatMachine m(kCpuModeLong);
    m.PlaceCode(kCode, {0x0F, 0x05});
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    m.cpu.msrs[0].value |= 1;  // SCE
    EXPECT_EQ(m.Step(), kCpuStatusSyscall);
    EXPECT_EQ(m.cpu.rip, kCode);

    // SYSRET is privileged.
    m.PlaceCode(kCode, {0x48, 0x0F, 0x07});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    m.cpu.segments[kCpuSegCs].selector = 0x10;
    CpuFindMsr(&m.cpu, 0xC0000081)->value = 0x0023001000000000;
    m.cpu.gpr[kCpuRcx] = 0x7FF000001234;
    m.cpu.gpr[11] = 0xFFFFFFFF00000246;
    m.cpu.runFlags |= kCpuRunRecordFarBranches;
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x7FF000001234u);
    EXPECT_EQ(m.cpu.rflags, 0x246u);
    EXPECT_EQ(m.cpu.mode, kCpuModeLong);
    EXPECT_EQ(m.cpu.branchMarker, kCpuBranchSysret);
    const CpuSegment& cs = m.cpu.segments[kCpuSegCs];
    EXPECT_EQ(cs.selector, 0x33);
    EXPECT_EQ(cs.access, 0xFB);
    EXPECT_EQ(cs.flags, 0xEF);
    EXPECT_EQ(cs.base, 0u);
    EXPECT_EQ(cs.limit, ~0ull);
    EXPECT_EQ(m.cpu.segments[kCpuSegSs].selector, 0x2B);

    // Without REX.W: back to 32-bit code.
    m.cpu.segments[kCpuSegCs].selector = 0x10;
    m.PlaceCode(kCode, {0x0F, 0x07});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x1234u);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected32);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].selector, 0x23);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].access, 0xFA);

    FlatMachine real(kCpuModeReal);
    real.cpu.msrs[0].value |= 1;
    real.PlaceCode(kCode, {0x0F, 0x07});
    EXPECT_EQ(real.Step(), kCpuStatusGeneralProtection);
}

TEST(CpuSystem, SysenterAndSysexit) {
    ProtectedMachine m;
    m.PlaceCode(kCode, {0x0F, 0x34});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);  // SYSENTER_CS 0
    CpuFindMsr(&m.cpu, 0x174)->value = 8;
    EXPECT_EQ(m.Step(), kCpuStatusSysenter);
    EXPECT_EQ(m.cpu.rip, kCode);
    FlatMachine real(kCpuModeReal);
    CpuFindMsr(&real.cpu, 0x174)->value = 8;
    real.PlaceCode(kCode, {0x0F, 0x34});
    EXPECT_EQ(real.Step(), kCpuStatusGeneralProtection);
    FlatMachine wide(kCpuModeLong);
    wide.PlaceCode(kCode, {0x0F, 0x34});
    EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode);

    m.PlaceCode(kCode, {0x0F, 0x35});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);  // CPL 3
    cputest::EnterRingZero(m);
    m.cpu.gpr[kCpuRcx] = 0x0012FF00;
    m.cpu.gpr[kCpuRdx] = 0x7C90E514;
    m.cpu.stackWidth = 2;
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x7C90E514u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x0012FF00u);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected32);
    const CpuSegment& cs = m.cpu.segments[kCpuSegCs];
    const CpuSegment& ss = m.cpu.segments[kCpuSegSs];
    EXPECT_EQ(cs.selector, 0x1B);
    EXPECT_EQ(cs.access, 0xFA);
    EXPECT_EQ(cs.limit, 0xFFFFFFFFu);
    EXPECT_EQ(ss.selector, 0x23);
    EXPECT_EQ(ss.access, 0xF3);
    EXPECT_EQ(ss.flags, 0xCF);
    EXPECT_EQ(m.cpu.stackWidth, 4);  // the new SS has its B flag set
}

TEST(CpuSystem, DescriptorTableRegisters) {
    ProtectedMachine m;
    m.PlaceCode(kCode, {0x0F, 0x01, 0x05, 0x00, 0x90, 0x00, 0x00});  // SGDT [0x9000]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint16_t>(0x9000), sel::kGdtLimit);
    EXPECT_EQ(m.Load<uint32_t>(0x9002), cputest::kGdtBase);
    m.PlaceCode(kCode, {0x0F, 0x01, 0xC0});  // register form
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);

    cputest::EnterRingZero(m);
    m.Poke(0x9100, {0xFF, 0x07, 0x00, 0xF4, 0x03, 0x80});
    m.PlaceCode(kCode, {0x0F, 0x01, 0x1D, 0x00, 0x91, 0x00, 0x00});  // LIDT [0x9100]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.idtr.limit, 0x7FFu);
    EXPECT_EQ(m.cpu.idtr.base, 0x8003F400u);
    m.PlaceCode(kCode, {0x66, 0x0F, 0x01, 0x1D, 0x00, 0x91, 0x00, 0x00});  // 24-bit base
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.idtr.base, 0x03F400u);

    FlatMachine wide(kCpuModeLong);
    wide.cpu.runFlags |= kCpuRunPrivileged;
    wide.Poke(0x9000, {0x6F, 0x00, 0x00, 0x3B, 0xA7, 0xC8, 0xDF, 0xFA, 0xFF, 0xFF});
    wide.PlaceCode(kCode, {0x0F, 0x01, 0x14, 0x25, 0x00, 0x90, 0x00, 0x00});  // LGDT [0x9000]
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gdtr.base, 0xFFFFFADFC8A73B00u);
    EXPECT_EQ(wide.cpu.gdtr.limit, 0x6Fu);
    wide.Poke(0x9008, {0x00, 0x80});  // non-canonical
    wide.cpu.rip = kCode;
    EXPECT_EQ(wide.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(wide.cpu.gdtr.base, 0xFFFFFADFC8A73B00u);
    wide.PlaceCode(kCode, {0x0F, 0x01, 0x0C, 0x25, 0x00, 0x91, 0x00, 0x00});  // SIDT [0x9100]
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.Load<uint64_t>(0x9102), wide.cpu.idtr.base);
}

TEST(CpuSystem, MachineStatusWord) {
    FlatMachine m(kCpuModeReal);
    m.cpu.gpr[kCpuRax] = 0xFFFF0000;
    m.PlaceCode(kCode, {0x0F, 0x01, 0xE0});  // SMSW AX (16-bit)
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFF0010u);
    m.PlaceCode(kCode, {0x66, 0x0F, 0x01, 0xE0});  // SMSW EAX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x60000010u);

    // LMSW sets PE (the data caches become 0x93, `mode` 2) but never clears it.
    m.cpu.gpr[kCpuRcx] = 0xFFFF;
    m.PlaceCode(kCode, {0x0F, 0x01, 0xF1});  // LMSW CX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.cr[0], 0x6000001Fu);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected16);
    EXPECT_EQ(m.cpu.segments[kCpuSegDs].access, 0x93);
    m.cpu.gpr[kCpuRcx] = 0;
    m.cpu.rip = kCode;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.cr[0], 0x60000011u);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected16);
}

TEST(CpuSystem, SmallSystemRows) {
    FlatMachine m(kCpuModeLong);
    m.cpu.runFlags |= kCpuRunPrivileged;
    m.cpu.cr[0] |= 8;
    m.PlaceCode(kCode, {0x0F, 0x06});  // CLTS
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_FALSE(m.cpu.cr[0] & 8);

    CpuFindMsr(&m.cpu, 0xC0000101)->value = 0x1111;
    m.cpu.segments[kCpuSegGs].base = 0x2222;
    m.PlaceCode(kCode, {0x0F, 0x01, 0xF8});  // SWAPGS
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegGs].base, 0x1111u);
    EXPECT_EQ(CpuFindMsr(&m.cpu, 0xC0000101)->value, 0x2222u);
    FlatMachine narrow(kCpuModeProtected32);
    narrow.cpu.runFlags |= kCpuRunPrivileged;
    narrow.PlaceCode(kCode, {0x0F, 0x01, 0xF8});
    EXPECT_EQ(narrow.Step(), kCpuStatusInvalidOpcode);

    m.PlaceCode(kCode, {0x0F, 0x0D, 0x08});  // PREFETCHW [RAX]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    m.PlaceCode(kCode, {0x0F, 0x0D, 0xC8});
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    for (std::initializer_list<uint8_t> bytes : {std::initializer_list<uint8_t>{0x0F, 0x01, 0x28},
                                                 {0x0F, 0x01, 0xFA},
                                                 {0x0F, 0x01, 0xC8}}) {
        m.PlaceCode(kCode, bytes);  // group 7 /5, /7 rm 2, /1 register
        EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    }
}

struct InquiryCase {
    const char* name;
    uint16_t selector;
    bool zf;
    uint32_t rights;  // LAR result
    uint32_t limit;   // LSL result
};

TEST(CpuSystem, LarAndLsl) {
    const InquiryCase cases[] = {
        {"user data", sel::kUserData | 3, true, 0x00CFF300, 0xFFFFFFFF},
        {"byte-granular data", sel::kOffsetData | 3, true, 0x0040F300, 0xFFF},
        {"16-bit code", sel::kUserCode16 | 3, true, 0x0000FB00, 0xFFFF},
        {"kernel data", sel::kKernelData | 3, false, 0, 0},
        {"conforming kernel code", sel::kConforming | 3, true, 0x00CF9F00, 0xFFFFFFFF},
        {"TSS", sel::kTss, false, 0, 0},  // DPL 0 against CPL 3
        {"null", 3, false, 0, 0},
        {"at the GDT limit", sel::kGdtLimit, false, 0, 0},
        {"LDT with a null LDTR", sel::kLdtData | 3, false, 0, 0},
    };
    for (const InquiryCase& c : cases) {
        for (bool limit : {false, true}) {
            ProtectedMachine m;
            m.cpu.gpr[kCpuRcx] = c.selector;
            m.cpu.gpr[kCpuRax] = 0xDEADBEEF;
            m.cpu.rflags = c.zf ? 0x2 : 0x2 | kCpuFlagZf | kCpuFlagCf;
            m.PlaceCode(kCode, {0x0F, static_cast<uint8_t>(limit ? 0x03 : 0x02), 0xC1});
            EXPECT_EQ(m.Step(), kCpuStatusDone) << c.name;
            EXPECT_EQ(bool(m.cpu.rflags & kCpuFlagZf), c.zf) << c.name << " " << limit;
            uint64_t expected = !c.zf ? 0xDEADBEEF : limit ? c.limit : c.rights;
            EXPECT_EQ(m.cpu.gpr[kCpuRax], expected) << c.name << " " << limit;
            if (!c.zf) {
                EXPECT_TRUE(m.cpu.rflags & kCpuFlagCf) << c.name;
            }
        }
    }
}

TEST(CpuSystem, LarAndLslForms) {
    ProtectedMachine m;
    m.cpu.runFlags |= kCpuRunPrivileged;  // CPL 0: system descriptors are visible
    m.cpu.gpr[kCpuRcx] = sel::kTss;
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF;
    m.PlaceCode(kCode, {0x66, 0x0F, 0x02, 0xC1});  // LAR AX, CX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFF8900u);
    m.PlaceCode(kCode, {0x0F, 0x03, 0xC1});  // LSL EAX, ECX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x67u);
    m.cpu.gpr[kCpuRcx] = sel::kCallGate;  // LAR accepts call gates, LSL does not
    m.PlaceCode(kCode, {0x0F, 0x02, 0xC1});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_TRUE(m.cpu.rflags & kCpuFlagZf);
    m.PlaceCode(kCode, {0x0F, 0x03, 0xC1});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_FALSE(m.cpu.rflags & kCpuFlagZf);

    m.Store<uint16_t>(0x9000, sel::kUserData | 3);
    m.PlaceCode(kCode, {0x0F, 0x03, 0x05, 0x00, 0x90, 0x00, 0x00});  // LSL EAX, [0x9000]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFFFFFFu);

    FlatMachine real(kCpuModeReal);
    real.PlaceCode(kCode, {0x0F, 0x02, 0xC1});
    EXPECT_EQ(real.Step(), kCpuStatusInvalidOpcode);

    // In long mode a TSS is 16 bytes; a non-zero upper type is #GP(0).
    FlatMachine wide(kCpuModeLong);
    cputest::InstallDescriptorTables(wide);
    wide.cpu.runFlags |= kCpuRunPrivileged;
    wide.cpu.gpr[kCpuRcx] = sel::kTss;
    wide.PlaceCode(kCode, {0x0F, 0x03, 0xC1});
    EXPECT_EQ(wide.Step(), kCpuStatusGeneralProtection);
    wide.Store<uint64_t>(cputest::kGdtBase + sel::kTss + 8, 0);
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_TRUE(wide.cpu.rflags & kCpuFlagZf);
    EXPECT_EQ(wide.cpu.gpr[kCpuRax], 0x67u);
}

}  // namespace
