// Far control transfers on a hand-built GDT: mode changes, the code-segment
// rules, far CALL/JMP/RETF, IRET in every mode, group 5, and that a failing
// transfer leaves the processor exactly as it was.
#include <gtest/gtest.h>

#include <cstring>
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

// Everything a failed transfer must leave alone.
struct Snapshot {
    explicit Snapshot(const CpuContext& cpu)
        : rip(cpu.rip),
          rsp(cpu.gpr[kCpuRsp]),
          rflags(cpu.rflags),
          mode(cpu.mode),
          stackWidth(cpu.stackWidth),
          runFlags(cpu.runFlags) {
        std::memcpy(segments, cpu.segments, sizeof segments);
    }
    void Expect(const CpuContext& cpu, const char* name) const {
        EXPECT_EQ(cpu.rip, rip) << name;
        EXPECT_EQ(cpu.gpr[kCpuRsp], rsp) << name;
        EXPECT_EQ(cpu.rflags, rflags) << name;
        EXPECT_EQ(cpu.mode, mode) << name;
        EXPECT_EQ(cpu.stackWidth, stackWidth) << name;
        EXPECT_EQ(cpu.runFlags, runFlags) << name;
        EXPECT_EQ(std::memcmp(cpu.segments, segments, sizeof segments), 0) << name;
    }
    uint64_t rip, rsp, rflags;
    uint8_t mode, stackWidth, runFlags;
    CpuSegment segments[7];
};

TEST(CpuFar, JumpsChangeTheMode) {
    ProtectedMachine m;
    cputest::EnableLongMode(m);  // compatibility mode until an L segment is loaded
    m.PlaceCode(kCode, {0xEA, 0x00, 0x20, 0x00, 0x00, sel::kUserCode16 | 3, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected16);
    EXPECT_EQ(m.cpu.rip, 0x2000u);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].selector, sel::kUserCode16 | 3);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].limit, 0xFFFFu);
    EXPECT_EQ(m.cpu.stackWidth, 4);

    m.PlaceCode(0x2000, {0xEA, 0x00, 0x30, sel::kUserCode | 3, 0x00});  // 16:16
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected32);
    EXPECT_EQ(m.cpu.rip, 0x3000u);
    EXPECT_EQ(m.cpu.stackWidth, 4);

    m.PlaceCode(0x3000, {0xEA, 0x00, 0x40, 0x00, 0x00, sel::kUserCode64 | 3, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.mode, kCpuModeLong);
    EXPECT_EQ(m.cpu.stackWidth, 8);
    const CpuSegment& cs = m.cpu.segments[kCpuSegCs];
    EXPECT_EQ(cs.base, 0u);
    EXPECT_EQ(cs.limit, ~0ull);
    EXPECT_EQ(cs.flags, 0xCF);
    for (int i = kCpuSegEs; i <= kCpuSegGs; ++i)
        EXPECT_EQ(m.cpu.segments[i].access & 1, 1) << i;
    EXPECT_TRUE(m.cpu.runFlags & kCpuRunCodeCache);
}

