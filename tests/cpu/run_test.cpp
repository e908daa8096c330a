#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

// Hint NOPs (0F 19-1F) belong to the core: they decode a ModRM operand and
// do nothing, so they show what the loop does around a completed instruction.
constexpr uint8_t kNop3[] = {0x0F, 0x1F, 0xC0};

TEST(CpuRun, AdvancesAndCountsCompletedInstructions) {
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0xC0, 0x0F, 0x1F, 0x40, 0x10, 0x0F, 0x0B});
    EXPECT_EQ(machine.Run(), kCpuStatusInvalidOpcode);
    EXPECT_EQ(machine.statuses, (std::vector<CpuStatus>{0, 0, kCpuStatusInvalidOpcode}));
    EXPECT_EQ(machine.cpu.rip, 0x1007u);  // RIP stays on the faulting instruction
    EXPECT_EQ(machine.cpu.instructionCount, 3u);
    EXPECT_EQ(machine.cpu.cycles, 6u);
    EXPECT_EQ(machine.cpu.lastStatus, kCpuStatusInvalidOpcode);
    EXPECT_EQ(machine.cpu.branchMarker, 255);
    EXPECT_EQ(machine.fetches, 1u);  // everything else came from the cached page
}

TEST(CpuRun, StopAnswersEndTheRun) {
    for (CpuStatus answer = 0; answer < 60; ++answer) {
        FlatMachine machine(kCpuModeProtected32);
        machine.PlaceCode(0x1000, {0x0F, 0x1F, 0xC0, 0x0F, 0x1F, 0xC0, 0x0F, 0x1F, 0xC0});
        machine.cpu.userSlots[5] = answer;
        machine.cpu.event = [](CpuContext* context, CpuStatus) -> CpuStatus {
            // Answer once, then stop on the next instruction.
            if (context->instructionCount == 1)
                return static_cast<CpuStatus>(context->userSlots[5]);
            return kCpuAnswerFirstStop;
        };
        CpuStatus result = CpuRun(&machine.cpu);
        bool ends = answer >= 48 && answer <= 51;
        EXPECT_EQ(result, ends ? answer : kCpuAnswerFirstStop) << int(answer);
        EXPECT_EQ(machine.cpu.instructionCount, ends ? 1u : 2u) << int(answer);
    }
}

TEST(CpuRun, CodeCacheOffFetchesEveryByte) {
    FlatMachine machine(kCpuModeProtected32);
    machine.cpu.runFlags &= ~kCpuRunCodeCache;
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0x80, 1, 2, 3, 4});
    EXPECT_EQ(machine.Step(), kCpuStatusDone);
    EXPECT_EQ(machine.fetches, 4u);  // opcode, second byte, ModRM, displacement
    EXPECT_EQ(machine.cpu.rip, 0x1007u);
}

// An instruction of 15 bytes runs; one that would need a 16th byte ends with
// #GP(0) and RIP on it. No 16th byte is ever stored, whether the bytes come
// from the cached page or through the fetch callback.
TEST(CpuRun, FifteenByteLimit) {
    struct Case {
        const char* name;
        int prefixes;
        std::vector<uint8_t> body;
        bool runs;
    };
    const Case cases[] = {
        {"14 prefixes and a one-byte opcode", 14, {0x90}, true},
        {"15 prefixes and a one-byte opcode", 15, {0x90}, false},
        {"15 bytes with a SIB", 7, {0x0F, 0x1F, 0x84, 0x24, 1, 2, 3, 4}, true},
        {"16 bytes with a SIB", 8, {0x0F, 0x1F, 0x84, 0x24, 1, 2, 3, 4}, false},
        {"14 prefixes, three opcode bytes, SIB", 14, {0x0F, 0x38, 0x00, 0x04, 0x24}, false},
    };
    for (const Case& c : cases) {
        for (bool cache : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (cache ? ", cached page" : ", fetched"));
            FlatMachine machine(kCpuModeProtected32);
            // A NOP first, so that the instruction under test finds the page cached.
            std::vector<uint8_t> code(1 + c.prefixes, 0x3E);
            code[0] = 0x90;
            code.insert(code.end(), c.body.begin(), c.body.end());
            code.resize(21, 0xCC);
            machine.Poke(0x1000, code.data(), code.size());
            machine.cpu.rip = 0x1000;
            if (!cache)
                machine.cpu.runFlags &= ~kCpuRunCodeCache;
            machine.stopWhen = [&machine](CpuStatus) {
                machine.cpu.instructionBytes[15] = 0xA5;
                machine.cpu.errorCode = 7;
                return false;
            };
            machine.Run(2);
            ASSERT_EQ(machine.statuses.size(), 2u);
            EXPECT_EQ(machine.cpu.instructionBytes[15], 0xA5);
            EXPECT_EQ(machine.cpu.instructionCount, c.runs ? 2u : 1u);
            if (c.runs) {
                EXPECT_EQ(machine.statuses[1], kCpuStatusDone);
                EXPECT_EQ(machine.cpu.rip, 0x1010u);
            } else {
                EXPECT_EQ(machine.statuses[1], kCpuStatusGeneralProtection);
                EXPECT_EQ(machine.cpu.errorCode, 0u);
                EXPECT_EQ(machine.cpu.rip, 0x1001u);
            }
        }
    }
}

