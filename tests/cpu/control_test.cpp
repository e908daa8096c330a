// Near transfers, ENTER and LEAVE, the LOOP family, software interrupts and
// HLT, for what the differential harness cannot show: segment limits,
// 16-bit instruction pointers, faults part-way, statuses, privilege and
// branch recording.
#include <gtest/gtest.h>

#include "cpu/integer/alu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kStack = 0x8000;

TEST(CpuNearTransfers, ReturnReleasesAndChecksTheTarget) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRsp] = kStack;
    m.Store<uint32_t>(kStack, 0x2345);
    m.PlaceCode(kCode, {0xC2, 0x08, 0x00});  // RET 8
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x2345u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 12);

    m.cpu.segments[kCpuSegCs].limit = 0x2000;  // beyond CS.limit: nothing moves
    m.cpu.gpr[kCpuRsp] = kStack;
    m.PlaceCode(kCode, {0xC2, 0x08, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack);
    EXPECT_EQ(m.cpu.rip, kCode);

    m.Store<uint32_t>(kStack, 0xFFFF1234);  // 66 C3: a 16-bit target
    m.PlaceCode(kCode, {0x66, 0xC3});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x1234u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 2);

    FlatMachine wide(kCpuModeLong);
    wide.cpu.gpr[kCpuRsp] = kStack;
    wide.Store<uint64_t>(kStack, 0x0000800000000000ull);  // not canonical
    wide.PlaceCode(kCode, {0xC3});
    EXPECT_EQ(wide.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(wide.cpu.gpr[kCpuRsp], kStack);
    wide.Unmap(kStack, 0x1000);  // a failed read: nothing moves either
    EXPECT_EQ(wide.Step(), kCpuStatusPageFault);
    EXPECT_EQ(wide.cpu.gpr[kCpuRsp], kStack);
    EXPECT_EQ(wide.cpu.rip, kCode);
}

TEST(CpuNearTransfers, CallAndJumpTargets) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRsp] = kStack;
    m.PlaceCode(kCode, {0xE8, 0x00, 0x01, 0x00, 0x00});  // CALL +0x100
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, kCode + 5 + 0x100);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack - 4);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 4), kCode + 5);

    m.cpu.segments[kCpuSegCs].limit = 0x1080;  // #GP before anything is pushed
    m.Store<uint32_t>(kStack - 8, 0xAAAAAAAA);
    m.PlaceCode(kCode, {0xE8, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack - 4);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 8), 0xAAAAAAAAu);
    m.cpu.segments[kCpuSegCs].limit = 0xFFFFFFFF;

    m.PlaceCode(0x12FFF0, {0x66, 0xE9, 0x20, 0x00});  // JMP rel16: IP wraps
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x0014u);
    m.PlaceCode(0x10, {0xE9, 0xE0, 0xFF, 0xFF, 0xFF});  // EIP wraps at 4 GB
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0xFFFFFFF5u);
    m.cpu.gpr[kCpuRsp] = kStack;  // a failing push: RIP and RSP stay
    m.Unmap(kStack - 4, 4);
    m.PlaceCode(kCode, {0xE8, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.rip, kCode);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack);
}

TEST(CpuNearTransfers, BranchRecords) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> code;
        uint8_t marker;
    };
    const Case cases[] = {
        {"JMP Jz", {0xE9, 0x10, 0x00, 0x00, 0x00}, 0},
        {"CALL Jz", {0xE8, 0x10, 0x00, 0x00, 0x00}, 1},
        {"RET", {0xC3}, 2},
        {"RET Iw", {0xC2, 0x04, 0x00}, 3},
        {"LOOP", {0xE2, 0x10}, 0xE2},
    };
    for (uint8_t flag : {kCpuRunRecordBranches, kCpuRunRecordFarBranches}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            FlatMachine m(kCpuModeProtected32);
            m.cpu.segments[kCpuSegCs].base = 0x100;
            m.cpu.gpr[kCpuRsp] = kStack;
            m.cpu.gpr[kCpuRcx] = 2;
            m.Store<uint32_t>(kStack, 0x3000);
            m.PlaceCode(kCode + 0x100, c.code);
            m.cpu.runFlags |= flag;
            EXPECT_EQ(m.Step(), kCpuStatusRipSet);
            if (c.marker == 0xE2 && flag == kCpuRunRecordFarBranches) {
                EXPECT_EQ(m.cpu.branchMarker, 255);  // the rel8 body records with 0x40 only
                continue;
            }
            EXPECT_EQ(m.cpu.branchMarker, c.marker);
            EXPECT_EQ(m.cpu.lastBranchSource, kCode + 0x100);
        }
    }
}

