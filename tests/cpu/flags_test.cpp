// Flag instructions where privilege decides what they may change, which the
// host cannot show at user level: PUSHF and POPF by mode, CPL, IOPL and
// VME, SAHF and LAHF, WAIT.
#include <gtest/gtest.h>

#include "cpu/integer/alu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kStack = 0x8000;
constexpr uint64_t kIf = 1ull << 9, kIopl3 = 3ull << 12, kNt = 1ull << 14, kAc = 1ull << 18,
                   kVm = 1ull << 17, kVif = 1ull << 19, kVip = 1ull << 20, kId = 1ull << 21;
constexpr uint64_t kCr4Vme = 1, kCr4Pvi = 2;

struct PopfCase {
    const char* name;
    uint8_t mode;
    uint16_t csSelector;
    bool privileged;
    bool word;  // 66 9D
    uint64_t cr4;
    uint64_t before;
    uint64_t image;
    CpuStatus status;
    uint64_t after;
};

TEST(CpuFlagRows, PopfByPrivilege) {
    const uint64_t status = kCpuFlagCf | kCpuFlagZf | kCpuFlagOf;
    const PopfCase cases[] = {
        {"CPL 3 keeps IF and IOPL", kCpuModeProtected32, 0x1B, false, false, 0, 0x202,
         status | kIopl3 | 0x2, 0, 0x2 | kIf | status},
        {"CPL 0 takes IF and IOPL", kCpuModeProtected32, 0x08, false, false, 0, 0x202,
         status | kIopl3 | 0x2, 0, 0x2 | kIopl3 | status},
        {"privileged host mode is CPL 0", kCpuModeProtected32, 0x1B, true, false, 0, 0x202,
         kIopl3 | 0x2, 0, 0x2 | kIopl3},
        {"CPL 3 under IOPL 3 takes IF", kCpuModeProtected32, 0x1B, false, false, 0, 0x202 | kIopl3,
         0x2, 0, 0x2 | kIopl3},
        {"never VM, VIF, VIP or RF; bits 3, 5, 15 clear", kCpuModeProtected32, 0x08, false, false,
         0, 0x202 | kVif, kVm | kVip | kCpuFlagRf | kAc | kId | kNt | 0x8028 | 0x2, 0,
         0x2 | kVif | kAc | kId | kNt},
        {"16 bits keep AC and ID, clear RF", kCpuModeProtected32, 0x08, false, true, 0,
         0x202 | kAc | kId | kCpuFlagRf, 0x0, 0, 0x2 | kAc | kId},
        {"real mode takes everything", kCpuModeReal, 0, true, true, 0, 0x202, kIopl3, 0,
         0x2 | kIopl3},
        {"v86 with IOPL 3 takes IF", kCpuModeV86, 0, false, true, 0, 0x202 | kIopl3 | kVm, 0x0, 0,
         0x2 | kIopl3 | kVm},
        {"v86 below IOPL 3 without VME", kCpuModeV86, 0, false, true, 0, 0x202 | kVm, 0x0,
         kCpuStatusGeneralProtection, 0x202 | kVm},
        {"v86 VME needs 16 bits", kCpuModeV86, 0, false, false, kCr4Vme, 0x202 | kVm, 0x0,
         kCpuStatusGeneralProtection, 0x202 | kVm},
        {"v86 VME: IF goes to VIF", kCpuModeV86, 0, false, true, kCr4Vme, 0x2 | kVm,
         kIf | kIopl3 | kCpuFlagCf, 0, 0x2 | kVm | kVif | kCpuFlagCf},
        {"v86 VME refuses TF", kCpuModeV86, 0, false, true, kCr4Vme, 0x2 | kVm, kCpuFlagTf,
         kCpuStatusGeneralProtection, 0x2 | kVm},
        {"v86 VME refuses IF with VIP", kCpuModeV86, 0, false, true, kCr4Vme, 0x2 | kVm | kVip, kIf,
         kCpuStatusGeneralProtection, 0x2 | kVm | kVip},
    };
    for (const PopfCase& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(c.mode);
        m.cpu.segments[kCpuSegCs].selector = c.csSelector;
        m.SetPrivileged(c.privileged);
        m.cpu.cr[4] = c.cr4;
        m.cpu.rflags = c.before;
        m.cpu.gpr[kCpuRsp] = kStack;
        m.Store<uint32_t>(kStack, static_cast<uint32_t>(c.image));
        bool prefix66 = c.word != (c.mode <= kCpuModeProtected16);
        if (prefix66) {
            m.PlaceCode(kCode, {0x66, 0x9D});
        } else {
            m.PlaceCode(kCode, {0x9D});
        }
        unsigned width = c.word ? 2 : 4;
        EXPECT_EQ(m.Step(), c.status);
        EXPECT_EQ(m.cpu.rflags, c.after);
        EXPECT_EQ(m.cpu.gpr[kCpuRsp], c.status ? kStack : kStack + width);
    }
}

