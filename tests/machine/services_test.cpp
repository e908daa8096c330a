// The service manager: loading from the registry, image paths, the registry
// mirror and its quotas, replacement, known names, handle closes and
// enumeration entries, with the entry layouts checked against the mingw-w64
// cross compilers' headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "machine/services.h"
#include "tests/machine/support/cross_compile.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Peek;
using machinetest::Poke;
using machinetest::TestMachine;

uint32_t Len(const char* text) {
    return static_cast<uint32_t>(std::strlen(text));
}

struct Services : ::testing::Test {
    TestMachine test;
    EmuMachine* machine = test.machine;
    RegRoot* root = &machine->registry;
    EmuProcess* process = test.NewProcess();

    SvcRecord* Create(const char* name, const char* path = "C:\\x.exe", bool write = true) {
        return EmuSvcCreate(machine, name, name, path, 0x11F, 0x10, 3, kServiceStopped, 1, write);
    }
    // A service key of the registry with values set by the guest's operations.
    uint64_t ServiceKey(const char* name) {
        const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + name;
        uint64_t handle = 0;
        uint32_t disposition = 0;
        EXPECT_EQ(EmuRegCreateKeyPath(process, kHkeyLocalMachine, path.c_str(), Len(path.c_str()),
                                      kKeyAllAccess, 0, nullptr, 0, 0, &disposition, &handle),
                  STATUS_SUCCESS);
        return handle;
    }
    void Set(uint64_t key, const char* name, uint32_t type, const void* data, uint32_t length) {
        ASSERT_EQ(EmuRegSetValue(process, key, name, Len(name), 0, type, data, length),
                  STATUS_SUCCESS);
    }
    void SetDword(uint64_t key, const char* name, uint32_t value) {
        Set(key, name, kRegValueDword, &value, 4);
    }
    RegKey* KeyOf(const char* name) {
        const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\") + name;
        return EmuRegWalkPath(root->machine, path.c_str(), Len(path.c_str()), nullptr, nullptr,
                              nullptr);
    }
    std::vector<SvcRecord*> Records() {
        std::vector<SvcRecord*> records;
        if (SvcRecord* head = machine->services) {
            SvcRecord* record = head;
            do {
                records.push_back(record);
                record = record->next;
            } while (record != head);
        }
        return records;
    }
};

TEST_F(Services, LoadTable) {
    uint64_t key = ServiceKey("Svc10");
    SetDword(key, "Type", 0x10);
    SetDword(key, "Start", 2);
    SetDword(key, "ErrorControl", 1);
    Set(key, "ImagePath", kRegValueExpandSz, "%SystemRoot%\\a.exe", 19);
    key = ServiceKey("Driver");
    SetDword(key, "Type", 1);
    Set(key, "DisplayName", kRegValueSz, "A driver", 9);
    key = ServiceKey("BadValues");
    SetDword(key, "Type", 0x20);
    Set(key, "DisplayName", kRegValueBinary, "Binary", 7);
    Set(key, "Start", kRegValueDword, "\x02\x00", 2);
    Set(key, "ImagePath", kRegValueSz, "", 0);
    ASSERT_TRUE(EmuSvcLoadAll(machine));
    const std::vector<SvcRecord*> records = Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0]->id, kSvcManagerId);
    EXPECT_STREQ(records[0]->name, "");
    struct Row {
        const char* name;
        const char* displayName;
        const char* imagePath;
        uint32_t type, start, errorControl, controls;
    };
    // In the order the Services key lists them: sorted without regard to case.
    const Row rows[] = {
        {"BadValues", "BadValues", "", 0x20, 0, 0, kServiceAcceptStop},
        {"Driver", "A driver", "", 1, 0, 0, 0},
        {"Svc10", "Svc10", "C:\\Windows\\a.exe", 0x10, 2, 1, kServiceAcceptStop},
    };
    for (size_t i = 0; i < 3; ++i) {
        const SvcRecord* record = records[i + 1];
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(record->name, rows[i].name);
        EXPECT_STREQ(record->displayName, rows[i].displayName);
        EXPECT_STREQ(record->imagePath, rows[i].imagePath);
        EXPECT_EQ(record->type, rows[i].type);
        EXPECT_EQ(record->start, rows[i].start);
        EXPECT_EQ(record->errorControl, rows[i].errorControl);
        EXPECT_EQ(record->controlsAccepted, rows[i].controls);
        EXPECT_EQ(record->state, kServiceRunning);
        EXPECT_EQ(record->id, i + 2);
    }
    EXPECT_EQ(EmuSvcFind(machine, "DRIVER"), records[2]);
    EXPECT_EQ(EmuSvcFind(machine, ""), nullptr);  // the manager is skipped
    EXPECT_EQ(EmuSvcFindId(machine, kSvcManagerId), records[0]);
}

