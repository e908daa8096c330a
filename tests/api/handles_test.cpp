// Closing and duplicating handles: NtClose, CloseHandle, NtDuplicateObject
// and DuplicateHandle in the three forms, across two processes, and event
// 68 held back until the last handle of a written file closes.
#include <gtest/gtest.h>

#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr uint64_t kStatusInvalidHandle = 0xC0000008;
constexpr uint64_t kStatusNotClosable = 0xC0000235;
constexpr uint64_t kStatusTypeMismatch = 0xC0000024;
constexpr uint64_t kStatusAccessDenied = 0xC0000022;
constexpr uint64_t kStatusTerminating = 0xC000010A;
constexpr uint64_t kStatusInvalidParameter = 0xC000000D;
constexpr uint64_t kStatusAccessViolation = 0xC0000005;
constexpr uint64_t kProcessQueryInformation = 0x400;
constexpr uint64_t kGenericWrite = 0x40000000;
constexpr uint64_t kCreateAlways = 2;
constexpr uint64_t kMinusOne = ~0ull;  // a 32-bit caller gets its low half

struct Handles : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;  // stores the guest grows are temporary files in it
    Harness h{GetParam()};

    uint64_t NewEvent() {
        uint64_t handle = 0;
        EXPECT_EQ(EmuCreateEvent(h.process, 0, 1, "", nullptr, &handle), STATUS_SUCCESS);
        return handle;
    }
    bool Open(EmuProcess* process, uint64_t handle) {
        return EmuHandleLookup(process, handle) != nullptr;
    }
    // DuplicateHandle from the caller's table; the new handle, or 0.
    uint64_t Duplicate(uint64_t sourceProcess, uint64_t source, uint64_t targetProcess,
                       uint64_t access, uint64_t options) {
        const uint64_t out = h.Room(8);
        h.Call("kernel32.dll", "DuplicateHandle",
               {sourceProcess, source, targetProcess, out, access, 0, options});
        return h.Rax() ? (h.Wide() ? h.Peek64(out) : h.Peek32(out)) : 0;
    }
    EmuProcess* SecondProcess(uint64_t* handle) {
        ProcessCreateRecord record{};
        record.imagePath = h.process->imagePath;
        record.creator = h.process;
        record.creatorThread = h.mainThread;
        EmuProcess* second = nullptr;
        EXPECT_EQ(EmuCreateProcess(h.machine, &record, &second, handle), STATUS_SUCCESS);
        return second;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Handles, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Handles, ClosingFreesTheSlotOnceAndNeverThePseudoHandles) {
    const uint64_t first = NewEvent();
    h.Call("ntdll.dll", "NtClose", {first});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_FALSE(Open(h.process, first));
    h.Call("ntdll.dll", "NtClose", {first});
    EXPECT_EQ(h.Rax(), kStatusInvalidHandle);
    for (uint64_t pseudo : {kMinusOne, kMinusOne - 1}) {
        h.Call("ntdll.dll", "NtClose", {pseudo});
        EXPECT_EQ(h.Rax(), kStatusInvalidHandle);
        h.Call("kernel32.dll", "CloseHandle", {pseudo});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 6u);
    }

    const uint64_t second = NewEvent();
    h.Call("kernel32.dll", "CloseHandle", {second});
    EXPECT_EQ(h.Rax(), 1u);
    h.Call("kernel32.dll", "CloseHandle", {second});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_TRUE(h.Carry());
}

TEST_P(Handles, AProtectedSlotStaysOpen) {
    const uint64_t event = NewEvent();
    const uint64_t out = h.Room(8);
    // OBJ_PROTECT_CLOSE through the native call's attributes.
    h.Call("ntdll.dll", "NtDuplicateObject", {kMinusOne, event, kMinusOne, out, 0, 1, 2});
    ASSERT_EQ(h.Rax(), 0u);
    const uint64_t guarded = h.Wide() ? h.Peek64(out) : h.Peek32(out);
    h.Call("ntdll.dll", "NtClose", {guarded});
    EXPECT_EQ(h.Rax(), kStatusNotClosable);
    h.Call("kernel32.dll", "CloseHandle", {guarded});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_TRUE(Open(h.process, guarded));
}

TEST_P(Handles, ConsoleAndPlaceholderValuesCloseNothing) {
    const uint32_t inUse = h.process->handles.inUse;
    for (uint64_t value : {3ull, 7ull, 11ull, 0x7FFFFFFCull, 0x7FFFFFF8ull}) {
        h.Call("kernel32.dll", "CloseHandle", {value});
        EXPECT_EQ(h.Rax(), 1u) << value;
    }
    EXPECT_EQ(h.process->handles.inUse, inUse);
}

TEST_P(Handles, MinusElevenNamesTheStandardOutputOfA32BitCallerOnly) {
    h.Call("kernel32.dll", "CreateFileA",
           {h.Text("C:\\out.txt"), kGenericWrite, 0, 0, kCreateAlways, 0, 0});
    const uint64_t file = h.Rax();
    h.PokePointer(h.process->processParameters + (h.Wide() ? 0x28 : 0x1C), file);
    h.Call("kernel32.dll", "CloseHandle", {0xFFFFFFF5});
    if (h.Wide()) {
        EXPECT_EQ(h.Rax(), 0u) << "the value is taken as it is";
        EXPECT_EQ(h.LastError(), 6u);
        EXPECT_TRUE(Open(h.process, file));
    } else {
        EXPECT_EQ(h.Rax(), 1u);
        EXPECT_FALSE(Open(h.process, file));
    }
    // A console standard output stays.
    h.PokePointer(h.process->processParameters + (h.Wide() ? 0x28 : 0x1C), 7);
    h.Call("kernel32.dll", "CloseHandle", {0xFFFFFFF5});
    EXPECT_EQ(h.Rax(), h.Wide() ? 0u : 1u);
}

