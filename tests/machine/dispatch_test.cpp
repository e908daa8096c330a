// The trap and API dispatchers over one instruction at a time: bytes, mode,
// registers and run mode in; the dispatcher's answer, RIP, registers,
// counters and queued events out.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "api/api_ids.h"
#include "machine/dispatch.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "machine/structures.h"
#include "tests/machine/support/dispatch_rig.h"

namespace {

using namespace machinetest;

ApiStatus FaultingHandler(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 0x1234;
    context->cr[2] = 0x10;
    return kCpuStatusPageFault;
}

// Finishes its call and leaves an event for the host, as a close that
// reports a written file does.
ApiStatus QueuingHandler(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 0;
    EmuQueueEvent(reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]),
                  kEmuEventAlert);
    return 0;
}

// Ends the slice: a wait that completes later, or (rewound) a call made again.
ApiStatus SliceEndingHandler(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 0x103;
    return 50;
}

ApiStatus RewindingHandler(CpuContext* context, const uint64_t*) {
    context->rip -= context->length;
    return 50;
}

ApiStatus FinalHandler(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 0x55;
    return 0x80;
}

// Records the arguments it was given.
uint64_t gSeen[kApiArgumentSlots];
ApiStatus RecordingHandler(CpuContext*, const uint64_t* args) {
    std::copy(args, args + kApiArgumentSlots, gSeen);
    return 0;
}

// Records the id of the call in progress from the calling thread's record.
ApiId gSeenId;
ApiStatus IdRecordingHandler(CpuContext* context, const uint64_t*) {
    gSeenId = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread])->apiId;
    return 0;
}

struct Case {
    const char* name;
    bool wide;
    Bytes bytes;
    std::function<void(Rig&)> arrange;
    uint32_t runMode;
    CpuStatus answer;
    uint64_t rip;  // expected RIP
    std::vector<uint8_t> events;
    std::function<void(Rig&)> check;
};

