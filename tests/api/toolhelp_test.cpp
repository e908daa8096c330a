// Listing processes, threads, modules and heaps in all three forms: toolhelp
// snapshots and their walkers, psapi's EnumProcesses, EnumProcessModules and
// module names, and the predefined processes in every list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/heap.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint32_t kSnapHeapList = 0x1;
constexpr uint32_t kSnapProcess = 0x2;
constexpr uint32_t kSnapThread = 0x4;
constexpr uint32_t kSnapModule = 0x8;
constexpr uint32_t kSnapModule32 = 0x10;

struct ListedProcess {
    uint32_t id;
    uint32_t threads;
    uint32_t parent;
    uint32_t priority;
    std::string name;
};

struct Toolhelp : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Snapshot(uint32_t flags, uint32_t processId = 0) {
        EXPECT_EQ(h.Call("kernel32.dll", "CreateToolhelp32Snapshot", {flags, processId}), 0);
        return h.Rax();
    }
    bool Failed() const { return h.Wide() ? h.Rax() == ~0ull : h.Rax() == 0xFFFFFFFFu; }
    std::string Text(uint64_t address, bool wide) {
        std::string text;
        for (;; address += wide ? 2 : 1) {
            const char c = static_cast<char>(h.Peek(address, 1)[0]);
            if (!c)
                return text;
            text += c;
        }
    }
    // Every entry of the process list through the 8-bit or the wide walker.
    std::vector<ListedProcess> Processes(uint64_t snapshot, bool wide) {
        const uint32_t size = wide ? (h.Wide() ? 568 : 556) : (h.Wide() ? 304 : 296);
        const uint32_t name = h.Wide() ? 44 : 36;
        const uint64_t record = h.Room(size);
        std::vector<ListedProcess> list;
        const char* first = wide ? "Process32FirstW" : "Process32First";
        const char* next = wide ? "Process32NextW" : "Process32Next";
        for (const char* api = first;; api = next) {
            h.Poke32(record, size);
            EXPECT_EQ(h.Call("kernel32.dll", api, {snapshot, record}), 0);
            if (h.Rax() == 0)
                break;
            list.push_back({h.Peek32(record + 8), h.Peek32(record + (h.Wide() ? 28 : 20)),
                            h.Peek32(record + (h.Wide() ? 32 : 24)), h.Peek32(record + (h.Wide() ? 36 : 28)),
                            Text(record + name, wide)});
        }
        EXPECT_EQ(h.LastError(), 18u);
        return list;
    }
    const ListedProcess* Find(const std::vector<ListedProcess>& list, uint32_t id) {
        for (const ListedProcess& entry : list)
            if (entry.id == id)
                return &entry;
        return nullptr;
    }
    uint64_t OpenProcess(uint32_t id, uint32_t access = 0x410) {
        EXPECT_EQ(h.Call("kernel32.dll", "OpenProcess", {access, 0, id}), 0);
        return h.Rax();
    }
    EmuProcess* OtherProcess(const char* image) {
        ProcessCreateRecord record{};
        record.imagePath = image;
        record.parentProcessId = h.process->processId;
        record.priorityClass = 2;
        EmuProcess* process = nullptr;
        EXPECT_EQ(EmuCreateProcess(h.machine, &record, &process, nullptr), 0);
        ThreadCreateRecord thread{};
        thread.process = process;
        thread.startRoutine = process->modules->slots[0].entryPoint;
        EmuThread* first = nullptr;
        EXPECT_EQ(EmuCreateThread(h.machine, &thread, &first), 0);
        process->started = 1;
        h.ClearEvents();
        return process;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Toolhelp, ::testing::ValuesIn(kForms), FormNamer{});