TEST(CpuRun, LockLegality) {
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        uint8_t runFlags;
        bool handlerRuns;
    };
    const Case cases[] = {
        {"LOCK ADD [mem], reg", {0xF0, 0x00, 0x00}, 0, true},
        {"LOCK ADD reg, reg", {0xF0, 0x00, 0xC0}, 0, false},
        {"LOCK NOP", {0xF0, 0x90}, 0, false},
        {"LOCK MOV to a register", {0xF0, 0x8B, 0x00}, 0, false},
        {"LOCK on a two-byte row", {0xF0, 0x0F, 0xC1, 0x00}, 0, true},
        {"LOCK MOV from CR0 (reads CR8)", {0xF0, 0x0F, 0x20, 0xC0}, 0, true},
        {"LOCK MOV from DR0", {0xF0, 0x0F, 0x21, 0xC0}, 0, false},
        {"LOCK NOP ignored by run flag", {0xF0, 0x90}, kCpuRunIgnoreLock, true},
        {"LOCK ADD reg, reg ignored by run flag", {0xF0, 0x00, 0xC0}, kCpuRunIgnoreLock, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine machine(kCpuModeProtected32);
        machine.cpu.gpr[kCpuRax] = 0x2000;
        machine.Poke(0x1000, c.code.data(), c.code.size());
        machine.cpu.rip = 0x1000;
        machine.cpu.runFlags |= c.runFlags;
        CpuStatus status = machine.Step();
        // Rows without a handler yet answer #UD too; only the handler call
        // tells the two apart.
        EXPECT_EQ(machine.cpu.instructionCount, c.handlerRuns ? 1u : 0u);
        if (!c.handlerRuns) {
            EXPECT_EQ(status, kCpuStatusInvalidOpcode);
            EXPECT_EQ(machine.cpu.rip, 0x1000u);
        }
        if (c.runFlags & kCpuRunIgnoreLock) {
            EXPECT_EQ(machine.cpu.prefixes & kCpuPrefixLock, 0);
        }
    }
}

TEST(CpuRun, IllegalLockKeepsTheDecodedInstruction) {
    // The machine's API trap stubs are LOCK MOV EBX, imm32: the #UD comes
    // after the whole instruction was decoded, so the stop callback can read
    // the stub's immediate.
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0xF0, 0xBB, 0x07, 0x00, 0x80, 0xFF});
    EXPECT_EQ(machine.Step(), kCpuStatusInvalidOpcode);
    EXPECT_EQ(machine.cpu.immediate, 0xFF800007u);
    EXPECT_EQ(machine.cpu.length, 6);
    EXPECT_EQ(machine.cpu.savedRow, 0xBB);
    EXPECT_EQ(machine.cpu.instructionBytes[0], 0xF0);
    EXPECT_EQ(machine.cpu.instructionBytes[1], 0xBB);
    EXPECT_EQ(machine.cpu.instructionCount, 0u);
    EXPECT_EQ(machine.cpu.rip, 0x1000u);
}

TEST(CpuRun, SingleStepTrapsAfterACompletedInstruction) {
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0xC0, 0x0F, 0x0B});
    machine.cpu.rflags |= kCpuFlagTf;
    machine.stopWhen = [](CpuStatus) { return false; };
    machine.Run(2);
    ASSERT_EQ(machine.statuses.size(), 2u);
    EXPECT_EQ(machine.statuses[0], kCpuStatusDebug);
    EXPECT_EQ(machine.cpu.dr[6] & (1u << 14), 1u << 14);
    EXPECT_EQ(machine.cpu.errorCode, 2u);
    // A fault is reported as itself and the single step is dropped.
    EXPECT_EQ(machine.statuses[1], kCpuStatusInvalidOpcode);
    EXPECT_EQ(machine.cpu.rip, 0x1003u);
    EXPECT_EQ(machine.cpu.pendingTraps & kCpuTrapSingleStep, 0);
}

