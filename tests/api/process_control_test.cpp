// Process information and control in all three forms: the query and set
// classes with their lengths and rights, PROCESS_BASIC_INFORMATION against
// the mingw-w64 header, priority classes and the thread priorities they
// move, suspending a whole process, termination and exit codes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "api/process/layouts.h"
#include "machine/exceptions.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/cross_compile.h"

namespace {

using namespace apitest;

constexpr uint64_t kCurrentProcess = ~0ull;
constexpr uint32_t kSeIncreaseBasePriorityPrivilege = 14;
constexpr uint32_t kProcessAllAccessRights = 0x1F0FFF;
constexpr uint32_t kPretend = 0x7FFFFFFC;

struct ProcessControl : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    EmuProcess* other = nullptr;
    EmuThread* otherThread = nullptr;
    uint64_t otherHandle = 0;

    ProcessControl() { other = h.AddProcess(&otherThread, &otherHandle); }

    uint32_t Width() const { return h.Wide() ? 8 : 4; }
    uint64_t Pointer(uint64_t at) { return h.Wide() ? h.Peek64(at) : h.Peek32(at); }
    void Grant(bool enabled) {
        uint8_t& bits = h.process->token->privileges[kSeIncreaseBasePriorityPrivilege];
        bits = enabled ? bits | kPrivilegeEnabled : bits & ~kPrivilegeEnabled;
    }
    // A handle of the caller to the process, recording `extra` as its id.
    uint64_t HandleTo(EmuProcess* process, uint32_t access, uint32_t extra = 0) {
        ++process->header.pointerCount;
        uint64_t handle = 0;
        EXPECT_EQ(EmuHandleInsert(h.process, &process->header, access, 0, extra, &handle), 0);
        return handle;
    }