TEST_P(Toolhelp, TheProcessListHoldsThePredefinedProcessesThenTheGuests) {
    const uint64_t snapshot = Snapshot(kSnapProcess);
    ASSERT_FALSE(Failed());
    const std::vector<ListedProcess> list = Processes(snapshot, false);
    ASSERT_EQ(list.size(), 64u + 1u);
    EXPECT_EQ(list[0].name, "[System Process]");
    EXPECT_EQ(list[0].id, 0u);
    EXPECT_EQ(list[0].threads, 1u);
    EXPECT_EQ(list[1].name, "System");
    EXPECT_EQ(list[1].id, 4u);
    EXPECT_EQ(list[5].name, "services.exe");
    EXPECT_EQ(list[5].parent, 28u);
    EXPECT_EQ(list[5].priority, 8u);
    EXPECT_EQ(list[8].name, "AVP.EXE");
    EXPECT_EQ(list[63].name, "explorer.exe");
    EXPECT_EQ(list[63].id, 500u);
    EXPECT_EQ(list[64].id, h.process->processId);
    EXPECT_EQ(list[64].parent, 500u);
    EXPECT_EQ(list[64].threads, 1u);
    // The wide walker sees the same; a second First starts over.
    const std::vector<ListedProcess> wide = Processes(snapshot, true);
    ASSERT_EQ(wide.size(), list.size());
    EXPECT_EQ(wide[63].name, "explorer.exe");

    // A process made from a row shows with its real threads, at its row, once.
    ASSERT_NE(OpenProcess(36), 0u);
    h.AddThread();
    EmuThread* second = h.machine->phantomProcess->firstThread;
    ThreadCreateRecord more{};
    more.process = h.machine->phantomProcess;
    more.startRoutine = 0x401000;
    ASSERT_EQ(EmuCreateThread(h.machine, &more, &second), 0);
    const std::vector<ListedProcess> after = Processes(Snapshot(kSnapProcess), false);
    ASSERT_EQ(after.size(), 65u);
    EXPECT_EQ(after[5].id, 36u);
    EXPECT_EQ(after[5].threads, 2u);
    EXPECT_EQ(after[5].name, "services.exe");
    EXPECT_EQ(after[64].threads, 2u);
}

