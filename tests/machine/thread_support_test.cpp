// Thread support: queued-call frames, saved registers, teardown and
// destruction, the context calls, the TEB descriptor and the small maps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"
#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/structures.h"
#include "machine/sync.h"
#include "machine/threads.h"
#include "native/crt.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Peek;
using machinetest::PeekValue;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStack = 0x200000;
constexpr uint64_t kReturn = 0xC1234567;


struct Threads : ::testing::Test {
    TestMachine test{512};
    EmuProcess* process = test.NewProcess(true);
    EmuProcess* narrowProcess = test.NewProcess(false);

    Threads() {
        Commit(process, kStack, 0x10000, PAGE_READWRITE);
        Commit(narrowProcess, kStack, 0x10000, PAGE_READWRITE);
    }

    // Threads of one process share the stack region: each case sets its own RSP.
    EmuThread* NewThread(EmuProcess* owner) {
        EmuThread* thread = test.NewThread(owner);
        thread->context.gpr[kCpuRsp] = kStack + 0x8000;
        return thread;
    }
};

TEST_F(Threads, CallbackFramesByArgumentCount) {
    struct Case {
        bool wide;
        uint8_t count;
        uint64_t start;  // RSP before
        uint32_t size;   // bytes written
        uint64_t end;    // RSP after
    };
    const Case cases[] = {
        {true, 2, kStack + 0x8000, 40, kStack + 0x8000 - 40},
        {true, 5, kStack + 0x8000, 48, kStack + 0x8000 - 8 - 48},  // padded
        {true, 6, kStack + 0x8003, 56, kStack + 0x8000 - 56},       // rounded first
        {false, 3, kStack + 0x8002, 16, kStack + 0x8002 - 16},
        {false, 0, kStack + 0x8000, 4, kStack + 0x8000 - 4},
    };
    for (const Case& c : cases) {
        EmuThread* thread = NewThread(c.wide ? process : narrowProcess);
        CpuContext* cpu = &thread->context;
        cpu->gpr[kCpuRsp] = c.start;
        GuestCallFrame* frame = EmuAppendGuestCall(thread);
        ASSERT_NE(frame, nullptr);
        frame->returnAddress = kReturn;
        frame->argumentCount = c.count;
        for (uint8_t i = 0; i < c.count; ++i)
            frame->arguments[i] = 0x100 + i;
        Poke(cpu, c.end - 8, Bytes(8 + c.size + 16, 0xEE));
        ASSERT_EQ(EmuPushCallbackFrame(thread, frame), kCpuStatusDone);
        EXPECT_EQ(cpu->gpr[kCpuRsp], c.end) << int(c.count);
        if (c.wide) {
            EXPECT_EQ(c.end % 16, 8u);
            EXPECT_EQ(PeekValue<uint64_t>(cpu, c.end), kReturn);
            for (uint32_t slot = 1; slot < 5; ++slot)
                EXPECT_EQ(PeekValue<uint64_t>(cpu, c.end + 8 * slot), 0u) << slot;  // home area
            for (uint8_t i = 4; i < c.count; ++i)
                EXPECT_EQ(PeekValue<uint64_t>(cpu, c.end + 8 * (i + 1)), 0x100u + i);
            EXPECT_EQ(cpu->gpr[kCpuRcx], 0x100u);
            EXPECT_EQ(cpu->gpr[kCpuRdx], 0x101u);
        } else {
            EXPECT_EQ(PeekValue<uint32_t>(cpu, c.end), kReturn);
            for (uint8_t i = 0; i < c.count; ++i)
                EXPECT_EQ(PeekValue<uint32_t>(cpu, c.end + 4 * (i + 1)), 0x100u + i);
        }
        EXPECT_EQ(PeekValue<uint8_t>(cpu, c.end + c.size), 0xEE);  // nothing beyond the frame
    }
    // A write that faults still lowers RSP.
    EmuThread* thread = NewThread(process);
    thread->context.gpr[kCpuRsp] = 0x70000000;
    GuestCallFrame* frame = EmuAppendGuestCall(thread);
    EXPECT_EQ(EmuPushCallbackFrame(thread, frame), kCpuStatusPageFault);
    EXPECT_EQ(thread->context.gpr[kCpuRsp], 0x70000000u - 40);
}

