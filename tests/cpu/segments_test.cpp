// Segment loads on a hand-built GDT/LDT: the descriptor loader, the data and
// stack segment rules, POP/MOV Sreg, the far-pointer loads and group 6.
#include <gtest/gtest.h>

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

// MOV Sreg, AX with AX = selector, in 32-bit protected mode at CPL 3.
struct MovCase {
    const char* name;
    uint8_t segment;
    uint16_t selector;
    CpuStatus status;
    uint32_t errorCode;
};

TEST(CpuSegments, MovSregRules) {
    const MovCase cases[] = {
        {"user data into DS", kCpuSegDs, sel::kUserData | 3, kCpuStatusDone, 0},
        {"user data into SS", kCpuSegSs, sel::kUserData | 3, kCpuStatusDone, 0},
        {"null into DS", kCpuSegDs, 0, kCpuStatusDone, 0},
        {"null with RPL into ES", kCpuSegEs, 3, kCpuStatusDone, 0},
        {"null into SS", kCpuSegSs, 0, kCpuStatusGeneralProtection, 0},
        {"read-only data into DS", kCpuSegDs, sel::kReadOnlyData | 3, kCpuStatusDone, 0},
        {"read-only data into SS", kCpuSegSs, sel::kReadOnlyData | 3, kCpuStatusGeneralProtection,
         sel::kReadOnlyData},
        {"kernel data into DS", kCpuSegDs, sel::kKernelData | 3, kCpuStatusGeneralProtection,
         sel::kKernelData},
        {"user data with RPL 0 into SS", kCpuSegSs, sel::kUserData, kCpuStatusGeneralProtection,
         sel::kUserData},
        {"readable code into DS", kCpuSegDs, sel::kUserCode | 3, kCpuStatusDone, 0},
        {"readable code into SS", kCpuSegSs, sel::kUserCode | 3, kCpuStatusGeneralProtection,
         sel::kUserCode},
        {"execute-only code into DS", kCpuSegDs, sel::kExecuteOnly | 3, kCpuStatusGeneralProtection,
         sel::kExecuteOnly},
        {"conforming ring-0 code into FS", kCpuSegFs, sel::kConforming | 3, kCpuStatusDone, 0},
        {"absent data into GS", kCpuSegGs, sel::kAbsentData | 3, kCpuStatusNotPresent,
         sel::kAbsentData},
        {"absent data into SS", kCpuSegSs, sel::kAbsentData | 3, kCpuStatusStackFault,
         sel::kAbsentData},
        {"call gate into DS", kCpuSegDs, sel::kCallGate | 3, kCpuStatusGeneralProtection,
         sel::kCallGate},
        {"system segment into DS", kCpuSegDs, sel::kTss | 3, kCpuStatusGeneralProtection,
         sel::kTss},
        {"beyond the GDT limit", kCpuSegDs, 0x90 | 3, kCpuStatusGeneralProtection, 0x90},
        {"LDT selector with a null LDTR", kCpuSegDs, sel::kLdtData | 3, kCpuStatusGeneralProtection,
         sel::kLdtData},
    };
    for (const MovCase& c : cases) {
        ProtectedMachine m;
        m.cpu.gpr[kCpuRax] = c.selector;
        m.cpu.errorCode = 0xDEAD;
        CpuSegment before = m.cpu.segments[c.segment];
        m.PlaceCode(kCode, {0x8E, static_cast<uint8_t>(0xC0 | c.segment << 3)});
        EXPECT_EQ(m.Step(), c.status) << c.name;
        const CpuSegment& after = m.cpu.segments[c.segment];
        if (c.status != kCpuStatusDone) {
            EXPECT_EQ(m.cpu.errorCode, c.errorCode) << c.name;
            EXPECT_EQ(after.selector, before.selector) << c.name;
            EXPECT_EQ(after.access, before.access) << c.name;
            EXPECT_EQ(m.cpu.rip, kCode) << c.name;
            continue;
        }
        EXPECT_EQ(after.selector, c.selector) << c.name;
        EXPECT_EQ(m.cpu.rip, kCode + 2) << c.name;
    }
}

