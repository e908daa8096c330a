// Version, system information, debugger probe, locale and identity handlers
// on the harness.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/api_ids.h"
#include "machine/objects.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr char kKernel32[] = "kernel32.dll";
constexpr char kAdvapi32[] = "advapi32.dll";

struct System : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Handle(EmuObject* object, uint32_t access) {
        ++object->pointerCount;
        uint64_t handle = 0;
        EXPECT_EQ(EmuHandleInsert(h.process, object, access, 0, h.process->processId, &handle), 0);
        return handle;
    }
    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }
};

INSTANTIATE_TEST_SUITE_P(Forms, System, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(System, VersionExTakesOnlyItsOwnSizes) {
    EXPECT_EQ(h.Invoke(kKernel32, "GetVersion"), 0);
    EXPECT_EQ(h.Rax(), 0x0A280105u);
    const struct {
        const char* api;
        uint32_t size;
        bool taken;
    } cases[] = {
        {"GetVersionExA", 0, false},   {"GetVersionExA", 148, true},  {"GetVersionExA", 152, false},
        {"GetVersionExA", 156, true},  {"GetVersionExA", 276, false}, {"GetVersionExA", 284, false},
        {"GetVersionExW", 0, false},   {"GetVersionExW", 148, false}, {"GetVersionExW", 156, false},
        {"GetVersionExW", 276, true},  {"GetVersionExW", 284, true},  {"GetVersionExW", 152, false},
    };
    for (const auto& c : cases) {
        const bool wide = c.api[12] == 'W';
        const uint64_t record = h.Room(300);
        h.Poke(record, Bytes(300, 0xEE));
        h.Poke32(record, c.size);
        ASSERT_EQ(h.Invoke(kKernel32, c.api, {record}), 0);
        EXPECT_EQ(h.Rax(), c.taken ? 1u : 0u) << c.api << " " << c.size;
        if (!c.taken) {
            EXPECT_EQ(h.LastError(), 122u);
            EXPECT_EQ(h.Peek(record + 4, 1), Bytes{0xEE});
            continue;
        }
        const Bytes bytes = h.Peek(record, 300);
        auto word = [&](size_t at) { return bytes[at] | bytes[at + 1] << 8; };
        EXPECT_EQ(h.Peek32(record + 4), 5u);
        EXPECT_EQ(h.Peek32(record + 8), 1u);
        EXPECT_EQ(h.Peek32(record + 12), 2600u);
        EXPECT_EQ(h.Peek32(record + 16), 2u);
        const size_t unit = wide ? 2 : 1;
        std::string servicePack;
        for (size_t i = 0; i < 128; ++i) {
            if (bytes[20 + unit * i])
                servicePack += static_cast<char>(bytes[20 + unit * i]);
        }
        EXPECT_EQ(servicePack, "Service Pack 2");
        const size_t tail = 20 + 128 * unit;  // wServicePackMajor
        if (c.size == tail) {
            EXPECT_EQ(bytes[tail], 0xEE) << "the short form ends at szCSDVersion";
        } else {
            EXPECT_EQ(word(tail), 2);
            EXPECT_EQ(word(tail + 2), 0);
            EXPECT_EQ(word(tail + 4), 0x100);
            EXPECT_EQ(bytes[tail + 6], 1);
            EXPECT_EQ(bytes[tail + 7], 0);
            EXPECT_EQ(bytes[tail + 8], 0xEE);
        }
    }
}

TEST_P(System, ProcessListBoundAndEntries) {
    const uint64_t length = h.Room(4);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {5, 0, 0, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000004u);
    const uint32_t fixed = h.Wide() ? 256 : 184;
    const uint32_t thread = h.Wide() ? 80 : 64;
    const uint64_t n = h.machine->liveProcesses + 64;
    const uint64_t extra = h.machine->liveThreads - h.machine->liveProcesses;
    const uint32_t bound = h.Peek32(length);
    EXPECT_EQ(bound, n * (fixed + thread) + (n - 1) * 512 + extra * thread);
    // A live process whose threads have all ended adds no negative thread term.
    const uint32_t liveThreads = h.machine->liveThreads;
    h.machine->liveThreads = 0;
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {5, 0, 0, length}), 0);
    EXPECT_EQ(h.Peek32(length), n * (fixed + thread) + (n - 1) * 512);
    h.machine->liveThreads = liveThreads;

    EmuThread* second = h.AddThread();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {53, h.Room(4), bound, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000004u) << "a new thread raises the bound";
    const uint32_t grown = h.Peek32(length);
    EXPECT_EQ(grown, bound + thread);

    const uint64_t list = h.Room(grown);
    const uint64_t upper = h.Wide() ? 0xFFFFFFFF00000000ull : 0;
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {5, list, upper | (grown - 1), length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000004u) << "a ULONG length";
    ASSERT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {5, list, grown, length}), 0);
    ASSERT_EQ(h.Rax(), 0u);
    // The idle entry: one thread, no name.
    EXPECT_EQ(h.Peek32(list), fixed + thread);
    EXPECT_EQ(h.Peek32(list + 4), 1u);
    // Then the 63 predefined processes, System first: one thread each.
    const uint64_t system = list + fixed + thread;
    const uint32_t id = h.Wide() ? 80 : 68;
    EXPECT_EQ(h.Peek32(system), fixed + thread + 512);
    EXPECT_EQ(Pointer(system + id), 4u);
    EXPECT_EQ(h.Peek32(system + 4), 1u);
    EXPECT_EQ(h.Peek32(system + (h.Wide() ? 72 : 64)), 8u);
    EXPECT_EQ(h.Peek32(system + (h.Wide() ? 96 : 76)), 32u);
    EXPECT_EQ(Pointer(system + fixed + (h.Wide() ? 48 : 36)), 8u);
    EXPECT_EQ(h.Peek32(system + fixed + (h.Wide() ? 56 : 40)), 8u);
    EXPECT_EQ(h.Peek(system + fixed + thread, 14),
              (Bytes{'S', 0, 'y', 0, 's', 0, 't', 0, 'e', 0, 'm', 0, 0, 0}));
    uint64_t entry = system;
    for (int row = 1; row < 64; ++row)
        entry += h.Peek32(entry);
    EXPECT_EQ(h.Peek32(entry), 0u) << "the last entry";
    EXPECT_EQ(h.Peek32(entry + 4), 2u);
    EXPECT_EQ(Pointer(entry + id), h.process->processId);
    EXPECT_EQ(Pointer(entry + id + (h.Wide() ? 8 : 4)), h.process->parentProcessId);
    EXPECT_EQ(h.Peek32(entry + (h.Wide() ? 72 : 64)), h.process->basePriority);
    EXPECT_EQ(h.Peek32(entry + (h.Wide() ? 96 : 76)), h.process->handles.inUse);
    const uint64_t records = entry + fixed;
    const uint32_t client = h.Wide() ? 40 : 32;
    EXPECT_EQ(Pointer(records + client), h.process->processId);
    EXPECT_EQ(Pointer(records + client + (h.Wide() ? 8 : 4)), h.mainThread->threadId);
    EXPECT_EQ(Pointer(records + thread + client + (h.Wide() ? 8 : 4)), second->threadId);
    EXPECT_EQ(h.Peek32(records + (h.Wide() ? 56 : 40)), h.mainThread->priority);
    // ImageName points at the name area after the threads.
    const char* path = h.process->imagePath;
    const std::string name = std::strrchr(path, '\\') + 1;
    const uint64_t area = records + 2 * thread;
    EXPECT_EQ(h.Peek32(entry + 56), (2 * name.size()) | (2 * name.size() + 2) << 16);
    EXPECT_EQ(Pointer(entry + 56 + (h.Wide() ? 8 : 4)), area);
    std::string listed;
    const Bytes text = h.Peek(area, 2 * name.size() + 2);
    for (size_t i = 0; i < text.size(); i += 2)
        listed += static_cast<char>(text[i]);
    EXPECT_EQ(listed, name + '\0');
}