TEST(CpuFlagRows, PopfWritesOnlyTheLowHalf) {
    FlatMachine m(kCpuModeLong);
    m.cpu.rflags = 0xFFFF000000000202ull;  // bits 32-63 are not written
    m.cpu.gpr[kCpuRsp] = kStack;
    m.Store<uint64_t>(kStack, 0xFFFFFFFFFFFFFFFFull);
    m.PlaceCode(kCode, {0x9D});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rflags, 0xFFFF000000000202ull |
                                (0x3F7FD7 & ~(kVm | kVif | kVip | kIf | kIopl3 | kCpuFlagRf)));
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 8);
    m.Unmap(kStack, 0x1000);  // a failed read changes nothing
    m.cpu.rflags = 0x202;
    m.PlaceCode(kCode, {0x9D});
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.rflags, 0x202u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 8);
}

TEST(CpuFlagRows, PushfImage) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.rflags = 0x202 | kCpuFlagRf | kVm | kVif | kAc;
    m.cpu.gpr[kCpuRsp] = kStack;
    m.PlaceCode(kCode, {0x9C});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 4), 0x202 | kVif | kAc);  // never RF or VM

    FlatMachine v86(kCpuModeV86);
    v86.cpu.rflags = 0x202 | kVm;
    v86.cpu.gpr[kCpuRsp] = kStack;
    v86.PlaceCode(kCode, {0x9C});
    EXPECT_EQ(v86.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(v86.cpu.gpr[kCpuRsp], kStack);
    v86.cpu.cr[4] = kCr4Vme | kCr4Pvi;  // VME: IF reads as VIF, IOPL as 3
    v86.cpu.rflags = 0x202 | kVm | kCpuFlagCf;
    EXPECT_EQ(v86.Step(), kCpuStatusDone);
    EXPECT_EQ(v86.Load<uint16_t>(kStack - 2), 0x2 | kIopl3 | kCpuFlagCf);
    v86.cpu.rflags = 0x2 | kVm | kVif;
    v86.PlaceCode(kCode, {0x66, 0x9C});  // 32 bits: no VME form
    EXPECT_EQ(v86.Step(), kCpuStatusGeneralProtection);
}

TEST(CpuFlagRows, SahfAndLahf) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRax] = 0xFF00;
    m.cpu.rflags = 0x202 | kCpuFlagOf;
    m.PlaceCode(kCode, {0x9E});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rflags, 0x200 | 0xD7 | kCpuFlagOf);
    m.cpu.gpr[kCpuRax] = 0x12345678;
    m.PlaceCode(kCode, {0x9F});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x1234D778u);
}

TEST(CpuFlagRows, Wait) {
    struct Case {
        const char* name;
        uint64_t cr0;
        uint16_t fpuStatus;
        uint16_t fpuControl;
        CpuStatus status;
        uint8_t signals;
    };
    const uint64_t mp = 2, ts = 8, ne = 32;
    const Case cases[] = {
        {"MP and TS: #NM first", mp | ts | ne, 0x01, 0x00, kCpuStatusNoMathUnit, 0},
        {"TS alone", ts, 0, 0x3F, kCpuStatusDone, 0},
        {"unmasked with NE: #MF", ne, 0x04, 0x3B, kCpuStatusMathFault, 0},
        {"unmasked without NE: the error line", 0, 0x04, 0x3B, kCpuStatusDone, 0x04},
        {"masked", ne, 0x3F, 0x3F, kCpuStatusDone, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        m.cpu.cr[0] = 1 | c.cr0;
        m.cpu.fpuStatus = c.fpuStatus;
        m.cpu.fpuControl = c.fpuControl;
        m.cpu.fpuErrorSignals = 0;
        m.PlaceCode(kCode, {0x9B});
        EXPECT_EQ(m.Step(), c.status);
        EXPECT_EQ(m.cpu.fpuErrorSignals, c.signals);
    }
}

}  // namespace

