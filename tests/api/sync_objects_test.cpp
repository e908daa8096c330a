// Events, mutants and semaphores through their native and Win32 handlers, on
// the harness in its three forms.
#include <gtest/gtest.h>

#include <string>

#include "machine/dispatch.h"
#include "machine/host.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint64_t kInfinite = 0xFFFFFFFF;

struct Objects : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    EmuObject* Object(uint64_t handle) { return EmuHandleLookup(h.process, handle)->object; }
    uint64_t Win32(const char* api, Args args) {
        EXPECT_EQ(h.Call("kernel32.dll", api, args), 0) << api;
        return h.Rax();
    }
    void ClearLastError() { h.Poke32(h.Acting()->tebAddress + (h.Wide() ? 0x68 : 0x34), 0); }
    // An OBJECT_ATTRIBUTES naming `name` (or with a null ObjectName).
    uint64_t Attributes(const std::u16string* name) {
        const uint64_t width = h.Wide() ? 8 : 4;
        const uint64_t attributes = h.Room(6 * static_cast<uint32_t>(width));
        h.Poke32(attributes, static_cast<uint32_t>(6 * width));
        if (name) {
            const uint64_t string = h.Room(16);
            const auto bytes = static_cast<uint32_t>(2 * name->size());
            h.Poke32(string, bytes | (bytes + 2) << 16);
            h.PokePointer(string + width, h.WideText(*name));
            h.PokePointer(attributes + 2 * width, string);
        }
        return attributes;
    }
    // A native call's handle out-parameter and what it received.
    uint64_t out = h.Room(8);
    uint64_t Out() { return h.Wide() ? h.Peek64(out) : h.Peek32(out); }
};

INSTANTIATE_TEST_SUITE_P(Forms, Objects, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Objects, NamedMutexesAcrossPrefixes) {
    const uint64_t name = h.Text("Global\\Marker");
    const uint64_t first = Win32("CreateMutexA", {0, 1, name});
    EXPECT_NE(first, 0u);
    EXPECT_EQ(h.LastError(), 0u);
    auto* mutant = reinterpret_cast<EmuMutant*>(Object(first));
    EXPECT_EQ(mutant->owner, h.Acting());
    const uint64_t second = Win32("CreateMutexA", {0, 1, name});
    EXPECT_NE(second, first);
    EXPECT_EQ(Object(second), &mutant->header);
    EXPECT_EQ(h.LastError(), 183u);
    EXPECT_EQ(mutant->recursion, 1u);
    EXPECT_NE(Win32("OpenMutexA", {0x100000, 0, h.Text("Marker")}), 0u);
    EXPECT_EQ(Object(h.Rax()), &mutant->header);

    // An event may carry the mutex's name; a wide name finds the 8-bit one.
    const uint64_t event = Win32("CreateEventA", {0, 0, 0, h.Text("Marker")});
    EXPECT_EQ(h.LastError(), 0u);
    EXPECT_EQ(Object(event)->type, kEmuTypeEvent);
    const uint64_t wide = Win32("CreateEventW", {0, 0, 0, h.WideText(u"MARKER")});
    EXPECT_EQ(h.LastError(), 183u);
    EXPECT_EQ(Object(wide), Object(event));

    ClearLastError();
    EXPECT_EQ(Win32("ReleaseMutex", {Win32("CreateMutexA", {0, 0, 0})}), 0u);
    EXPECT_EQ(h.LastError(), 288u);
}

TEST_P(Objects, EmptyNamesNameNothing) {
    Win32("CreateEventA", {0, 0, 0, 0});
    for (const char* name : {"", "Global\\"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Win32("OpenEventA", {0x1F0003, 0, h.Text(name)}), 0u);
        EXPECT_EQ(h.LastError(), 2u);
    }
}

