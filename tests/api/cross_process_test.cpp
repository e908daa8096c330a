// Reading and writing another process: readiness, rights, copies split into
// chunks across dispatches of the same trap (through a stub and through the
// system-call entries), faults, a target that dies between chunks and a
// continuation left by another call.
#include <gtest/gtest.h>

#include "api/api_ids.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/vm.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/test_machine.h"

namespace {

using namespace apitest;

constexpr uint64_t kTheirs = 0x30000000;  // in the target
constexpr uint64_t kOurs = 0x31000000;    // in the caller
constexpr uint64_t kLength = 0x30000;

struct CrossProcess : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    EmuProcess* target = nullptr;
    EmuThread* targetThread = nullptr;
    uint64_t handle = 0;

    CrossProcess() {
        target = h.AddProcess(&targetThread, &handle, 1);
        machinetest::Commit(target, kTheirs, kLength, PAGE_READWRITE);
        machinetest::Commit(h.process, kOurs, kLength, PAGE_READWRITE);
        Bytes pattern(kLength);
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<uint8_t>(i * 7 + i / 4096);
        h.Poke(kOurs, pattern);
    }

    uint64_t Count(uint64_t at) { return h.Wide() ? h.Peek64(at) : h.Peek32(at); }

    Bytes Theirs(uint64_t offset, size_t size) {
        return machinetest::Peek(&target->templateContext, kTheirs + offset, size);
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, CrossProcess, ::testing::ValuesIn(kForms), FormNamer());

// A target whose thread may run but has not started puts the call back
// with no result and no last error; a suspended one is served at once.
TEST_P(CrossProcess, WaitsForATargetToStart) {
    targetThread->suspendCount = 0;
    const uint64_t countAt = h.Room(8);
    h.Call("kernel32.dll", "SetLastError", {0});
    h.Cpu()->gpr[kCpuRax] = 0x5555;
    EXPECT_EQ(h.Call("kernel32.dll", "WriteProcessMemory", {handle, kTheirs, kOurs, 16, countAt}),
              50);
    EXPECT_EQ(h.Rax(), 0x5555u);
    EXPECT_EQ(h.LastError(), 0u);
    const uint64_t putBack = h.Cpu()->rip;
    EXPECT_EQ(h.Call("kernel32.dll", "VirtualQueryEx", {handle, kTheirs, h.Room(48), 48}), 50);

    targetThread->suspendCount = 1;
    EXPECT_EQ(h.Call("kernel32.dll", "WriteProcessMemory", {handle, kTheirs, kOurs, 16, countAt}),
              0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(putBack + h.Cpu()->length, h.Cpu()->rip);
    EXPECT_EQ(Count(countAt), 16u);
    EXPECT_EQ(Theirs(0, 16), h.Peek(kOurs, 16));
}

TEST_P(CrossProcess, RightsOfTheHandle) {
    struct Case {
        uint32_t access;
        const char* api;
        uint32_t status;
    };
    const Case cases[] = {
        {0x10, "NtWriteVirtualMemory", 0xC0000022},
        {0x20, "NtReadVirtualMemory", 0xC0000022},
        {0x20, "NtWriteVirtualMemory", 0},
        {0x10, "NtReadVirtualMemory", 0},
    };
    for (const Case& c : cases) {
        uint64_t limited = 0;
        ASSERT_EQ(EmuDuplicateHandle(h.process, handle, h.process, &limited, c.access, 0, 0),
                  STATUS_SUCCESS);
        h.Call("ntdll.dll", c.api, {limited, kTheirs, kOurs, 0x100, 0});
        EXPECT_EQ(h.Rax(), c.status) << c.api << " " << c.access;
    }
    uint64_t thread = 0;
    ASSERT_EQ(EmuHandleInsert(h.process, &h.mainThread->header, 0x1F03FF, 0, 0, &thread),
              STATUS_SUCCESS);
    ++h.mainThread->header.pointerCount;
    h.Call("ntdll.dll", "NtReadVirtualMemory", {thread, kTheirs, kOurs, 0x100, 0});
    EXPECT_EQ(h.Rax(), 0xC0000024u);
    h.Call("ntdll.dll", "NtReadVirtualMemory", {0x1234, kTheirs, kOurs, 0x100, 0});
    EXPECT_EQ(h.Rax(), 0xC0000008u);
}

TEST_P(CrossProcess, ALargeWriteTakesThreeDispatches) {
    const uint64_t countAt = h.Room(8);
    const uint32_t references = target->header.pointerCount;
    for (int i = 0; i < 3; ++i) {
        h.Cpu()->gpr[kCpuRax] = 0x7777;
        EXPECT_EQ(h.Call("kernel32.dll", "WriteProcessMemory",
                         {handle, kTheirs, kOurs, kLength, countAt}),
                  0);
        const bool more = i < 2;
        EXPECT_EQ(h.Rax(), more ? 0x7777u : 1u) << i;
        EXPECT_EQ(target->header.pointerCount, references + (more ? 1 : 0)) << i;
        EXPECT_EQ(h.Acting()->chunk.remaining, more ? kLength - 0x10000 * (i + 1) : 0u);
    }
    EXPECT_EQ(Count(countAt), kLength);
    EXPECT_EQ(Theirs(0, kLength), h.Peek(kOurs, kLength));
}

// The second chunk finds the target's pages gone.
TEST_P(CrossProcess, AFaultInTheSecondChunk) {
    EmuVmFree(target, kTheirs + 0x10000, 0x20000, MEM_DECOMMIT);
    const uint64_t countAt = h.Room(8);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(h.Call("kernel32.dll", "WriteProcessMemory",
                         {handle, kTheirs, kOurs, kLength, countAt}),
                  0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 299u);
    EXPECT_EQ(Count(countAt), 0x10000u);
    EXPECT_EQ(h.Acting()->chunk.remaining, 0u);

    h.Call("ntdll.dll", "NtReadVirtualMemory", {handle, kTheirs, kOurs, kLength, countAt});
    h.Call("ntdll.dll", "NtReadVirtualMemory", {handle, kTheirs, kOurs, kLength, countAt});
    EXPECT_EQ(h.Rax(), 0x8000000Du);
    EXPECT_EQ(Count(countAt), 0x10000u);
}

// Through ntdll's own system-call entry (SYSENTER or SYSCALL) each repeat
// ends the slice with every register as it was; the last one returns.
TEST_P(CrossProcess, ChunksThroughTheSystemCallEntry) {
    const uint64_t countAt = h.Room(8);
    EXPECT_EQ(h.Invoke("ntdll.dll", "NtReadVirtualMemory",
                       {handle, kTheirs, kOurs, kLength, countAt}),
              50);
    const uint64_t service = h.Rax();
    EXPECT_LT(service, 0x1000u);
    EXPECT_EQ(h.Invoke("ntdll.dll", "NtReadVirtualMemory",
                       {handle, kTheirs, kOurs, kLength, countAt}),
              50);
    EXPECT_EQ(h.Rax(), service);
    EXPECT_LT(h.Invoke("ntdll.dll", "NtReadVirtualMemory",
                       {handle, kTheirs, kOurs, kLength, countAt}),
              kCpuAnswerFirstStop);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(Count(countAt), kLength);
}

// INT 2Eh is told from a stub by the instruction's second byte.
TEST_P(CrossProcess, ChunksThroughInt2e) {
    if (h.Wide())
        GTEST_SKIP() << "INT 2Eh is a 32-bit entry";
    CpuContext* cpu = h.Cpu();
    const ApiSlot* slot = ApiSlotOf(h.Id("ntdll.dll", "NtWriteVirtualMemory"));
    const uint64_t countAt = h.Room(8);
    const uint64_t args[kApiArgumentSlots] = {handle, kTheirs, kOurs, kLength, countAt};
    for (int i = 0; i < 3; ++i) {
        cpu->rip = 0x401002;
        cpu->length = 2;
        cpu->instructionBytes[0] = 0xCD;
        cpu->instructionBytes[1] = 0x2E;
        cpu->gpr[kCpuRax] = 0x115;
        const bool more = i < 2;
        EXPECT_EQ(slot->handler(cpu, args), more ? 50 : 0) << i;
        EXPECT_EQ(cpu->rip, more ? 0x401000u : 0x401002u);
        EXPECT_EQ(cpu->gpr[kCpuRax], more ? 0x115u : 0u);
    }
    EXPECT_EQ(Count(countAt), kLength);
}

TEST_P(CrossProcess, ATargetEndingBetweenChunks) {
    const uint64_t countAt = h.Room(8);
    EXPECT_EQ(h.Call("kernel32.dll", "ReadProcessMemory", {handle, kTheirs, kOurs, kLength, countAt}),
              0);
    EmuCloseHandle(h.process, handle);
    EmuTerminateProcess(target, 3, 0);
    EmuProcessTeardown(h.machine, target);
    EXPECT_EQ(h.Call("kernel32.dll", "ReadProcessMemory", {handle, kTheirs, kOurs, kLength, countAt}),
              0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 299u);
    EXPECT_EQ(Count(countAt), 0x10000u);
    EXPECT_EQ(h.Acting()->chunk.heldProcess, nullptr);
}

// After the thread was moved mid-copy, another chunked call starts afresh
// and the stale continuation lets the target go.
TEST_P(CrossProcess, AForeignContinuationIsDropped) {
    const uint32_t references = target->header.pointerCount;
    h.Call("kernel32.dll", "WriteProcessMemory", {handle, kTheirs, kOurs, kLength, 0});
    EXPECT_EQ(target->header.pointerCount, references + 1);
    const uint64_t countAt = h.Room(8);
    EXPECT_EQ(h.Call("kernel32.dll", "ReadProcessMemory", {handle, kTheirs, kOurs, 0x20, countAt}),
              0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Count(countAt), 0x20u);
    EXPECT_EQ(target->header.pointerCount, references);
    EXPECT_EQ(h.Acting()->chunk.remaining, 0u);
}

// A write of one chunk whose count reaches the caller marks the target as
// written by another process; a chunked write, one without a count address
// and a read leave it unmarked, as does a count that cannot be written.
TEST_P(CrossProcess, OneCountedWriteMarksTheTarget) {
    auto marked = [&] { return (target->statusFlags & kEmuProcessWrittenByOther) != 0; };
    const uint64_t countAt = h.Room(8);
    struct Case {
        const char* module;
        const char* api;
        uint64_t size, countAt;
    };
    const Case unmarked[] = {
        {"kernel32.dll", "ReadProcessMemory", 0x100, countAt},
        {"ntdll.dll", "NtReadVirtualMemory", 0x100, countAt},
        {"kernel32.dll", "WriteProcessMemory", 0x100, 0},
        {"kernel32.dll", "WriteProcessMemory", 0x100, kReadOnly},
        {"ntdll.dll", "NtWriteVirtualMemory", 0x100, kReadOnly},
    };
    for (const Case& c : unmarked) {
        h.Call(c.module, c.api, {handle, kTheirs, kOurs, c.size, c.countAt});
        EXPECT_FALSE(marked()) << c.api << " " << c.countAt;
    }
    for (int i = 0; i < 3; ++i)
        h.Call("kernel32.dll", "WriteProcessMemory", {handle, kTheirs, kOurs, kLength, countAt});
    EXPECT_EQ(Count(countAt), kLength);
    EXPECT_FALSE(marked()) << "chunked";

    for (const char* api : {"WriteProcessMemory", "NtWriteVirtualMemory"}) {
        target->statusFlags = 0;
        h.Call(api[0] == 'N' ? "ntdll.dll" : "kernel32.dll", api,
               {handle, kTheirs, kOurs, 0x10000, countAt});
        EXPECT_EQ(Count(countAt), 0x10000u);
        EXPECT_TRUE(marked()) << api;
        EXPECT_EQ(h.process->statusFlags & kEmuProcessWrittenByOther, 0u);
    }
}

// A count's address that cannot be written: #PF for kernel32, a status for
// the native call.
TEST_P(CrossProcess, TheCountsAddressFaults) {
    EXPECT_EQ(h.Call("kernel32.dll", "ReadProcessMemory", {handle, kTheirs, kOurs, 8, kReadOnly}),
              kCpuStatusPageFault);
    h.Call("ntdll.dll", "NtReadVirtualMemory", {handle, kTheirs, kOurs, 8, kReadOnly});
    EXPECT_EQ(h.Rax(), 0xC0000005u);
}

}  // namespace