    // NtQueryInformationProcess into room filled with 0xCC; RAX is the status.
    uint64_t Query(uint64_t handle, uint32_t infoClass, uint32_t length, uint64_t* buffer,
                   uint64_t* returned) {
        *buffer = h.Room(64);
        h.Poke(*buffer, Bytes(64, 0xCC));
        *returned = h.Room(4);
        h.Poke32(*returned, 0xEEEEEEEE);
        EXPECT_EQ(h.Call("ntdll.dll", "NtQueryInformationProcess",
                         {handle, infoClass, *buffer, length, *returned}),
                  0);
        return h.Rax();
    }
    uint64_t Set(uint64_t handle, uint32_t infoClass, uint64_t value, uint32_t length) {
        const uint64_t buffer = h.Room(8);
        h.Poke64(buffer, value);
        EXPECT_EQ(
            h.Call("ntdll.dll", "NtSetInformationProcess", {handle, infoClass, buffer, length}), 0);
        return h.Rax();
    }
    uint64_t Win32(std::string_view api, const Args& args) {
        EXPECT_EQ(h.Call("kernel32.dll", api, args), 0) << api;
        return h.Rax();
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, ProcessControl, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(ProcessControl, BasicInformationInTheCallersLayout) {
    other->affinity = 3;
    const uint32_t size = 6 * Width();
    uint64_t buffer = 0;
    uint64_t returned = 0;
    for (uint32_t wrong : {size - 1, size + 1}) {
        EXPECT_EQ(Query(otherHandle, 0, wrong, &buffer, &returned), 0xC0000004u);
        EXPECT_EQ(h.Peek(buffer, 64), Bytes(64, 0xCC)) << "nothing written";
        EXPECT_EQ(h.Peek32(returned), 0xEEEEEEEEu);
    }
    ASSERT_EQ(Query(otherHandle, 0, size, &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(returned), size);
    const uint64_t expected[] = {259, other->peb, 3, 8, other->processId, h.process->processId};
    // A 32-bit caller sees the low halves of a 64-bit process's values.
    const uint64_t mask = h.Wide() ? ~0ull : 0xFFFFFFFF;
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(Pointer(buffer + i * Width()), expected[i] & mask) << i;
    EXPECT_NE(other->peb, 0u);
    EXPECT_EQ(h.Peek(buffer + size, 64 - size), Bytes(64 - size, 0xCC));

    // A handle opened for the System process shows no PEB.
    ASSERT_EQ(Query(HandleTo(other, kProcessAllAccessRights, 4), 0, size, &buffer, &returned), 0u);
    EXPECT_EQ(Pointer(buffer + Width()), 0u);
    EXPECT_EQ(Pointer(buffer + 4 * Width()), other->processId);
}

TEST_P(ProcessControl, QueryClassesAndTheirLengths) {
    uint64_t buffer = 0;
    uint64_t returned = 0;
    const uint32_t w = Width();
    struct Case {
        uint32_t infoClass;
        uint32_t size;
        uint64_t value;
    } cases[] = {{7, w, 0}, {12, 4, 0x8003}, {18, 2, 0x0200}, {24, 4, 0}, {31, 4, 1}};
    h.process->hardErrorMode = 0x8003;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.infoClass);
        EXPECT_EQ(Query(kCurrentProcess, c.infoClass, c.size + 1, &buffer, &returned), 0xC0000004u);
        ASSERT_EQ(Query(kCurrentProcess, c.infoClass, c.size, &buffer, &returned), 0u);
        EXPECT_EQ(h.Peek32(returned), c.size);
        Bytes expected(64, 0xCC);
        std::memcpy(expected.data(), &c.value, c.size);
        EXPECT_EQ(h.Peek(buffer, 64), expected);
    }
    // A 64-bit caller's debug port is 8 bytes: 4 is a length mismatch.
    if (h.Wide()) {
        EXPECT_EQ(Query(kCurrentProcess, 7, 4, &buffer, &returned), 0xC0000004u);
    }
    EXPECT_EQ(Query(kCurrentProcess, 30, w, &buffer, &returned), 0xC0000353u);
    EXPECT_EQ(h.Peek(buffer, 8), Bytes(8, 0xCC));
    EXPECT_EQ(h.Peek32(returned), 0xEEEEEEEEu);
    EXPECT_EQ(Query(kCurrentProcess, 5, 4, &buffer, &returned), 0xC0000003u);
    // A class without data succeeds with nothing but a zero length.
    EXPECT_EQ(Query(kCurrentProcess, 1, 48, &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(returned), 0u);
    EXPECT_EQ(h.Peek(buffer, 8), Bytes(8, 0xCC));
    // Class 38 is refused before the handle is looked at.
    EXPECT_EQ(Query(0x1234, 38, 4, &buffer, &returned), 0xC0000003u);
    EXPECT_EQ(Query(0x1234, 37, 4, &buffer, &returned), 0xC0000008u);
    // Faults on either output become a status.
    EXPECT_EQ(
        h.Call("ntdll.dll", "NtQueryInformationProcess", {kCurrentProcess, 31, kReadOnly, 4, 0}),
        0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQueryInformationProcess",
                     {kCurrentProcess, 31, h.Room(4), 4, kUnmapped}),
              0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
}

// The debug classes with a debugger: the port is all ones, the flags 0, and
// the debug object is named by the debugger thread's id, never a host address.
TEST_P(ProcessControl, DebugClassesSeeADebugger) {
    EmuThread* debugger = h.AddThread();
    ASSERT_EQ(EmuDebugAttach(other, debugger, false), STATUS_SUCCESS);
    uint64_t buffer = 0;
    uint64_t returned = 0;
    ASSERT_EQ(Query(otherHandle, 7, Width(), &buffer, &returned), 0u);
    EXPECT_EQ(Pointer(buffer), h.Wide() ? ~0ull : 0xFFFFFFFFu);
    ASSERT_EQ(Query(otherHandle, 31, 4, &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(buffer), 0u);
    ASSERT_EQ(Query(otherHandle, 30, Width(), &buffer, &returned), 0u);
    EXPECT_EQ(Pointer(buffer), debugger->threadId);
    EmuDebugDetach(other);
}

TEST_P(ProcessControl, HandlesAreCheckedForTypeAndRight) {
    uint64_t buffer = 0;
    uint64_t returned = 0;
    const uint64_t threadHandle = h.Handle(&h.mainThread->header, 0x1F03FF);
    EXPECT_EQ(Query(threadHandle, 0, 6 * Width(), &buffer, &returned), 0xC0000024u);
    EXPECT_EQ(Query(HandleTo(other, 0x1F0FFF & ~0x400u), 0, 6 * Width(), &buffer, &returned),
              0xC0000022u);
    EXPECT_EQ(Query(0x4444, 0, 6 * Width(), &buffer, &returned), 0xC0000008u);
    EXPECT_EQ(Set(HandleTo(other, 0x400), 12, 1, 4), 0xC0000022u);
    // A 32-bit caller's handle is sign-extended: 0xFFFFFFFF is the current
    // process; a 64-bit caller's is an invalid handle.
    const uint64_t status = Query(0xFFFFFFFF, 31, 4, &buffer, &returned);
    EXPECT_EQ(status, h.Wide() ? 0xC0000008u : 0u);
}

TEST_P(ProcessControl, SetClasses) {
    EXPECT_EQ(Set(kCurrentProcess, 38, 0, 4), 0xC0000003u);
    EXPECT_EQ(Set(kCurrentProcess, 1, 0, 0), 0u) << "an unhandled class changes nothing";
    EXPECT_EQ(Set(kCurrentProcess, 12, 5, 8), 0xC0000004u);
    EXPECT_EQ(Set(kCurrentProcess, 12, 5, 4), 0u);
    EXPECT_EQ(h.process->hardErrorMode, 5u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtSetInformationProcess", {kCurrentProcess, 12, kUnmapped, 4}),
              0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);

    // Base priority: below 32, raised only with the privilege enabled.
    Grant(false);
    EXPECT_EQ(Set(kCurrentProcess, 5, 6, 2), 0xC0000004u);
    EXPECT_EQ(Set(kCurrentProcess, 5, 32, 4), 0xC000000Du);
    EXPECT_EQ(Set(kCurrentProcess, 5, 9, 4), 0xC0000061u);
    EXPECT_EQ(Set(kCurrentProcess, 5, 6, 4), 0u);
    EXPECT_EQ(h.process->basePriority, 6);
    EXPECT_EQ(h.mainThread->priority, 6);
    Grant(true);
    EXPECT_EQ(Set(kCurrentProcess, 5, 31, 4), 0u);
    EXPECT_EQ(h.mainThread->priority, 31);

    // Priority class: two bytes, the code in the second; realtime needs the
    // privilege; the base priority follows the class.
    EXPECT_EQ(Set(kCurrentProcess, 18, 0x0300, 4), 0xC0000004u);
    EXPECT_EQ(Set(kCurrentProcess, 18, 0x0700, 2), 0xC000000Du);
    EXPECT_EQ(Set(kCurrentProcess, 18, 0x0300, 2), 0u);
    EXPECT_EQ(h.process->priorityClass, 3);
    EXPECT_EQ(h.process->basePriority, 13);
    EXPECT_EQ(h.mainThread->priority, 13);
    Grant(false);
    EXPECT_EQ(Set(kCurrentProcess, 18, 0x0400, 2), 0xC0000061u);
    EXPECT_EQ(h.process->priorityClass, 3);
    Grant(true);
    EXPECT_EQ(Set(kCurrentProcess, 18, 0x0400, 2), 0u);
    EXPECT_EQ(h.process->basePriority, 24);
}

// One clamp, 1 to 31, whatever the base and the thread's increment add up to.
TEST_P(ProcessControl, ThreadPrioritiesFollowTheBaseWithinOneToThirtyOne) {
    Grant(true);
    EmuThread* low = h.AddThread();
    EmuThread* high = h.AddThread();
    low->relativePriority = -2;
    high->relativePriority = 2;
    struct Case {
        uint32_t base;
        uint8_t low, main, high;
    } cases[] = {{2, 1, 2, 4}, {0, 1, 1, 2}, {30, 28, 30, 31}, {31, 29, 31, 31}, {8, 6, 8, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        ASSERT_EQ(Set(kCurrentProcess, 5, c.base, 4), 0u);
        EXPECT_EQ(low->priority, c.low);
        EXPECT_EQ(h.mainThread->priority, c.main);
        EXPECT_EQ(high->priority, c.high);
    }
}

TEST_P(ProcessControl, PriorityClassesByFlag) {
    struct Case {
        uint32_t flags;
        bool privilege;
        uint32_t read;
        uint8_t base;
    } cases[] = {
        {0x40, false, 0x40, 4},
        {0x4000, false, 0x4000, 6},
        {0x20, false, 0x20, 8},
        {0x8000, false, 0x8000, 10},
        {0x80, false, 0x80, 13},
        {0x100, true, 0x100, 24},
        {0x100, false, 0x80, 13},
        {0x40 | 0x80, true, 0x40, 4},
        {0x100 | 0x8000, true, 0x8000, 10},
    };
    EmuThread* raised = h.AddThread();
    raised->relativePriority = 15;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        SCOPED_TRACE(c.privilege);
        Grant(c.privilege);
        EXPECT_EQ(Win32("SetPriorityClass", {kCurrentProcess, c.flags}), 1u);
        EXPECT_EQ(Win32("GetPriorityClass", {kCurrentProcess}), c.read);
        EXPECT_EQ(h.process->basePriority, c.base);
        EXPECT_EQ(h.mainThread->priority, c.base);
        EXPECT_EQ(raised->priority, c.base + 15 > 31 ? 31 : c.base + 15);
    }
    Win32("SetLastError", {0});
    EXPECT_EQ(Win32("SetPriorityClass", {kCurrentProcess, 0x10}), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(Win32("SetPriorityClass", {HandleTo(other, 0x400), 0x20}), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(Win32("GetPriorityClass", {HandleTo(other, 0x200)}), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    h.process->priorityClass = 0;
    Win32("SetLastError", {0});
    EXPECT_EQ(Win32("GetPriorityClass", {kCurrentProcess}), 0u);
    EXPECT_EQ(h.LastError(), 0u) << "an unknown class sets no error";
}

TEST_P(ProcessControl, SuspendingAProcessStopsAt127) {
    EmuThread* waiter = h.AddThread();
    uint64_t handle = 0;
    EmuEventObject* event = nullptr;
    ASSERT_EQ(EmuCreateEvent(other, 0, 1, "", &event, &handle), 0);
    // The other process's thread waits on its own event.
    EmuObject* object = EmuHandleLookup(other, handle)->object;
    otherThread->waitObjects[0] = object;
    otherThread->waitCount = 1;
    EmuEnterWait(otherThread, kEmuWaitForever);
    ASSERT_EQ(otherThread->waitingOn, object);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(h.Call("ntdll.dll", "NtSuspendProcess", {otherHandle}), 0);
        ASSERT_EQ(h.Rax(), 0u);
    }
    EXPECT_EQ(otherThread->suspendCount, 127);
    EXPECT_EQ(otherThread->waitingOn, nullptr) << "a suspended waiter leaves the queue";
    for (int i = 0; i < 126; ++i)
        ASSERT_EQ(h.Call("ntdll.dll", "NtResumeProcess", {otherHandle}), 0);
    EXPECT_EQ(otherThread->waitingOn, nullptr);
    ASSERT_EQ(h.Call("ntdll.dll", "NtResumeProcess", {otherHandle}), 0);
    EXPECT_EQ(otherThread->suspendCount, 0);
    EXPECT_EQ(otherThread->waitingOn, object) << "and rejoins it";
    ASSERT_EQ(h.Call("ntdll.dll", "NtResumeProcess", {otherHandle}), 0);
    EXPECT_EQ(h.Rax(), 0u) << "a count of 0 stays";
    EXPECT_EQ(otherThread->suspendCount, 0);

    EXPECT_EQ(h.Call("ntdll.dll", "NtSuspendProcess", {HandleTo(other, 0x1F0FFF & ~0x800u)}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000022u);
    // The caller suspending its own process ends its slice.
    EXPECT_EQ(h.Call("ntdll.dll", "NtSuspendProcess", {kCurrentProcess}), 50);
    EXPECT_EQ(h.mainThread->suspendCount, 1);
    EXPECT_EQ(waiter->suspendCount, 1);
    h.mainThread->suspendCount = 0;
    waiter->suspendCount = 0;

    EmuTerminateProcess(other, 1, 0);
    EXPECT_EQ(h.Call("ntdll.dll", "NtResumeProcess", {otherHandle}), 0);
    EXPECT_EQ(h.Rax(), 0xC000010Au);
}

TEST_P(ProcessControl, TerminateAndExitCodes) {
    const uint64_t code = h.Room(4);
    EXPECT_EQ(Win32("GetExitCodeProcess", {otherHandle, code}), 1u);
    EXPECT_EQ(h.Peek32(code), 259u);
    h.Poke32(code, 0x5555);
    EXPECT_EQ(Win32("GetExitCodeProcess", {kPretend, code}), 1u);
    EXPECT_EQ(h.Peek32(code), 0u);
    EXPECT_EQ(Win32("TerminateProcess", {kPretend, 5}), 1u);

    const uint64_t threadHandle = h.Handle(&h.mainThread->header, 0x1F03FF);
    EXPECT_EQ(Win32("TerminateProcess", {threadHandle, 5}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    Win32("SetLastError", {0});
    EXPECT_EQ(Win32("TerminateProcess", {0, 5}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(Win32("TerminateProcess", {HandleTo(other, 0x400), 5}), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(Win32("GetExitCodeProcess", {HandleTo(other, 0x1), code}), 0u);
    EXPECT_EQ(h.LastError(), 5u);

    EXPECT_EQ(Win32("TerminateProcess", {otherHandle, 7}), 1u);
    EXPECT_TRUE(EmuProcessIsExiting(other));
    EXPECT_EQ(other->endReason, kEmuEndTerminateProcess);
    EXPECT_EQ(Win32("GetExitCodeProcess", {otherHandle, code}), 1u);
    EXPECT_EQ(h.Peek32(code), 7u);
    Win32("SetLastError", {0});
    EXPECT_EQ(Win32("TerminateProcess", {otherHandle, 8}), 0u);
    EXPECT_EQ(h.LastError(), 5u) << "STATUS_PROCESS_IS_TERMINATING";

    // An unwritable exit code is the caller's fault.
    EXPECT_EQ(h.Call("kernel32.dll", "GetExitCodeProcess", {otherHandle, kReadOnly}),
              kCpuStatusPageFault);
}

// A created machine reaps a process that ended while others run: at the
// next run its memory, modules and heaps go, and the record the caller's
// handle keeps still holds its exit code.
TEST_P(ProcessControl, TheNextRunReapsAnEndedProcess) {
    EXPECT_EQ(Win32("TerminateProcess", {otherHandle, 7}), 1u);
    EXPECT_EQ(h.machine->reapPending, 1);
    EXPECT_EQ(other->teardownDone, 0);
    const uint32_t references = other->header.pointerCount;
    h.ClearEvents();
    EmuEvent event{};
    EmuRunUntilEvent(h.machine, &event, 0, 1);
    EXPECT_EQ(other->reapState, kEmuProcessReaped);
    EXPECT_EQ(other->teardownDone, 1);
    EXPECT_EQ(other->modules, nullptr);
    EXPECT_EQ(other->defaultHeap, nullptr);
    EXPECT_EQ(other->firstView, nullptr);
    EXPECT_EQ(other->header.pointerCount, references - 1) << "the machine's own reference went";
    EXPECT_EQ(other->exitStatus, 7u);
}

TEST_P(ProcessControl, IdsVersionAndSession) {
    EXPECT_EQ(Win32("GetProcessId", {kCurrentProcess}), h.process->processId);
    EXPECT_EQ(Win32("GetProcessId", {otherHandle}), other->processId);
    EXPECT_EQ(Win32("GetProcessId", {HandleTo(other, 0x1)}), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(Win32("GetProcessId", {0x4444}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(Win32("GetProcessVersion", {0}), 0x00040000u);
    const uint64_t session = h.Room(4);
    h.Poke32(session, 0x77);
    EXPECT_EQ(Win32("ProcessIdToSessionId", {12345, session}), 1u);
    EXPECT_EQ(h.Peek32(session), 0u);
    EXPECT_EQ(Win32("ProcessIdToSessionId", {h.process->processId, kReadOnly}), 0u);
    EXPECT_EQ(h.LastError(), 87u);
}

// Our two layouts of PROCESS_BASIC_INFORMATION against the mingw-w64
// headers, compiled by each cross compiler.
template <typename Layout>
std::string LayoutChecks() {
    struct Field {
        const char* name;
        size_t offset;
    } fields[] = {
        {"ExitStatus", offsetof(Layout, exitStatus)},
        {"PebBaseAddress", offsetof(Layout, pebBaseAddress)},
        {"AffinityMask", offsetof(Layout, affinityMask)},
        {"BasePriority", offsetof(Layout, basePriority)},
        {"UniqueProcessId", offsetof(Layout, uniqueProcessId)},
        {"InheritedFromUniqueProcessId", offsetof(Layout, inheritedFromUniqueProcessId)},
    };
    std::ostringstream source;
    source << "#include <windows.h>\n#include <winternl.h>\n#include <stddef.h>\n"
           << "_Static_assert(sizeof(PROCESS_BASIC_INFORMATION) == " << sizeof(Layout)
           << ", \"size\");\n";
    for (const Field& field : fields) {
        source << "_Static_assert(offsetof(PROCESS_BASIC_INFORMATION, " << field.name
               << ") == " << field.offset << ", \"" << field.name << "\");\n";
    }
    return source.str();
}

TEST(ProcessLayouts, BasicInformationMatchesTheCrossCompilersHeaders) {
    std::string messages;
    EXPECT_TRUE(machinetest::CrossCompiles("i686-w64-mingw32-gcc", "",
                                           LayoutChecks<GuestProcessBasicInformation32>(),
                                           "basic_information_32", &messages))
        << messages;
    EXPECT_TRUE(machinetest::CrossCompiles("x86_64-w64-mingw32-gcc", "",
                                           LayoutChecks<GuestProcessBasicInformation64>(),
                                           "basic_information_64", &messages))
        << messages;
    // The check can fail: the 32-bit layout is not the 64-bit header's.
    EXPECT_FALSE(machinetest::CrossCompiles("x86_64-w64-mingw32-gcc", "",
                                            LayoutChecks<GuestProcessBasicInformation32>(),
                                            "basic_information_wrong", &messages));
}

}  // namespace
