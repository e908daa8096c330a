// Events, waits with and without time-outs, the delay scale, delays, the
// system time and critical sections.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "nt/file.h"
#include "nt/registry.h"
#include "nt/sync.h"
#include "tests/support/standin_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using scx_test::NtName;

LARGE_INTEGER Relative(std::chrono::milliseconds wait) {
    LARGE_INTEGER time{};
    time.QuadPart = -static_cast<LONGLONG>(wait.count()) * 10000;
    return time;
}

HANDLE NewEvent(EVENT_TYPE type, bool signalled, ACCESS_MASK access = EVENT_ALL_ACCESS) {
    HANDLE event = nullptr;
    EXPECT_EQ(NtCreateEvent(&event, access, nullptr, type, signalled ? TRUE_B : FALSE_B),
              STATUS_SUCCESS);
    return event;
}

class StandInSync : public ::testing::Test {
protected:
    scx_test::TempStandInRoot root_;
};

TEST_F(StandInSync, NotificationAndSynchronisationEvents) {
    LARGE_INTEGER now{};
    HANDLE notification = NewEvent(NotificationEvent, true);
    HANDLE synchronisation = NewEvent(SynchronizationEvent, true);
    // A notification event stays set; a synchronisation event lets one wait through.
    EXPECT_EQ(NtWaitForSingleObject(notification, FALSE_B, &now), STATUS_WAIT_0);
    EXPECT_EQ(NtWaitForSingleObject(notification, FALSE_B, &now), STATUS_WAIT_0);
    EXPECT_EQ(NtWaitForSingleObject(synchronisation, FALSE_B, &now), STATUS_WAIT_0);
    EXPECT_EQ(NtWaitForSingleObject(synchronisation, FALSE_B, &now), STATUS_TIMEOUT);

    LONG previous = 7;
    EXPECT_EQ(NtResetEvent(notification, &previous), STATUS_SUCCESS);
    EXPECT_EQ(previous, 1);
    EXPECT_EQ(NtWaitForSingleObject(notification, TRUE_B, &now), STATUS_TIMEOUT);
    EXPECT_EQ(NtSetEvent(notification, &previous), STATUS_SUCCESS);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(NtClearEvent(notification), STATUS_SUCCESS);
    EXPECT_EQ(NtWaitForSingleObject(notification, FALSE_B, &now), STATUS_TIMEOUT);

    // Rights are checked.
    HANDLE query_only = NewEvent(NotificationEvent, true, EVENT_QUERY_STATE);
    EXPECT_EQ(NtSetEvent(query_only, nullptr), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtWaitForSingleObject(query_only, FALSE_B, &now), STATUS_ACCESS_DENIED);
    HANDLE key = nullptr;
    ASSERT_EQ(scx_test::OpenKey(u"\\Registry\\Machine", &key, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(NtWaitForSingleObject(key, FALSE_B, &now), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(NtSetEvent(key, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(NtWaitForSingleObject(reinterpret_cast<HANDLE>(4000), FALSE_B, &now),
              STATUS_INVALID_HANDLE);
    HANDLE bad = nullptr;
    EXPECT_EQ(NtCreateEvent(&bad, EVENT_ALL_ACCESS, nullptr, static_cast<EVENT_TYPE>(2), FALSE_B),
              STATUS_INVALID_PARAMETER);
    for (HANDLE handle : {notification, synchronisation, query_only, key}) {
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(StandInSync, WaitForMultipleObjects) {
    LARGE_INTEGER now{};
    HANDLE events[3] = {NewEvent(SynchronizationEvent, false), NewEvent(SynchronizationEvent, true),
                        NewEvent(NotificationEvent, true)};
    // Any: the lowest signalled index, and only that one is acquired.
    EXPECT_EQ(NtWaitForMultipleObjects(3, events, WaitAny, TRUE_B, &now), STATUS_WAIT_0 + 1);
    EXPECT_EQ(NtWaitForMultipleObjects(3, events, WaitAny, TRUE_B, &now), STATUS_WAIT_0 + 2);
    // All: nothing is taken until every one is signalled.
    EXPECT_EQ(NtWaitForMultipleObjects(3, events, WaitAll, FALSE_B, &now), STATUS_TIMEOUT);
    NtSetEvent(events[0], nullptr);
    NtSetEvent(events[1], nullptr);
    EXPECT_EQ(NtWaitForMultipleObjects(3, events, WaitAll, FALSE_B, &now), STATUS_WAIT_0);
    EXPECT_EQ(NtWaitForMultipleObjects(2, events, WaitAny, FALSE_B, &now), STATUS_TIMEOUT);

    HANDLE twice[2] = {events[2], events[2]};
    EXPECT_EQ(NtWaitForMultipleObjects(2, twice, WaitAll, FALSE_B, &now), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NtWaitForMultipleObjects(2, twice, WaitAny, FALSE_B, &now), STATUS_WAIT_0);
    EXPECT_EQ(NtWaitForMultipleObjects(0, events, WaitAny, FALSE_B, &now),
              STATUS_INVALID_PARAMETER_1);
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, events[2]);
    EXPECT_EQ(NtWaitForMultipleObjects(static_cast<ULONG>(many.size()), many.data(), WaitAny,
                                       FALSE_B, &now),
              STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(NtWaitForMultipleObjects(1, events, static_cast<WAIT_TYPE>(5), FALSE_B, &now),
              STATUS_INVALID_PARAMETER_3);
    for (HANDLE event : events) {
        EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
    }
}

TEST_F(StandInSync, TimeOutsAndOtherThreads) {
    HANDLE event = NewEvent(NotificationEvent, false);
    // A relative time-out waits at least that long.
    LARGE_INTEGER wait = Relative(std::chrono::milliseconds(30));
    auto start = Clock::now();
    EXPECT_EQ(NtWaitForSingleObject(event, FALSE_B, &wait), STATUS_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    // An absolute one too; one in the past ends at once.
    LARGE_INTEGER at{};
    ASSERT_EQ(NtQuerySystemTime(&at), STATUS_SUCCESS);
    at.QuadPart += 300000;  // 30 ms
    start = Clock::now();
    EXPECT_EQ(NtWaitForSingleObject(event, FALSE_B, &at), STATUS_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(25));
    at.QuadPart -= 10000000;
    EXPECT_EQ(NtWaitForSingleObject(event, FALSE_B, &at), STATUS_TIMEOUT);

    // Without a time-out, a wait ends when another thread sets the event.
    std::thread setter([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        NtSetEvent(event, nullptr);
    });
    EXPECT_EQ(NtWaitForSingleObject(event, TRUE_B, nullptr), STATUS_WAIT_0);
    setter.join();
    EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
}

TEST_F(StandInSync, TheDelayScaleShortensDelaysAndTimeOuts) {
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    HANDLE event = NewEvent(NotificationEvent, false);
    LARGE_INTEGER long_wait = Relative(std::chrono::seconds(30));
    const auto start = Clock::now();
    EXPECT_EQ(NtDelayExecution(FALSE_B, &long_wait), STATUS_SUCCESS);
    EXPECT_EQ(NtWaitForSingleObject(event, TRUE_B, &long_wait), STATUS_TIMEOUT);
    HANDLE events[1] = {event};
    EXPECT_EQ(NtWaitForMultipleObjects(1, events, WaitAny, TRUE_B, &long_wait), STATUS_TIMEOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(NtClose(event), STATUS_SUCCESS);

    // A thousandth: the 30 seconds of a countdown pass in 30 milliseconds.
    root_.WriteMachineFile("settings", "delay-scale = 0.001\n");
    const auto scaled = Clock::now();
    EXPECT_EQ(NtDelayExecution(FALSE_B, &long_wait), STATUS_SUCCESS);
    EXPECT_GE(Clock::now() - scaled, std::chrono::milliseconds(30));
    EXPECT_LT(Clock::now() - scaled, std::chrono::seconds(10));

    // Nonsense keeps the scale at 1.
    root_.WriteMachineFile("settings", "delay-scale = -2\n");
    LARGE_INTEGER short_wait = Relative(std::chrono::milliseconds(20));
    const auto unscaled = Clock::now();
    EXPECT_EQ(NtDelayExecution(FALSE_B, &short_wait), STATUS_SUCCESS);
    EXPECT_GE(Clock::now() - unscaled, std::chrono::milliseconds(20));
    EXPECT_EQ(NtDelayExecution(FALSE_B, nullptr), STATUS_ACCESS_VIOLATION);
}

TEST_F(StandInSync, FilesAreSignalledWhenTheirIoIsDone) {
    HANDLE file = nullptr;
    ASSERT_EQ(scx_test::Create(u"\\??\\C:\\io.bin", &file, GENERIC_READ | GENERIC_WRITE, 0,
                               FILE_CREATE, 0),
              STATUS_SUCCESS);
    HANDLE event = NewEvent(NotificationEvent, true);
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at{};
    ASSERT_EQ(NtWriteFile(file, event, nullptr, nullptr, &io, "abc", 3, &at, nullptr),
              STATUS_SUCCESS);
    LARGE_INTEGER now{};
    EXPECT_EQ(NtWaitForSingleObject(event, FALSE_B, &now), STATUS_WAIT_0);
    EXPECT_EQ(NtWaitForSingleObject(file, FALSE_B, &now), STATUS_WAIT_0);
    // Nothing pends on a file, so cancelling finds nothing to do.
    EXPECT_EQ(NtCancelIoFile(file, &io), STATUS_SUCCESS);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(NtCancelIoFile(event, &io), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

TEST_F(StandInSync, NamedEvents) {
    NtName name(u"\\BaseNamedObjects\\ready");
    name.attributes.Attributes |= OBJ_OPENIF;
    HANDLE first = nullptr;
    ASSERT_EQ(NtCreateEvent(&first, EVENT_ALL_ACCESS, &name.attributes, NotificationEvent, FALSE_B),
              STATUS_SUCCESS);
    HANDLE second = nullptr;
    ASSERT_EQ(
        NtCreateEvent(&second, EVENT_ALL_ACCESS, &name.attributes, NotificationEvent, FALSE_B),
        STATUS_OBJECT_NAME_EXISTS);
    ASSERT_EQ(NtSetEvent(first, nullptr), STATUS_SUCCESS);
    LARGE_INTEGER now{};
    EXPECT_EQ(NtWaitForSingleObject(second, FALSE_B, &now), STATUS_WAIT_0);
    name.attributes.Attributes &= ~OBJ_OPENIF;
    HANDLE third = nullptr;
    EXPECT_EQ(NtCreateEvent(&third, EVENT_ALL_ACCESS, &name.attributes, NotificationEvent, FALSE_B),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(NtClose(first), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(second), STATUS_SUCCESS);
}

TEST_F(StandInSync, SystemTime) {
    LARGE_INTEGER time{};
    ASSERT_EQ(NtQuerySystemTime(&time), STATUS_SUCCESS);
    const int64_t unix_seconds = time.QuadPart / 10000000 - 11644473600LL;
    EXPECT_LT(std::abs(unix_seconds - static_cast<int64_t>(std::time(nullptr))), 5);
    EXPECT_EQ(NtQuerySystemTime(nullptr), STATUS_ACCESS_VIOLATION);
}

TEST(StandInCriticalSection, NestsAndExcludes) {
    RTL_CRITICAL_SECTION section;
    ASSERT_EQ(RtlInitializeCriticalSection(&section), STATUS_SUCCESS);
    ASSERT_EQ(RtlEnterCriticalSection(&section), STATUS_SUCCESS);
    ASSERT_EQ(RtlEnterCriticalSection(&section), STATUS_SUCCESS);
    EXPECT_EQ(section.RecursionCount, 2);
    // Another thread cannot leave what this one holds.
    std::thread([&] {
        EXPECT_EQ(RtlLeaveCriticalSection(&section), STATUS_INVALID_PARAMETER);
    }).join();
    EXPECT_EQ(RtlLeaveCriticalSection(&section), STATUS_SUCCESS);
    EXPECT_EQ(RtlLeaveCriticalSection(&section), STATUS_SUCCESS);
    EXPECT_EQ(RtlLeaveCriticalSection(&section), STATUS_INVALID_PARAMETER);

    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                RtlEnterCriticalSection(&section);
                counter = counter + 1;
                RtlLeaveCriticalSection(&section);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(RtlDeleteCriticalSection(&section), STATUS_SUCCESS);
    EXPECT_EQ(RtlEnterCriticalSection(&section), STATUS_INVALID_PARAMETER);
}

// The owner is the id of the thread that entered, in a forked child too.
TEST(StandInCriticalSection, TheOwnerIsTheEnteringThread) {
    const auto owner = [] {
        RTL_CRITICAL_SECTION section;
        RtlInitializeCriticalSection(&section);
        RtlEnterCriticalSection(&section);
        const bool own = section.OwningThread ==
                         reinterpret_cast<HANDLE>(static_cast<uintptr_t>(syscall(SYS_gettid)));
        RtlLeaveCriticalSection(&section);
        RtlDeleteCriticalSection(&section);
        return own;
    };
    EXPECT_TRUE(owner());
    bool in_thread = false;
    std::thread([&] { in_thread = owner(); }).join();
    EXPECT_TRUE(in_thread);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(owner() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