namespace {

TEST(CpuFlagRows, CliAndStiByPrivilege) {
    struct Case {
        const char* name;
        uint8_t mode;
        uint16_t cs;
        bool privileged;
        uint64_t cr4;
        uint64_t before;
        bool sti;
        CpuStatus status;
        uint64_t after;
        bool shadow;
    };
    const Case cases[] = {
        {"CPL 3 under IOPL 0", kCpuModeProtected32, 0x1B, false, 0, 0x202, false,
         kCpuStatusGeneralProtection, 0x202, false},
        {"CPL 3 under IOPL 0 with PVI", kCpuModeProtected32, 0x1B, false, kCr4Pvi, 0x202 | kVif,
         false, 0, 0x202, false},
        {"PVI: STI sets VIF", kCpuModeLong, 0x33, false, kCr4Pvi, 0x2, true, 0, 0x2 | kVif, false},
        {"CPL 3 under IOPL 3", kCpuModeProtected32, 0x1B, false, 0, 0x2 | kIopl3, true, 0,
         0x202 | kIopl3, true},
        {"CPL 0", kCpuModeProtected32, 0x08, false, 0, 0x202, false, 0, 0x2, false},
        {"privileged host mode with PVI", kCpuModeProtected32, 0x1B, true, kCr4Pvi, 0x2, true, 0,
         0x202, true},
        {"real mode, privileged", kCpuModeReal, 0, true, 0, 0x2, true, 0, 0x202, true},
        {"real mode, unprivileged", kCpuModeReal, 0, false, kCr4Vme | kCr4Pvi, 0x2 | kIopl3, true,
         0, 0x202 | kIopl3, true},
        {"real mode, unprivileged, IOPL 0", kCpuModeReal, 0, false, kCr4Vme, 0x202, false,
         kCpuStatusGeneralProtection, 0x202, false},
        {"v86 with VME", kCpuModeV86, 0, false, kCr4Vme, 0x2 | kVm, true, 0, 0x2 | kVm | kVif,
         false},
        {"v86 without VME", kCpuModeV86, 0, false, kCr4Pvi, 0x2 | kVm, true,
         kCpuStatusGeneralProtection, 0x2 | kVm, false},
        {"v86 with IOPL 3", kCpuModeV86, 0, false, 0, 0x202 | kVm | kIopl3, false, 0,
         0x2 | kVm | kIopl3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(c.mode);
        m.cpu.segments[kCpuSegCs].selector = c.cs;
        m.SetPrivileged(c.privileged);
        m.cpu.cr[4] = c.cr4;
        m.cpu.rflags = c.before;
        m.PlaceCode(kCode, {static_cast<uint8_t>(c.sti ? 0xFB : 0xFA)});
        // The shadow is visible to the stop callback after the instruction.
        bool shadow = false;
        m.stopWhen = [&](CpuStatus) {
            shadow = m.cpu.pendingTraps & kCpuTrapInterruptShadow;
            return true;
        };
        EXPECT_EQ(m.Run(2), c.status);
        EXPECT_EQ(m.cpu.rflags, c.after);
        EXPECT_EQ(shadow, c.shadow);
        if (c.status) {
            EXPECT_EQ(m.cpu.errorCode, 0u);
        }
    }
}

TEST(CpuFlagRows, CarryAndDirection) {
    FlatMachine m(kCpuModeLong);
    m.cpu.rflags = 0x202 | kCpuFlagZf;
    m.PlaceCode(kCode, {0xF5, 0xFD, 0xF8, 0xF9, 0xFC, 0xF5});  // CMC STD CLC STC CLD CMC
    const uint64_t expected[] = {
        kCpuFlagCf, kCpuFlagCf | kCpuFlagDf, kCpuFlagDf, kCpuFlagCf | kCpuFlagDf, kCpuFlagCf, 0};
    for (uint64_t flags : expected) {
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.rflags, 0x202 | kCpuFlagZf | flags);
    }
    FlatMachine narrow(kCpuModeProtected32);  // SALC: AL from CF
    narrow.cpu.rflags = 0x202 | kCpuFlagCf;
    narrow.cpu.gpr[kCpuRax] = 0x1234;
    narrow.PlaceCode(kCode, {0xD6});
    EXPECT_EQ(narrow.Step(), kCpuStatusDone);
    EXPECT_EQ(narrow.cpu.gpr[kCpuRax], 0x12FFu);
    EXPECT_EQ(narrow.cpu.rflags, 0x202 | kCpuFlagCf);
}

}  // namespace