TEST_F(Services, ImagePaths) {
    const std::string longPath(300, 'p');
    struct Case {
        std::string given;
        std::string stored;
    } cases[] = {
        {"%SystemRoot%\\system32\\x.exe", "C:\\Windows\\system32\\x.exe"},
        {"%systemroot%\\X.exe", "C:\\Windows\\X.exe"},
        {"SystemRoot\\System32\\drivers\\y.sys", "C:\\Windows\\System32\\drivers\\y.sys"},
        {"SYSTEMROOT\\y.sys", "C:\\Windows\\y.sys"},
        {"System32\\drivers\\z.sys", "C:\\Windows\\System32\\drivers\\z.sys"},
        {"system32x.exe", "C:\\Windows\\system32x.exe"},
        {"\\??\\C:\\x.sys", "C:\\x.sys"},
        {"C:\\plain.exe", "C:\\plain.exe"},
        {"%SystemRoot%", "%SystemRoot%"},
        {"", ""},
        {longPath, longPath.substr(0, 259)},
        {"%SystemRoot%\\" + longPath, "C:\\Windows\\" + longPath.substr(0, 248)},
    };
    for (const Case& c : cases) {
        const SvcRecord* record = Create("S", c.given.c_str(), false);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(std::string(record->imagePath), c.stored) << c.given;
    }
}

TEST_F(Services, RegistryValuesInOrderAndRewritten) {
    SvcRecord* record = Create("Mine", "%SystemRoot%\\m.exe");
    ASSERT_NE(record, nullptr);
    const RegKey* key = KeyOf("mine");
    ASSERT_NE(key, nullptr);
    const auto expect = [&](uint32_t start) {
        const char* names[] = {"DisplayName", "ErrorControl", "ImagePath", "Start", "Type"};
        const uint32_t types[] = {kRegValueSz, kRegValueDword, kRegValueSz, kRegValueDword,
                                  kRegValueDword};
        for (uint32_t i = 0; i < 5; ++i) {
            const RegNode* value = EmuRegValueEntryAt(key, i);
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value->name, names[i]);
            EXPECT_EQ(value->valueType, types[i]);
        }
        EXPECT_EQ(EmuRegValueEntryAt(key, 5), nullptr);
        const RegNode* path = EmuRegValueEntryAt(key, 2);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(path->data), path->dataLength),
                  std::string("C:\\Windows\\m.exe", 17));
        uint32_t stored = 0;
        std::memcpy(&stored, EmuRegValueEntryAt(key, 3)->data, 4);
        EXPECT_EQ(stored, start);
    };
    expect(3);
    record->start = 4;
    ASSERT_EQ(EmuSvcWriteRegistry(machine, record), STATUS_SUCCESS);
    expect(4);
}

TEST_F(Services, ReplaceKeepsIdPositionAndHandles) {
    SvcRecord* a = Create("A");
    SvcRecord* b = Create("B");
    SvcRecord* c = Create("C");
    b->openCount = 2;
    b->deletePending = 1;
    b->controlHandler = 0x401000;
    b->known = 1;
    const uint32_t id = b->id;
    const uint32_t lastId = machine->lastServiceId;
    SvcRecord* replaced = EmuSvcReplace(machine, b, nullptr, "\\??\\C:\\new.exe");
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->id, id);
    EXPECT_EQ(machine->lastServiceId, lastId);
    EXPECT_EQ(replaced->openCount, 2u);
    EXPECT_EQ(replaced->deletePending, 1u);
    EXPECT_EQ(replaced->controlHandler, 0x401000u);
    EXPECT_EQ(replaced->known, 1);
    EXPECT_STREQ(replaced->displayName, "B");
    EXPECT_STREQ(replaced->imagePath, "C:\\new.exe");
    const std::vector<SvcRecord*> records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], a);
    EXPECT_EQ(records[1], replaced);
    EXPECT_EQ(records[2], c);
    EXPECT_EQ(c->prev, replaced);
    SvcRecord* head = EmuSvcReplace(machine, a, "Shown", nullptr);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(machine->services, head);
    EXPECT_STREQ(head->displayName, "Shown");
    EXPECT_STREQ(head->imagePath, "C:\\x.exe");
}

