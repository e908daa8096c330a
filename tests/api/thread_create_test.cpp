// Thread creation in all three forms: CreateThread, CreateRemoteThread and
// RtlCreateUserThread, their handles and ids, event 61, the checks before a
// thread is made, the thread limit and targets that have not started.
#include <gtest/gtest.h>

#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint64_t kStart = 0x401000;
constexpr uint64_t kParameter = 0x1234;
constexpr uint32_t kCreateSuspended = 0x4;
constexpr uint64_t kCurrentProcess = ~0ull;
constexpr uint32_t kThreadAllAccess = 0x1F03FF;

struct ThreadCreation : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    HandleEntry* Entry(uint64_t handle) { return EmuHandleLookup(h.process, handle); }
    EmuThread* ThreadOf(uint64_t handle) {
        HandleEntry* entry = Entry(handle);
        return entry ? reinterpret_cast<EmuThread*>(entry->object) : nullptr;
    }
    // A handle of the process itself with the given access.
    uint64_t ProcessHandle(uint32_t access) {
        uint64_t handle = 0;
        ++h.process->header.pointerCount;
        EXPECT_EQ(EmuHandleInsert(h.process, &h.process->header, access, 0, 0, &handle), 0);
        return handle;
    }
    // A second process of the same image, made by the machine as a creator
    // would, with its first thread suspended or not; not started.
    uint64_t Child(uint8_t suspendCount, EmuProcess** child) {
        ProcessCreateRecord record{};
        record.imagePath = h.process->imagePath;
        record.creator = h.process;
        record.creatorThread = h.mainThread;
        record.parentProcessId = h.process->processId;
        record.priorityClass = 2;
        record.flags = h.Wide() ? kCreateX64 : kCreateX86;
        uint64_t handle = 0;
        EXPECT_EQ(EmuCreateProcess(h.machine, &record, child, &handle), 0);
        ThreadCreateRecord first{};
        first.process = *child;
        first.startRoutine = (*child)->modules->slots[0].entryPoint;
        first.suspendCount = suspendCount;
        EmuThread* thread = nullptr;
        EXPECT_EQ(EmuCreateThread(h.machine, &first, &thread), 0);
        h.ClearEvents();
        return handle;
    }
    // Where a call of CreateRemoteThread traps.
    uint64_t Trap() {
        const ApiId id = h.Id("kernel32.dll", "CreateRemoteThread");
        const ApiRow* row = ApiRowOf(id);
        return h.process->modules->slots[ApiIdModule(id)].imageBase +
               (h.Wide() ? row->rva_x64 : row->rva_x86) + kApiTrapMarkerOffset;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, ThreadCreation, ::testing::ValuesIn(kForms), FormNamer{});

TEST_P(ThreadCreation, CreateThreadSuspendedGivesAFullHandleRecordingTheId) {
    const uint64_t tid = h.Room(4);
    const uint32_t before = h.machine->threadsCreated;
    ASSERT_EQ(
        h.Call("kernel32.dll", "CreateThread", {0, 0, kStart, kParameter, kCreateSuspended, tid}),
        0);
    const uint64_t handle = h.Rax();
    EmuThread* thread = ThreadOf(handle);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(Entry(handle)->access, kThreadAllAccess);
    EXPECT_EQ(Entry(handle)->extra, thread->threadId);
    EXPECT_EQ(h.Peek32(tid), thread->threadId);
    EXPECT_EQ(thread->suspendCount, 1);
    EXPECT_EQ(thread->startRoutine, kStart);
    EXPECT_EQ(thread->startParameter, kParameter);
    EXPECT_EQ(thread->process, h.process);
    EXPECT_EQ(h.machine->threadsCreated, before + 1);
    EXPECT_FALSE(h.Carry()) << "no last error on success";
    const auto events = h.Events();
    ASSERT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventThreadCreated});
    EXPECT_EQ(events[0]->process, h.process);
    EXPECT_EQ(events[0]->thread, h.mainThread) << "the creator";
    EXPECT_EQ(events[0]->payload.threadCreated.thread, thread);
    EXPECT_EQ(events[0]->payload.threadCreated.threadId, thread->threadId);
}