TEST_F(Threads, PopRestoresTheSavedRegistersAndFreesTheCallsStack) {
    EmuThread* thread = NewThread(process);
    CpuContext* cpu = &thread->context;
    uint64_t callStack = kStack + 0x20000;
    Commit(process, callStack, 0x4000, PAGE_READWRITE);
    GuestCallFrame* start = EmuAppendGuestCall(thread);
    GuestCallFrame* next = EmuAppendGuestCall(thread);
    for (uint32_t i = 0; i < 18; ++i)
        start->savedRegisters[i] = 0x1000 + i;
    start->kind = kGuestCallThreadStart;
    start->stackRegion = callStack;
    start->hostBuffer = CrtHeapAlloc(64);
    thread->currentCall = start;
    cpu->gpr[kCpuRax] = 0x2A;

    EmuPopSavedFrame(thread);
    EXPECT_EQ(thread->exitStatus, 0x2Au);
    for (uint32_t r = 0; r < 16; ++r)
        EXPECT_EQ(cpu->gpr[r], 0x1000u + r);
    EXPECT_EQ(cpu->rip, 0x1010u);
    EXPECT_EQ(cpu->rflags, 0x1011u);
    EXPECT_EQ(EmuVmFindRegion(process, callStack), nullptr);
    EXPECT_EQ(thread->currentCall, next);
    EXPECT_EQ(thread->firstCall, next);

    // Another kind leaves the result alone.
    next->savedRegisters[kCpuRax] = 5;
    cpu->gpr[kCpuRax] = 0x99;
    EmuPopSavedFrame(thread);
    EXPECT_EQ(thread->exitStatus, 0x2Au);
    EXPECT_EQ(cpu->gpr[kCpuRax], 5u);
    EXPECT_EQ(thread->currentCall, nullptr);
    EmuPopSavedFrame(thread);  // nothing queued: nothing happens
}

TEST_F(Threads, TeardownRunsOnceAndFreesOnlyWhatIsTheThreads) {
    ASSERT_EQ(EmuCreateDefaultHeap(process), STATUS_SUCCESS);
    EmuThread* thread = NewThread(process);
    // The stack region starts at its base; the "TEB" lies inside a region
    // that starts below it and stays.
    thread->stackBase = kStack;
    Commit(process, 0x300000, 0x2000, PAGE_READWRITE);
    thread->tebAddress = 0x301000;
    thread->winsockBlock = EmuHeapAlloc(process, process->defaultHeap, 256, 0);
    ASSERT_NE(thread->winsockBlock, 0u);
    uint32_t busy = process->defaultHeap->busyCount;
    ASSERT_EQ(EmuPostThreadMessage(thread, 0, 0x400, 1, 2), STATUS_SUCCESS);
    ASSERT_NE(EmuAddTimer(thread, 0, 1, 0x401000, 1, 10), nullptr);
    EmuThread* other = NewThread(process);
    ASSERT_NE(EmuAddTimer(other, 0, 2, 0x401000, 2, 10), nullptr);
    GuestCallFrame* frame = EmuAppendGuestCall(thread);
    frame->hostBuffer = CrtHeapAlloc(32);
    EmuAppendGuestCall(thread);
    thread->currentCall = frame;

    EmuThreadTeardown(test.machine, thread);
    EXPECT_TRUE(thread->lifeFlags & kEmuThreadTornDown);
    EXPECT_EQ(process->defaultHeap->busyCount, busy - 1);
    EXPECT_EQ(thread->winsockBlock, 0u);
    EXPECT_EQ(EmuVmFindRegion(process, kStack), nullptr);
    EXPECT_NE(EmuVmFindRegion(process, 0x300000), nullptr);
    EXPECT_EQ(thread->stackBase, 0u);
    EXPECT_EQ(thread->tebAddress, 0u);
    EXPECT_EQ(test.machine->timerCount, 1u);
    EXPECT_EQ(test.machine->firstTimer->owner, other);
    EXPECT_EQ(thread->messageCount, 0u);
    EXPECT_EQ(thread->firstCall, nullptr);
    EXPECT_EQ(thread->currentCall, nullptr);

    // A second run finds nothing to do, even with fields set again.
    thread->stackBase = 0x300000;
    EmuThreadTeardown(test.machine, thread);
    EXPECT_NE(EmuVmFindRegion(process, 0x300000), nullptr);
}

TEST_F(Threads, TeardownKeepsSectionRegionsAndTheExitingProcesssSpace) {
    EmuThread* thread = NewThread(process);
    thread->stackBase = kStack;
    VmRegion* region = EmuVmFindRegion(process, kStack);
    ASSERT_NE(region, nullptr);
    region->type |= MEM_MAPPED;
    EmuThreadTeardown(test.machine, thread);
    EXPECT_NE(EmuVmFindRegion(process, kStack), nullptr);

    region->type &= ~MEM_MAPPED;
    EmuThread* late = test.NewThread(process);
    late->stackBase = kStack;
    process->reapState = 1;
    EmuThreadTeardown(test.machine, late);
    EXPECT_NE(EmuVmFindRegion(process, kStack), nullptr);
    EXPECT_EQ(late->stackBase, 0u);
    process->reapState = 0;
}