TEST_P(Toolhelp, WalkersCheckHandleAndSizes) {
    const uint64_t snapshot = Snapshot(kSnapProcess | kSnapThread);
    const uint64_t record = h.Room(600);
    // The 8-bit size is too small for the wide record.
    h.Poke32(record, h.Wide() ? 304 : 296);
    ASSERT_EQ(h.Call("kernel32.dll", "Process32FirstW", {snapshot, record}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 24u);
    h.Poke32(record, 32);
    ASSERT_EQ(h.Call("kernel32.dll", "Thread32First", {snapshot, record}), 0);
    EXPECT_EQ(h.LastError(), 24u) << "exactly 28";
    h.Poke32(record, 28);
    ASSERT_EQ(h.Call("kernel32.dll", "Thread32First", {snapshot, record}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(record + 8), 0u) << "the idle process's thread";
    std::vector<uint32_t> threads;
    while (h.Call("kernel32.dll", "Thread32Next", {snapshot, record}) == 0 && h.Rax())
        threads.push_back(h.Peek32(record + 8));
    ASSERT_EQ(threads.size(), 64u);
    EXPECT_EQ(threads[0], 8u);
    EXPECT_EQ(threads.back(), h.mainThread->threadId);
    // Not a snapshot; no handle; a handle without the read right.
    ASSERT_EQ(h.Call("kernel32.dll", "Process32First", {OpenProcess(h.process->processId), record}), 0);
    EXPECT_EQ(h.LastError(), 6u);
    ASSERT_EQ(h.Call("kernel32.dll", "Module32First", {0x1234, record}), 0);
    EXPECT_EQ(h.LastError(), 6u);
    EmuObject* object = EmuHandleLookup(h.process, snapshot)->object;
    ++object->pointerCount;
    ASSERT_EQ(h.Call("kernel32.dll", "Thread32First", {h.Handle(object, 0x1), record}), 0);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(h.Call("kernel32.dll", "CloseHandle", {snapshot}), 0);
}

TEST_P(Toolhelp, ModulesOfTheCallerAPredefinedIdAndTheOtherBitness) {
    const uint32_t size = h.Wide() ? 568 : 548;
    const uint64_t record = h.Room(1100);
    const uint64_t own = Snapshot(kSnapModule);
    h.Poke32(record, size);
    ASSERT_EQ(h.Call("kernel32.dll", "Module32First", {own, record}), 0);
    ASSERT_EQ(h.Rax(), 1u);
    const uint32_t base = h.Wide() ? 24 : 20;
    EXPECT_EQ(h.Wide() ? h.Peek64(record + base) : h.Peek32(record + base), h.process->imageBase);
    EXPECT_EQ(h.Peek32(record + 12), 0xFFFFu);
    EXPECT_EQ(h.Peek32(record + 8), h.process->processId);
    uint32_t count = 1;
    while (h.Call("kernel32.dll", "Module32Next", {own, record}) == 0 && h.Rax())
        ++count;
    uint32_t loaded = 0;
    for (uint32_t slot = 0; slot < h.process->modules->count; ++slot)
        loaded += h.process->modules->slots[slot].loadCount != 0;
    EXPECT_EQ(count, loaded);

    // services.exe before anyone opened it: one module of its own name.
    const uint64_t services = Snapshot(kSnapModule, 36);
    ASSERT_FALSE(Failed());
    h.Poke32(record, h.Wide() ? 1080 : 1064);
    ASSERT_EQ(h.Call("kernel32.dll", "Module32FirstW", {services, record}), 0);
    ASSERT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Text(record + (h.Wide() ? 48 : 32), true), "services.exe");
    EXPECT_EQ(Text(record + (h.Wide() ? 560 : 544), true), "C:\\WINDOWS\\system32\\services.exe");
    ASSERT_EQ(h.Call("kernel32.dll", "Module32NextW", {services, record}), 0);
    EXPECT_EQ(h.LastError(), 18u);

    // System and the idle process have none.
    Snapshot(kSnapModule | kSnapHeapList, 4);
    EXPECT_TRUE(Failed());
    EXPECT_EQ(h.LastError(), 6u);
    Snapshot(kSnapModule, 4);
    EXPECT_EQ(h.LastError(), 8u);
    Snapshot(kSnapModule, 20);
    EXPECT_EQ(h.LastError(), 5u) << "csrss.exe needs the debug privilege";

    // The other bitness: a 64-bit target refuses a 32-bit caller; a 64-bit
    // caller sees two modules of a 32-bit target unless it asks for them.
    if (GetParam() == Form::X86)
        return;
    EmuProcess* other = OtherProcess(h.Wide() ? "C:\\WINDOWS\\SysWOW64\\cmd.exe"
                                             : "C:\\WINDOWS\\system32\\cmd.exe");
    // One module more than the two a 64-bit caller sees without asking.
    EmuModule* extra = &other->modules->slots[other->modules->count - 1];
    extra->loadCount = 1;
    extra->imageBase = 0x70000000;
    const uint64_t cross = Snapshot(kSnapModule, other->processId);
    if (!h.Wide()) {
        EXPECT_TRUE(Failed());
        EXPECT_EQ(h.LastError(), 87u);
        return;
    }
    count = 0;
    h.Poke32(record, size);
    for (const char* api = "Module32First"; h.Call("kernel32.dll", api, {cross, record}) == 0 && h.Rax();
         api = "Module32Next")
        ++count;
    EXPECT_EQ(count, 2u);
    const uint64_t all = Snapshot(kSnapModule | kSnapModule32, other->processId);
    count = 0;
    for (const char* api = "Module32First"; h.Call("kernel32.dll", api, {all, record}) == 0 && h.Rax();
         api = "Module32Next")
        ++count;
    EXPECT_EQ(count, 3u);
}

TEST_P(Toolhelp, HeapListsGiveTheProcessHeaps) {
    const uint64_t snapshot = Snapshot(kSnapHeapList);
    const uint64_t record = h.Room(32);
    const uint32_t size = h.Wide() ? 32 : 16;
    h.Poke32(record, size + 4);
    ASSERT_EQ(h.Call("kernel32.dll", "Heap32ListFirst", {snapshot, record}), 0);
    EXPECT_EQ(h.LastError(), 24u);
    h.Poke32(record, size);
    ASSERT_EQ(h.Call("kernel32.dll", "Heap32ListFirst", {snapshot, record}), 0);
    ASSERT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(record + (h.Wide() ? 8 : 4)), h.process->processId);
    EXPECT_EQ(h.Wide() ? h.Peek64(record + 16) : h.Peek32(record + 8), h.process->heaps[0]->address);
    EXPECT_EQ(h.Peek32(record + (h.Wide() ? 24 : 12)), 2u);
}