TEST(CpuFar, CodeCacheFollowsTheLimit) {
    ProtectedMachine m;
    m.PlaceCode(kCode, {0xEA, 0x00, 0x20, 0x00, 0x00, sel::kOddLimitCode | 3, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_FALSE(m.cpu.runFlags & kCpuRunCodeCache);
    m.PlaceCode(0x2000, {0xEA, 0x00, 0x30, 0x00, 0x00, sel::kUserCode | 3, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_TRUE(m.cpu.runFlags & kCpuRunCodeCache);
}

// Real mode, CR0.PE set, then the far jump that loads a protected CS: only
// that jump ends privileged host mode.
TEST(CpuFar, EnteringProtectedMode) {
    FlatMachine m(kCpuModeReal);
    cputest::InstallDescriptorTables(m);
    m.cpu.gpr[kCpuRax] = 0x60000011;
    // MOV CR0, EAX; JMP 0x08:0x3000 (16:32)
    m.PlaceCode(kCode, {0x0F, 0x22, 0xC0, 0x66, 0xEA, 0x00, 0x30, 0x00, 0x00, 0x08, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected16);
    EXPECT_TRUE(m.cpu.runFlags & kCpuRunPrivileged);
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected32);
    EXPECT_FALSE(m.cpu.runFlags & kCpuRunPrivileged);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].selector, sel::kKernelCode);
    EXPECT_EQ(m.cpu.rip, 0x3000u);
}

struct TargetCase {
    const char* name;
    uint16_t selector;
    uint32_t offset;
    CpuStatus status;
    uint32_t errorCode;
};

TEST(CpuFar, CodeSegmentRules) {
    const TargetCase cases[] = {
        {"call gate", sel::kCallGate | 3, 0x2000, kCpuStatusGeneralProtection, sel::kCallGate},
        {"data segment", sel::kUserData | 3, 0x2000, kCpuStatusGeneralProtection, sel::kUserData},
        {"ring-0 code from CPL 3", sel::kKernelCode | 3, 0x2000, kCpuStatusGeneralProtection,
         sel::kKernelCode},
        {"TSS", sel::kTss | 3, 0x2000, kCpuStatusGeneralProtection, sel::kTss},
        {"null", 0, 0x2000, kCpuStatusGeneralProtection, 0},
        {"beyond the limit", sel::kUserCode16 | 3, 0x10000, kCpuStatusGeneralProtection, 0},
        {"L segment without long mode", sel::kUserCode64 | 3, 0x2000, kCpuStatusDone, 0},
        {"conforming ring-0 code", sel::kConforming | 3, 0x2000, kCpuStatusDone, 0},
    };
    for (const TargetCase& c : cases) {
        for (bool call : {false, true}) {
            ProtectedMachine m;
            uint8_t o[4];
            std::memcpy(o, &c.offset, 4);
            m.PlaceCode(kCode, {static_cast<uint8_t>(call ? 0x9A : 0xEA), o[0], o[1], o[2], o[3],
                                static_cast<uint8_t>(c.selector), 0x00});
            Snapshot before(m.cpu);
            CpuStatus status = m.Step();
            if (c.status != kCpuStatusDone) {
                EXPECT_EQ(status, c.status) << c.name;
                EXPECT_EQ(m.cpu.errorCode, c.errorCode) << c.name;
                before.Expect(m.cpu, c.name);
                continue;
            }
            EXPECT_EQ(status, kCpuStatusRipSet) << c.name;
            EXPECT_EQ(m.cpu.rip, c.offset) << c.name;
            // The new CS takes the current privilege as its RPL.
            EXPECT_EQ(m.cpu.segments[kCpuSegCs].selector & 3, 3) << c.name;
        }
    }
    // An absent code segment is #NP.
    ProtectedMachine m;
    m.Store<uint8_t>(cputest::kGdtBase + sel::kUserCode + 5, 0x7B);
    m.PlaceCode(kCode, {0xEA, 0x00, 0x20, 0x00, 0x00, sel::kUserCode | 3, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusNotPresent);
    EXPECT_EQ(m.cpu.errorCode, sel::kUserCode);
}

TEST(CpuFar, CallAndReturn) {
    ProtectedMachine m;
    m.PlaceCode(kCode, {0x9A, 0x00, 0x20, 0x00, 0x00, sel::kUserCode16 | 3, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack - 8);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 4), sel::kUserCode | 3u);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 8), kCode + 7);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected16);

    // A 32-bit RETF from 16-bit code, releasing 4 more bytes.
    m.PlaceCode(0x2000, {0x66, 0xCA, 0x04, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, kCode + 7);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected32);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].selector, sel::kUserCode | 3);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 4);
}

TEST(CpuFar, RetfToInnerPrivilegeFaults) {
    ProtectedMachine m;
    m.Store<uint32_t>(kStack, 0x2000);
    m.Store<uint32_t>(kStack + 4, sel::kKernelCode);
    m.PlaceCode(kCode, {0xCB});
    Snapshot before(m.cpu);
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, sel::kKernelCode);
    before.Expect(m.cpu, "retf");
}

