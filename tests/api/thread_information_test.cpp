// Thread information, priorities and TLS in all three forms:
// THREAD_BASIC_INFORMATION in both layouts, the query and set classes, the
// priority arithmetic, the per-thread TLS map and DeleteFiber.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint64_t kCurrentThread = ~1ull;
constexpr uint32_t kSeIncreaseBasePriorityPrivilege = 14;

struct ThreadInformation : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    uint32_t Width() const { return h.Wide() ? 8 : 4; }

    // NtQueryInformationThread into fresh room; RAX is the status.
    uint64_t Query(uint32_t infoClass, uint32_t length, uint64_t* buffer, uint64_t* returned,
                   uint64_t handle = kCurrentThread) {
        *buffer = h.Room(64);
        h.Poke(*buffer, Bytes(64, 0xCC));
        *returned = h.Room(4);
        h.Poke32(*returned, 0xEEEEEEEE);
        EXPECT_EQ(h.Call("ntdll.dll", "NtQueryInformationThread",
                         {handle, infoClass, *buffer, length, *returned}),
                  0);
        return h.Rax();
    }
    uint64_t Set(uint32_t infoClass, uint64_t value, uint32_t length) {
        const uint64_t buffer = h.Room(8);
        h.Poke64(buffer, value);
        EXPECT_EQ(h.Call("ntdll.dll", "NtSetInformationThread",
                         {kCurrentThread, infoClass, buffer, length}),
                  0);
        return h.Rax();
    }
    uint32_t TlsSlot(EmuThread* thread, uint32_t index) {
        const uint64_t slots = thread->tebAddress + (h.Wide() ? 0x1480 : 0xE10);
        return h.Peek32(slots + index * Width());
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, ThreadInformation, ::testing::ValuesIn(kForms), FormNamer{});