TEST(CpuNearTransfers, LoopCounts) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRcx] = 1;
    m.PlaceCode(kCode, {0xE2, 0x10});  // LOOP: ECX 1 falls through
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0u);
    m.cpu.gpr[kCpuRcx] = 0x12340000;
    m.PlaceCode(kCode, {0x67, 0xE2, 0x10});  // LOOP with CX: wraps to 0xFFFF and jumps
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0x1234FFFFu);
    m.cpu.gpr[kCpuRcx] = 3;
    m.cpu.rflags |= kCpuFlagZf;
    m.PlaceCode(kCode, {0xE0, 0x10});  // LOOPNE with ZF: counts, does not jump
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 2u);

    FlatMachine wide(kCpuModeLong);
    wide.cpu.gpr[kCpuRcx] = 0x100000000ull;
    wide.PlaceCode(kCode, {0x67, 0xE3, 0x10});  // JECXZ tests ECX only
    EXPECT_EQ(wide.Step(), kCpuStatusRipSet);
    wide.PlaceCode(kCode, {0xE3, 0x10});  // JRCXZ
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
}

TEST(CpuStackFrames, Enter) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRsp] = kStack;
    m.cpu.gpr[kCpuRbp] = 0x7777;
    m.PlaceCode(kCode, {0xC8, 0x10, 0x00, 0x00});  // ENTER 16, 0
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 4), 0x7777u);
    EXPECT_EQ(m.cpu.gpr[kCpuRbp], kStack - 4);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack - 4 - 16);

    m.cpu.gpr[kCpuRsp] = kStack;
    m.cpu.gpr[kCpuRbp] = kStack + 0x100;
    m.Store<uint32_t>(kStack + 0xFC, 0xD15D15);
    m.PlaceCode(kCode, {0xC8, 0x00, 0x00, 0x02});  // ENTER 0, 2
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 4), kStack + 0x100);  // the old EBP
    EXPECT_EQ(m.Load<uint32_t>(kStack - 8), 0xD15D15u);       // one display entry
    EXPECT_EQ(m.Load<uint32_t>(kStack - 12), kStack - 4);     // the frame pointer
    EXPECT_EQ(m.cpu.gpr[kCpuRbp], kStack - 4);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack - 12);

    // Level 33 is level 1: the old EBP and the frame pointer.
    m.cpu.gpr[kCpuRsp] = kStack;
    m.PlaceCode(kCode, {0xC8, 0x00, 0x00, 0x21});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack - 8);

    // A frame reaching into a read-only page: the pushes stay in memory,
    // ESP and EBP do not move.
    m.Map(kStack - 0x1000, 0x1000, cputest::kPageRead);
    m.cpu.gpr[kCpuRsp] = kStack + 0x10;
    m.cpu.gpr[kCpuRbp] = 0x5555;
    m.PlaceCode(kCode, {0xC8, 0x20, 0x00, 0x00});  // ENTER 32, 0
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 0x10);
    EXPECT_EQ(m.cpu.gpr[kCpuRbp], 0x5555u);
    EXPECT_EQ(m.Load<uint32_t>(kStack + 0xC), 0x5555u);

    // 16-bit stack: SP wraps, EBP takes only the low word.
    FlatMachine small(kCpuModeReal);
    small.cpu.gpr[kCpuRsp] = 0x2;
    small.cpu.gpr[kCpuRbp] = 0xABCD1234;
    small.PlaceCode(kCode, {0xC8, 0x04, 0x00, 0x00});
    EXPECT_EQ(small.Step(), kCpuStatusDone);
    EXPECT_EQ(small.cpu.gpr[kCpuRbp], 0xABCD0000u);
    EXPECT_EQ(small.cpu.gpr[kCpuRsp], 0xFFFCu);
}

TEST(CpuStackFrames, Leave) {
    FlatMachine wide(kCpuModeLong);
    wide.cpu.gpr[kCpuRbp] = kStack;
    wide.cpu.gpr[kCpuRsp] = 0x1234;
    wide.Store<uint64_t>(kStack, 0x1122334455667788ull);
    wide.PlaceCode(kCode, {0xC9});
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[kCpuRsp], kStack + 8);
    EXPECT_EQ(wide.cpu.gpr[kCpuRbp], 0x1122334455667788ull);

    wide.cpu.gpr[kCpuRbp] = 0x200000;  // unmapped: nothing changes
    wide.cpu.gpr[kCpuRsp] = 0x1234;
    wide.Unmap(0x200000, 0x1000);
    wide.PlaceCode(kCode, {0xC9});
    EXPECT_EQ(wide.Step(), kCpuStatusPageFault);
    EXPECT_EQ(wide.cpu.gpr[kCpuRsp], 0x1234u);
    EXPECT_EQ(wide.cpu.gpr[kCpuRbp], 0x200000u);
}