TEST_P(ThreadCreation, CreateRemoteThreadTakesTheStackSizeAsReserveOrCommit) {
    constexpr uint32_t kReservation = 0x10000;
    ASSERT_EQ(h.Call("kernel32.dll", "CreateRemoteThread",
                     {kCurrentProcess, 0, 0x300000, kStart, 0, kReservation, 0}),
              0);
    EmuThread* reserved = ThreadOf(h.Rax());
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->stackReserve, 0x300000u);
    EXPECT_EQ(reserved->suspendCount, 0);
    ASSERT_EQ(
        h.Call("kernel32.dll", "CreateRemoteThread", {kCurrentProcess, 0, 0x3000, kStart, 0, 0, 0}),
        0);
    EmuThread* committed = ThreadOf(h.Rax());
    ASSERT_NE(committed, nullptr);
    EXPECT_EQ(committed->stackCommit, 0x3000u);
}

TEST_P(ThreadCreation, RtlCreateUserThreadWritesHandleAndClientIdAndRecordsNoId) {
    const uint64_t handleOut = h.Room(8);
    const uint64_t clientId = h.Room(16);
    ASSERT_EQ(h.Call("ntdll.dll", "RtlCreateUserThread",
                     {kCurrentProcess, 0, 1, 0, 0, 0, kStart, kParameter, handleOut, clientId}),
              0);
    EXPECT_EQ(h.Rax(), 0u);
    const uint64_t handle = h.Wide() ? h.Peek64(handleOut) : h.Peek32(handleOut);
    EmuThread* thread = ThreadOf(handle);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(Entry(handle)->access, kThreadAllAccess);
    EXPECT_EQ(Entry(handle)->extra, 0u);
    EXPECT_EQ(thread->suspendCount, 1);
    EXPECT_TRUE(thread->flags & kEmuThreadNative) << "creation kind 2 starts at the routine";
    const uint32_t width = h.Wide() ? 8 : 4;
    EXPECT_EQ(h.Peek32(clientId), h.process->processId);
    EXPECT_EQ(h.Peek32(clientId + width), thread->threadId);
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventThreadCreated});
}

TEST_P(ThreadCreation, AnUnwritableOutPointerFaultsBeforeAnyThreadIsMade) {
    const uint32_t threads = h.process->threadCount;
    const uint64_t room = h.Room(16);
    struct Case {
        const char* module;
        const char* api;
        Args args;
        uint64_t fault;
    } cases[] = {
        {"kernel32.dll", "CreateThread", {0, 0, kStart, 0, 0, kReadOnly}, kReadOnly},
        {"kernel32.dll",
         "CreateRemoteThread",
         {kCurrentProcess, 0, 0, kStart, 0, 0, kUnmapped},
         kUnmapped},
        {"ntdll.dll",
         "RtlCreateUserThread",
         {kCurrentProcess, 0, 0, 0, 0, 0, kStart, 0, kReadOnly, room},
         kReadOnly},
        {"ntdll.dll",
         "RtlCreateUserThread",
         {kCurrentProcess, 0, 0, 0, 0, 0, kStart, 0, room, kUnmapped},
         kUnmapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.api);
        EXPECT_EQ(h.Call(c.module, c.api, c.args), kCpuStatusPageFault);
        EXPECT_EQ(h.Cpu()->cr[2], c.fault);
        EXPECT_EQ(h.process->threadCount, threads);
        EXPECT_TRUE(h.EventCodes().empty());
    }
}

TEST_P(ThreadCreation, TheProcessHandleNeedsAllThreeRights) {
    for (uint32_t missing : {0x2u, 0x8u, 0x20u}) {
        SCOPED_TRACE(missing);
        const uint64_t handle = ProcessHandle(0x1F0FFF & ~missing);
        ASSERT_EQ(h.Call("kernel32.dll", "CreateRemoteThread", {handle, 0, 0, kStart, 0, 0, 0}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 5u);
    }
    const uint64_t threadHandle = h.Room(8);
    ASSERT_EQ(h.Call("kernel32.dll", "CreateThread", {0, 0, kStart, 0, kCreateSuspended, 0}), 0);
    const uint64_t notAProcess = h.Rax();
    for (uint64_t handle : {notAProcess, uint64_t{0x1234}}) {
        ASSERT_EQ(h.Call("ntdll.dll", "RtlCreateUserThread",
                         {handle, 0, 0, 0, 0, 0, kStart, 0, threadHandle, 0}),
                  0);
        EXPECT_EQ(h.Rax(), handle == notAProcess ? 0xC0000024u : 0xC0000008u);
    }
    EXPECT_EQ(
        h.Call("kernel32.dll", "CreateRemoteThread", {ProcessHandle(0x2A), 0, 0, kStart, 0, 0, 0}),
        0);
    EXPECT_NE(h.Rax(), 0u) << "the three rights suffice";
}

TEST_P(ThreadCreation, TheLimitCountsEndedThreadsAndStopsTheRun) {
    h.machine->settings.threadLimit = h.machine->threadsCreated + 1;
    ASSERT_EQ(h.Call("kernel32.dll", "CreateThread", {0, 0, kStart, 0, 0, 0}), 0);
    EmuThread* worker = ThreadOf(h.Rax());
    ASSERT_NE(worker, nullptr);
    EmuTerminateThread(worker, 0, 0);
    h.ClearEvents();
    ASSERT_LT(h.machine->liveThreads, h.machine->settings.threadLimit);
    const uint32_t threads = h.process->threadCount;
    EXPECT_EQ(h.Call("kernel32.dll", "CreateThread", {0, 0, kStart, 0, 0, 0}), 53);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1450u);
    EXPECT_EQ(h.Call("ntdll.dll", "RtlCreateUserThread",
                     {kCurrentProcess, 0, 0, 0, 0, 0, kStart, 0, 0, 0}),
              53);
    EXPECT_EQ(h.Rax(), 0xC000009Au);
    EXPECT_EQ(h.process->threadCount, threads);
}