TEST(CpuSegments, LoadedCaches) {
    ProtectedMachine m;
    m.cpu.gpr[kCpuRax] = sel::kOffsetData | 3;
    m.PlaceCode(kCode, {0x8E, 0xD8});  // MOV DS, AX
    ASSERT_EQ(m.Step(), kCpuStatusDone);
    const CpuSegment& ds = m.cpu.segments[kCpuSegDs];
    EXPECT_EQ(ds.base, 0x1000u);
    EXPECT_EQ(ds.limit, 0xFFFu);
    EXPECT_EQ(ds.access, 0xF3);
    EXPECT_EQ(ds.flags, 0x40);

    // Page granularity and the writable bit of code and read-only data.
    m.cpu.gpr[kCpuRax] = sel::kUserCode | 3;
    m.PlaceCode(kCode, {0x8E, 0xC0});  // MOV ES, AX
    ASSERT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegEs].limit, 0xFFFFFFFFu);
    EXPECT_EQ(m.cpu.segments[kCpuSegEs].access, 0xFA);

    // A base with bit 31 set is sign-extended.
    m.Store<uint64_t>(cputest::kGdtBase + 0x78, cputest::Descriptor(0x80001000, 0xFFF, 0xF3, 0x40));
    m.cpu.gpr[kCpuRax] = sel::kOffsetData | 3;
    m.PlaceCode(kCode, {0x8E, 0xE0});  // MOV FS, AX
    ASSERT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegFs].base, 0xFFFFFFFF80001000u);
}

TEST(CpuSegments, NullDataSegmentFaultsOnUse) {
    ProtectedMachine m;
    m.cpu.gpr[kCpuRax] = 0;
    m.cpu.gpr[kCpuRbx] = 0x9000;
    m.PlaceCode(kCode, {0x8E, 0xD8, 0x03, 0x03});  // MOV DS, AX; ADD EAX, [EBX]
    m.stopWhen = [](CpuStatus) { return false; };
    EXPECT_EQ(m.Run(2), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    EXPECT_EQ(m.cpu.rip, kCode + 2);
    EXPECT_EQ(m.cpu.segments[kCpuSegDs].access & 0x80, 0);
}

TEST(CpuSegments, ReadOnlyDataFaultsOnWrite) {
    ProtectedMachine m;
    m.cpu.gpr[kCpuRax] = sel::kReadOnlyData | 3;
    m.cpu.gpr[kCpuRbx] = 0x9000;
    // MOV DS, AX; ADD ECX, [EBX]; ADD [EBX], ECX
    m.PlaceCode(kCode, {0x8E, 0xD8, 0x03, 0x0B, 0x01, 0x0B});
    m.stopWhen = [](CpuStatus) { return false; };
    EXPECT_EQ(m.Run(3), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.statuses, (std::vector<CpuStatus>{0, 0, kCpuStatusGeneralProtection}));
    EXPECT_EQ(m.cpu.errorCode, sel::kReadOnlyData);
}

TEST(CpuSegments, StackSegmentSetsTheStackWidth) {
    ProtectedMachine m;
    m.cpu.gpr[kCpuRax] = sel::kUserData16 | 3;
    m.cpu.gpr[kCpuRsp] = 0x12340010;
    m.cpu.gpr[kCpuRcx] = 0xAABBCCDD;
    m.PlaceCode(kCode, {0x8E, 0xD0, 0x51});  // MOV SS, AX; PUSH ECX
    m.stopWhen = [](CpuStatus) { return false; };
    EXPECT_EQ(m.Run(2), kCpuStatusDone);
    EXPECT_EQ(m.cpu.stackWidth, 2);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x1234000Cu);  // only SP moved
    EXPECT_EQ(m.Load<uint32_t>(0x000C), 0xAABBCCDDu);
    m.cpu.gpr[kCpuRax] = sel::kUserData | 3;
    m.PlaceCode(kCode, {0x8E, 0xD0});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.stackWidth, 4);
}