TEST_P(Objects, NativeCreateAndOpen) {
    const std::u16string name = u"Native";
    EXPECT_EQ(h.Call("ntdll.dll", "NtCreateEvent", {out, 0, Attributes(nullptr), 1, 1}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(Object(Out())->name.length, 0u);
    EXPECT_EQ(reinterpret_cast<EmuEventObject*>(Object(Out()))->manualReset, 0);
    EXPECT_EQ(Object(Out())->signalState, 1);

    EXPECT_EQ(h.Call("ntdll.dll", "NtCreateMutant", {out, 0, Attributes(&name), 1}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    const uint64_t mutant = Out();
    EXPECT_EQ(h.Call("ntdll.dll", "NtCreateMutant", {out, 0, Attributes(&name), 0}), 0);
    EXPECT_EQ(h.Rax(), 0x40000000u);
    EXPECT_EQ(Object(Out()), Object(mutant));
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenMutant", {out, 0x100000, Attributes(&name)}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(Object(Out()), Object(mutant));

    // An unwritable out-pointer creates nothing.
    const uint32_t inUse = h.process->handles.inUse;
    EXPECT_EQ(h.Call("ntdll.dll", "NtCreateSemaphore", {kReadOnly, 0, 0, 1, 2}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    EXPECT_EQ(h.process->handles.inUse, inUse);
    EXPECT_EQ(h.Call("ntdll.dll", "NtOpenEvent", {out, 0x1F0003, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u) << "no OBJECT_ATTRIBUTES";

    // A name of 260 characters is a name; a longer one creates the object
    // unnamed and opens nothing.
    for (const size_t length : {size_t{260}, size_t{261}}) {
        SCOPED_TRACE(length);
        const bool named = length <= 260;
        const std::u16string name(length, u'x');
        EXPECT_EQ(h.Call("ntdll.dll", "NtCreateSemaphore", {out, 0, Attributes(&name), 1, 2}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(Object(Out())->name.length != 0, named);
        EXPECT_EQ(h.Call("ntdll.dll", "NtOpenSemaphore", {out, 0x100000, Attributes(&name)}), 0);
        EXPECT_EQ(h.Rax(), named ? 0u : 0x80000005u);
    }
}

TEST_P(Objects, QueriesByClassAndLength) {
    const uint64_t record = h.Room(8);
    const uint64_t returned = h.Room(4);
    const uint64_t mutex = Win32("CreateMutexA", {0, 1, 0});
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {mutex, 0}), 0);
    h.Poke64(record, ~0ull);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQueryMutant", {mutex, 0, record, 8, returned}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek(record, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0xFF, 0xFF}))
        << "owned twice: -1, owned by the caller, not abandoned; two bytes untouched";
    h.Poke32(returned, 0);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQueryMutant", {mutex, 0, record, 6, returned}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000004u);
    EXPECT_EQ(h.Peek32(returned), 8u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQueryMutant", {mutex, 1, record, 8, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000003u);

    const uint64_t event = Win32("CreateEventA", {0, 1, 1, 0});
    EXPECT_EQ(h.Call("ntdll.dll", "NtQueryEvent", {event, 0, record, 8, 0}), 0);
    EXPECT_EQ(h.Peek(record, 8), (Bytes{0, 0, 0, 0, 1, 0, 0, 0})) << "a manual-reset event, set";
    const uint64_t semaphore = Win32("CreateSemaphoreA", {0, 5, 2, 0});
    EXPECT_NE(semaphore, 0u) << "a count above the maximum is kept";
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySemaphore", {semaphore, 0, record, 8, 0}), 0);
    EXPECT_EQ(h.Peek(record, 8), (Bytes{5, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySemaphore", {event, 0, record, 8, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000024u);
}

TEST_P(Objects, SetEventWakesByKind) {
    EmuThread* waiters[] = {h.AddThread(), h.AddThread()};
    const uint64_t event = Win32("CreateEventA", {0, 0, 0, 0});
    for (EmuThread* waiter : waiters) {
        h.ActAs(waiter);
        EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {event, kInfinite}), 50);
    }
    h.ActAs(h.mainThread);
    EXPECT_EQ(Win32("SetEvent", {event}), 1u);
    EXPECT_EQ(h.State(waiters[0]), kEmuThreadReady);
    EXPECT_EQ(h.Rax(waiters[0]), 0u);
    EXPECT_EQ(h.State(waiters[1]), kEmuThreadWaiting);
    EXPECT_EQ(Object(event)->signalState, 0);
    EXPECT_EQ(Win32("SetEvent", {event}), 1u);
    EXPECT_EQ(h.State(waiters[1]), kEmuThreadReady);

    // A mutex handle: FALSE, and the last error stays.
    const uint64_t mutex = Win32("CreateMutexA", {0, 0, 0});
    h.Poke32(h.Acting()->tebAddress + (h.Wide() ? 0x68 : 0x34), 1234);
    EXPECT_EQ(Win32("SetEvent", {mutex}), 0u);
    EXPECT_EQ(h.LastError(), 1234u);
    EXPECT_EQ(Win32("ResetEvent", {event}), 1u);
}

TEST_P(Objects, ReleaseSemaphoreCountsAndLimits) {
    EmuThread* waiter = h.AddThread();
    const uint64_t semaphore = Win32("CreateSemaphoreA", {0, 0, 3, 0});
    h.ActAs(waiter);
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {semaphore, kInfinite}), 50);
    h.ActAs(h.mainThread);
    const uint64_t previous = h.Room(4);
    h.Poke32(previous, 77);
    EXPECT_EQ(Win32("ReleaseSemaphore", {semaphore, 0, previous}), 1u);
    EXPECT_EQ(h.Peek32(previous), 0u);
    EXPECT_EQ(h.State(waiter), kEmuThreadWaiting) << "a release of 0 wakes none";
    EXPECT_EQ(Win32("ReleaseSemaphore", {semaphore, 2, previous}), 1u);
    EXPECT_EQ(h.State(waiter), kEmuThreadReady);
    auto* object = reinterpret_cast<EmuSemaphore*>(Object(semaphore));
    EXPECT_EQ(object->count, 1u) << "the woken waiter took one unit";

    const struct {
        int32_t release;
        uint32_t error;
    } failures[] = {{3, 298}, {-1, 31}};
    for (const auto& row : failures) {
        EXPECT_EQ(Win32("ReleaseSemaphore", {semaphore, static_cast<uint32_t>(row.release), 0}), 0u);
        EXPECT_EQ(h.LastError(), row.error);
        EXPECT_EQ(object->count, 1u);
    }
    // At the largest count the sum does not wrap to 0.
    const uint64_t full = Win32("CreateSemaphoreA", {0, 0xFFFFFFFF, 0xFFFFFFFF, 0});
    EXPECT_EQ(Win32("ReleaseSemaphore", {full, 1, 0}), 0u);
    EXPECT_EQ(h.LastError(), 298u);
    EXPECT_EQ(reinterpret_cast<EmuSemaphore*>(Object(full))->count, 0xFFFFFFFFu);
}

TEST_P(Objects, CreateMutexTracesOnlyUnderTheTraceMode) {
    const uint64_t name = h.Text("Traced");
    Win32("CreateMutexA", {0, 0, name});
    EXPECT_EQ(h.process->traceCount, 0u);
    h.machine->runMode = kRunTrace;
    Win32("CreateMutexA", {0, 0, name});
    Win32("CreateMutexA", {0, 0, 0});
    ASSERT_EQ(h.process->traceCount, 4u);
    const char text[] = "Traced";
    EXPECT_EQ(h.process->traceWords[0], 0x105C);
    EXPECT_EQ(h.process->traceWords[1], EmuTraceHash(reinterpret_cast<const uint8_t*>(text), 6));
    EXPECT_EQ(h.process->traceWords[2], 0x105C);
    EXPECT_EQ(h.process->traceWords[3], 0);
    h.machine->runMode = 0;
}

}  // namespace