TEST_F(Services, KnownNames) {
    struct Case {
        const char* name;
        bool known;
    } cases[] = {
        {"McShield", true},
        {"MCSHIELDX", true},
        {"mcshield", true},
        {"XMcShield", false},
        {"", false},
        {"alg", true},
        {"ALGorithm", true},
        {"al", false},
        {"XCOMM", true},
        {"F-Secure Gatekeeper Handler Starter", true},
        {"Ahnlab task", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmuSvcIsKnownName(c.name), c.known) << c.name;
}

TEST_F(Services, MachineWithoutServicesGetsKnownRecords) {
    TestMachine bare(512, kMachineNoServices);
    ASSERT_TRUE(EmuSvcLoadAll(bare.machine));
    EXPECT_EQ(bare.machine->services, nullptr);
    SvcRecord* record = EmuSvcCreate(bare.machine, "McShield", "McShield", "McShield", 7, 0x20, 1,
                                     kServiceRunning, 0, true);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->id, 2u);
    EXPECT_EQ(EmuSvcFind(bare.machine, "mcshield"), record);
}

TEST_F(Services, DeleteRegistry) {
    SvcRecord* plain = Create("Plain");
    SvcRecord* parent = Create("Parent");
    SvcRecord* open = Create("Open");
    SvcRecord* missing = Create("Missing", "C:\\m.exe", false);
    ServiceKey("Parent\\Child");
    const uint64_t handle = ServiceKey("Open");
    EXPECT_EQ(EmuSvcDeleteRegistry(machine, plain), STATUS_SUCCESS);
    EXPECT_EQ(KeyOf("Plain"), nullptr);
    EXPECT_EQ(EmuSvcDeleteRegistry(machine, parent), STATUS_SUCCESS);
    EXPECT_NE(KeyOf("Parent"), nullptr);
    EXPECT_EQ(EmuSvcDeleteRegistry(machine, open), STATUS_SUCCESS);
    ASSERT_NE(KeyOf("Open"), nullptr);
    EXPECT_TRUE(KeyOf("Open")->flags & kRegKeyDeletePending);
    EXPECT_EQ(EmuSvcDeleteRegistry(machine, missing), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(EmuCloseHandle(process, handle), STATUS_SUCCESS);
    EXPECT_EQ(KeyOf("Open"), nullptr);
}

TEST_F(Services, CreateLoopStopsAtTheQuotas) {
    EmuRegFreeTree(machine);
    ASSERT_TRUE(EmuRegInitTree(machine, 60, 1u << 20));
    const uint32_t entries = root->entryCount;
    const uint32_t bytes = root->bytesUsed;
    const uint32_t keys = root->keyCount;
    std::vector<SvcRecord*> made;
    for (int i = 0; i < 100; ++i) {
        const std::string name = "McShield" + std::to_string(i);
        SvcRecord* record = Create(name.c_str());
        if (!record)
            break;
        made.push_back(record);
    }
    ASSERT_GT(made.size(), 1u);
    ASSERT_LT(made.size(), 100u);
    EXPECT_LE(root->entryCount, 60u);
    EXPECT_EQ(Records().size(), made.size());  // the refused one kept nothing
    made[0]->start = 4;
    EXPECT_EQ(EmuSvcWriteRegistry(machine, made[0]), STATUS_SUCCESS);  // never refused
    for (SvcRecord* record : made)
        ASSERT_EQ(EmuSvcDeleteRegistry(machine, record), STATUS_SUCCESS);
    uint64_t controlSet = 0;
    ASSERT_EQ(EmuRegOpenKey(process, kHkeyLocalMachine, "SYSTEM\\CurrentControlSet", 24,
                            kKeyAllAccess, &controlSet),
              STATUS_SUCCESS);
    ASSERT_EQ(EmuRegDeleteSubkey(process, controlSet, "Services", 8), STATUS_SUCCESS);
    EXPECT_EQ(root->entryCount, entries);
    EXPECT_EQ(root->bytesUsed, bytes);
    EXPECT_EQ(root->keyCount, keys);
}

TEST_F(Services, NoNewServiceKeyBelowADeletedKey) {
    ASSERT_NE(Create("First"), nullptr);
    uint64_t services = 0;
    ASSERT_EQ(EmuRegOpenKey(process, kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services", 33,
                            kKeyAllAccess, &services),
              STATUS_SUCCESS);
    ASSERT_EQ(EmuSvcDeleteRegistry(machine, EmuSvcFind(machine, "First")), STATUS_SUCCESS);
    ASSERT_EQ(EmuRegDeleteKey(process, services), STATUS_SUCCESS);
    const size_t before = Records().size();
    EXPECT_EQ(Create("Second"), nullptr);
    EXPECT_EQ(Records().size(), before);
    SvcRecord* detached = Create("Third", "C:\\t.exe", false);
    EXPECT_EQ(EmuSvcWriteRegistry(machine, detached), STATUS_KEY_DELETED);
}

// Handle blocks in the default heap of the test process.
struct ServiceHandles : Services {
    HeapRecord* heap = nullptr;
    CpuContext* context = &process->templateContext;

    ServiceHandles() {
        heap = EmuHeapCreate(process, 0, 0, 0);
        process->defaultHeap = heap;
    }
    uint64_t Block(SvcRecord* record) {
        const uint64_t block = EmuHeapAlloc(process, heap, kSvcHandleBlockSize, 8);
        EXPECT_NE(block, 0u);
        std::vector<uint8_t> bytes(kSvcHandleBlockSize, 0);
        std::memcpy(bytes.data(), &record->id, 4);
        Poke(context, block, bytes);
        ++record->openCount;
        return block;
    }
};

TEST_F(ServiceHandles, CloseTwiceAndRefusedCloses) {
    SvcRecord* record = Create("Svc");
    const uint64_t block = Block(record);
    EXPECT_EQ(EmuSvcCloseHandle(context, block), STATUS_SUCCESS);
    EXPECT_EQ(record->openCount, 0u);
    EXPECT_EQ(EmuSvcCloseHandle(context, block), STATUS_INVALID_HANDLE);

    // A block outside the heap: nothing changes.
    const uint64_t outside = 0x00600000;
    Commit(process, outside, 0x1000, PAGE_READWRITE);
    std::vector<uint8_t> bytes(kSvcHandleBlockSize, 0x11);
    std::memcpy(bytes.data(), &record->id, 4);
    Poke(context, outside, bytes);
    record->openCount = 1;
    EXPECT_EQ(EmuSvcCloseHandle(context, outside), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Peek(context, outside, kSvcHandleBlockSize), bytes);
    EXPECT_EQ(record->openCount, 1u);

    EXPECT_EQ(EmuSvcCloseHandle(context, 0x00700000), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(record->openCount, 1u);
}

TEST_F(ServiceHandles, DeletePendingGoesAtTheLastClose) {
    SvcRecord* record = Create("Doomed");
    const uint64_t first = Block(record);
    const uint64_t second = Block(record);
    record->deletePending = 1;
    ASSERT_EQ(EmuSvcCloseHandle(context, first), STATUS_SUCCESS);
    EXPECT_EQ(EmuSvcFind(machine, "Doomed"), record);
    ASSERT_EQ(EmuSvcCloseHandle(context, second), STATUS_SUCCESS);
    EXPECT_EQ(EmuSvcFind(machine, "Doomed"), nullptr);
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

struct EnumCase {
    bool x64;
    bool processForm;
    uint32_t size;
};

class EnumEntries : public ::testing::TestWithParam<EnumCase> {};

// One golden entry per form: pointers into the string area, then
// SERVICE_STATUS (and the process form's two zero words).
TEST_P(EnumEntries, Golden) {
    const EnumCase c = GetParam();
    TestMachine test;
    EmuProcess* process = test.NewProcess(c.x64);
    SvcRecord* record = EmuSvcCreate(test.machine, "Ab", "Xyz", "", 1, 0x10, 2, 4, 0, false);
    const uint32_t flags = c.size | (c.processForm ? kSvcEnumProcess : 0);
    std::vector<uint8_t> entry(64, 0xEE);
    std::vector<uint8_t> strings(16, 0);
    const uint64_t base = 0x12345000;
    const uint32_t entrySize = c.processForm ? (c.x64 ? 56 : 44) : (c.x64 ? 48 : 36);
    EXPECT_EQ(EmuSvcWriteEnumStatus(&process->templateContext, record, entry.data(), entrySize - 1,
                                    strings.data(), 16, base, flags),
              0u);
    EXPECT_EQ(entry[0], 0xEE);
    const uint32_t used = EmuSvcWriteEnumStatus(&process->templateContext, record, entry.data(),
                                                entrySize, strings.data(), 16, base, flags);
    ASSERT_EQ(used, 7u * c.size);
    std::vector<uint8_t> expected;
    const auto pointer = [&](uint64_t value) {
        for (uint32_t i = 0; i < (c.x64 ? 8u : 4u); ++i)
            expected.push_back(uint8_t(value >> (8 * i)));
    };
    pointer(base);
    pointer(base + 3 * c.size);
    for (uint32_t word : {0x10u, 4u, 1u, 0u, 0u, 0u, 0u})
        for (int i = 0; i < 4; ++i)
            expected.push_back(uint8_t(word >> (8 * i)));
    expected.resize(entrySize, 0);
    expected.resize(64, 0xEE);
    EXPECT_EQ(entry, expected);
    const std::string text =
        c.size == 1 ? std::string("Ab\0Xyz\0", 7) : std::string("A\0b\0\0\0X\0y\0z\0\0\0", 14);
    EXPECT_EQ(std::string(strings.begin(), strings.begin() + used), text);
    EXPECT_EQ(EmuSvcWriteEnumStatus(&process->templateContext, record, entry.data(), entrySize,
                                    strings.data(), used - 1, base, flags),
              0u);
    EXPECT_EQ(Word(entry, c.x64 ? 16 : 8), 0x10u);
}

INSTANTIATE_TEST_SUITE_P(Forms, EnumEntries,
                         ::testing::Values(EnumCase{false, false, 1}, EnumCase{false, true, 2},
                                           EnumCase{true, false, 2}, EnumCase{true, true, 1}));

TEST(ServiceLayouts, MatchTheCrossCompilersHeaders) {
    for (bool x64 : {false, true}) {
        const uint32_t pointer = x64 ? 8 : 4;
        std::string source = "#include <windows.h>\n#include <stddef.h>\n";
        const auto check = [&](const std::string& expression, uint32_t value) {
            source += "_Static_assert(" + expression + " == " + std::to_string(value) + "u, \"" +
                      expression + "\");\n";
        };
        for (const char* side : {"A", "W"}) {
            const std::string plain = std::string("ENUM_SERVICE_STATUS") + side;
            const std::string process = std::string("ENUM_SERVICE_STATUS_PROCESS") + side;
            check("sizeof(" + plain + ")", x64 ? kSvcEnumEntry64 : kSvcEnumEntry32);
            check("sizeof(" + process + ")", x64 ? kSvcEnumProcessEntry64 : kSvcEnumProcessEntry32);
            check("offsetof(" + plain + ", lpDisplayName)", pointer);
            check("offsetof(" + plain + ", ServiceStatus)", 2 * pointer);
            check("offsetof(" + process + ", ServiceStatusProcess)", 2 * pointer);
        }
        check("offsetof(SERVICE_STATUS, dwCurrentState)", 4);
        check("offsetof(SERVICE_STATUS, dwControlsAccepted)", 8);
        check("offsetof(SERVICE_STATUS_PROCESS, dwProcessId)", 28);
        check("offsetof(SERVICE_STATUS_PROCESS, dwServiceFlags)", 32);
        const char* compiler = x64 ? "x86_64-w64-mingw32-gcc" : "i686-w64-mingw32-gcc";
        std::string messages;
        EXPECT_TRUE(machinetest::CrossCompiles(compiler, "", source, "services", &messages))
            << messages;
        // A wrong size fails, so the check can catch one.
        check("sizeof(ENUM_SERVICE_STATUSA)", 40);
        EXPECT_FALSE(machinetest::CrossCompiles(compiler, "", source, "services_wrong", &messages));
    }
}

}  // namespace