TEST_P(Toolhelp, EnumProcessesGivesThePredefinedIdsFirst) {
    const uint64_t ids = h.Room(4 * 80);
    const uint64_t bytes = h.Room(4);
    ASSERT_EQ(h.Call("psapi.dll", "EnumProcesses", {ids, 12, bytes}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(bytes), 12u);
    EXPECT_EQ(h.Peek(ids, 12), (Bytes{0, 0, 0, 0, 4, 0, 0, 0, 12, 0, 0, 0}));
    ASSERT_NE(OpenProcess(44, 0x1), 0u);
    ASSERT_EQ(h.Call("psapi.dll", "EnumProcesses", {ids, 4 * 80, bytes}), 0);
    EXPECT_EQ(h.Peek32(bytes), 4u * 65);
    EXPECT_EQ(h.Peek32(ids + 4 * 6), 44u) << "the made process once, at its row";
    EXPECT_EQ(h.Peek32(ids + 4 * 63), 500u);
    EXPECT_EQ(h.Peek32(ids + 4 * 64), h.process->processId);
}

TEST_P(Toolhelp, ModuleNamesAndModuleLists) {
    const uint64_t services = OpenProcess(36);
    // Its thread never ran here; the calls would wait for its start.
    h.machine->phantomProcess->started = 1;
    const uint64_t name = h.Room(600);
    ASSERT_EQ(h.Call("psapi.dll", "GetModuleFileNameExA", {services, 0, name, 300}), 0);
    EXPECT_EQ(Text(name, false), "C:\\WINDOWS\\system32\\services.exe");
    EXPECT_EQ(h.Rax(), 32u);
    ASSERT_EQ(h.Call("psapi.dll", "GetModuleBaseNameW", {services, 0, name, 5}), 0);
    EXPECT_EQ(h.Rax(), 4u);
    EXPECT_EQ(Text(name, true), "serv");
    ASSERT_EQ(h.Call("psapi.dll", "GetModuleBaseNameA", {~0ull, h.process->imageBase + 1, name, 5}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    ASSERT_EQ(h.Call("psapi.dll", "GetModuleBaseNameA", {~0ull, 0, name, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    // System's handle: partial copy.
    ASSERT_EQ(h.Call("psapi.dll", "GetModuleFileNameExW", {OpenProcess(4), 0, name, 300}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 299u);
    // A handle without PROCESS_VM_READ.
    ASSERT_EQ(h.Call("psapi.dll", "EnumProcessModules", {OpenProcess(h.process->processId, 0x400), name, 16, name + 400}), 0);
    EXPECT_EQ(h.LastError(), 5u);

    const uint32_t width = h.Wide() ? 8 : 4;
    const uint64_t modules = h.Room(64);
    const uint64_t needed = h.Room(4);
    ASSERT_EQ(h.Call("psapi.dll", "EnumProcessModules", {~0ull, modules, 16, needed}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    uint32_t loaded = 0;
    for (uint32_t slot = 0; slot < h.process->modules->count; ++slot)
        loaded += h.process->modules->slots[slot].loadCount != 0;
    EXPECT_EQ(h.Peek32(needed), width * loaded);
    EXPECT_EQ(h.Wide() ? h.Peek64(modules) : h.Peek32(modules), h.process->imageBase);
    EXPECT_NE(h.Wide() ? h.Peek64(modules + 8) : h.Peek32(modules + 12), 0u) << "16 bytes hold 16 / width";
}

}  // namespace