// The far target is checked and computed first; a fault in a later step
// leaves `mode` and everything else as it was.
TEST(CpuFar, FailingTransferChangesNothing) {
    {
        // CALL far into 64-bit code whose pushes fault.
        ProtectedMachine m;
        cputest::EnableLongMode(m);
        m.cpu.runFlags |= kCpuRunRecordFarBranches;
        m.Unmap(kStack - 0x1000, 0x1000);
        m.Store<uint32_t>(0x9000, 0x4000);
        m.Store<uint16_t>(0x9004, sel::kUserCode64 | 3);
        m.cpu.gpr[kCpuRbx] = 0x9000;
        m.PlaceCode(kCode, {0xFF, 0x1B});  // CALL FAR [EBX]
        Snapshot before(m.cpu);
        EXPECT_EQ(m.Step(), kCpuStatusPageFault);
        before.Expect(m.cpu, "call far");
        EXPECT_EQ(m.cpu.branchMarker, 255);
    }
    {
        // CALL far into 16-bit code from 16-bit protected mode (privileged
        // host mode on) with a stack limit that refuses the pushes.
        FlatMachine m(kCpuModeProtected16);
        cputest::InstallDescriptorTables(m);
        m.cpu.runFlags |= kCpuRunPrivileged;
        m.cpu.segments[kCpuSegSs].limit = 0x10;
        m.cpu.gpr[kCpuRsp] = 0x2;
        m.PlaceCode(kCode, {0x66, 0x9A, 0x00, 0x20, 0x00, 0x00, sel::kUserCode | 3, 0x00});
        Snapshot before(m.cpu);
        EXPECT_EQ(m.Step(), kCpuStatusStackFault);
        before.Expect(m.cpu, "call far 16");
    }
    {
        // IRET to 64-bit code whose new SS is refused.
        ProtectedMachine m;
        cputest::EnableLongMode(m);
        cputest::EnterRingZero(m);
        const uint32_t frame[] = {0x4000, sel::kUserCode64 | 3, 0x202, 0x70000, sel::kKernelData};
        m.Poke(kStack, frame, sizeof frame);
        m.PlaceCode(kCode, {0xCF});
        Snapshot before(m.cpu);
        EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
        EXPECT_EQ(m.cpu.errorCode, sel::kKernelData);
        before.Expect(m.cpu, "iret");
    }
}

TEST(CpuFar, IretqSamePrivilege) {
    FlatMachine m(kCpuModeLong);
    cputest::InstallDescriptorTables(m);
    m.cpu.rflags = 0x202;
    m.cpu.segments[kCpuSegSs].selector = sel::kUserData | 3;
    // The frame PUSH SS, PUSH RSP, PUSHFQ, PUSH CS, PUSH target would build.
    const uint64_t frame[] = {0x5000, sel::kUserCode64 | 3, 0x246, 0x70000, sel::kUserData | 3};
    m.Poke(kStack - sizeof frame, frame, sizeof frame);
    m.cpu.gpr[kCpuRsp] = kStack - sizeof frame;
    m.PlaceCode(kCode, {0x48, 0xCF});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x5000u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x70000u);
    EXPECT_EQ(m.cpu.mode, kCpuModeLong);
    EXPECT_EQ(m.cpu.rflags, 0x246u);
    EXPECT_EQ(m.cpu.segments[kCpuSegSs].selector, sel::kUserData | 3);
    EXPECT_EQ(m.cpu.segments[kCpuSegSs].base, 0u);
    EXPECT_EQ(m.cpu.segments[kCpuSegSs].limit, ~0ull);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].selector, sel::kUserCode64 | 3);
}