TEST(CpuSegments, MovSregEncodings) {
    ProtectedMachine m;
    m.PlaceCode(kCode, {0x8E, 0xC8});  // MOV CS, AX
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    m.PlaceCode(kCode, {0x8E, 0xF0});  // reg 6
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    m.Store<uint16_t>(0x9000, sel::kUserData | 3);
    m.PlaceCode(kCode, {0x8E, 0x25, 0x00, 0x90, 0x00, 0x00});  // MOV FS, [0x9000]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegFs].selector, sel::kUserData | 3);
}

TEST(CpuSegments, StackLoadsHoldOffTheSingleStep) {
    ProtectedMachine m;
    m.cpu.gpr[kCpuRax] = sel::kUserData | 3;
    m.cpu.rflags |= kCpuFlagTf;
    m.PlaceCode(kCode, {0x8E, 0xD0, 0x40});  // MOV SS, AX; INC EAX
    m.stopWhen = [](CpuStatus) { return false; };
    m.Run(2);
    EXPECT_EQ(m.statuses, (std::vector<CpuStatus>{0, kCpuStatusDebug}));
    EXPECT_EQ(m.cpu.rip, kCode + 3);
}

TEST(CpuSegments, PopSegment) {
    ProtectedMachine m;
    m.Store<uint32_t>(kStack, sel::kOffsetData | 3);
    m.PlaceCode(kCode, {0x1F});  // POP DS
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegDs].base, 0x1000u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 4);

    // A refused selector leaves RSP where it was.
    m.Store<uint32_t>(kStack + 4, sel::kKernelData);
    m.PlaceCode(kCode, {0x07});  // POP ES
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 4);

    m.Store<uint16_t>(kStack + 4, sel::kUserData | 3);
    m.PlaceCode(kCode, {0x66, 0x0F, 0xA9});  // POP GS, 16-bit
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 6);
    EXPECT_EQ(m.cpu.segments[kCpuSegGs].selector, sel::kUserData | 3);
}

TEST(CpuSegments, LongModeLoads) {
    FlatMachine m(kCpuModeLong);
    cputest::InstallDescriptorTables(m);
    m.cpu.gpr[kCpuRsp] = kStack;
    CpuMsrEntry* fsBase = CpuFindMsr(&m.cpu, 0xC0000100);
    ASSERT_NE(fsBase, nullptr);
    fsBase->value = 0x7FF000001000;
    m.Store<uint64_t>(kStack, sel::kUserData | 3);
    m.PlaceCode(kCode, {0x0F, 0xA1});  // POP FS
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegFs].base, 0x7FF000001000u);
    EXPECT_EQ(m.cpu.segments[kCpuSegFs].limit, ~0ull);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 8);

    for (uint8_t row : {0x07, 0x17, 0x1F}) {
        m.PlaceCode(kCode, {row});
        EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode) << int{row};
    }

    // A null selector keeps the cache in 64-bit mode; a null SS only below CPL 3.
    m.cpu.gpr[kCpuRax] = 0;
    CpuSegment ds = m.cpu.segments[kCpuSegDs];
    m.PlaceCode(kCode, {0x8E, 0xD8});  // MOV DS, AX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegDs].selector, 0);
    EXPECT_EQ(m.cpu.segments[kCpuSegDs].access, ds.access);
    m.PlaceCode(kCode, {0x8E, 0xD0});  // MOV SS, AX
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    m.cpu.runFlags |= kCpuRunPrivileged;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegSs].selector, 0);
}