TEST_F(Threads, DestroyCountsDownOnlyThreadsThatNeverEnded) {
    EmuThread* ended = test.NewThread(process);
    EmuThread* neverEnded = test.NewThread(process);
    EmuThread* stays = test.NewThread(process);
    for (EmuThread* thread : {ended, neverEnded, stays}) {
        EmuThreadListAppend(test.machine, thread);
        ++process->header.pointerCount;  // each thread's reference to its process
    }
    ASSERT_EQ(test.machine->liveThreads, 3u);
    // Its end counted it down already, in the machine and in its process.
    ended->state = kEmuThreadEnded;
    --test.machine->liveThreads;
    --process->threadCount;
    uint32_t references = process->header.pointerCount;

    EmuThreadDestroy(test.machine, &ended->header);
    EXPECT_EQ(test.machine->liveThreads, 2u);
    EmuThreadDestroy(test.machine, &neverEnded->header);
    EXPECT_EQ(test.machine->liveThreads, 1u);
    EXPECT_EQ(test.machine->firstThread, stays);
    EXPECT_EQ(test.machine->lastThread, stays);
    EXPECT_EQ(process->threadCount, 1u);
    EXPECT_EQ(process->firstThread, stays);
    EXPECT_EQ(process->header.pointerCount, references - 2);
    // The ids are free again.
    for (EmuThread* freed : {ended, neverEnded}) {
        uint32_t bit = freed->threadId / 4;
        if (bit < 256) {
            EXPECT_FALSE(test.machine->clientIdBitmap[bit / 32] & (1u << (bit % 32)));
        }
    }
}

