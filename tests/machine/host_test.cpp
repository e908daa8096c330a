// What the host reaches between events: accessors, guest memory of a process
// through its template context, allocation, the behaviour trace (event 70)
// and guest calls pushed onto a thread's stack.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/dispatch.h"
#include "machine/host.h"
#include "machine/machine.h"
#include "machine/processes.h"
#include "machine/vm.h"
#include "remover/engine.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/pe_kit.h"

namespace {

using machinetest::Commit;
using machinetest::Peek;
using machinetest::PeekValue;
using machinetest::Poke;
using machinetest::TestMachine;

std::vector<uint8_t> Text(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(MachineHost, Accessors) {
    TestMachine tm;
    int hostRecord = 0;
    tm.machine->settings.hostData = &hostRecord;
    EmuProcess* process = tm.NewProcess(true);
    EmuThread* thread = tm.NewThread(process);
    thread->tebAddress = 0x7FFDE000;
    thread->serviceCallCount = 9;
    CpuContext* context = EmuThreadGetCpu(thread);
    EXPECT_EQ(context, &thread->context);
    EXPECT_EQ(EmuThreadGetRegisters(thread), thread->context.gpr);
    EXPECT_EQ(EmuCpuGetRegisters(context), thread->context.gpr);
    EXPECT_EQ(EmuThreadGetCpu(nullptr), nullptr);
    EXPECT_EQ(EmuThreadGetRegisters(nullptr), nullptr);
    EXPECT_EQ(EmuCpuGetHostData(context), &hostRecord);

    EXPECT_EQ(EmuCpuGetUserSlot(context, 2), process);
    EmuCpuSetUserSlot(context, 7, &hostRecord);
    EXPECT_EQ(EmuCpuGetUserSlot(context, 7), &hostRecord);
    EmuCpuSetUserSlot(context, 8, &hostRecord);
    EXPECT_EQ(EmuCpuGetUserSlot(context, 8), nullptr);

    EmuThreadInfo info;
    EmuGetThreadInfo(thread, &info);
    EXPECT_EQ(info.teb, 0x7FFDE000u);
    EXPECT_EQ(info.threadId, thread->threadId);
    EXPECT_EQ(info.serviceCalls, 9u);
    EXPECT_EQ(info.flags, kEmuThreadInfo64Bit);
    EXPECT_EQ(info.state, kEmuThreadRunning);
    thread->state = kEmuThreadEnded;
    EmuGetThreadInfo(thread, &info);
    EXPECT_EQ(info.flags, kEmuThreadInfo64Bit | kEmuThreadInfoEnding);
    EmuGetThreadInfo(nullptr, &info);
    EXPECT_EQ(info.flags, kEmuThreadInfoEnding);
    EXPECT_EQ(info.state, kEmuThreadEnding);
    EXPECT_EQ(info.teb, 0u);
    EXPECT_EQ(info.threadId, 0u);
}

// A peek fills the buffer with zeros past the mapped page and counts only
// the mapped bytes; a system read ignores the guest's rights but fails where
// nothing is mapped.
TEST(MachineHost, ReadsPeekAndSystem) {
    TestMachine tm;
    EmuProcess* process = tm.NewProcess();
    Commit(process, 0x10000, 0x1000, PAGE_READWRITE);
    Commit(process, 0x20000, 0x1000, PAGE_NOACCESS);
    Poke(&process->templateContext, 0x10FF8, Text("ABCDEFGH"));
    Poke(&process->templateContext, 0x20000, Text("hidden"));

    std::vector<uint8_t> buffer(16, 0xCC);
    uint32_t count = 99;
    EXPECT_TRUE(EmuHostReadGuest(process, 0x10FF8, buffer.data(), 16, &count, 0));
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(buffer, Text(std::string("ABCDEFGH") + std::string(8, '\0')));

    EXPECT_FALSE(EmuHostReadGuest(process, 0x10FF8, buffer.data(), 16, &count, kHostReadSystem));
    EXPECT_TRUE(EmuHostReadGuest(process, 0x20000, buffer.data(), 6, &count, kHostReadSystem));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::memcmp(buffer.data(), "hidden", 6), 0);

    // The engine reads and writes through the same operations.
    TRemover engine;
    engine.process = process;
    uint8_t bytes[8] = {};
    EXPECT_EQ(engine.ReadGuestMemory(0x10FFC, bytes, 8), 4u);
    EXPECT_EQ(engine.WriteGuestMemory(0x10000, "xyz", 3), 3u);
    EXPECT_EQ(Peek(&process->templateContext, 0x10000, 3), Text("xyz"));
}

// Far addresses, wrapping ranges and empty lengths read nothing outside the
// buffer and nothing of the host (ASan watches).
TEST(MachineHost, ReadsAtTheEdgesOfTheAddressSpace) {
    TestMachine tm;
    EmuProcess* process = tm.NewProcess(true);
    const uint64_t addresses[] = {0, 0x0000FFFFFFFFFFF8, 0x0001000000000000, 0x00007FFFFFFFFFFF,
                                  0xFFFF800000000000, 0xFFFFFFFFFFFFFFF8};
    const uint8_t modes[] = {0, kHostReadSystem, kGuestString8, kGuestString16, kGuestString16To8};
    for (uint64_t address : addresses)
        for (uint8_t mode : modes)
            for (uint32_t length : {0u, 1u, 64u}) {
                SCOPED_TRACE(testing::Message() << std::hex << address << " mode " << +mode << " length "
                                                << std::dec << length);
                std::vector<uint8_t> buffer(length, 0xCC);
                uint32_t count = 99;
                bool ok = EmuHostReadGuest(process, address, buffer.data(), length, &count, mode);
                EXPECT_EQ(count, 0u);
                if (mode == 0) {
                    EXPECT_TRUE(ok);
                    EXPECT_EQ(buffer, std::vector<uint8_t>(length, 0));
                }
                EXPECT_FALSE(EmuHostWriteGuest(process, address, buffer.data(), length ? length : 1, &count));
                EXPECT_EQ(count, 0u);
            }
}

// `length` is the buffer's bytes in every string mode (a cut string counts
// the whole buffer, as the guest string reads do); mode 0x10 peeks.
TEST(MachineHost, StringModesIntoAFourByteBuffer) {
    TestMachine tm;
    EmuProcess* process = tm.NewProcess();
    Commit(process, 0x10000, 0x1000, PAGE_READONLY);
    Poke(&process->templateContext, 0x10000, Text("Hello"));
    Poke(&process->templateContext, 0x10100, {'H', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0, 0, 0});
    struct Case {
        uint8_t mode;
        uint64_t address;
        std::vector<uint8_t> expected;
        uint32_t count;
    };
    const Case cases[] = {
        {kGuestString8, 0x10000, {'H', 'e', 'l', 0}, 4},
        {kGuestString16, 0x10100, {'H', 0, 0, 0}, 4},
        {kGuestString16To8, 0x10100, {'H', 'e', 'l', 0}, 4},
        {kGuestString8To16, 0x10000, {'H', 'e', 'l', 'l'}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(+c.mode);
        std::vector<uint8_t> buffer(4, 0xCC);  // exact size: ASan sees any overrun
        uint32_t count = 99;
        EXPECT_TRUE(EmuHostReadGuest(process, c.address, buffer.data(), 4, &count, c.mode));
        EXPECT_EQ(buffer, c.expected);
        EXPECT_EQ(count, c.count);
    }
    uint8_t buffer[4];
    uint32_t count = 99;
    EXPECT_FALSE(EmuHostReadGuest(process, 0x30000, buffer, 4, &count, kGuestString8));
}

TEST(MachineHost, WritesStopWhenTheProcessExits) {
    TestMachine tm;
    EmuProcess* process = tm.NewProcess();
    Commit(process, 0x10000, 0x1000, PAGE_READONLY);
    uint32_t count = 0;
    EXPECT_TRUE(EmuHostWriteGuest(process, 0x10000, "abcd", 4, &count));  // rights ignored
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(Peek(&process->templateContext, 0x10000, 4), Text("abcd"));
    process->reapState = kEmuProcessDead;
    EXPECT_FALSE(EmuHostWriteGuest(process, 0x10000, "wxyz", 4, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Peek(&process->templateContext, 0x10000, 4), Text("abcd"));
}

TEST(MachineHost, AllocatesWholePages) {
    TestMachine tm;
    EmuProcess* process = tm.NewProcess();
    EXPECT_EQ(EmuHostAllocGuestMemory(process, 0x7FFE0000, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), 0u);
    EXPECT_EQ(EmuHostAllocGuestMemory(process, 0x7FFE0FFF, 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), 0u);
    EXPECT_EQ(EmuHostAllocGuestMemory(process, 0x1000, ~0ull, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), 0u);

    // A commit at 0 also reserves.
    uint64_t any = EmuHostAllocGuestMemory(process, 0, 10, MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(any, 0u);
    EXPECT_EQ(any & kVmPageMask, 0u);
    EXPECT_EQ(EmuVmCheckAccess(process, any, 0x1000, kVmPageWrite), 0u);

    // The page offset widens the size: both pages touched are committed.
    uint64_t base = EmuHostAllocGuestMemory(process, 0x20000F00, 0x200, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(base, 0u);
    EXPECT_LE(base, 0x20000000u);
    EXPECT_EQ(EmuVmCheckAccess(process, 0x20000000, 0x2000, kVmPageWrite), 0u);
    EXPECT_NE(EmuVmCheckAccess(process, 0x20002000, 1, kVmPageWrite), 0u);
}

TEST(MachineHost, TraceHash) {
    EXPECT_EQ(EmuTraceHash(reinterpret_cast<const uint8_t*>("abc"), 3), 0xE87F);
    EXPECT_EQ(EmuTraceHash(reinterpret_cast<const uint8_t*>(""), 0), 0);
    EXPECT_EQ(EmuTraceHash(nullptr, 5), 0);
}

std::vector<const EmuEvent*> Events(EmuMachine* machine) {
    std::vector<const EmuEvent*> events;
    for (const EmuEvent* e = machine->firstEvent; e; e = e->link)
        events.push_back(e);
    return events;
}

// The word that fills the trace sends it once; later words are dropped.
TEST(MachineHost, AFullTraceIsSentOnce) {
    TestMachine tm;
    EmuProcess* process = tm.NewProcess();
    CpuContext* context = &process->templateContext;
    EmuTraceHashString(context, "abc");
    EmuTraceHashString(context, nullptr);
    EmuTraceHashBytes(context, "abc", 3);
    for (uint32_t i = 3; i < 4097; ++i)
        EmuTraceWord(context, static_cast<uint16_t>(i));
    EmuTraceFlush(context);
    std::vector<const EmuEvent*> events = Events(tm.machine);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->code, kEmuEventTraceFull);
    EXPECT_EQ(events[0]->process, process);
    EXPECT_EQ(events[0]->thread, nullptr);
    EXPECT_EQ(events[0]->payload.trace.count, 4096u);
    EXPECT_EQ(events[0]->payload.trace.reserved, 0u);
    const uint16_t* words = events[0]->payload.trace.words;
    EXPECT_EQ(words[0], 0xE87F);
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[2], 0xE87F);
    EXPECT_EQ(words[4095], 4095);
}

TEST(MachineHost, AnEmptyTraceIsNotSent) {
    TestMachine tm;
    EmuProcess* process = tm.NewProcess();
    EmuTraceFlush(&process->templateContext);
    EXPECT_EQ(tm.machine->firstEvent, nullptr);
}

// An ending process sends its trace before event 60, under run mode 0x1000 only.
TEST(MachineHost, TheTraceGoesOutBeforeTheProcessEnds) {
    for (uint32_t runMode : {kRunTrace, 0u}) {
        SCOPED_TRACE(runMode);
        const scx_test::Bytes sample = scx_test::BuildPe(scx_test::Pe32Program({0x90, 0xC3}));
        RunConfig config;
        EmuInitRunConfig(&config, nullptr);
        config.machineFlags = kMachine32Bit;
        config.sample.memory = sample.data();
        config.sample.memoryLength = static_cast<uint32_t>(sample.size());
        EmuMachine* machine = nullptr;
        ASSERT_EQ(EmuCreateMachine(&machine, &config), 0);
        EmuProcess* process = machine->sampleProcess;
        EmuTraceWord(&process->templateContext, 0x1234);
        EmuRecycleEvents(machine);
        machine->runMode = runMode;
        EmuTerminateThread(process->firstThread, 0, kEndQueueProcessEvent);
        std::vector<const EmuEvent*> events = Events(machine);
        if (runMode) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0]->code, kEmuEventTraceFull);
            EXPECT_EQ(events[0]->payload.trace.count, 1u);
            EXPECT_EQ(events[0]->payload.trace.words[0], 0x1234);
            EXPECT_EQ(events[1]->code, kEmuEventProcessEnded);
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0]->code, kEmuEventProcessEnded);
        }
        EmuDestroyMachine(machine);
    }
}