TEST_P(ThreadCreation, AFullHandleTableStopsTheRun) {
    h.process->handles.limit = h.process->handles.inUse;
    EXPECT_EQ(h.Call("kernel32.dll", "CreateThread", {0, 0, kStart, 0, 0, 0}), 53);
    EXPECT_EQ(h.LastError(), 1450u);
}

TEST_P(ThreadCreation, AHandleThatCannotBeInsertedTakesTheNewThreadAway) {
    HandleTable& table = h.process->handles;
    const HandleTable saved = table;
    auto runList = [&] {
        uint32_t count = 0;
        for (EmuThread* t = h.machine->firstThread; t; t = t->machineNext)
            ++count;
        return count;
    };
    const uint32_t listed = runList();
    const uint32_t live = h.machine->liveThreads;
    const uint32_t objects = h.machine->objectCount;
    // No free slot and no page left to add.
    table.firstFree = table.lastFree = kHandleNoEntry;
    table.pageCount = kHandlePageLimit;
    EXPECT_EQ(h.Call("kernel32.dll", "CreateThread", {0, 0, kStart, 0, 0, 0}), 53);
    table.firstFree = saved.firstFree;
    table.lastFree = saved.lastFree;
    table.pageCount = saved.pageCount;
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1450u);
    EXPECT_EQ(h.process->threadCount, 1u);
    EXPECT_EQ(runList(), listed);
    EXPECT_EQ(h.machine->liveThreads, live);
    EXPECT_EQ(h.machine->objectCount, objects) << "the thread object is gone";
    EXPECT_TRUE(h.EventCodes().empty()) << "its events went with it";
}

TEST_P(ThreadCreation, AnUnstartedTargetWithARunnableThreadPutsTheCallOff) {
    EmuProcess* child = nullptr;
    const uint64_t handle = Child(0, &child);
    ASSERT_FALSE(child->started);
    EXPECT_EQ(h.Call("kernel32.dll", "CreateRemoteThread", {handle, 0, 0, kStart, 0, 0, 0}), 50);
    EXPECT_EQ(h.Cpu()->rip, Trap()) << "back on the trap";
    EXPECT_EQ(child->threadCount, 1u);
    EXPECT_TRUE(h.EventCodes().empty());
}

TEST_P(ThreadCreation, AnUnstartedTargetWithEveryThreadSuspendedAcceptsTheThread) {
    EmuProcess* child = nullptr;
    const uint64_t handle = Child(1, &child);
    ASSERT_EQ(h.Call("kernel32.dll", "CreateRemoteThread", {handle, 0, 0, kStart, 0, 0, 0}), 0);
    EmuThread* thread = ThreadOf(h.Rax());
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->process, child);
    ASSERT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventThreadCreated});
    EXPECT_EQ(h.Events()[0]->process, h.process) << "the creator, not the target";
    EXPECT_EQ(h.Events()[0]->payload.threadCreated.process, child);
}

TEST_P(ThreadCreation, AnExitingTargetRefusesInsteadOfRepeatingForEver) {
    EmuProcess* child = nullptr;
    const uint64_t handle = Child(0, &child);
    ASSERT_EQ(EmuTerminateProcess(child, 0, 0), 0);
    EXPECT_EQ(h.Call("kernel32.dll", "CreateRemoteThread", {handle, 0, 0, kStart, 0, 0, 0}), 0);
    EXPECT_EQ(h.Cpu()->rip, Trap() + h.Cpu()->length);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(h.LastStatus(), 0xC000010Au);
}

}  // namespace
