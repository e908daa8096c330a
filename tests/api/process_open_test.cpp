// Opening processes and threads by id in all three forms: the predefined
// processes made real on first open (one at a time, taking over the ids
// asked later), csrss.exe behind the debug privilege, the native forms'
// argument checks, and ending the materialised process through a handle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "machine/objects.h"
#include "machine/processes.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint32_t kQueryInformation = 0x400;
constexpr uint32_t kProcessTerminate = 0x1;
constexpr uint32_t kSeDebugPrivilege = 20;
constexpr uint64_t kStatusAccessDenied = 0xC0000022;

struct ProcessOpening : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    EmuObject* ObjectOf(uint64_t handle) {
        HandleEntry* entry = EmuHandleLookup(h.process, handle);
        return entry ? entry->object : nullptr;
    }
    uint64_t Open(uint32_t id, uint32_t access = kQueryInformation) {
        EXPECT_EQ(h.Call("kernel32.dll", "OpenProcess", {access, 0, id}), 0);
        return h.Rax();
    }
    // OBJECT_ATTRIBUTES of the process's layout with the given length.
    uint64_t Attributes(uint32_t length) {
        const uint64_t at = h.Room(48);
        h.Poke32(at, length);
        return at;
    }
    uint64_t ClientId(uint64_t processId, uint64_t threadId) {
        const uint64_t at = h.Room(16);
        h.PokePointer(at, processId);
        h.PokePointer(at + (h.Wide() ? 8 : 4), threadId);
        return at;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, ProcessOpening, ::testing::ValuesIn(kForms), FormNamer{});

TEST_P(ProcessOpening, APredefinedIdMakesOneProcessThatLaterIdsTakeOver) {
    const uint64_t services = Open(36);
    ASSERT_NE(services, 0u) << h.LastError();
    auto* made = reinterpret_cast<EmuProcess*>(ObjectOf(services));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->header.type, kEmuTypeProcess);
    EXPECT_EQ(made, h.machine->phantomProcess);
    EXPECT_EQ(h.machine->phantomRow, 5);
    EXPECT_EQ(made->processId, 36u);
    EXPECT_EQ(made->parentProcessId, 28u);
    EXPECT_STREQ(std::strrchr(made->imagePath, '\\'), "\\avsys.exe");
    ASSERT_NE(made->firstThread, nullptr);
    EXPECT_EQ(made->firstThread->threadId, 40u);
    EXPECT_TRUE(made->firstThread->flags & kEmuThreadPhantom);
    EXPECT_EQ(EmuHandleLookup(h.process, services)->extra, 36u);
    EXPECT_EQ(made->handles.inUse, 0u) << "no handle of the opener went to it";
    // Its event 59 carries the row's ids.
    const auto events = h.Events();
    const auto created = std::find_if(events.begin(), events.end(), [](const EmuEvent* e) {
        return e->code == kEmuEventProcessCreated;
    });
    ASSERT_NE(created, events.end());
    EXPECT_EQ((*created)->payload.processCreated.processId, 36u);
    EXPECT_EQ((*created)->payload.processCreated.threadId, 40u);

    const uint64_t lsass = Open(44);
    ASSERT_NE(lsass, 0u);
    EXPECT_EQ(ObjectOf(lsass), &made->header) << "one process at a time";
    EXPECT_EQ(made->processId, 44u);
    EXPECT_EQ(h.machine->phantomRow, 6);
    EXPECT_EQ(h.machine->liveProcesses, 2u);
}

TEST_P(ProcessOpening, ThreadIdsMakeTheirRowsProcessAndIdZeroNothing) {
    ASSERT_EQ(h.Call("kernel32.dll", "OpenThread", {0x40, 0, 48}), 0);
    auto* thread = reinterpret_cast<EmuThread*>(ObjectOf(h.Rax()));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->header.type, kEmuTypeThread);
    EXPECT_EQ(thread->threadId, 48u);
    EXPECT_EQ(thread->process->processId, 44u);

    EXPECT_EQ(Open(0), 0u) << "the idle process is never made";
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(Open(0x7777), 0u) << "no row has it";
    EXPECT_EQ(h.LastError(), 87u);
    // The process's own id opens itself, recorded in the slot.
    const uint64_t own = Open(h.process->processId);
    EXPECT_EQ(ObjectOf(own), &h.process->header);
    EXPECT_EQ(EmuHandleLookup(h.process, own)->extra, h.process->processId);
}