const Case kCases[] = {
    {"StubImmediateBelowIdsIsAnOrdinaryUd",
     false,
     Stub(0xFF7FFFFF),
     nullptr,
     0,
     0,
     kDispatcher,
     {},
     [](Rig& r) { EXPECT_EQ(r.cpu->lastStatus, kCpuStatusInvalidOpcode); }},
    {"Int3ReportedContinuesRightAfter",
     false,
     {0xCC},
     nullptr,
     kRunReportFaults,
     48,
     kCode + 1,
     {kEmuEventFault},
     [](Rig& r) {
         EXPECT_EQ(r.machine->firstEvent->payload.fault.address, kCode);
         EXPECT_EQ(r.machine->firstEvent->payload.fault.status, kCpuStatusBreakpoint);
     }},
    {"Int03ReportedContinuesRightAfter",
     false,
     {0xCD, 0x03},
     nullptr,
     kRunReportFaults,
     48,
     kCode + 2,
     {kEmuEventFault},
     nullptr},
    {"Int2dSkipsTheByteAfterIt",
     true,
     {0xCD, 0x2D},
     nullptr,
     kRunReportFaults,
     48,
     kCode + 3,
     {kEmuEventFault},
     nullptr},
    {"Int3DeliveredToTheDispatcher",
     true,
     {0xCC},
     nullptr,
     0,
     0,
     kDispatcher,
     {},
     [](Rig& r) { EXPECT_EQ(r.machine->totalTicks, 501u); }},
    {"UnknownServiceThroughSyscall",
     true,
     {0x0F, 0x05},
     [](Rig& r) { r.cpu->gpr[kCpuRax] = 0xFFF; },
     0,
     0,
     kCode + 2,
     {},
     [](Rig& r) {
         EXPECT_EQ(r.cpu->gpr[kCpuRax], kStatusInvalidSystemService);
         EXPECT_EQ(r.cpu->gpr[kCpuRcx], kCode + 2);
         EXPECT_EQ(r.machine->serviceCallCount, 0u);
     }},
    {"UnknownServiceThroughInt2e",
     false,
     {0xCD, 0x2E},
     [](Rig& r) { r.cpu->gpr[kCpuRax] = 0x3FFF; },
     0,
     0,
     kCode + 2,
     {},
     [](Rig& r) {
         EXPECT_EQ(r.cpu->gpr[kCpuRax], kStatusInvalidSystemService);
         EXPECT_EQ(r.cpu->gpr[kCpuRcx], kStackTop);
         EXPECT_EQ(r.cpu->gpr[kCpuRdx], kCode + 2);
         EXPECT_EQ(r.machine->serviceCallCount, 1u);
         EXPECT_EQ(r.process->serviceCallCount, 1u);
         EXPECT_EQ(r.thread->serviceCallCount, 1u);
     }},
    {"UnknownServiceThroughSysenterOutsideNtdll",
     false,
     {0x0F, 0x34},
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 0xFFF;
         r.cpu->gpr[kCpuRdx] = kStack + 0x100;
     },
     0,
     0,
     kFastSystemCallReturn,
     {},
     [](Rig& r) {
         EXPECT_EQ(r.cpu->gpr[kCpuRax], kStatusInvalidSystemService);
         EXPECT_EQ(r.cpu->gpr[kCpuRsp], kStack + 0x100);
         EXPECT_EQ(r.cpu->gpr[kCpuRdx], kFastSystemCallReturn);
         EXPECT_EQ(r.machine->serviceCallCount, 1u);
         EXPECT_EQ(r.process->serviceCallCount, 1u);
         EXPECT_EQ(r.thread->serviceCallCount, 1u);
     }},
    {"SysenterOfNtdllsOwnRoutineCountsNothing",
     false,
     {0x0F, 0x34},
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 0xFFF;
         r.cpu->gpr[kCpuRdx] = kStack + 0x100;
         r.process->fastSystemCall = kCode - 2;  // MOV EDX, ESP is two bytes
     },
     0,
     0,
     kFastSystemCallReturn,
     {},
     [](Rig& r) {
         EXPECT_EQ(r.machine->serviceCallCount, 0u);
         EXPECT_EQ(r.process->serviceCallCount, 0u);
         EXPECT_EQ(r.thread->serviceCallCount, 0u);
     }},
    {"SysenterCallThatQueuedAnEventStillReturnsToNtdll",
     false,
     {0x0F, 0x34},
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 0x019;  // NtClose
         r.cpu->gpr[kCpuRdx] = kStack + 0x100;
         r.Override(kApiNtdll_NtClose, ApiSlot{QueuingHandler, 0});
     },
     0,
     48,
     kFastSystemCallReturn,
     {kEmuEventAlert},
     [](Rig& r) { EXPECT_EQ(r.cpu->gpr[kCpuRsp], kStack + 0x100); }},
    {"SysenterCallThatEndsTheSliceReturnsToNtdll",
     false,
     {0x0F, 0x34},
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 0x019;
         r.cpu->gpr[kCpuRdx] = kStack + 0x100;
         r.Override(kApiNtdll_NtClose, ApiSlot{SliceEndingHandler, 0});
     },
     0,
     50,
     kFastSystemCallReturn,
     {},
     [](Rig& r) { EXPECT_EQ(r.cpu->gpr[kCpuRsp], kStack + 0x100); }},
    {"SysenterCallMadeAgainStaysOnTheSysenter",
     false,
     {0x0F, 0x34},
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 0x019;
         r.cpu->gpr[kCpuRdx] = kStack + 0x100;
         r.Override(kApiNtdll_NtClose, ApiSlot{RewindingHandler, 0});
     },
     0,
     50,
     kCode,
     {},
     [](Rig& r) { EXPECT_EQ(r.cpu->gpr[kCpuRdx], kStack + 0x100); }},
    {"SyscallOutsideLongModeIsUd",
     false,
     {0x0F, 0x05},
     nullptr,
     0,
     0,
     kDispatcher,
     {},
     [](Rig& r) { EXPECT_EQ(r.cpu->lastStatus, kCpuStatusInvalidOpcode); }},
    {"EmptyAllowListRefusesTheFirstCall",
     false,
     Stub(kApiKernel32_GetTickCount),
     [](Rig& r) { EmuSetAllowListMode(r.machine, true); },
     0,
     48,
     kCode,
     {kEmuEventApiRefused},
     [](Rig& r) {
         const EmuEventApi& api = r.machine->firstEvent->payload.api;
         EXPECT_EQ(api.apiId, kApiKernel32_GetTickCount);
         EXPECT_EQ(api.module, nullptr);
         EXPECT_EQ(api.api, nullptr);
         EXPECT_EQ(api.systemCall, 0);
         EXPECT_EQ(r.process->apiCallCount, 0u);
         EXPECT_EQ(r.machine->totalTicks, 1u);
         EXPECT_EQ(r.cpu->cycles, r.process->templateContext.cycles) << "nothing charged";
     }},
    {"NotEmulatedStaysOnTheStub",
     true,
     Stub(kApiKernel32_BaseCheckAppcompatCache),
     nullptr,
     0,
     48,
     kCode,
     {kEmuEventApiRefused},
     [](Rig& r) {
         const EmuEventApi& api = r.machine->firstEvent->payload.api;
         EXPECT_STREQ(api.module, "kernel32.dll");
         EXPECT_STREQ(api.api, "BaseCheckAppcompatCache");
         EXPECT_EQ(r.process->apiCallCount, 1u);
         EXPECT_EQ(r.machine->totalTicks, 501u);
     }},
    {"OverriddenSlotZeroRowRunsAndAdvances",
     false,
     Stub(kApiKernel32_CloseHandle),
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 7;
         r.Override(kApiKernel32_CloseHandle, ApiSlot{nullptr, ApiOutcomeResult1});
     },
     0,
     0,
     kCode + 6,
     {},
     [](Rig& r) { EXPECT_EQ(r.cpu->gpr[kCpuRax], 1u); }},
    {"CannedAllOnesFillsRaxIn32BitMode",
     false,
     Stub(kApiKernel32_CloseHandle),
     [](Rig& r) {
         r.Override(kApiKernel32_CloseHandle, ApiSlot{nullptr, ApiOutcomeResultMinus1});
     },
     0,
     0,
     kCode + 6,
     {},
     [](Rig& r) { EXPECT_EQ(r.cpu->gpr[kCpuRax], ~0ull); }},
    {"HandlerFaultThroughSyscallReturnsWithRaxKept",
     true,
     {0x0F, 0x05},
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 0x00C;  // NtClose
         r.Override(kApiNtdll_NtClose, ApiSlot{FaultingHandler, 0});
     },
     0,
     0,
     kCode + 2,
     {},
     [](Rig& r) {
         EXPECT_EQ(r.cpu->gpr[kCpuRax], 0x1234u);
         EXPECT_EQ(r.cpu->gpr[kCpuRcx], kCode + 2);
     }},
    {"HandlerFaultThroughAStubIsDelivered",
     false,
     Stub(kApiKernel32_CloseHandle),
     [](Rig& r) {
         r.Override(kApiKernel32_CloseHandle, ApiSlot{FaultingHandler, 0});
     },
     0,
     0,
     kDispatcher,
     {},
     [](Rig& r) { EXPECT_EQ(r.cpu->lastStatus, kCpuStatusPageFault); }},
    {"FinalRegistersSkipTheSystemCallReturn",
     true,
     {0x0F, 0x05},
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 0x00C;
         r.cpu->gpr[kCpuRcx] = 0x99;
         r.cpu->gpr[10] = 0x77;
         r.Override(kApiNtdll_NtClose, ApiSlot{FinalHandler, 0});
     },
     0,
     0,
     kCode + 2,
     {},
     [](Rig& r) {
         EXPECT_EQ(r.cpu->gpr[kCpuRax], 0x55u);
         EXPECT_EQ(r.cpu->gpr[kCpuRcx], 0x77u) << "RCX = R10, no kernel return";
     }},
    {"VirtualPcProbe",
     false,
     {0x0F, 0x3F, 0x07, 0x0B},
     nullptr,
     0,
     0,
     kDispatcher,
     {},
     [](Rig& r) { EXPECT_TRUE(r.machine->behaviourFlags[0] & kEmuBehaviourVmProbe); }},
    {"BackdoorPortProbe",
     false,
     {0xED},
     [](Rig& r) {
         r.cpu->gpr[kCpuRax] = 0x564D5868;
         r.cpu->gpr[kCpuRdx] = 0x5658;
     },
     0,
     0,
     kDispatcher,
     {},
     [](Rig& r) {
         EXPECT_TRUE(r.machine->behaviourFlags[0] & kEmuBehaviourVmProbe);
         EXPECT_EQ(r.cpu->lastStatus, kCpuStatusGeneralProtection);
     }},
    {"OtherPortReadFaultsWithoutProbe",
     false,
     {0xED},
     nullptr,
     0,
     0,
     kDispatcher,
     {},
     [](Rig& r) { EXPECT_FALSE(r.machine->behaviourFlags[0] & kEmuBehaviourVmProbe); }},
    {"NoMathUnitClearsTaskSwitchedAndRetries",
     false,
     {0xD9, 0xE8},
     [](Rig& r) { r.cpu->cr[0] |= 0xA; },
     0,
     0,
     kCode,
     {},
     [](Rig& r) { EXPECT_EQ(r.cpu->cr[0] & 0xA, 0u); }},
    {"FramesExhaustedOnAFault",
     false,
     {0x8B, 0x05, 0x00, 0x00, 0x00, 0x00},
     [](Rig& r) { r.machine->framePool.flags |= kVmPoolExhausted; },
     0,
     48,
     kCode,
     {kEmuEventOutOfFrames},
     [](Rig& r) { EXPECT_FALSE(r.machine->framePool.flags & kVmPoolExhausted); }},
    {"ReportedStopUnderRunMode1",
     true,
     {0x90},
     nullptr,
     kRunReportStops,
     48,
     kCode + 1,
     {kEmuEventProcessorStop},
     nullptr},
    {"TransferNotReportedWithoutTheBits",
     true,
     {0xEB, 0x00},
     nullptr,
     0,
     8,
     kCode + 2,
     {},
     nullptr},
    {"BudgetSpentAfterItsLastTick",
     true,
     {0x90},
     [](Rig& r) { r.machine->runBudget = 0; },
     0,
     49,
     kCode + 1,
     {},
     nullptr},
    {"TwoLiveThreadsYieldAtTheDeadline",
     false,
     {0x90},
     [](Rig& r) {
         r.thread->sliceDeadline = 0;
         r.machine->liveThreads = 2;
         r.cpu->segments[kCpuSegDs].selector = 3;
     },
     0,
     50,
     kCode + 1,
     {},
     [](Rig& r) {
         EXPECT_EQ(r.cpu->segments[kCpuSegDs].selector, 0);
         EXPECT_EQ(r.cpu->cr[0] & 0xA, 0xAu);
     }},
    {"OneLiveThreadRenewsItsDeadline",
     true,
     {0x90},
     [](Rig& r) { r.thread->sliceDeadline = 0; },
     0,
     0,
     kCode + 1,
     {},
     [](Rig& r) {
         EXPECT_EQ(r.thread->sliceDeadline, 1 + r.machine->settings.timeSlice);
         EXPECT_EQ(r.cpu->cr[0] & 0x8, 0u) << "long mode sets no TS";
     }},
    {"TransferReportedUnderRunMode2",
     true,
     {0xEB, 0x00},
     nullptr,
     kRunReportTransfers,
     48,
     kCode + 2,
     {kEmuEventTransfer},
     nullptr},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