TEST(CpuRun, CodeBreakpointComesBeforeTheInstruction) {
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0xC0, 0x0F, 0x1F, 0xC0, 0x0F, 0x1F, 0xC0});
    machine.cpu.dr[0] = 0x1003;  // G0, execute; its LEN (11) is not looked at
    machine.cpu.dr[1] = 0x1003;  // L1, a write breakpoint: not for execution
    machine.cpu.dr[7] = 0x2 | 0x4 | (0x3u << 18) | (0x1u << 20);
    machine.stopWhen = [](CpuStatus) { return false; };
    machine.Run(2);
    EXPECT_EQ(machine.statuses, (std::vector<CpuStatus>{0, kCpuStatusDebug}));
    EXPECT_EQ(machine.cpu.rip, 0x1003u);
    EXPECT_EQ(machine.cpu.instructionCount, 1u);
    EXPECT_EQ(machine.cpu.dr[6] & 0xF, 1u);
    EXPECT_EQ(machine.cpu.errorCode, 0u);

    // The host resumes with RF: the breakpoint is skipped once, RF cleared.
    machine.cpu.rflags |= kCpuFlagRf;
    machine.Run(1);
    EXPECT_EQ(machine.statuses, (std::vector<CpuStatus>{0}));
    EXPECT_EQ(machine.cpu.rip, 0x1006u);
    EXPECT_EQ(machine.cpu.rflags & kCpuFlagRf, 0u);
}

TEST(CpuRun, CodeBreakpointBeatsASingleStepOnTheSameInstruction) {
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0xC0, 0x0F, 0x1F, 0xC0});
    machine.cpu.dr[0] = 0x1003;
    machine.cpu.dr[7] = 0x1;
    machine.cpu.rflags |= kCpuFlagTf;
    machine.stopWhen = [](CpuStatus) { return false; };
    machine.Run(2);
    EXPECT_EQ(machine.statuses, (std::vector<CpuStatus>{kCpuStatusDebug, kCpuStatusDebug}));
    EXPECT_EQ(machine.cpu.dr[6] & 0x400F, 0x4001u);
    EXPECT_EQ(machine.cpu.rip, 0x1003u);
    EXPECT_EQ(machine.cpu.instructionCount, 1u);
}

TEST(CpuRun, PendingDataBreakpointBecomesDebugTrap) {
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0xC0});
    // As a data breakpoint hit by the instruction leaves them.
    machine.cpu.pendingTraps = kCpuTrapBreakpoint;
    machine.cpu.pendingDr6 = 0x4;
    machine.cpu.errorCode = 4;
    EXPECT_EQ(machine.Step(), kCpuStatusDebug);
    EXPECT_EQ(machine.cpu.dr[6] & 0xF, 0x4u);
    EXPECT_EQ(machine.cpu.errorCode, 4u);
    EXPECT_EQ(machine.cpu.pendingDr6, 0);
    EXPECT_EQ(machine.cpu.pendingTraps, 0);
    EXPECT_EQ(machine.cpu.rip, 0x1003u);
}

TEST(CpuRun, WriteBreakpointTrapsAfterTheWritingInstruction) {
    FlatMachine machine(kCpuModeProtected32);
    machine.cpu.dr[0] = 0x2002;                             // covers 0x2000-0x2003
    machine.cpu.dr[7] = 0x1 | (0x1u << 16) | (0x3u << 18);  // L0, writes, four bytes
    machine.cpu.gpr[kCpuRbx] = 0x2000;
    // mov al, [ebx]; mov [ebx], al; nop
    machine.PlaceCode(0x1000, {0x8A, 0x03, 0x88, 0x03, 0x90});
    machine.stopWhen = [](CpuStatus) { return false; };
    machine.Run(3);
    EXPECT_EQ(machine.statuses, (std::vector<CpuStatus>{0, kCpuStatusDebug, 0}));
    EXPECT_EQ(machine.cpu.errorCode, 4u);
    EXPECT_EQ(machine.cpu.dr[6] & 0xF, 1u);
    EXPECT_EQ(machine.cpu.rip, 0x1005u);
    EXPECT_EQ(machine.cpu.instructionCount, 3u);
}

TEST(CpuRun, SingleStepTakesPrecedenceOverAPendingBreakpoint) {
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0xC0});
    machine.cpu.rflags |= kCpuFlagTf;
    machine.cpu.pendingTraps = kCpuTrapBreakpoint;
    machine.cpu.pendingDr6 = 0x1;
    EXPECT_EQ(machine.Step(), kCpuStatusDebug);
    EXPECT_EQ(machine.cpu.errorCode, 2u);
    EXPECT_EQ(machine.cpu.dr[6] & 0x400F, 0x4000u);
    EXPECT_EQ(machine.cpu.pendingDr6, 0);
}

