// Critical sections in both layouts, with contention between harness
// threads: the waiter's state, the hand-over, FIFO order and the event.
#include <gtest/gtest.h>

#include <utility>

#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

// The record as the guest sees it, whatever the layout.
struct Record {
    uint64_t debugInfo;
    int32_t lockCount;
    uint32_t recursion;
    uint64_t owner;
    uint64_t semaphore;
    uint64_t spinCount;
    bool operator==(const Record&) const = default;
};

struct CriticalSections : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    uint64_t section = h.Room(40);

    Record Read() {
        if (h.Wide())
            return {h.Peek64(section), static_cast<int32_t>(h.Peek32(section + 8)),
                    h.Peek32(section + 12), h.Peek64(section + 16), h.Peek64(section + 24),
                    h.Peek64(section + 32)};
        return {h.Peek32(section), static_cast<int32_t>(h.Peek32(section + 4)),
                h.Peek32(section + 8), h.Peek32(section + 12), h.Peek32(section + 16),
                h.Peek32(section + 20)};
    }
    ApiStatus Do(const char* api, EmuThread* thread = nullptr) {
        if (thread)
            h.ActAs(thread);
        return h.Call("kernel32.dll", api, {section});
    }
    uint32_t Id(EmuThread* thread) const { return thread->threadId; }
};