// Compatibility-mode code of a 64-bit process loads selectors from a table
// above 4 GB: descriptor reads use 64-bit linear addresses while long mode
// is active.
TEST(CpuSegments, CompatibilityModeReadsTheTableAt64Bits) {
    constexpr uint64_t kHigh = 0x100000000;
    FlatMachine m(kCpuModeProtected32, kHigh, 0x40000);
    cputest::EnableLongMode(m);
    m.Store<uint64_t>(kHigh + 0x20, cputest::Descriptor(0x1000, 0xFFF, 0xF3, 0x40));
    m.cpu.gdtr.base = kHigh;
    m.cpu.gdtr.limit = 0x27;
    CpuSegment out;
    ASSERT_EQ(CpuLoadDescriptor(&m.cpu, 0x23, &out), kCpuStatusDone);
    EXPECT_EQ(out.base, 0x1000u);
    EXPECT_EQ(out.limit, 0xFFFu);
    // Without long mode the table address wraps at 4 GB, as every linear one does.
    m.cpu.msrs[0].value = 0;
    EXPECT_EQ(CpuLoadDescriptor(&m.cpu, 0x23, &out), kCpuStatusPageFault);
}

TEST(CpuSegments, RealModeLoads) {
    FlatMachine m(kCpuModeReal);
    m.cpu.gpr[kCpuRax] = 0x1234;
    m.PlaceCode(kCode, {0x8E, 0xD8});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    const CpuSegment& ds = m.cpu.segments[kCpuSegDs];
    EXPECT_EQ(ds.base, 0x12340u);
    EXPECT_EQ(ds.limit, 0xFFFFu);
    EXPECT_EQ(ds.access, 0x9F);
    FlatMachine v86(kCpuModeV86);
    v86.cpu.gpr[kCpuRax] = 0x20;
    v86.PlaceCode(kCode, {0x8E, 0xC0});
    EXPECT_EQ(v86.Step(), kCpuStatusDone);
    EXPECT_EQ(v86.cpu.segments[kCpuSegEs].base, 0x200u);
    EXPECT_EQ(v86.cpu.segments[kCpuSegEs].access, 0xFF);
}

TEST(CpuSegments, FarPointerLoads) {
    ProtectedMachine m;
    m.Store<uint32_t>(0x9000, 0x11223344);
    m.Store<uint16_t>(0x9004, sel::kOffsetData | 3);
    m.cpu.gpr[kCpuRbx] = 0x9000;
    m.PlaceCode(kCode, {0x0F, 0xB4, 0x33});  // LFS ESI, [EBX]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], 0x11223344u);
    EXPECT_EQ(m.cpu.segments[kCpuSegFs].base, 0x1000u);

    // A 16-bit offset: the selector follows it directly.
    m.Store<uint16_t>(0x9100, 0x3344);
    m.Store<uint16_t>(0x9102, sel::kUserData | 3);
    m.cpu.gpr[kCpuRbx] = 0x9100;
    m.PlaceCode(kCode, {0x66, 0xC5, 0x3B});  // LDS DI, [EBX]
    m.cpu.gpr[kCpuRdi] = 0xFFFFFFFF;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRdi], 0xFFFF3344u);
    EXPECT_EQ(m.cpu.segments[kCpuSegDs].selector, sel::kUserData | 3);
}

TEST(CpuSegments, FarPointerFailures) {
    ProtectedMachine m;
    m.Store<uint32_t>(0x9000, 0x11223344);
    m.Store<uint16_t>(0x9004, sel::kKernelData);
    m.cpu.gpr[kCpuRbx] = 0x9000;
    m.cpu.gpr[kCpuRsi] = 5;
    m.PlaceCode(kCode, {0x0F, 0xB2, 0x33});  // LSS ESI, [EBX]
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], 5u);
    EXPECT_EQ(m.cpu.segments[kCpuSegSs].selector, sel::kUserData | 3);
    m.PlaceCode(kCode, {0xC4, 0xC3});  // LES with a register operand
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    FlatMachine wide(kCpuModeLong);
    wide.PlaceCode(kCode, {0xC5, 0x03});  // LDS in 64-bit mode
    EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode);
}