TEST_P(ThreadInformation, BasicInformationInTheCallersLayout) {
    EmuThread* thread = h.mainThread;
    thread->relativePriority = -2;
    thread->priority = 6;
    const uint32_t size = 5 * Width() + 8;
    uint64_t buffer = 0;
    uint64_t returned = 0;
    for (uint32_t wrong : {size - 1, size + 1}) {
        EXPECT_EQ(Query(0, wrong, &buffer, &returned), 0xC0000004u);
        EXPECT_EQ(h.Peek(buffer, 64), Bytes(64, 0xCC)) << "nothing written";
        EXPECT_EQ(h.Peek32(returned), 0xEEEEEEEEu);
    }
    ASSERT_EQ(Query(0, size, &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(returned), size);
    Bytes expected(64, 0xCC);
    auto put = [&](uint32_t offset, uint64_t value, uint32_t width) {
        std::memcpy(expected.data() + offset, &value, width);
    };
    const uint32_t w = Width();
    put(0, 259, 4);
    if (h.Wide())
        put(4, 0xCCCCCCCC, 4);
    put(w, thread->tebAddress, w);
    put(2 * w, h.process->processId, w);
    put(3 * w, thread->threadId, w);
    put(4 * w, thread->affinity, w);
    put(5 * w, 6, 4);
    put(5 * w + 4, 0xFFFFFFFE, 4);
    if (h.Wide())
        expected[4] = expected[5] = expected[6] = expected[7] = 0;  // the layout's padding
    EXPECT_EQ(h.Peek(buffer, 64), expected);
}

TEST_P(ThreadInformation, QueryClasses) {
    uint64_t buffer = 0;
    uint64_t returned = 0;
    for (uint32_t refused : {2u, 3u, 17u, 19u, 40u}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(Query(refused, 4, &buffer, &returned), 0xC0000003u);
    }
    // ThreadTimes and the other classes answer nothing, successfully.
    EXPECT_EQ(Query(1, 32, &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(returned), 0u);
    EXPECT_EQ(h.Peek(buffer, 8), Bytes(8, 0xCC));
    h.mainThread->startRoutine = 0x401234;
    ASSERT_EQ(Query(9, Width(), &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(buffer), 0x401234u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQueryInformationThread",
                     {kCurrentThread, 9, h.Room(8), Width(), kReadOnly}),
              0);
    EXPECT_EQ(h.Rax(), 0xC0000005u) << "an unwritable ReturnLength";
    EXPECT_EQ(
        h.Call("ntdll.dll", "NtQueryInformationThread", {kCurrentThread, 9, kReadOnly, Width(), 0}),
        0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
}

TEST_P(ThreadInformation, AmILastThreadMarksTheOnlyThread) {
    uint64_t buffer = 0;
    uint64_t returned = 0;
    EmuThread* other = h.AddThread();
    ASSERT_EQ(Query(12, 4, &buffer, &returned, 0x1234), 0u) << "the handle is not looked at";
    EXPECT_EQ(h.Peek32(buffer), 0u);
    EXPECT_FALSE(h.mainThread->flags & kEmuThreadLastThread);
    EmuTerminateThread(other, 0, 0);
    ASSERT_EQ(Query(12, 4, &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(buffer), 1u);
    EXPECT_EQ(h.Peek32(returned), 4u);
    EXPECT_TRUE(h.mainThread->flags & kEmuThreadLastThread);
}

TEST_P(ThreadInformation, SetThreadPriorityClass) {
    struct Case {
        uint32_t value;
        uint32_t status;
    } cases[] = {{0, 0xC000000D}, {1, 0}, {15, 0}, {16, 0xC0000061}, {32, 0xC000000D}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Set(2, c.value, 4), c.status);
    }
    EXPECT_EQ(h.mainThread->priority, 15);
    EXPECT_EQ(Set(2, 5, 8), 0xC0000004u);
    h.process->token->privileges[kSeIncreaseBasePriorityPrivilege] |= kPrivilegeEnabled;
    EXPECT_EQ(Set(2, 16, 4), 0u);
    EXPECT_EQ(h.mainThread->priority, 16);
    EXPECT_EQ(h.mainThread->relativePriority, 0) << "the increment is unchanged";
    const uint64_t noRight = [&] {
        uint64_t handle = 0;
        EmuThread* other = h.AddThread();
        ++other->header.pointerCount;
        EmuHandleInsert(h.process, &other->header, 0x1F03FF & ~0x20u, 0, 0, &handle);
        return handle;
    }();
    EXPECT_EQ(h.Call("ntdll.dll", "NtSetInformationThread", {noRight, 17, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000022u);
}

TEST_P(ThreadInformation, SetBasePriorityClass) {
    ASSERT_EQ(h.process->basePriority, 8);
    EXPECT_EQ(Set(3, 3, 4), 0xC000000Du);
    EXPECT_EQ(Set(3, static_cast<uint32_t>(-16), 4), 0u);
    EXPECT_EQ(h.mainThread->relativePriority, -16);
    EXPECT_EQ(h.mainThread->priority, 1);
    EXPECT_EQ(Set(3, 2, 3), 0xC0000004u);
    h.process->priorityClass = 4;  // realtime: any increment
    h.process->basePriority = 24;
    EXPECT_EQ(Set(3, 5, 4), 0u);
    EXPECT_EQ(h.mainThread->priority, 29);
}

TEST_P(ThreadInformation, StartAddressRoundTripAndQuietClasses) {
    EXPECT_EQ(Set(9, 0x405678, Width()), 0u);
    uint64_t buffer = 0;
    uint64_t returned = 0;
    ASSERT_EQ(Query(9, Width(), &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(buffer), 0x405678u);
    EXPECT_EQ(Set(9, 0x405678, Width() + 1), 0xC0000004u);
    EXPECT_EQ(Set(17, 0, 0), 0u);
    EXPECT_EQ(Set(19, 0, 0), 0xC0000003u);
}

TEST_P(ThreadInformation, PriorityIncrementsAndTheirClamp) {
    struct Case {
        int32_t set;
        int8_t increment;
        uint64_t got;
        uint8_t priority;
    } cases[] = {
        {-15, -16, static_cast<uint64_t>(-15), 1},
        {-16, -16, static_cast<uint64_t>(-15), 1},
        {15, 16, 15, 24},
        {16, 16, 15, 24},
        {7, 7, 7, 15},
        {-8, -8, static_cast<uint64_t>(-8), 1},  // base 8: never 0
        {127, 127, 127, 31},
        {0x1FE, -2, static_cast<uint64_t>(-2), 6},  // only the low byte counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(h.Call("kernel32.dll", "SetThreadPriority",
                         {kCurrentThread, static_cast<uint32_t>(c.set)}),
                  0);
        EXPECT_EQ(h.Rax(), 1u);
        EXPECT_EQ(h.mainThread->relativePriority, c.increment);
        EXPECT_EQ(h.mainThread->priority, c.priority);
        ASSERT_EQ(h.Call("kernel32.dll", "GetThreadPriority", {kCurrentThread}), 0);
        EXPECT_EQ(h.Rax(), c.got);
    }
    uint64_t buffer = 0;
    uint64_t returned = 0;
    ASSERT_EQ(Query(0, 5 * Width() + 8, &buffer, &returned), 0u);
    EXPECT_EQ(h.Peek32(buffer + 5 * Width()), 6u);
    EXPECT_EQ(h.Peek32(buffer + 5 * Width() + 4), 0xFFFFFFFEu);
    EXPECT_EQ(h.Call("kernel32.dll", "GetThreadPriority", {0x1234}), 0);
    EXPECT_EQ(h.Rax(), 0xFFFFFFFFu);
    EXPECT_EQ(h.LastError(), 6u);
}

TEST_P(ThreadInformation, TlsMapsArePerThread) {
    ASSERT_EQ(h.Call("kernel32.dll", "TlsAlloc"), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EmuThread* other = h.AddThread();
    h.ActAs(other);
    ASSERT_EQ(h.Call("kernel32.dll", "TlsAlloc"), 0);
    EXPECT_EQ(h.Rax(), 0u) << "the new thread's map is its own";
    ASSERT_EQ(h.Call("kernel32.dll", "FlsAlloc", {0x401000}), 0);
    EXPECT_EQ(h.Rax(), 1u) << "Fls shares the map";
    ASSERT_EQ(h.Call("kernel32.dll", "TlsSetValue", {1, 0x5151}), 0);
    EXPECT_EQ(TlsSlot(other, 1), 0x5151u);
    EXPECT_EQ(TlsSlot(h.mainThread, 1), 0u);
    ASSERT_EQ(h.Call("kernel32.dll", "FlsGetValue", {1}), 0);
    EXPECT_EQ(h.Rax(), 0x5151u);
}

TEST_P(ThreadInformation, SixtyFourIndexesThenOutOfIndexes) {
    for (uint32_t i = 0; i < 64; ++i) {
        h.Poke32(h.mainThread->tebAddress + (h.Wide() ? 0x1480 : 0xE10) + i * Width(), 0xAA);
        ASSERT_EQ(h.Call("kernel32.dll", "TlsAlloc"), 0);
        ASSERT_EQ(h.Rax(), i);
        EXPECT_EQ(TlsSlot(h.mainThread, i), 0u) << "a new index's slot is cleared";
    }
    ASSERT_EQ(h.Call("kernel32.dll", "TlsSetValue", {40, 0x4040}), 0);
    ASSERT_EQ(h.Call("kernel32.dll", "TlsFree", {40}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(TlsSlot(h.mainThread, 40), 0x4040u) << "freeing leaves the value";
    ASSERT_EQ(h.Call("kernel32.dll", "TlsAlloc"), 0);
    EXPECT_EQ(h.Rax(), 40u);
    ASSERT_EQ(h.Call("kernel32.dll", "TlsAlloc"), 0);
    EXPECT_EQ(h.Rax(), 0xFFFFFFFFu);
    EXPECT_EQ(h.LastError(), 8u);
    ASSERT_EQ(h.Call("kernel32.dll", "TlsFree", {64}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u);
}

TEST_P(ThreadInformation, TlsValuesWithoutTheMap) {
    ASSERT_EQ(h.Call("kernel32.dll", "TlsGetValue", {64}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    ASSERT_EQ(h.Call("kernel32.dll", "TlsSetValue", {64, 1}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    h.Poke32(h.mainThread->tebAddress + (h.Wide() ? 0x1480 : 0xE10) + 5 * Width(), 0x5555);
    ASSERT_EQ(h.Call("kernel32.dll", "TlsGetValue", {5}), 0);
    EXPECT_EQ(h.Rax() & 0xFFFFFFFF, 0x5555u) << "never allocated: the slot all the same";
    EXPECT_EQ(h.LastError(), 0u);
    // An x64 index is the register's low half.
    ASSERT_EQ(h.Call("kernel32.dll", "TlsSetValue", {0xDEAD000000000003, 0x3333}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(TlsSlot(h.mainThread, 3), 0x3333u);
}

TEST_P(ThreadInformation, DeleteFiberFreesOnlyTheBlockItStartsAt) {
    HeapRecord* heap = h.process->defaultHeap;
    ASSERT_NE(heap, nullptr);
    const uint64_t block = EmuHeapAlloc(h.process, heap, 0x100, 0);
    const uint64_t large = EmuHeapAlloc(h.process, heap, heap->largeThreshold + 0x1000, 0);
    ASSERT_NE(block, 0u);
    ASSERT_NE(large, 0u);
    HeapBlock* found = nullptr;
    HeapLargeBlock* foundLarge = nullptr;
    const uint32_t busy = heap->busyCount;
    for (uint64_t ignored : {block + 8, kScratch, uint64_t{0}}) {
        ASSERT_EQ(h.Call("kernel32.dll", "DeleteFiber", {ignored}), 0);
        EXPECT_EQ(heap->busyCount, busy);
    }
    EXPECT_TRUE(EmuHeapFindBusy(heap, block, &found, &foundLarge));
    ASSERT_EQ(h.Call("kernel32.dll", "DeleteFiber", {block}), 0);
    EXPECT_FALSE(EmuHeapFindBusy(heap, block, &found, &foundLarge));
    ASSERT_EQ(h.Call("kernel32.dll", "DeleteFiber", {large}), 0);
    EXPECT_FALSE(EmuHeapFindBusy(heap, large, &found, &foundLarge));
}

}  // namespace