TEST_P(ProcessOpening, CsrssNeedsTheDebugPrivilegeEnabled) {
    EXPECT_EQ(Open(20), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    ASSERT_EQ(h.Call("kernel32.dll", "OpenThread", {0x40, 0, 24}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.machine->phantomProcess, nullptr);
    h.process->token->privileges[kSeDebugPrivilege] |= kPrivilegeEnabled;
    const uint64_t csrss = Open(20);
    ASSERT_NE(csrss, 0u);
    EXPECT_EQ(reinterpret_cast<EmuProcess*>(ObjectOf(csrss))->processId, 20u);
}

TEST_P(ProcessOpening, NativeFormsCheckTheirArguments) {
    const uint64_t out = h.Room(8);
    const uint64_t cid = ClientId(36, 0);
    const uint32_t length = h.Wide() ? 48 : 24;
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenProcess", {out, kQueryInformation, 0, cid + 2}), 0x80);
    EXPECT_EQ(h.Rax(), 0x80000002u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenProcess", {out, kQueryInformation, Attributes(length) + 1, cid}),
              0x80);
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenProcess", {out, kQueryInformation, Attributes(length - 4), cid}), 0);
    EXPECT_EQ(h.Rax(), 0xC000000Du);
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenThread", {out, kQueryInformation, Attributes(length), 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000030u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenProcess", {out, kQueryInformation, 0, kUnmapped}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    EXPECT_EQ(h.machine->phantomProcess, nullptr);

    // An unwritable handle pointer: the handle is closed again.
    const uint32_t inUse = h.process->handles.inUse;
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenProcess", {kReadOnly, kQueryInformation, 0, cid}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    EXPECT_EQ(h.process->handles.inUse, inUse);

    ASSERT_EQ(h.Call("ntdll.dll", "NtOpenProcess", {out, kQueryInformation, Attributes(length), cid}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    const uint64_t handle = h.Wide() ? h.Peek64(out) : h.Peek32(out);
    EXPECT_EQ(ObjectOf(handle), &h.machine->phantomProcess->header);
    EXPECT_EQ(EmuHandleLookup(h.process, handle)->access, kQueryInformation);
    // A thread id whose row's process id does not match.
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenThread", {out, 0x40, 0, ClientId(44, 64)}), 0);
    EXPECT_EQ(h.Rax(), 0xC000000Bu);
}

TEST_P(ProcessOpening, EndingTheMadeProcessIsNotedThenAlerted) {
    const uint64_t services = Open(36, kProcessTerminate);
    const uint64_t lsass = Open(44, kProcessTerminate);
    auto* first = reinterpret_cast<EmuProcess*>(ObjectOf(services));
    h.ClearEvents();
    // Through the handle opened for 36, it ends as 36.
    ASSERT_EQ(h.Call("ntdll.dll", "NtTerminateProcess", {services, 7}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(first->processId, 36u);
    EXPECT_EQ(first->exitStatus, 7u);
    EXPECT_EQ(h.machine->phantomProcess, nullptr);
    EXPECT_EQ(h.machine->behaviourFlags[1] >> 63, 1u);
    EXPECT_EQ(h.machine->behaviourFlags[0] >> 63, 0u);
    const auto noted = h.EventCodes();
    EXPECT_EQ(std::count(noted.begin(), noted.end(), kEmuEventAlert), 0);
    EXPECT_FALSE(EmuPredefinedRowListed(h.machine, 5)) << "an ended process holds 36";
    EXPECT_TRUE(EmuPredefinedRowListed(h.machine, 6));
    (void)lsass;

    // A second one ended is the alert.
    ASSERT_EQ(h.Call("ntdll.dll", "NtTerminateProcess", {Open(52, kProcessTerminate), 1}), 0);
    const auto codes = h.EventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kEmuEventAlert), 1);
    EXPECT_EQ(h.machine->behaviourFlags[0] >> 63, 1u);
}

TEST_P(ProcessOpening, ATerminateThreadHandleRenamesOnlyTheMadeThread) {
    ASSERT_EQ(h.Call("kernel32.dll", "OpenThread", {0x1, 0, 40}), 0);
    const uint64_t handle = h.Rax();
    auto* thread = reinterpret_cast<EmuThread*>(ObjectOf(handle));
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(Open(44), 0u);
    EXPECT_EQ(thread->process->processId, 44u);
    ASSERT_EQ(h.Call("ntdll.dll", "NtTerminateThread", {handle, 3}), 0);
    EXPECT_EQ(thread->threadId, 40u);
    EXPECT_EQ(thread->process->processId, 36u) << "the row of thread 40 is services.exe's";

    // Another thread keeps its id whatever its handle records.
    EmuThread* second = h.AddThread();
    const uint64_t other = h.Handle(&second->header, 0x1F03FF);
    EmuHandleLookup(h.process, other)->extra = 40;
    const uint32_t id = second->threadId;
    ASSERT_EQ(h.Call("ntdll.dll", "NtTerminateThread", {other, 3}), 0);
    EXPECT_EQ(second->threadId, id);
}

}  // namespace