TEST_P(System, OtherInformationClasses) {
    const uint64_t length = h.Room(4);
    const uint64_t buffer = h.Room(8);
    h.Poke32(buffer, 0xEEEEEEEE);
    EXPECT_EQ(h.Call("ntdll.dll", "ZwQuerySystemInformation", {11, buffer, 3, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000004u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {11, buffer, 4, length}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek32(buffer), 0u);
    EXPECT_EQ(h.Peek32(length), 4u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {11, kReadOnly, 4, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    h.Poke32(length, 77);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {72, buffer, 8, length}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000003u);
    EXPECT_EQ(h.Peek32(length), 77u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {71, buffer, 8, length}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek32(length), 0u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemInformation", {0, buffer, 8, kReadOnly}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
}

TEST_P(System, CheckRemoteDebuggerPresentByHandle) {
    const uint64_t out = h.Room(4);
    const uint64_t self = h.Wide() ? ~0ull : 0xFFFFFFFFu;
    h.Poke32(out, 7);
    EXPECT_EQ(h.Call(kKernel32, "CheckRemoteDebuggerPresent", {self, out}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(out), 0u);

    const uint64_t query = Handle(&h.process->header, 0x400);
    EmuThread* debugger = h.AddThread();
    h.process->debugPort = debugger;
    EXPECT_EQ(h.Call(kKernel32, "CheckRemoteDebuggerPresent", {query, out}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(out), 1u);
    h.process->debugPort = nullptr;

    const struct {
        uint64_t handle;
        uint64_t out;
        uint32_t error;
    } failures[] = {
        {0, out, 87},
        {self, 0, 87},
        {0x7FFC, out, 6},
        {Handle(&h.mainThread->header, 0x1F03FF), out, 6},
        {Handle(&h.process->header, 0x1F0FFF & ~0x400u), out, 5},
    };
    for (const auto& f : failures) {
        EXPECT_EQ(h.Call(kKernel32, "CheckRemoteDebuggerPresent", {f.handle, f.out}), 0);
        EXPECT_EQ(h.Rax(), 0u) << f.handle;
        EXPECT_EQ(h.LastError(), f.error) << f.handle;
    }
    EXPECT_EQ(h.Call(kKernel32, "CheckRemoteDebuggerPresent", {self, kReadOnly}), 30);
}

TEST_P(System, SetThreadLocaleWritesTheTeb) {
    const uint64_t field = h.Acting()->tebAddress + (h.Wide() ? 0x108 : 0xC4);
    EXPECT_EQ(h.Peek32(field), 1033u);
    EXPECT_EQ(h.Call(kKernel32, "SetThreadLocale", {0x419}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(field), 0x419u);
}

TEST_P(System, ComputerAndUserNames) {
    const uint64_t size = h.Room(4);
    const uint64_t buffer = h.Room(64);
    h.Poke32(size, 5);
    EXPECT_EQ(h.Call(kKernel32, "GetComputerNameA", {buffer, size}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 111u);
    EXPECT_EQ(h.Peek32(size), 5u);
    h.Poke32(size, 16);
    EXPECT_EQ(h.Call(kKernel32, "GetComputerNameA", {buffer, size}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(size), 5u);
    EXPECT_EQ(h.Peek(buffer, 6), (Bytes{'K', 'O', 'R', 'V', 'A', 0}));
    h.Poke32(size, 6);
    EXPECT_EQ(h.Call(kKernel32, "GetComputerNameW", {buffer, size}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek(buffer, 12), (Bytes{'K', 0, 'O', 0, 'R', 0, 'V', 0, 'A', 0, 0, 0}));

    // A longer configured name is cut to 15 characters.
    h.machine->settings.computerName = "ABCDEFGHIJKLMNOPQRST";
    h.Poke32(size, 16);
    EXPECT_EQ(h.Call(kKernel32, "GetComputerNameA", {buffer, size}), 0);
    EXPECT_EQ(h.Peek32(size), 15u);
    EXPECT_EQ(h.Peek(buffer, 16), (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 0}));

    for (const uint32_t given : {13u, 40000u}) {
        h.Poke32(size, given);
        EXPECT_EQ(h.Call(kAdvapi32, "GetUserNameA", {buffer, size}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 122u);
        EXPECT_EQ(h.Peek32(size), 14u);
    }
    h.Poke32(size, 14);
    EXPECT_EQ(h.Call(kAdvapi32, "GetUserNameW", {buffer, size}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek(buffer, 28)[26], 0);
    EXPECT_EQ(h.Peek(buffer, 4), (Bytes{'A', 0, 'd', 0}));
}

TEST_P(System, HardwareProfiles) {
    const uint64_t record = h.Room(256);
    h.Poke(record, Bytes(256, 0xEE));
    EXPECT_EQ(h.Call(kAdvapi32, "GetCurrentHwProfileA", {record}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    Bytes a = h.Peek(record, 124);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&a[4])), "{0f694440-6A70-11db-8eb3-806e6f6e6963}");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&a[43])), "Undocked Profile");
    EXPECT_EQ(a[122], 0);
    EXPECT_EQ(a[123], 0xEE);
    h.Poke(record, Bytes(256, 0xEE));
    EXPECT_EQ(h.Call(kAdvapi32, "GetCurrentHwProfileW", {record}), 0);
    const Bytes w = h.Peek(record, 243);
    EXPECT_EQ(w[4], '{');
    EXPECT_EQ(w[5], 0);
    EXPECT_EQ(w[82], 'U');
    EXPECT_EQ(w[241], 0);
    EXPECT_EQ(w[242], 0xEE);
}

}  // namespace