TEST(CpuRun, FaultDropsAPendingBreakpoint) {
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0x0F, 0x0B});
    machine.cpu.pendingTraps = kCpuTrapBreakpoint;
    machine.cpu.pendingDr6 = 0x1;
    EXPECT_EQ(machine.Step(), kCpuStatusInvalidOpcode);
    EXPECT_EQ(machine.cpu.dr[6] & 0xF, 0u);
    EXPECT_EQ(machine.cpu.pendingDr6, 0);
}

TEST(CpuRun, RepStopBeforeAStringInstruction) {
    FlatMachine machine(kCpuModeProtected32);
    machine.cpu.runFlags |= kCpuRunRepStop;
    machine.PlaceCode(0x1000, {0xF3, 0xA4});
    EXPECT_EQ(machine.Step(), kCpuStatusRepStop);
    EXPECT_EQ(machine.cpu.rip, 0x1000u);
    EXPECT_EQ(machine.cpu.instructionCount, 0u);
    // Without REP, or on a row that is no string instruction, it runs.
    machine.PlaceCode(0x1000, {0xA4});
    machine.Step();
    EXPECT_EQ(machine.cpu.instructionCount, 1u);
    machine.PlaceCode(0x1000, {0xF3, 0x0F, 0x1F, 0xC0});
    EXPECT_EQ(machine.Step(), kCpuStatusDone);
    EXPECT_EQ(machine.cpu.rip, 0x1004u);
}

TEST(CpuRun, PausedRepIsRedispatchedWithoutDecoding) {
    FlatMachine machine(kCpuModeProtected32);
    machine.Unmap(0x5000, 0x1000);  // nothing to fetch at RIP
    machine.cpu.rip = 0x5000;
    // The decode state a paused instruction left behind.
    machine.cpu.savedRow = 0x11F;
    machine.cpu.length = 3;
    machine.cpu.runFlags |= kCpuRunRedispatch;
    machine.cpu.rflags |= kCpuFlagRf;
    machine.cpu.dr[0] = 0x5000;
    machine.cpu.dr[7] = 0x1;
    EXPECT_EQ(machine.Step(), kCpuStatusDone);
    EXPECT_EQ(machine.fetches, 0u);
    EXPECT_EQ(machine.cpu.rip, 0x5003u);
    EXPECT_EQ(machine.cpu.runFlags & kCpuRunRedispatch, 0);
    EXPECT_EQ(machine.cpu.rflags & kCpuFlagRf, kCpuFlagRf);  // no breakpoint check, RF kept
    EXPECT_EQ(machine.cpu.instructionCount, 1u);
    EXPECT_EQ(machine.cpu.cycles, 2u);
    // The next instruction is fetched again.
    EXPECT_EQ(machine.Step(), kCpuStatusPageFault);
    EXPECT_EQ(machine.cpu.cr[2], 0x5003u);
}

TEST(CpuRun, RecordsTheFetchAddress) {
    FlatMachine machine(kCpuModeProtected32);
    machine.cpu.segments[kCpuSegCs].base = 0x100;
    machine.PlaceCode(0x1100, {0x0F, 0x1F, 0xC0});
    machine.cpu.recordFetch = 1;
    machine.Step();
    EXPECT_EQ(machine.cpu.fetchAddress, 0x1100u);
    EXPECT_EQ(machine.cpu.accessKinds, kCpuKindFetch);
}

TEST(CpuRun, InterruptShadowLastsOneInstruction) {
    FlatMachine machine(kCpuModeProtected32);
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0xC0});
    machine.cpu.pendingTraps = kCpuTrapInterruptShadow;
    machine.Step();
    EXPECT_EQ(machine.cpu.pendingTraps, 0);
}

}  // namespace

// Quiet steps: a stop callback that lets every plain instruction pass must
// still hear every other status at the instruction it came from, and a run
// must end as one that reports each instruction. `arm` runs on the first
// call (the host arming something in the middle of a granted run).
struct QuietCase {
    const char* name;
    std::vector<uint8_t> code;  // at 0x1000
    void (*arm)(CpuContext* context);
};

struct QuietRun {
    const QuietCase* quietCase;
    bool grant;
    uint32_t calls = 0;
    uint32_t ran = 0;
    // Each reported status that is not plain, with the count and RIP then.
    std::vector<std::tuple<CpuStatus, uint32_t, uint64_t>> reports;