// Flags an IRET at CPL 3 may not change: VM, VIF and VIP; IF while CPL is
// above IOPL. Reserved bits never enter RFLAGS.
TEST(CpuFar, IretFlags) {
    ProtectedMachine m;
    m.cpu.rflags = 0x2 | kCpuFlagVif;
    const uint32_t frame[] = {0x2000, sel::kUserCode | 3,
                              0xFFFFFFFF & ~static_cast<uint32_t>(kCpuFlagNt)};
    m.Poke(kStack, frame, sizeof frame);
    m.PlaceCode(kCode, {0xCF});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    uint64_t expected =
        (0x3F7FD7 & ~(kCpuFlagIf | kCpuFlagVm | kCpuFlagVip | kCpuFlagNt | kCpuFlagRf)) |
        kCpuFlagVif | 2;
    EXPECT_EQ(m.cpu.rflags, expected);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack + 12);

    // At CPL 0 IF and VIP come from the image; VM does not (with long mode
    // active there is no return to virtual-8086 mode).
    ProtectedMachine ring0;
    cputest::EnableLongMode(ring0);
    cputest::EnterRingZero(ring0);
    ring0.cpu.rflags = 0x2;
    const uint32_t kernel[] = {0x2000, sel::kKernelCode, 0x100202 | 0x20000};
    ring0.Poke(kStack, kernel, sizeof kernel);
    ring0.PlaceCode(kCode, {0xCF});
    EXPECT_EQ(ring0.Step(), kCpuStatusRipSet);
    EXPECT_EQ(ring0.cpu.rflags, 0x100202u);
}

TEST(CpuFar, IretToOuterPrivilege) {
    ProtectedMachine m;
    cputest::EnterRingZero(m);
    m.cpu.segments[kCpuSegSs].selector = sel::kKernelData;
    const uint32_t frame[] = {0x2000, sel::kUserCode16 | 3, 0x202, 0x7FF0, sel::kUserData16 | 3};
    m.Poke(kStack, frame, sizeof frame);
    m.PlaceCode(kCode, {0xCF});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.mode, kCpuModeProtected16);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x7FF0u);
    EXPECT_EQ(m.cpu.segments[kCpuSegSs].selector, sel::kUserData16 | 3);
    EXPECT_EQ(m.cpu.stackWidth, 2);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].selector & 3, 3);
}

TEST(CpuFar, IretWithNestedTask) {
    ProtectedMachine m;
    m.cpu.rflags = 0x2 | kCpuFlagNt;
    m.PlaceCode(kCode, {0xCF});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rip, kCode + 1);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack);
    cputest::EnableLongMode(m);
    m.PlaceCode(kCode, {0xCF});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
}

TEST(CpuFar, IretInRealMode) {
    FlatMachine m(kCpuModeReal);
    m.cpu.gpr[kCpuRsp] = 0x7000;
    m.cpu.rflags = 0x2 | kCpuFlagVif;
    const uint16_t frame[] = {0x0100, 0x2000, 0x8ED7};
    m.Poke(0x7000, frame, sizeof frame);
    m.PlaceCode(kCode, {0xCF});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x100u);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].base, 0x20000u);
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].selector, 0x2000);
    EXPECT_EQ(m.cpu.rflags, (0x8ED7u & 0x7FD7) | 2 | kCpuFlagVif);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x7006u);
    EXPECT_EQ(m.cpu.mode, kCpuModeReal);
}

TEST(CpuFar, IretInVirtual8086Mode) {
    struct Case {
        const char* name;
        uint64_t rflags;
        uint64_t cr4;
        bool operandSize32;
        uint16_t image;
        CpuStatus status;
    };
    const uint64_t iopl3 = kCpuFlagIopl | kCpuFlagVm | 2;
    const uint64_t iopl0 = kCpuFlagVm | 2;
    const Case cases[] = {
        {"IOPL 3", iopl3, 0, false, 0x0046, kCpuStatusRipSet},
        {"IOPL 0", iopl0, 0, false, 0x0046, kCpuStatusGeneralProtection},
        {"IOPL 0 with VME", iopl0, 1, false, 0x0046, kCpuStatusRipSet},
        {"32-bit frame", iopl3, 0, true, 0x0046, kCpuStatusGeneralProtection},
        {"TF in the image", iopl3, 0, false, 0x0146, kCpuStatusGeneralProtection},
        {"IF while VIP", iopl3 | kCpuFlagVip, 0, false, 0x0246, kCpuStatusGeneralProtection},
    };
    for (const Case& c : cases) {
        FlatMachine m(kCpuModeV86);
        m.cpu.runFlags &= ~kCpuRunPrivileged;
        m.cpu.cr[4] = c.cr4;
        m.cpu.rflags = c.rflags | kCpuFlagIf;
        m.cpu.gpr[kCpuRsp] = 0x7000;
        if (c.operandSize32) {
            const uint32_t frame[] = {0x0100, 0x3000, c.image};
            m.Poke(0x7000, frame, sizeof frame);
            m.PlaceCode(kCode, {0x66, 0xCF});
        } else {
            const uint16_t frame[] = {0x0100, 0x3000, c.image};
            m.Poke(0x7000, frame, sizeof frame);
            m.PlaceCode(kCode, {0xCF});
        }
        Snapshot before(m.cpu);
        EXPECT_EQ(m.Step(), c.status) << c.name;
        if (c.status != kCpuStatusRipSet) {
            before.Expect(m.cpu, c.name);
            continue;
        }
        EXPECT_EQ(m.cpu.mode, kCpuModeV86) << c.name;
        EXPECT_EQ(m.cpu.segments[kCpuSegCs].base, 0x30000u) << c.name;
        EXPECT_EQ(m.cpu.rip, 0x100u) << c.name;
        // IF and IOPL keep their values; VIF takes IF.
        EXPECT_EQ(m.cpu.rflags, c.rflags | kCpuFlagIf | kCpuFlagVif | 0x46) << c.name;
    }
}