TEST_P(Handles, TheCurrentProcessDuplicatesToARealHandleWithFullAccess) {
    const uint64_t handle = Duplicate(kMinusOne, kMinusOne, kMinusOne, 0, 2);
    const HandleEntry* entry = EmuHandleLookup(h.process, handle);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->object, &h.process->header);
    EXPECT_EQ(entry->access, 0x1F0FFFu);

    const uint64_t thread = Duplicate(kMinusOne, kMinusOne - 1, kMinusOne, 0, 2);
    ASSERT_NE(EmuHandleLookup(h.process, thread), nullptr);
    EXPECT_EQ(EmuHandleLookup(h.process, thread)->object, &h.Acting()->header);
}

TEST_P(Handles, ATargetOfZeroOnlyClosesTheSource) {
    const uint64_t event = NewEvent();
    h.Call("kernel32.dll", "DuplicateHandle", {kMinusOne, event, 0, h.Room(8), 0, 0, 0});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_TRUE(Open(h.process, event));
    h.Call("ntdll.dll", "NtDuplicateObject", {kMinusOne, event, 0, 0, 0, 0, 0});
    EXPECT_EQ(h.Rax(), kStatusInvalidParameter);

    h.Call("kernel32.dll", "DuplicateHandle", {kMinusOne, event, 0, h.Room(8), 0, 0, 1});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_FALSE(Open(h.process, event));
}

TEST_P(Handles, TheNativeCallRefusesAnOutputItCannotRead) {
    const uint64_t event = NewEvent();
    const uint32_t inUse = h.process->handles.inUse;
    h.Call("ntdll.dll", "NtDuplicateObject", {kMinusOne, event, kMinusOne, kUnmapped, 0, 0, 2});
    EXPECT_EQ(h.Rax(), kStatusAccessViolation);
    h.Call("kernel32.dll", "DuplicateHandle", {kMinusOne, event, kMinusOne, kUnmapped, 0, 0, 2});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 998u);
    EXPECT_EQ(h.process->handles.inUse, inUse);
}

TEST_P(Handles, DuplicationAcrossProcessesNeedsDupRightsAndALiveProcess) {
    uint64_t full = 0;
    EmuProcess* second = SecondProcess(&full);
    ASSERT_NE(second, nullptr);
    const uint64_t event = NewEvent();

    // Into the second process and back out of it.
    const uint64_t there = Duplicate(kMinusOne, event, full, 0, 2);
    ASSERT_NE(there, 0u);
    EXPECT_EQ(EmuHandleLookup(second, there)->object, EmuHandleLookup(h.process, event)->object);
    const uint64_t back = Duplicate(full, there, kMinusOne, 0, 2 | 1);
    ASSERT_NE(back, 0u);
    EXPECT_FALSE(Open(second, there)) << "DUPLICATE_CLOSE_SOURCE closed it there";

    struct Case {
        uint64_t processHandle;
        uint64_t status;
        uint32_t error;
    };
    const uint64_t limited = Duplicate(kMinusOne, full, kMinusOne, kProcessQueryInformation, 0);
    ASSERT_NE(limited, 0u);
    for (const Case& c :
         {Case{limited, kStatusAccessDenied, 5}, Case{event, kStatusTypeMismatch, 6},
          Case{0x1234560, kStatusInvalidHandle, 6}}) {
        for (bool asSource : {false, true}) {
            const uint64_t source = asSource ? c.processHandle : kMinusOne;
            const uint64_t target = asSource ? kMinusOne : c.processHandle;
            h.Call("ntdll.dll", "NtDuplicateObject", {source, event, target, h.Room(8), 0, 0, 2});
            EXPECT_EQ(h.Rax(), c.status) << c.processHandle << (asSource ? " as source" : "");
            h.Call("kernel32.dll", "DuplicateHandle", {source, event, target, h.Room(8), 0, 0, 2});
            EXPECT_EQ(h.LastError(), c.error);
        }
    }

    EmuTerminateProcess(second, 0, 0);
    h.Call("ntdll.dll", "NtDuplicateObject", {kMinusOne, event, full, h.Room(8), 0, 0, 2});
    EXPECT_EQ(h.Rax(), kStatusTerminating);
    h.Call("kernel32.dll", "DuplicateHandle", {full, 0x1234560, kMinusOne, h.Room(8), 0, 0, 2});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
}

TEST_P(Handles, AWrittenFileReportsOnlyAtItsLastClose) {
    const uint64_t file = [&] {
        h.Call("kernel32.dll", "CreateFileA",
               {h.Text("C:\\dup.bin"), kGenericWrite, 0, 0, kCreateAlways, 0, 0});
        return h.Rax();
    }();
    ASSERT_NE(file, kMinusOne);
    h.Call("kernel32.dll", "WriteFile", {file, h.Text("abc"), 3, 0, 0});
    ASSERT_EQ(h.Rax(), 1u);
    const uint64_t copy = Duplicate(kMinusOne, file, kMinusOne, 0, 2);
    ASSERT_NE(copy, 0u);
    h.Call("kernel32.dll", "CloseHandle", {file});
    EXPECT_TRUE(h.EventCodes().empty());
    h.Call("kernel32.dll", "CloseHandle", {copy});
    ASSERT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventFileWritten});
    EXPECT_EQ(h.Events()[0]->payload.file.size, 3u);
}

}  // namespace