TEST(CpuSegments, LongFarPointerWithRexW) {
    FlatMachine m(kCpuModeLong);
    cputest::InstallDescriptorTables(m);
    m.Store<uint64_t>(0x9000, 0x1122334455667788);
    m.Store<uint16_t>(0x9008, sel::kUserData | 3);
    m.cpu.gpr[kCpuRbx] = 0x9000;
    m.PlaceCode(kCode, {0x48, 0x0F, 0xB5, 0x0B});  // LGS RCX, [RBX]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0x1122334455667788u);
    EXPECT_EQ(m.cpu.segments[kCpuSegGs].selector, sel::kUserData | 3);
}

TEST(CpuSegments, Group6StoresAndLoads) {
    ProtectedMachine m;
    m.cpu.tr.selector = 0x28;
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF;
    m.PlaceCode(kCode, {0x0F, 0x00, 0xC8});  // STR EAX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x28u);
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF;
    m.PlaceCode(kCode, {0x66, 0x0F, 0x00, 0xC8});  // STR AX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFF0028u);
    m.Store<uint32_t>(0x9000, 0xFFFFFFFF);
    m.PlaceCode(kCode, {0x0F, 0x00, 0x05, 0x00, 0x90, 0x00, 0x00});  // SLDT [0x9000]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(0x9000), 0xFFFF0000u);

    // LLDT and LTR are privileged.
    m.cpu.gpr[kCpuRax] = sel::kLdt;
    m.PlaceCode(kCode, {0x0F, 0x00, 0xD0});  // LLDT AX
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    m.cpu.runFlags |= kCpuRunPrivileged;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.ldtr.selector, sel::kLdt);
    EXPECT_EQ(m.cpu.ldtr.base, cputest::kLdtBase);
    EXPECT_EQ(m.cpu.ldtr.limit, 0x0Fu);

    // The LDT now resolves TI selectors.
    m.cpu.gpr[kCpuRax] = sel::kLdtData | 3;
    m.PlaceCode(kCode, {0x8E, 0xD8});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.segments[kCpuSegDs].base, 0x3000u);

    // LLDT 0 makes the LDT null again; TI selectors then fault.
    m.cpu.gpr[kCpuRax] = 0;
    m.PlaceCode(kCode, {0x0F, 0x00, 0xD0});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.ldtr.selector, 0);
    EXPECT_EQ(m.cpu.ldtr.limit, 0u);
    m.cpu.gpr[kCpuRax] = sel::kLdtData | 3;
    m.PlaceCode(kCode, {0x8E, 0xD8});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);

    m.cpu.gpr[kCpuRax] = sel::kTss;
    m.PlaceCode(kCode, {0x0F, 0x00, 0xD8});  // LTR AX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.tr.selector, sel::kTss);
    EXPECT_EQ(m.cpu.tr.base, cputest::kTssBase);
    EXPECT_EQ(m.cpu.tr.limit, 0x67u);
    // The descriptor is not marked busy.
    EXPECT_EQ(m.Load<uint8_t>(cputest::kGdtBase + sel::kTss + 5), 0x89);
}

struct SystemLoadCase {
    const char* name;
    uint8_t reg;  // 2 LLDT, 3 LTR
    uint16_t selector;
    CpuStatus status;
    uint32_t errorCode;
};