TEST(CpuFar, IretToVirtual8086Mode) {
    ProtectedMachine m;
    cputest::EnterRingZero(m);
    const uint32_t frame[] = {0x0100, 0x3000, 0x20202, 0xFFFE, 0x4000,
                              0x4100, 0x4200, 0x4300,  0x4400};
    m.Poke(kStack, frame, sizeof frame);
    m.PlaceCode(kCode, {0xCF});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.mode, kCpuModeV86);
    EXPECT_EQ(m.cpu.rflags, 0x20202u);
    EXPECT_EQ(m.cpu.rip, 0x100u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0xFFFEu);
    EXPECT_EQ(m.cpu.stackWidth, 2);
    const uint8_t order[] = {kCpuSegSs, kCpuSegEs, kCpuSegDs, kCpuSegFs, kCpuSegGs};
    for (int i = 0; i < 5; ++i) {
        const CpuSegment& s = m.cpu.segments[order[i]];
        EXPECT_EQ(s.base, frame[4 + i] * 16u) << i;
        EXPECT_EQ(s.access, 0xFF) << i;
        EXPECT_EQ(s.limit, 0xFFFFu) << i;
    }
    EXPECT_EQ(m.cpu.segments[kCpuSegCs].base, 0x30000u);

    // At CPL 3 the VM bit of the image is ignored.
    ProtectedMachine user;
    user.Poke(kStack, frame, 12);
    user.Store<uint32_t>(kStack + 4, sel::kUserCode | 3);
    user.PlaceCode(kCode, {0xCF});
    EXPECT_EQ(user.Step(), kCpuStatusRipSet);
    EXPECT_EQ(user.cpu.mode, kCpuModeProtected32);
    EXPECT_FALSE(user.cpu.rflags & kCpuFlagVm);
}

TEST(CpuFar, FarThroughMemory) {
    FlatMachine m(kCpuModeLong);
    cputest::InstallDescriptorTables(m);
    m.cpu.segments[kCpuSegCs].selector = sel::kUserCode64 | 3;
    m.cpu.gpr[kCpuRsp] = kStack;
    m.Store<uint32_t>(0x9000, 0x6000);
    m.Store<uint16_t>(0x9004, sel::kUserCode64 | 3);
    m.cpu.gpr[kCpuRbx] = 0x9000;
    m.PlaceCode(kCode, {0x48, 0xFF, 0x1B});  // CALL FAR [RBX] with REX.W: 8-byte slots
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x6000u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack - 16);
    EXPECT_EQ(m.Load<uint64_t>(kStack - 8), sel::kUserCode64 | 3u);
    EXPECT_EQ(m.Load<uint64_t>(kStack - 16), kCode + 3);
    m.PlaceCode(0x6000, {0x48, 0xCB});  // RETFQ
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, kCode + 3);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack);

    m.PlaceCode(kCode, {0xFF, 0x2B});  // JMP FAR [RBX]
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x6000u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack);
    m.PlaceCode(kCode, {0xFF, 0xEB});  // JMP FAR with a register operand
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    m.PlaceCode(kCode, {0xEA, 0, 0, 0, 0, 0x33, 0});  // JMP ptr16:32 in 64-bit mode
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
}