TEST_F(Threads, SetThreadContextHintsAndMarks) {
    EmuThread* caller = NewThread(process);
    EmuThread* target = NewThread(process);
    test.machine->currentThread = caller;
    CpuContext* cpu = &caller->context;
    uint64_t record = kStack + 0x1000;
    GuestContextAmd64 image{};
    image.contextFlags = CONTEXT_AMD64 | CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
    image.rip = 0x401234;
    image.gpr[kCpuRbx] = 0xB0B;
    image.eFlags = 0x202;
    image.segCs = 0x33;
    image.fltSave.controlWord = 0x27F;
    Bytes bytes(sizeof image);
    std::memcpy(bytes.data(), &image, sizeof image);
    Poke(cpu, record, bytes);

    uint8_t hint = 0xFF;
    caller->idleWait = 1;
    ASSERT_EQ(EmuSetThreadContext(cpu, ~1ull, record, &hint), STATUS_SUCCESS);
    EXPECT_EQ(hint, 0x88);
    EXPECT_EQ(cpu->rip, 0x401234u);
    EXPECT_EQ(cpu->gpr[kCpuRbx], 0xB0Bu);
    EXPECT_EQ(caller->idleWait, 0);
    EXPECT_EQ(process->statusFlags & kEmuProcessContextSet, 0u);

    uint64_t handle = 0;
    ++target->header.pointerCount;
    ASSERT_EQ(EmuHandleInsert(process, &target->header, kThreadSetContext, 0, 0, &handle), STATUS_SUCCESS);
    ASSERT_EQ(EmuSetThreadContext(cpu, handle, record, &hint), STATUS_SUCCESS);
    EXPECT_EQ(hint, 0);
    EXPECT_EQ(target->context.rip, 0x401234u);
    EXPECT_TRUE(process->statusFlags & kEmuProcessContextSet);

    // Refusals change nothing.
    EXPECT_EQ(EmuSetThreadContext(cpu, handle, record + 4, &hint), STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(EmuSetThreadContext(cpu, handle, 0x70000000, &hint), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(EmuGetThreadContext(cpu, handle, record), STATUS_ACCESS_DENIED);
    EXPECT_EQ(EmuSetThreadContext(cpu, handle + 4, record, &hint), STATUS_INVALID_HANDLE);
}

TEST_F(Threads, GetThreadContextWritesTheCallersSize) {
    EmuThread* caller = NewThread(narrowProcess);
    test.machine->currentThread = caller;
    CpuContext* cpu = &caller->context;
    cpu->gpr[kCpuRax] = 0x1234;
    uint64_t record = kStack + 0x1000;
    Bytes filler(kContextSizeI386Extended + 4, 0xCC);
    uint32_t flags = CONTEXT_i386 | CONTEXT_CONTROL | CONTEXT_INTEGER;
    std::memcpy(filler.data(), &flags, 4);
    Poke(cpu, record, filler);
    ASSERT_EQ(EmuGetThreadContext(cpu, 0xFFFFFFFE, record), STATUS_SUCCESS);
    Bytes written = Peek(cpu, record, kContextSizeI386Extended);
    EXPECT_EQ(PeekValue<uint32_t>(cpu, record + offsetof(GuestContextI386, eax)), 0x1234u);
    EXPECT_EQ(written[kContextSizeI386 - 1], 0);
    EXPECT_EQ(written[kContextSizeI386], 0xCC);

    flags |= CONTEXT_EXTENDED_REGISTERS;
    std::memcpy(filler.data(), &flags, 4);
    Poke(cpu, record, filler);
    ASSERT_EQ(EmuGetThreadContext(cpu, 0xFFFFFFFE, record), STATUS_SUCCESS);
    EXPECT_NE(PeekValue<uint8_t>(cpu, record + kContextSizeI386Extended - 1), 0xCC);
    EXPECT_EQ(PeekValue<uint8_t>(cpu, record + kContextSizeI386Extended), 0xCC);

    // A 64-bit target needs a 16-aligned record.
    EmuThread* wideCaller = NewThread(process);
    test.machine->currentThread = wideCaller;
    EXPECT_EQ(EmuGetThreadContext(&wideCaller->context, ~1ull, 0x1004), STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(EmuGetThreadContext(&wideCaller->context, ~1ull, 0x70000000), STATUS_ACCESS_VIOLATION);
}

TEST(ThreadSupport, TebDescriptorLoadsTheTebAsFsBase) {
    TestMachine test{256};
    EmuProcess* process = test.NewProcess(false);
    EmuSetUserModeState(process);
    EmuThread* thread = test.NewThread(process);
    thread->tebAddress = 0x7FFDD000;
    CpuContext* cpu = &thread->context;
    ASSERT_EQ(EmuWriteTebDescriptor(cpu), kCpuStatusDone);
    EXPECT_EQ(process->fsDescriptorTeb, 0x7FFDD000u);
    Commit(process, 0x401000, 0x1000, PAGE_EXECUTE_READWRITE);
    Poke(cpu, 0x401000, {0x8E, 0xE0});  // mov fs, ax
    cpu->gpr[kCpuRax] = 0x3B;
    cpu->rip = 0x401000;
    cpu->event = [](CpuContext*, CpuStatus) -> CpuStatus { return kCpuAnswerFirstStop; };
    CpuFlushCodePage(cpu);
    CpuRun(cpu);
    ASSERT_EQ(cpu->lastStatus, kCpuStatusDone);
    EXPECT_EQ(cpu->segments[kCpuSegFs].base, 0x7FFDD000u);
    EXPECT_EQ(cpu->segments[kCpuSegFs].limit, 0xFFFu);
    EXPECT_EQ(cpu->segments[kCpuSegFs].access, 0xF3);
}

TEST(ThreadSupport, PriorityMaps) {
    const std::pair<uint32_t, uint8_t> bases[] = {{0, 0}, {1, 4}, {2, 8}, {3, 13}, {4, 24},
                                                  {5, 6}, {6, 10}, {7, 0}, {0x100, 0}};
    for (const auto& [priorityClass, base] : bases)
        EXPECT_EQ(EmuPriorityClassToBase(priorityClass), base) << priorityClass;
    const std::pair<uint32_t, uint8_t> classes[] = {
        {0, 0}, {0x40, 1}, {0x4000, 5}, {0x20, 2}, {0x8000, 6}, {0x80, 3}, {0x100, 4},
        {0x40 | 0x100, 1}, {0x20 | 0x4000, 5}, {0x80 | 0x8000, 6}, {0x10, 0},
    };
    for (const auto& [flags, priorityClass] : classes)
        EXPECT_EQ(EmuPriorityClassFromFlags(flags), priorityClass) << flags;
}

TEST(ThreadSupport, Win32ErrorsAsHresults) {
    const std::pair<uint32_t, uint32_t> table[] = {
        {0, 0},
        {2, 0x80030002},
        {5, 0x80030005},
        {33, 0x80030021},
        {39, 0x80030070},
        {112, 0x80030070},
        {65, 0x80030005},
        {80, 0x80030050},
        {183, 0x80030050},
        {87, 0x80030057},
        {123, 0x800300FC},
        {206, 0x800300FC},
        {1004, 0x800300FF},
        {1920, 0x80030109},
        {1234, 0x800704D2},
        {7, 0x80070007},
        {0x12345, 0x80072345},
        {0x80004005, 0x80004005},
    };
    for (const auto& [error, hresult] : table)
        EXPECT_EQ(EmuWin32ErrorToHresult(error), hresult) << error;
}

}  // namespace