    static CpuStatus Stop(CpuContext* context, CpuStatus status) {
        auto* run = reinterpret_cast<QuietRun*>(context->userSlots[5]);
        run->ran += CpuTakeQuietSteps(context);
        if (++run->calls == 1 && run->quietCase->arm)
            run->quietCase->arm(context);
        if (status > kCpuStatusRipSet)
            run->reports.emplace_back(status, context->instructionCount, context->rip);
        bool stop = status > kCpuStatusRepPause || run->calls + run->ran >= 500;
        if (!stop && run->grant)
            CpuGrantQuietSteps(context, 1000);
        return stop ? kCpuAnswerFirstStop : kCpuStatusDone;
    }
};

TEST(CpuRun, QuietStepsReportEveryOtherStatusWhereItHappens) {
    const QuietCase cases[] = {
        // mov ecx, 5; l: inc edx; dec ecx; jnz l; pushfd; or dword [esp], 100h;
        // popfd; inc esi; inc esi; hlt: the single step traps after the first inc esi.
        {"SingleStepSetByTheGuest",
         {0xB9, 5,    0,    0,    0, 0x42, 0x49, 0x75, 0xFC, 0x9C, 0x81,
          0x0C, 0x24, 0x00, 0x01, 0, 0,    0x9D, 0x46, 0x46, 0xF4},
         nullptr},
        // inc edx x3; mov eax, [500000h]: a page fault past the arena.
        {"FaultAfterPlainInstructions",
         {0x42, 0x42, 0x42, 0xA1, 0x00, 0x00, 0x50, 0x00, 0xF4},
         nullptr},
        // mov ecx, 2; l: inc edx; mov byte [l], 46h; dec ecx; jnz l; hlt: the
        // second pass runs inc esi where the kept decode said inc edx.
        {"WriteIntoAKeptInstruction",
         {0xB9, 2, 0, 0, 0, 0x42, 0xC6, 0x05, 0x05, 0x10, 0, 0, 0x46, 0x49, 0x75, 0xF5, 0xF4},
         nullptr},
        // mov ecx, 20; l: inc edx; dec ecx; jnz l; hlt, with a code breakpoint
        // on the dec armed by the host at the first call.
        {"CodeBreakpointArmedByTheHost",
         {0xB9, 20, 0, 0, 0, 0x42, 0x49, 0x75, 0xFC, 0xF4},
         [](CpuContext* context) {
             context->dr[0] = 0x1006;
             context->dr[7] = 1;
         }},
        // nop; nop; mov [2000h], eax; nop; hlt, with a write breakpoint on
        // 2000h armed by the host at the first call.
        {"DataBreakpointArmedByTheHost",
         {0x90, 0x90, 0xA3, 0x00, 0x20, 0, 0, 0x90, 0xF4},
         [](CpuContext* context) {
             context->dr[0] = 0x2000;
             context->dr[7] = 0x1 | (0x1u << 16) | (0x3u << 18);
         }},
    };
    for (const QuietCase& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine quiet(kCpuModeProtected32), reference(kCpuModeProtected32);
        QuietRun quietRun{&c, true}, referenceRun{&c, false};
        auto cache = std::make_unique<CpuDecodeCache>();
        for (auto [machine, run] : {std::pair{&quiet, &quietRun}, {&reference, &referenceRun}}) {
            machine->Poke(0x1000, c.code.data(), c.code.size());
            machine->cpu.rip = 0x1000;
            machine->cpu.gpr[kCpuRsp] = 0x3000;
            machine->cpu.event = QuietRun::Stop;
            machine->cpu.userSlots[5] = reinterpret_cast<uintptr_t>(run);
            CpuClearDecodeCache(cache.get());
            CpuRunCached(&machine->cpu, cache.get());
        }
        EXPECT_GT(quietRun.ran, 0u);
        EXPECT_EQ(referenceRun.ran, 0u);
        EXPECT_EQ(quietRun.ran + quietRun.calls, referenceRun.calls);
        EXPECT_EQ(quietRun.reports, referenceRun.reports);
        EXPECT_EQ(quiet.cpu.instructionCount, reference.cpu.instructionCount);
        EXPECT_EQ(quiet.cpu.rip, reference.cpu.rip);
        EXPECT_EQ(quiet.cpu.rflags, reference.cpu.rflags);
        EXPECT_EQ(quiet.cpu.dr[6], reference.cpu.dr[6]);
        for (int r = 0; r < 8; ++r)
            EXPECT_EQ(quiet.cpu.gpr[r], reference.cpu.gpr[r]) << r;
        EXPECT_EQ(quiet.cpu.quietSteps, 0u);
    }
}