TEST(CpuFar, Group5) {
    ProtectedMachine m;
    m.Store<uint32_t>(0x9000, 0xFFFFFFFF);
    m.cpu.gpr[kCpuRbx] = 0x9000;
    m.cpu.rflags = 0x2 | kCpuFlagCf;
    m.PlaceCode(kCode, {0xFF, 0x03});  // INC DWORD [EBX]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(0x9000), 0u);
    EXPECT_EQ(m.cpu.rflags & (kCpuFlagCf | kCpuFlagZf | kCpuFlagAf),
              kCpuFlagCf | kCpuFlagZf | kCpuFlagAf);
    m.cpu.gpr[kCpuRcx] = 0x10000;
    m.PlaceCode(kCode, {0x66, 0xFF, 0xC9});  // DEC CX
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0x1FFFFu);
    m.PlaceCode(kCode, {0xF0, 0xFF, 0x03});  // LOCK INC is allowed
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    m.PlaceCode(kCode, {0xF0, 0xFF, 0x33});  // LOCK PUSH is not
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    m.PlaceCode(kCode, {0xFF, 0x3B});  // /7
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);

    m.Store<uint32_t>(0x9000, 0x12345678);
    m.PlaceCode(kCode, {0xFF, 0x33});  // PUSH DWORD [EBX]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack - 4);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 4), 0x12345678u);

    m.cpu.runFlags |= kCpuRunRecordFarBranches;
    m.cpu.gpr[kCpuRax] = 0x3000;
    m.PlaceCode(kCode, {0xFF, 0xD0});  // CALL EAX
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x3000u);
    EXPECT_EQ(m.Load<uint32_t>(kStack - 8), kCode + 2);
    EXPECT_EQ(m.cpu.branchMarker, kCpuBranchCallIndirect);
    EXPECT_EQ(m.cpu.lastBranchSource, kCode);
    m.PlaceCode(0x3000, {0xFF, 0x23});  // JMP [EBX]
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x12345678u);
    EXPECT_EQ(m.cpu.branchMarker, kCpuBranchJmpIndirect);

    m.cpu.segments[kCpuSegCs].limit = 0xFFFF;
    m.cpu.gpr[kCpuRax] = 0x10000;
    m.PlaceCode(kCode, {0xFF, 0xE0});  // JMP EAX beyond CS.limit
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.rip, kCode);
}

TEST(CpuFar, NearIndirectIn64BitMode) {
    FlatMachine m(kCpuModeLong);
    m.cpu.gpr[kCpuRsp] = kStack;
    m.cpu.gpr[kCpuRax] = 0x0000800000000000;
    m.PlaceCode(kCode, {0xFF, 0xD0});  // CALL RAX, non-canonical
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStack);
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF00003000;
    m.PlaceCode(kCode, {0x66, 0xFF, 0xE0});  // JMP AX
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, 0x3000u);
    m.cpu.gpr[kCpuRax] = 0x4000;
    m.PlaceCode(0x3000, {0xFF, 0xD0});  // CALL RAX
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.Load<uint64_t>(kStack - 8), 0x3002u);
}

TEST(CpuFar, BranchRecording) {
    ProtectedMachine m;
    m.cpu.runFlags |= kCpuRunRecordFarBranches;
    m.cpu.segments[kCpuSegCs].base = 0;
    m.PlaceCode(kCode, {0x9A, 0x00, 0x20, 0x00, 0x00, sel::kUserCode | 3, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.branchMarker, kCpuBranchCallFar);
    EXPECT_EQ(m.cpu.lastBranchSource, kCode);
    m.PlaceCode(0x2000, {0xCB});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.branchMarker, kCpuBranchRetf);
    EXPECT_EQ(m.cpu.lastBranchSource, 0x2000u);
    m.PlaceCode(kCode, {0xEA, 0x00, 0x20, 0x00, 0x00, sel::kUserCode | 3, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.branchMarker, kCpuBranchJmpFar);
}

}  // namespace