INSTANTIATE_TEST_SUITE_P(Forms, CriticalSections, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(CriticalSections, EntersByTheOwnerCount) {
    h.Poke(section, Bytes(40, 0xEE));
    EXPECT_EQ(Do("InitializeCriticalSection"), 0);
    const uint64_t debug = Read().debugInfo;
    ASSERT_NE(debug, 0u);
    EXPECT_EQ(Read(), (Record{debug, -1, 0, 0, 0, 0}));
    EXPECT_EQ(Do("EnterCriticalSection"), 0);
    const uint32_t me = Id(h.Acting());
    EXPECT_EQ(Read(), (Record{debug, 0, 1, me, 0, 0}));
    EXPECT_EQ(Do("EnterCriticalSection"), 0);
    EXPECT_EQ(Read(), (Record{debug, 1, 2, me, 0, 0}));
    EXPECT_EQ(Do("TryEnterCriticalSection"), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Read(), (Record{debug, 2, 3, me, 0, 0}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Do("LeaveCriticalSection"), 0);
    EXPECT_EQ(Read(), (Record{debug, -1, 0, 0, 0, 0}));
    const uint32_t inUse = h.process->handles.inUse;
    EXPECT_EQ(Do("DeleteCriticalSection"), 0);
    EXPECT_EQ(Read(), (Record{}));
    EXPECT_EQ(h.process->handles.inUse, inUse) << "nothing to close";

    h.Cpu()->gpr[kCpuRax] = 5;
    EXPECT_EQ(h.Call("kernel32.dll", "InitializeCriticalSectionAndSpinCount", {section, 4000}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_NE(Read().debugInfo, 0u);
    EXPECT_EQ(Read(), (Record{Read().debugInfo, -1, 0, 0, 0, 0}));
    EXPECT_EQ(h.Call("kernel32.dll", "EnterCriticalSection", {kUnmapped}), 30);
    EXPECT_EQ(h.Call("kernel32.dll", "InitializeCriticalSection", {kUnmapped}), 30);
}

TEST_P(CriticalSections, ContentionHandsTheSectionOverInOrder) {
    EmuThread* a = h.mainThread;
    EmuThread* b = h.AddThread();
    EmuThread* c = h.AddThread();
    Do("InitializeCriticalSection");
    EXPECT_EQ(Do("EnterCriticalSection", a), 0);
    EXPECT_EQ(Do("EnterCriticalSection", b), 50);
    EXPECT_EQ(h.State(b), kEmuThreadWaiting);
    EXPECT_EQ(h.Rax(b), 0x103u);
    const Record contended = Read();
    EXPECT_EQ(contended.lockCount, 1);
    EXPECT_EQ(contended.owner, Id(a));
    ASSERT_NE(contended.semaphore, 0u);
    EmuObject* event = EmuHandleLookup(h.process, contended.semaphore)->object;
    EXPECT_EQ(event->type, kEmuTypeEvent);
    EXPECT_EQ(h.Acting()->waitingOn, event);
    EXPECT_EQ(Do("EnterCriticalSection", c), 50);
    EXPECT_EQ(Read().lockCount, 2);

    EXPECT_EQ(Do("LeaveCriticalSection", a), 0);
    EXPECT_EQ(h.State(b), kEmuThreadReady);
    EXPECT_EQ(h.Rax(b), 0u);
    EXPECT_EQ(h.State(c), kEmuThreadWaiting);
    EXPECT_EQ(Read(), (Record{contended.debugInfo, 1, 1, Id(b), contended.semaphore, 0}));
    EXPECT_EQ(Do("LeaveCriticalSection", b), 0);
    EXPECT_EQ(h.State(c), kEmuThreadReady);
    EXPECT_EQ(Read(), (Record{contended.debugInfo, 0, 1, Id(c), contended.semaphore, 0}));

    // No waiter: the leave signals the event; the next contention clears it.
    EXPECT_EQ(Do("LeaveCriticalSection", c), 0);
    EXPECT_EQ(event->signalState, 1);
    EXPECT_EQ(Do("EnterCriticalSection", a), 0);
    EXPECT_EQ(Do("EnterCriticalSection", b), 50);
    EXPECT_EQ(event->signalState, 0);
    EXPECT_EQ(h.State(b), kEmuThreadWaiting);

    // Another thread's TryEnter changes nothing; a leave by a non-owner
    // still releases at a recursion of 1.
    const Record before = Read();
    EXPECT_EQ(Do("TryEnterCriticalSection", c), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(Read(), before);
    EXPECT_EQ(Do("LeaveCriticalSection", c), 0);
    EXPECT_EQ(Read().owner, Id(b));
    const uint32_t inUse = h.process->handles.inUse;
    EXPECT_EQ(Do("DeleteCriticalSection", b), 0);
    EXPECT_EQ(h.process->handles.inUse, inUse - 1) << "the event's handle is closed";
}

// Each section's debug record points back at it and sits in the process's
// list of locks in the order made; a delete unlinks and frees it.
TEST_P(CriticalSections, DebugRecordsLinkIntoTheListOfLocks) {
    const uint64_t other = h.Room(40);
    Do("InitializeCriticalSection");
    h.Call("kernel32.dll", "InitializeCriticalSection", {other});
    const uint64_t first = Read().debugInfo;
    const uint64_t second = h.Wide() ? h.Peek64(other) : h.Peek32(other);
    const uint64_t head = h.process->criticalSectionList;
    ASSERT_NE(head, 0u);
    const uint64_t width = h.Wide() ? 8 : 4;
    auto pointer = [&](uint64_t address) {
        return h.Wide() ? h.Peek64(address) : h.Peek32(address);
    };
    // Type, CreatorBackTraceIndex, CriticalSection, links, then the counts and flags.
    auto link = [&](uint64_t record) { return record + 2 * width; };
    for (const auto& [record, owner] : {std::pair{first, section}, std::pair{second, other}}) {
        EXPECT_EQ(h.Peek32(record), 0u);
        EXPECT_EQ(pointer(record + width), owner);
        const Bytes counts = h.Peek(link(record) + 2 * width, 12);
        EXPECT_EQ(counts, Bytes(12, 0));
    }
    EXPECT_EQ(pointer(head), link(first));
    EXPECT_EQ(pointer(link(first)), link(second));
    EXPECT_EQ(pointer(link(second)), head);
    EXPECT_EQ(pointer(head + width), link(second));
    EXPECT_EQ(pointer(link(second) + width), link(first));
    EXPECT_EQ(pointer(link(first) + width), head);

    EXPECT_EQ(Do("DeleteCriticalSection"), 0);
    EXPECT_EQ(Read(), (Record{}));
    EXPECT_EQ(pointer(head), link(second));
    EXPECT_EQ(pointer(head + width), link(second));
    EXPECT_EQ(pointer(link(second)), head);
    EXPECT_EQ(pointer(link(second) + width), head);
    HeapBlock* block = nullptr;
    HeapLargeBlock* large = nullptr;
    EXPECT_FALSE(EmuHeapFindBusy(h.process->defaultHeap, first, &block, &large));
    EXPECT_TRUE(EmuHeapFindBusy(h.process->defaultHeap, second, &block, &large));
}

TEST_P(CriticalSections, AContendedEnterWithoutAnEventDoesNotWait) {
    EmuThread* b = h.AddThread();
    Do("InitializeCriticalSection");
    Do("EnterCriticalSection");
    EXPECT_EQ(h.Call("kernel32.dll", "CreateMutexA", {0, 0, 0}), 0);
    const uint64_t mutex = h.Rax();
    h.PokePointer(section + (h.Wide() ? 24 : 16), mutex);
    EXPECT_EQ(Do("EnterCriticalSection", b), 50);
    EXPECT_EQ(h.State(b), kEmuThreadRunning);
    EXPECT_EQ(Read().owner, Id(h.mainThread));
    EXPECT_EQ(Read().lockCount, 1);
}

TEST_P(CriticalSections, CountsWrapAsGuestData) {
    Do("InitializeCriticalSection");
    Do("EnterCriticalSection");
    h.Poke32(section + (h.Wide() ? 8 : 4), 0x7FFFFFFF);
    h.Poke32(section + (h.Wide() ? 12 : 8), 0xFFFFFFFF);
    EXPECT_EQ(Do("EnterCriticalSection"), 0);
    EXPECT_EQ(Read().lockCount, INT32_MIN);
    EXPECT_EQ(Read().recursion, 0u);
}

}  // namespace