TEST(CpuSegments, SystemSegmentRules) {
    const SystemLoadCase cases[] = {
        {"LTR 0", 3, 0, kCpuStatusGeneralProtection, 0},
        {"LTR of an LDT", 3, sel::kLdt, kCpuStatusGeneralProtection, sel::kLdt},
        {"LLDT of a TSS", 2, sel::kTss, kCpuStatusGeneralProtection, sel::kTss},
        {"LLDT with TI set", 2, sel::kLdt | 4, kCpuStatusGeneralProtection, sel::kLdt | 4},
        {"LLDT beyond the limit", 2, 0x98, kCpuStatusGeneralProtection, 0x98},
        {"LLDT of a data segment", 2, sel::kUserData, kCpuStatusGeneralProtection, sel::kUserData},
    };
    for (const SystemLoadCase& c : cases) {
        ProtectedMachine m;
        m.cpu.runFlags |= kCpuRunPrivileged;
        m.cpu.gpr[kCpuRax] = c.selector;
        CpuSegment ldtr = m.cpu.ldtr, tr = m.cpu.tr;
        m.PlaceCode(kCode, {0x0F, 0x00, static_cast<uint8_t>(0xC0 | c.reg << 3)});
        EXPECT_EQ(m.Step(), c.status) << c.name;
        EXPECT_EQ(m.cpu.errorCode, c.errorCode) << c.name;
        EXPECT_EQ(m.cpu.ldtr.selector, ldtr.selector) << c.name;
        EXPECT_EQ(m.cpu.tr.selector, tr.selector) << c.name;
    }
    // An absent TSS descriptor is #NP.
    ProtectedMachine m;
    m.cpu.runFlags |= kCpuRunPrivileged;
    m.Store<uint8_t>(cputest::kGdtBase + sel::kTss + 5, 0x09);
    m.cpu.gpr[kCpuRax] = sel::kTss;
    m.PlaceCode(kCode, {0x0F, 0x00, 0xD8});
    EXPECT_EQ(m.Step(), kCpuStatusNotPresent);
    EXPECT_EQ(m.cpu.errorCode, sel::kTss);
}

TEST(CpuSegments, LongModeSystemDescriptorsAreSixteenBytes) {
    FlatMachine m(kCpuModeLong);
    cputest::InstallDescriptorTables(m);
    m.cpu.runFlags |= kCpuRunPrivileged;
    // The TSS at 0x60 is followed by a code descriptor: a non-zero upper type.
    m.cpu.gpr[kCpuRax] = sel::kTss;
    m.PlaceCode(kCode, {0x0F, 0x00, 0xD8});  // LTR AX
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, sel::kTss);
    m.Store<uint64_t>(cputest::kGdtBase + sel::kTss + 8, 0xFFFFFFFF);  // upper base, type 0
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.tr.base, cputest::kTssBase);
}

// VERR and VERW never fault; ZF tells.
TEST(CpuSegments, VerifyReadAndWrite) {
    struct Case {
        uint16_t selector;
        bool readable, writable;
    };
    const Case cases[] = {
        {sel::kUserData | 3, true, true},
        {sel::kReadOnlyData | 3, true, false},
        {sel::kUserCode | 3, true, false},
        {sel::kExecuteOnly | 3, false, false},
        {sel::kKernelData | 3, false, false},
        {sel::kConforming | 3, true, false},
        {sel::kCallGate | 3, false, false},
        {0, false, false},
        {0x90, false, false},  // beyond the GDT limit
        {sel::kLdtData | 3, false, false},
    };
    for (const Case& c : cases) {
        for (bool write : {false, true}) {
            ProtectedMachine m;
            m.cpu.gpr[kCpuRcx] = c.selector;
            bool expected = write ? c.writable : c.readable;
            m.cpu.rflags = expected ? 0x2 : 0x2 | kCpuFlagZf;
            m.cpu.errorCode = 7;
            m.PlaceCode(kCode, {0x0F, 0x00, static_cast<uint8_t>(write ? 0xE9 : 0xE1)});
            EXPECT_EQ(m.Step(), kCpuStatusDone) << c.selector;
            EXPECT_EQ(bool(m.cpu.rflags & kCpuFlagZf), expected) << c.selector << " " << write;
            EXPECT_EQ(m.cpu.errorCode, 7u);
        }
    }
}

TEST(CpuSegments, Group6Encodings) {
    FlatMachine real(kCpuModeReal);
    real.PlaceCode(kCode, {0x0F, 0x00, 0xC0});  // SLDT in real mode
    EXPECT_EQ(real.Step(), kCpuStatusInvalidOpcode);
    ProtectedMachine m;
    m.PlaceCode(kCode, {0x0F, 0x00, 0xF0});  // reg 6
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
}

}  // namespace