struct DispatchTable : ::testing::TestWithParam<Case> {};

TEST_P(DispatchTable, OneInstruction) {
    const Case& c = GetParam();
    Rig rig(c.wide);
    if (c.arrange)
        c.arrange(rig);
    rig.machine->runMode = c.runMode;
    EXPECT_EQ(rig.Step(c.bytes), c.answer);
    EXPECT_EQ(rig.cpu->rip, c.rip);
    EXPECT_EQ(rig.Events(), c.events);
    if (c.check)
        c.check(rig);
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, DispatchTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first call that is not a start-up API decides once: GetFileSize
// answering all ones fails its rule.
// Rows that share one handler: the handler reads which row the guest called,
// through a trap stub or a system call.
struct CallInProgress : ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Bitness, CallInProgress, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(CallInProgress, HandlerReadsTheIdOfItsRow) {
    Rig rig{GetParam()};
    const ApiSlot slot{IdRecordingHandler, 0};
    for (ApiId id : {kApiKernel32_FindResourceA, kApiKernel32_FindResourceExA})
        rig.Override(id, slot);
    rig.Override(kApiNtdll_NtClose, slot);
    for (ApiId id : {kApiKernel32_FindResourceExA, kApiKernel32_FindResourceA}) {
        gSeenId = 0;
        rig.cpu->rip = kCode;
        EXPECT_EQ(rig.Step(Stub(id)), 0);
        EXPECT_EQ(gSeenId, id);
    }
    gSeenId = 0;
    rig.cpu->gpr[kCpuRax] = GetParam() ? 0x00C : 0x019;  // NtClose
    rig.cpu->gpr[kCpuRdx] = kStackTop;                    // INT 2Eh's arguments
    rig.Step(GetParam() ? Bytes{0x0F, 0x05} : Bytes{0xCD, 0x2E});
    EXPECT_EQ(gSeenId, kApiNtdll_NtClose);
    EXPECT_EQ(rig.thread->apiId, kApiNtdll_NtClose);
}

TEST(FirstCallVerdict, FailedFirstSignificantCallRaisesOneAlert) {
    Rig rig(false);
    rig.Override(kApiKernel32_GetFileSize, ApiSlot{nullptr, ApiOutcomeResultMinus1});
    EXPECT_EQ(rig.Step(Stub(kApiKernel32_GetFileSize)), 48);
    ASSERT_EQ(rig.Events(), std::vector<uint8_t>{kEmuEventAlert});
    EXPECT_EQ(rig.machine->firstEvent->payload.alert.apiId, kApiKernel32_GetFileSize);
    EXPECT_TRUE(rig.machine->behaviourFlags[0] & kEmuBehaviourFirstCallFailed);
    EXPECT_EQ(rig.cpu->rip, kCode + 6);
    EmuRecycleEvents(rig.machine);
    EXPECT_EQ(rig.Step(Stub(kApiKernel32_GetFileSize)), 0);
    EXPECT_TRUE(rig.Events().empty());
}

TEST(FirstCallVerdict, StartupCallsDoNotDecide) {
    Rig rig(true);
    rig.Override(kApiKernel32_GetTickCount, ApiSlot{nullptr, ApiOutcomeResult0});
    rig.Override(kApiKernel32_GetFileSize, ApiSlot{nullptr, ApiOutcomeResult0});
    EXPECT_EQ(rig.Step(Stub(kApiKernel32_GetTickCount)), 0);
    EXPECT_EQ(rig.process->firstCallVerdict, 0);
    EXPECT_EQ(rig.Step(Stub(kApiKernel32_GetFileSize)), 0);
    EXPECT_EQ(rig.process->firstCallVerdict, 1);
    EXPECT_FALSE(rig.machine->behaviourFlags[0] & kEmuBehaviourFirstCallFailed);
}

// Arguments by convention into a zeroed array of 20 slots: a record
// declaring more reads no further, and a count within the register arguments
// reads nothing from the stack.
struct ApiArguments : ::testing::TestWithParam<bool> {
    Rig rig{GetParam()};
    ExportRecord record{
        "Many", 0x1000, 500, 0, 1, 40, ApiKindStdcall, ApiSlot{RecordingHandler, 0}};
    const ApiId id = MakeApiId(kApiRuntimeModuleFirst, 0);

    void SetUp() override {
        EmuModuleTable* table = rig.process->modules;
        table->count = kApiRuntimeModuleFirst + 1;
        EmuModule& module = table->slots[kApiRuntimeModuleFirst];
        module.exports = &record;
        module.exportCount = 1;
        module.baseName = "many.dll";
        rig.cpu->gpr[kCpuRcx] = 0x11;
        rig.cpu->gpr[kCpuRdx] = 0x22;
        rig.cpu->gpr[8] = 0x33;
        rig.cpu->gpr[9] = 0x44;
        std::fill(std::begin(gSeen), std::end(gSeen), 0xDEAD);
    }
    void TearDown() override {
        EmuModule& module = rig.process->modules->slots[kApiRuntimeModuleFirst];
        module.exports = nullptr;
        module.exportCount = 0;
    }
};

INSTANTIATE_TEST_SUITE_P(Bitness, ApiArguments, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(ApiArguments, ACountPastTheArrayStopsAtTwentySlots) {
    const bool wide = GetParam();
    std::vector<uint8_t> stack;
    for (uint32_t i = 0; i < 40; ++i) {
        const uint64_t value = 0xA0 + i;
        for (uint32_t b = 0; b < (wide ? 8u : 4u); ++b)
            stack.push_back(static_cast<uint8_t>(value >> (8 * b)));
    }
    // x86: the stub's frame puts the first argument at ESP + 8; x64: RSP +
    // 0x80, and the stack arguments start past four home slots.
    Poke(rig.cpu, wide ? kStackTop + 0x80 + 32 : kStackTop + 8, stack);
    EXPECT_EQ(rig.Step(Stub(id)), 0);
    for (uint32_t i = 0; i < kApiArgumentSlots; ++i) {
        const uint64_t expected = !wide ? 0xA0 + i : i < 4 ? 0x11 * (i + 1) : 0xA0 + i - 4;
        EXPECT_EQ(gSeen[i], expected) << i;
    }
}

TEST_P(ApiArguments, RegisterArgumentsAloneReadNoStack) {
    record.argCount = GetParam() ? 4 : 2;
    record.kind = ApiKindEcxEdx;
    rig.cpu->gpr[kCpuRsp] = 0x10000;  // unmapped: any stack read would fault
    EXPECT_EQ(rig.Step(Stub(id)), 0);
    EXPECT_EQ(gSeen[0], 0x11u);
    EXPECT_EQ(gSeen[1], 0x22u);
    EXPECT_EQ(gSeen[4], 0u);
}

}  // namespace