struct PushCase {
    bool x64;
    uint32_t count;
    uint32_t flags;
};

class PushGuestCall : public testing::TestWithParam<PushCase> {};

// The block holds the return address, the arguments and RAX on request; in
// 64-bit the first four also travel in registers, the block lies wholly
// below the old stack pointer and the target starts with RSP = 8 mod 16.
TEST_P(PushGuestCall, Layout) {
    const PushCase p = GetParam();
    TestMachine tm;
    EmuProcess* process = tm.NewProcess(p.x64);
    EmuThread* thread = tm.NewThread(process);
    CpuContext* context = &thread->context;
    context->mode = p.x64 ? kCpuModeLong : kCpuModeProtected32;
    Commit(process, 0x30000, 0x2000, PAGE_READWRITE);
    const uint64_t oldRsp = 0x31E38;  // 8 mod 16: as inside a function
    const std::vector<uint8_t> live(0x100, 0x5A);
    Poke(context, oldRsp, live);
    context->gpr[kCpuRsp] = oldRsp;
    context->rip = 0x401234;
    context->gpr[kCpuRax] = 0xAAAA0000BBBB;
    uint64_t record[16] = {0x402000};
    for (uint32_t i = 1; i <= p.count; ++i)
        record[i] = 0x100000000ull * p.x64 + 0x1000 * i;

    ASSERT_EQ(EmuPushGuestCall(context, record, p.count, p.flags), kCpuStatusDone);
    EXPECT_EQ(context->rip, 0x402000u);
    EXPECT_EQ(Peek(context, oldRsp, live.size()), live);
    uint64_t rsp = context->gpr[kCpuRsp];
    if (p.x64) {
        EXPECT_EQ(rsp % 16, 8u);
        EXPECT_LE(rsp + 128, oldRsp);
        EXPECT_GT(rsp + 128 + 16, oldRsp);
        const uint8_t registers[4] = {kCpuRcx, kCpuRdx, 8, 9};
        for (uint32_t i = 0; i < 4 && i < p.count; ++i)
            EXPECT_EQ(context->gpr[registers[i]], record[i + 1]);
        EXPECT_EQ(PeekValue<uint64_t>(context, rsp), 0x401234u);
        for (uint32_t slot = 1; slot < 15; ++slot)
            EXPECT_EQ(PeekValue<uint64_t>(context, rsp + 8 * slot), slot <= p.count ? record[slot] : 0)
                << slot;
        EXPECT_EQ(PeekValue<uint64_t>(context, rsp + 120),
                  p.flags ? 0xAAAA0000BBBBu : p.count == 15 ? record[15] : 0u);
    } else {
        uint32_t size = 4 * (1 + p.count + (p.flags ? 1 : 0));
        EXPECT_EQ(rsp, oldRsp - size);
        EXPECT_EQ(PeekValue<uint32_t>(context, rsp), 0x401234u);
        for (uint32_t i = 1; i <= p.count; ++i)
            EXPECT_EQ(PeekValue<uint32_t>(context, rsp + 4 * i), record[i]);
        if (p.flags) {
            EXPECT_EQ(PeekValue<uint32_t>(context, rsp + 4 * (p.count + 1)), 0x0000BBBBu);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Machine, PushGuestCall,
                         testing::Values(PushCase{false, 2, 0}, PushCase{false, 6, kGuestCallSaveRax},
                                         PushCase{true, 2, kGuestCallSaveRax}, PushCase{true, 6, 0},
                                         PushCase{true, 14, kGuestCallSaveRax},
                                         PushCase{true, 15, 0}));

// A stack that cannot take the block leaves every register as it was.
TEST(MachineHost, APushOntoAnUnmappedStackFails) {
    for (const bool x64 : {false, true}) {
        SCOPED_TRACE(x64);
        TestMachine tm;
        EmuProcess* process = tm.NewProcess(x64);
        CpuContext* context = &tm.NewThread(process)->context;
        context->mode = x64 ? kCpuModeLong : kCpuModeProtected32;
        for (uint32_t i = 0; i < 16; ++i)
            context->gpr[i] = 0x1000 * (i + 1);
        context->gpr[kCpuRsp] = 0x50000;
        context->rip = 0x401000;
        uint64_t before[16];
        std::memcpy(before, context->gpr, sizeof before);
        const uint64_t record[7] = {0x402000, 1, 2, 3, 4, 5, 6};
        EXPECT_NE(EmuPushGuestCall(context, record, 6, 0), kCpuStatusDone);
        EXPECT_EQ(context->rip, 0x401000u);
        for (uint32_t i = 0; i < 16; ++i)
            EXPECT_EQ(context->gpr[i], before[i]) << i;
    }
}

}  // namespace

// A call pushed from inside a trap stub reuses the stub's frame: after the
// target's return and the stub's tail (x64 `mov rax, [rsp + 0x70]; add rsp,
// 0x78; ret`, x86 `pop eax; pop ebp; ret 4`), RSP and RIP are the caller's,
// RAX the one saved, and the caller's return address was never touched.
TEST(MachineHost, AStubFrameCallReturnsToTheStubsCaller) {
    for (const bool x64 : {false, true}) {
        SCOPED_TRACE(x64 ? "x64" : "x86");
        TestMachine tm;
        EmuProcess* process = tm.NewProcess(x64);
        EmuThread* thread = tm.NewThread(process);
        CpuContext* context = &thread->context;
        context->mode = x64 ? kCpuModeLong : kCpuModeProtected32;
        Commit(process, 0x30000, 0x2000, PAGE_READWRITE);
        const uint32_t width = x64 ? 8 : 4;
        const uint64_t callerRsp = 0x31E00;  // before its CALL
        const uint64_t callerReturn = 0x401111;
        const uint64_t afterTrap = 0x7C801010;
        // The caller's CALL, then the stub's frame.
        uint64_t rsp = callerRsp - width;
        std::vector<uint8_t> word(width);
        std::memcpy(word.data(), &callerReturn, width);
        Poke(context, rsp, word);
        const uint64_t savedEbp = 0x31F00;
        if (x64) {
            rsp -= 0x78;
        } else {
            rsp -= 4;
            std::memcpy(word.data(), &savedEbp, width);
            Poke(context, rsp, word);
        }
        context->gpr[kCpuRsp] = rsp;
        context->rip = afterTrap;
        context->gpr[kCpuRax] = 1;
        const uint64_t record[3] = {0x402000, 0, 0};
        ASSERT_EQ(EmuPushGuestCall(context, record, 2, kGuestCallSaveRax | kGuestCallStubFrame),
                  kCpuStatusDone);
        EXPECT_EQ(context->rip, 0x402000u);
        uint64_t sp = context->gpr[kCpuRsp];
        if (x64) {
            EXPECT_EQ(sp % 16, 8u);
        }
        context->gpr[kCpuRax] = 0;  // what the target leaves
        // The target's return: `ret` (x64) or `ret 8` (x86, two arguments).
        auto pop = [&](uint64_t* value) {
            *value = 0;
            std::vector<uint8_t> bytes = Peek(context, sp, width);
            std::memcpy(value, bytes.data(), width);
            sp += width;
        };
        uint64_t at = 0;
        pop(&at);
        EXPECT_EQ(at, afterTrap);
        uint64_t rax = 0;
        uint64_t ebp = 0;
        if (x64) {
            rax = PeekValue<uint64_t>(context, sp + 0x70);
            sp += 0x78;
        } else {
            sp += 8;
            pop(&rax);
            pop(&ebp);
            EXPECT_EQ(ebp, savedEbp);
        }
        pop(&at);
        EXPECT_EQ(rax, 1u);
        EXPECT_EQ(at, callerReturn);
        EXPECT_EQ(sp, callerRsp);
    }
}