TEST(CpuInterrupts, Statuses) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::initializer_list<uint8_t> code;
        uint64_t flags;
        CpuStatus status;
        uint64_t immediate;
        uint64_t ripAfter;  // offset from the instruction
    };
    const Case cases[] = {
        {"INT3", kCpuModeProtected32, {0xCC}, 0, kCpuStatusBreakpoint, 3, 0},
        {"INT 0x2E", kCpuModeProtected32, {0xCD, 0x2E}, 0, kCpuStatusInt, 0x2E, 0},
        {"INT 0x80 in 64-bit mode", kCpuModeLong, {0xCD, 0x80}, 0, kCpuStatusInt, 0x80, 0},
        {"INTO without OF", kCpuModeProtected32, {0xCE}, 0, kCpuStatusDone, 0, 1},
        {"INTO with OF", kCpuModeProtected32, {0xCE}, kCpuFlagOf, kCpuStatusOverflow, 4, 0},
        {"INTO in 64-bit mode", kCpuModeLong, {0xCE}, kCpuFlagOf, kCpuStatusInvalidOpcode, 0, 0},
        {"INT1", kCpuModeProtected32, {0xF1}, 0, kCpuStatusDebug, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(c.mode);
        m.cpu.rflags = 0x202 | c.flags;
        m.PlaceCode(kCode, c.code);
        EXPECT_EQ(m.Step(), c.status);
        EXPECT_EQ(m.cpu.rip, kCode + c.ripAfter);
        if (c.immediate) {
            EXPECT_EQ(m.cpu.immediate, c.immediate);
        }
        if (c.status == kCpuStatusDebug) {
            EXPECT_EQ(m.cpu.errorCode, 3u);
        }
    }
}

TEST(CpuInterrupts, HaltNeedsPrivilege) {
    struct Case {
        const char* name;
        uint8_t mode;
        uint16_t cs;
        bool privileged;
        CpuStatus status;
    };
    const Case cases[] = {
        {"CPL 3", kCpuModeProtected32, 0x1B, false, kCpuStatusGeneralProtection},
        {"CPL 0", kCpuModeProtected32, 0x08, false, kCpuStatusHalt},
        {"64-bit CPL 0", kCpuModeLong, 0x10, false, kCpuStatusHalt},
        {"privileged host mode", kCpuModeProtected32, 0x1B, true, kCpuStatusHalt},
        {"real mode, privileged", kCpuModeReal, 0, true, kCpuStatusHalt},
        {"real mode, unprivileged", kCpuModeReal, 0, false, kCpuStatusGeneralProtection},
        {"virtual-8086 mode", kCpuModeV86, 0, false, kCpuStatusGeneralProtection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(c.mode);
        m.cpu.segments[kCpuSegCs].selector = c.cs;
        m.SetPrivileged(c.privileged);
        m.PlaceCode(kCode, {0xF4});
        EXPECT_EQ(m.Step(), c.status);
        EXPECT_EQ(m.cpu.rip, kCode);
    }
}

TEST(CpuAsciiAdjust, MultiplyAndDivide) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRax] = 0x1234FF4F;
    m.PlaceCode(kCode, {0xD4, 0x0A});  // AAM 10
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x12340709u);
    m.PlaceCode(kCode, {0xD5, 0x0A});  // AAD 10
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x1234004Fu);
    EXPECT_EQ(m.cpu.rflags & (kCpuFlagCf | kCpuFlagZf | kCpuFlagSf), 0u);

    m.cpu.pendingTraps = kCpuTrapQuotientOverflow;  // AAM 0: divide by zero
    m.PlaceCode(kCode, {0xD4, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusDivideError);
    EXPECT_EQ(m.cpu.pendingTraps & kCpuTrapQuotientOverflow, 0);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x1234004Fu);

    for (uint8_t opcode : {0xD4, 0xD5, 0xD6}) {
        FlatMachine wide(kCpuModeLong);
        wide.PlaceCode(kCode, {opcode, 0x0A});
        EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode) << int(opcode);
    }
}

}  // namespace
