// The emulated registry: path walks, creation and deletion with their
// statuses, byte and entry accounting, enumeration, predefined roots and
// access, and INI profiles kept as keys.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "machine/files.h"
#include "machine/registry.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/standin_root.h"

namespace {

using machinetest::TestMachine;

uint32_t Len(const char* text) {
    return static_cast<uint32_t>(std::strlen(text));
}

struct Registry : ::testing::Test {
    TestMachine test;
    EmuMachine* machine = test.machine;
    RegRoot* root = &machine->registry;
    EmuProcess* process = test.NewProcess();

    // Small limits for the quota cases.
    void Limits(uint32_t entries, uint32_t bytes) {
        EmuRegFreeTree(machine);
        ASSERT_TRUE(EmuRegInitTree(machine, entries, bytes));
    }
    NTSTATUS Open(uint64_t start, const char* path, uint64_t* handle,
                  uint32_t access = kKeyAllAccess) {
        return EmuRegOpenKey(process, start, path, Len(path), access, handle);
    }
    NTSTATUS Create(uint64_t start, const char* path, uint64_t* handle, uint32_t* disposition,
                    bool wholePath = false) {
        const auto create = wholePath ? EmuRegCreateKeyPath : EmuRegCreateKey;
        return create(process, start, path, Len(path), kKeyAllAccess, 0, nullptr, 0, 0,
                      disposition, handle);
    }
    RegKey* KeyOf(uint64_t handle) {
        EmuObject* object;
        EXPECT_EQ(EmuHandleResolve(process, handle, kEmuTypeKey, 0, &object), STATUS_SUCCESS);
        return reinterpret_cast<EmuKeyObject*>(object)->key;
    }
    NTSTATUS Set(uint64_t handle, const char* name, const std::vector<uint8_t>& data) {
        return EmuRegSetValue(process, handle, name, Len(name), 0, kRegValueBinary, data.data(),
                              static_cast<uint32_t>(data.size()));
    }
    void Close(uint64_t handle) { ASSERT_EQ(EmuCloseHandle(process, handle), STATUS_SUCCESS); }
};

TEST_F(Registry, SkeletonIsCountedAndProtected) {
    EXPECT_EQ(root->keyCount, 11u);  // the namespace root and ten skeleton keys
    EXPECT_EQ(root->entryCount, 10u);
    EXPECT_EQ(root->bytesUsed, 10u * (kRegKeyBytes + kRegEntryBytes) + 89u);  // 89 name bytes
    uint64_t handle;
    ASSERT_EQ(Open(kHkeyLocalMachine, "SOFTWARE", &handle), STATUS_SUCCESS);
    EXPECT_EQ(EmuRegDeleteKey(process, handle), STATUS_ACCESS_DENIED);
    EXPECT_EQ(EmuRegDeleteSubkey(process, kHkeyLocalMachine, "software", 8), STATUS_ACCESS_DENIED);
    Close(handle);
}

TEST_F(Registry, PathsWalkFromEveryRootInAnyCase) {
    uint64_t made;
    uint32_t disposition;
    ASSERT_EQ(Create(kHkeyLocalMachine, "SOFTWARE\\Microsoft", &made, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, kRegCreatedNewKey);
    RegKey* microsoft = KeyOf(made);
    ASSERT_EQ(Set(made, "Value", {1}), STATUS_SUCCESS);
    struct Case {
        uint64_t start;
        const char* path;
        NTSTATUS status;
    };
    const Case cases[] = {
        {kRegNamespaceRoot, "Registry\\Machine\\SOFTWARE\\Microsoft", STATUS_SUCCESS},
        {0xFFFFFFFF80000002ull, "software\\MICROSOFT", STATUS_SUCCESS},
        {0x1234567880000002ull, "\\\\SOFTWARE\\\\Microsoft\\\\", STATUS_SUCCESS},
        {kHkeyLocalMachine, "", STATUS_OBJECT_NAME_NOT_FOUND},
        {kHkeyLocalMachine, "\\\\\\", STATUS_OBJECT_NAME_NOT_FOUND},
        {kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Value", STATUS_OBJECT_NAME_NOT_FOUND},
        {kHkeyLocalMachine, "SOFTWARE\\Missing\\Microsoft", STATUS_OBJECT_NAME_NOT_FOUND},
        {0x80000004, "SOFTWARE", STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        uint64_t handle;
        ASSERT_EQ(Open(c.start, c.path, &handle), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(KeyOf(handle), microsoft);
            Close(handle);
        }
    }
    // The predefined roots name the skeleton's keys.
    const std::pair<uint32_t, RegKey*> roots[] = {
        {kHkeyClassesRoot, root->classes},     {kHkeyCurrentUser, root->currentUser},
        {kHkeyLocalMachine, root->machine},    {kHkeyUsers, root->user},
        {kHkeyCurrentConfig, root->currentConfig}};
    for (const auto& [value, key] : roots) {
        RegKeyInfo info;
        ASSERT_EQ(EmuRegQueryKey(process, value, &info), STATUS_SUCCESS);
        EXPECT_EQ(std::string(info.name, info.nameLength),
                  std::string(key->link->name, key->link->nameLength));
    }
    Close(made);
}

TEST_F(Registry, CreateOneKeyOrAWholePath) {
    uint64_t handle;
    uint32_t disposition = 0;
    EXPECT_EQ(Create(kHkeyCurrentUser, "A\\B\\C", &handle, &disposition),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Create(kHkeyCurrentUser, "A\\B\\C", &handle, &disposition, true), STATUS_SUCCESS);
    EXPECT_EQ(disposition, kRegCreatedNewKey);
    Close(handle);
    ASSERT_EQ(Create(kHkeyCurrentUser, "a\\b\\c", &handle, &disposition, true), STATUS_SUCCESS);
    EXPECT_EQ(disposition, kRegOpenedExistingKey);
    Close(handle);
    // Below \Registry new keys are allowed from the namespace root; beside it not.
    ASSERT_EQ(Create(kRegNamespaceRoot, "Registry\\Machine\\New", &handle, &disposition),
              STATUS_SUCCESS);
    Close(handle);
    EXPECT_EQ(Create(kRegNamespaceRoot, "Other", &handle, &disposition), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Create(kRegNamespaceRoot, "Other\\X", &handle, &disposition, true),
              STATUS_ACCESS_DENIED);
}

// As on Windows, deleting a subkey by name needs no right on the handle it
// is named below: a tree is deleted through handles opened to enumerate it.
TEST_F(Registry, ASubkeyIsDeletedBelowAHandleOpenedForReading) {
    uint64_t made, reader, handle;
    uint32_t disposition;
    ASSERT_EQ(Create(kHkeyCurrentUser, "Tree\\Leaf", &made, &disposition, true), STATUS_SUCCESS);
    Close(made);
    ASSERT_EQ(Open(kHkeyCurrentUser, "Tree", &reader, kKeyRead), STATUS_SUCCESS);
    EXPECT_EQ(EmuRegDeleteSubkey(process, reader, "Leaf", 4), STATUS_SUCCESS);
    EXPECT_EQ(Open(kHkeyCurrentUser, "Tree\\Leaf", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    // The handle's own key still needs DELETE.
    EXPECT_EQ(EmuRegDeleteKey(process, reader), STATUS_ACCESS_DENIED);
    Close(reader);
}

TEST_F(Registry, DeletionStatusesAndPendingKeys) {
    const uint32_t keys = root->keyCount;
    const uint32_t entries = root->entryCount;
    const uint32_t bytes = root->bytesUsed;
    uint64_t parent, child, second, noDelete;
    uint32_t disposition;
    ASSERT_EQ(Create(kHkeyLocalMachine, "P\\K", &child, &disposition, true), STATUS_SUCCESS);
    ASSERT_EQ(Open(kHkeyLocalMachine, "P", &parent), STATUS_SUCCESS);
    EXPECT_EQ(EmuRegDeleteKey(process, parent), STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(EmuRegDeleteSubkey(process, parent, "Missing", 7), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Open(kHkeyLocalMachine, "P\\K", &noDelete, kKeyRead), STATUS_SUCCESS);
    EXPECT_EQ(EmuRegDeleteKey(process, noDelete), STATUS_ACCESS_DENIED);
    ASSERT_EQ(Open(kHkeyLocalMachine, "P\\K", &second), STATUS_SUCCESS);
    ASSERT_EQ(EmuRegDeleteKey(process, child), STATUS_SUCCESS);
    // Still found while open, but nothing new goes below it on any path.
    uint64_t handle;
    ASSERT_EQ(Open(kHkeyLocalMachine, "P\\K", &handle), STATUS_SUCCESS);
    Close(handle);
    EXPECT_EQ(Create(kHkeyLocalMachine, "P\\K\\New", &handle, &disposition), STATUS_KEY_DELETED);
    EXPECT_EQ(Create(kHkeyLocalMachine, "P\\K\\X\\New", &handle, &disposition, true),
              STATUS_KEY_DELETED);
    Close(child);
    Close(noDelete);
    ASSERT_EQ(Set(second, "v", {1, 2, 3}), STATUS_SUCCESS);
    Close(second);  // the last one: K goes
    EXPECT_EQ(Open(kHkeyLocalMachine, "P\\K", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    // A closed key is deleted by name at once.
    ASSERT_EQ(EmuRegDeleteSubkey(process, kHkeyLocalMachine, "p", 1), STATUS_SUCCESS);
    EXPECT_EQ(KeyOf(parent)->flags & kRegKeyDeletePending, kRegKeyDeletePending);
    Close(parent);
    EXPECT_EQ(root->keyCount, keys);
    EXPECT_EQ(root->entryCount, entries);
    EXPECT_EQ(root->bytesUsed, bytes);
}

// Deletion walks a path; a whole-path creation that fails keeps none of
// the keys it made before the failure.
TEST_F(Registry, PathsDeleteAndFailedPathsLeaveNothing) {
    Limits(12, 0x100000);  // the skeleton's 10 entries and 2 more
    const uint32_t keys = root->keyCount;
    uint64_t handle;
    uint32_t disposition;
    EXPECT_EQ(Create(kHkeyCurrentUser, "A\\B\\C", &handle, &disposition, true),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(root->entryCount, 10u);
    EXPECT_EQ(root->keyCount, keys);
    EXPECT_EQ(Open(kHkeyCurrentUser, "A", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(Create(kHkeyCurrentUser, "A\\B", &handle, &disposition, true), STATUS_SUCCESS);
    Close(handle);
    EXPECT_EQ(EmuRegDeleteSubkey(process, kHkeyCurrentUser, "A", 1), STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(EmuRegDeleteSubkey(process, kHkeyCurrentUser, "A\\X", 3),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(EmuRegDeleteSubkey(process, kHkeyCurrentUser, "", 0), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(EmuRegDeleteSubkey(process, kHkeyLocalMachine, "SOFTWARE\\Classes", 16),
              STATUS_ACCESS_DENIED);
    ASSERT_EQ(EmuRegDeleteSubkey(process, kHkeyCurrentUser, "a\\b\\", 4), STATUS_SUCCESS);
    EXPECT_EQ(Open(kHkeyCurrentUser, "A\\B", &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(EmuRegDeleteSubkey(process, kHkeyCurrentUser, "A", 1), STATUS_SUCCESS);
    EXPECT_EQ(root->entryCount, 10u);
}

TEST_F(Registry, ValueBytesAreAccounted) {
    uint64_t key;
    uint32_t disposition;
    ASSERT_EQ(Create(kHkeyLocalMachine, "K", &key, &disposition), STATUS_SUCCESS);
    const uint32_t base = root->bytesUsed;
    const uint32_t entry = kRegEntryBytes + 1;
    struct Step {
        std::vector<uint8_t> data;
        uint32_t heapBytes;
    };
    const Step steps[] = {
        {std::vector<uint8_t>(15, 1), 0},  // inline
        {std::vector<uint8_t>(16, 2), 32},  // 16 takes 32
        {std::vector<uint8_t>(40, 3), 48},
        {std::vector<uint8_t>(10, 4), 48},  // in place
        {std::vector<uint8_t>(), 48},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.data.size());
        ASSERT_EQ(Set(key, "v", step.data), STATUS_SUCCESS);
        EXPECT_EQ(root->bytesUsed, base + entry + step.heapBytes);
        RegValueInfo info;
        ASSERT_EQ(EmuRegQueryValue(process, key, "V", 1, &info), STATUS_SUCCESS);
        ASSERT_EQ(info.dataLength, step.data.size());
        EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.dataLength), step.data);
        EXPECT_EQ(info.data[info.dataLength], 0);
    }
    ASSERT_EQ(EmuRegDeleteValue(process, key, "v", 1), STATUS_SUCCESS);
    EXPECT_EQ(root->bytesUsed, base);
    EXPECT_EQ(EmuRegDeleteValue(process, key, "v", 1), STATUS_OBJECT_NAME_NOT_FOUND);
    Close(key);
}

TEST_F(Registry, BorrowedDataIsNeverWrittenOrFreed) {
    static const uint8_t kConstant[40] = {7, 7, 7};
    RegKey* key = EmuRegCreateSubkey(machine, root->machine, "Seeded", UINT32_MAX,
                                     kRegKeySeeded | kRegEntryBorrowedName);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->flags, kRegKeySeeded);
    EXPECT_EQ(key->link->flags, kRegEntryBorrowedName);
    RegNode* value = EmuRegNewEntry(root, kRegEntryValue, "v", 1, kRegEntryBorrowedName);
    ASSERT_NE(value, nullptr);
    EmuRegLinkEntry(key, value);
    EmuRegBorrowEntryData(root, value, kConstant, sizeof(kConstant));
    uint64_t handle;
    ASSERT_EQ(Open(kHkeyLocalMachine, "seeded", &handle), STATUS_SUCCESS);
    const uint32_t bytes = root->bytesUsed;
    ASSERT_EQ(Set(handle, "v", std::vector<uint8_t>(10, 9)), STATUS_SUCCESS);
    EXPECT_EQ(value->data, value->inlineData);
    EXPECT_EQ(root->bytesUsed, bytes);
    EXPECT_EQ(kConstant[0], 7);
    EXPECT_EQ(kConstant[10], 0);
    Close(handle);
}

TEST_F(Registry, QuotasRefuseWhatWouldPassTheLimits) {
    Limits(13, 0x1000);  // the skeleton's 10 entries and 3 more
    uint64_t key;
    uint32_t disposition;
    ASSERT_EQ(Create(kHkeyLocalMachine, "K", &key, &disposition), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, "a", {1}), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, "b", {1}), STATUS_SUCCESS);
    EXPECT_EQ(Set(key, "c", {1}), STATUS_INSUFFICIENT_RESOURCES);
    uint64_t other;
    EXPECT_EQ(Create(kHkeyLocalMachine, "L", &other, &disposition), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Create(kHkeyLocalMachine, "L\\M", &other, &disposition, true),
              STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(Set(key, "a", {2}), STATUS_SUCCESS);  // rewriting adds no entry
    // Bytes: a huge length is refused before anything is allocated.
    const uint32_t bytes = root->bytesUsed;
    const uint8_t byte = 0;
    EXPECT_EQ(EmuRegSetValue(process, key, "a", 1, 0, kRegValueBinary, &byte, 0xFFFFFFF0),
              STATUS_INSUFFICIENT_RESOURCES);
    const uint32_t room = 0x1000 - bytes;
    const uint32_t buffer = room & ~15u;
    ASSERT_EQ(Set(key, "a", std::vector<uint8_t>(buffer - 16, 1)), STATUS_SUCCESS);
    EXPECT_EQ(root->bytesUsed, bytes + buffer);
    EXPECT_EQ(Set(key, "a", std::vector<uint8_t>(room + 1, 1)), STATUS_INSUFFICIENT_RESOURCES);
    Close(key);
}

TEST_F(Registry, EnumerationFollowsInsertionOrder) {
    uint64_t key, child;
    uint32_t disposition;
    ASSERT_EQ(Create(kHkeyLocalMachine, "E", &key, &disposition), STATUS_SUCCESS);
    ASSERT_EQ(EmuRegCreateKey(process, key, "First", 5, kKeyRead, 7, reinterpret_cast<const uint8_t*>("class"),
                              5, 0, &disposition, &child),
              STATUS_SUCCESS);
    Close(child);
    ASSERT_EQ(Set(key, "LongValueName", std::vector<uint8_t>(20)), STATUS_SUCCESS);
    ASSERT_EQ(Create(key, "Second", &child, &disposition), STATUS_SUCCESS);
    Close(child);
    ASSERT_EQ(Set(key, "x", {1}), STATUS_SUCCESS);
    RegKeyInfo info;
    ASSERT_EQ(EmuRegEnumKey(process, key, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(std::string(info.name, info.nameLength), "First");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.className), info.classLength), "class");
    EXPECT_EQ(info.titleIndex, 7u);
    ASSERT_EQ(EmuRegEnumKey(process, key, 1, &info), STATUS_SUCCESS);
    EXPECT_EQ(std::string(info.name, info.nameLength), "Second");
    EXPECT_EQ(EmuRegEnumKey(process, key, 2, &info), STATUS_NO_MORE_ENTRIES);
    ASSERT_EQ(EmuRegQueryKey(process, key, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.subkeyCount, 2u);
    EXPECT_EQ(info.valueCount, 2u);
    EXPECT_EQ(EmuRegValueEntryAt(KeyOf(key), 1)->name, std::string("x"));
    EXPECT_EQ(EmuRegValueEntryAt(KeyOf(key), 2), nullptr);
    ASSERT_EQ(EmuRegEnumKey(process, kRegNamespaceRoot, 0, &info), STATUS_SUCCESS);
    EXPECT_EQ(std::string(info.name, info.nameLength), "Registry");
    Close(key);
}

// As on Windows, subkeys enumerate by their upper-cased names ('_' after the
// letters) whatever order they were made in; values keep theirs.
TEST_F(Registry, SubkeysEnumerateSortedWithoutCase) {
    uint64_t key, child;
    uint32_t disposition;
    ASSERT_EQ(Create(kHkeyLocalMachine, "Sorted", &key, &disposition), STATUS_SUCCESS);
    for (const char* name : {"b", "zeta", "A_", "Keys", "a", "AB", "ab1", "B0"}) {
        const std::string value = std::string("v-") + name;
        ASSERT_EQ(Set(key, value.c_str(), {1}), STATUS_SUCCESS);
        ASSERT_EQ(Create(key, name, &child, &disposition), STATUS_SUCCESS);
        Close(child);
    }
    const char* expected[] = {"a", "AB", "ab1", "A_", "b", "B0", "Keys", "zeta"};
    for (uint32_t i = 0; i < std::size(expected); ++i) {
        RegKeyInfo info;
        ASSERT_EQ(EmuRegEnumKey(process, key, i, &info), STATUS_SUCCESS);
        EXPECT_EQ(std::string(info.name, info.nameLength), expected[i]) << i;
    }
    EXPECT_EQ(EmuRegValueEntryAt(KeyOf(key), 0)->name, std::string("v-b"));
    EXPECT_EQ(EmuRegValueEntryAt(KeyOf(key), 7)->name, std::string("v-B0"));
    Close(key);
}

TEST_F(Registry, GenericBitsGrantKeyRights) {
    struct Case {
        uint32_t desired;
        NTSTATUS query;
        NTSTATUS set;
    };
    const Case cases[] = {
        {kAccessGenericRead, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {kAccessGenericWrite, STATUS_ACCESS_DENIED, STATUS_SUCCESS},
        {kAccessGenericAll, STATUS_SUCCESS, STATUS_SUCCESS},
        {kAccessGenericExecute, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desired);
        uint64_t handle;
        ASSERT_EQ(Open(kHkeyLocalMachine, "SOFTWARE", &handle, c.desired), STATUS_SUCCESS);
        RegKeyInfo info;
        EXPECT_EQ(EmuRegQueryKey(process, handle, &info), c.query);
        EXPECT_EQ(Set(handle, "v", {1}), c.set);
        Close(handle);
    }
    RegKeyInfo info;
    EXPECT_EQ(EmuRegQueryKey(process, 0x12345, &info), STATUS_INVALID_HANDLE);
}

TEST(RegistryAbsent, PredefinedRootsDoNothing) {
    TestMachine test(512, kMachineNoRegistry);
    EmuProcess* process = test.NewProcess();
    uint64_t handle = 1;
    EXPECT_EQ(EmuRegOpenKey(process, kHkeyLocalMachine, "SOFTWARE", 8, kKeyRead, &handle),
              STATUS_SUCCESS);
    EXPECT_EQ(handle, 0u);
    uint32_t disposition;
    EXPECT_EQ(EmuRegCreateKeyPath(process, kHkeyCurrentUser, "A\\B", 3, kKeyRead, 0, nullptr, 0,
                                  0, &disposition, &handle),
              STATUS_SUCCESS);
    EXPECT_EQ(handle, 0u);
    RegKeyInfo info;
    EXPECT_EQ(EmuRegQueryKey(process, kHkeyUsers, &info), STATUS_SUCCESS);
    EXPECT_EQ(test.machine->registry.keyCount, 0u);
}

struct Ini : Registry {
    scx_test::TempStandInRoot standIn;
    Ini() { test.CreateFileSystem(); }

    std::string Read(const char* file, const char* section, const char* entry,
                     NTSTATUS expected = STATUS_SUCCESS) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(EmuIniRead(process, file, section, entry, &data, &length), expected);
        return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
    }
};

TEST_F(Ini, WinIniEntryBecomesAKeyAndAnEmptyFile) {
    ASSERT_EQ(EmuIniWriteString(process, "win.ini", "s", "a", "text"), STATUS_SUCCESS);
    uint64_t file, information;
    ASSERT_EQ(EmuFileOpen(process, "C:\\WINDOWS\\WIN.INI", GENERIC_READ, FILE_SHARE_READ,
                          kFileOpenExisting, 0, &file, &information, 0),
              STATUS_SUCCESS);
    EmuObject* object;
    ASSERT_EQ(EmuHandleResolve(process, file, kEmuTypeFile, 0, &object), STATUS_SUCCESS);
    const VfsNode* node = reinterpret_cast<EmuFile*>(object)->node;
    EXPECT_EQ(node->size, 0u);
    char name[32];
    std::snprintf(name, sizeof(name), "INI$%08X\\s", static_cast<uint32_t>(node->id));
    Close(file);
    uint64_t section;
    ASSERT_EQ(Open(kHkeyLocalMachine, name, &section), STATUS_SUCCESS);
    RegValueInfo value;
    ASSERT_EQ(EmuRegQueryValue(process, section, "a", 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value.type, kRegValueSz);
    EXPECT_EQ(value.dataLength, 4u);
    Close(section);
    EXPECT_EQ(Read("win.ini", "s", "a"), "text");
    // The bare name and the full path in another case name the same profile.
    ASSERT_EQ(EmuIniWriteString(process, "system.ini", "boot", "shell", "x.exe"), STATUS_SUCCESS);
    EXPECT_EQ(Read("c:\\windows\\SYSTEM.INI", "BOOT", "SHELL"), "x.exe");
}

TEST_F(Ini, StructsAndRemovals) {
    const uint8_t bytes[5] = {0, 1, 2, 0, 4};
    ASSERT_EQ(EmuIniWriteStruct(process, "app.ini", "cfg", "blob", bytes, 5), STATUS_SUCCESS);
    EXPECT_EQ(Read("app.ini", "cfg", "blob"), std::string(reinterpret_cast<const char*>(bytes), 5));
    ASSERT_EQ(EmuIniWriteString(process, "app.ini", "cfg", "other", "1"), STATUS_SUCCESS);
    ASSERT_EQ(EmuIniWriteString(process, "app.ini", "cfg", "blob", nullptr), STATUS_SUCCESS);
    Read("app.ini", "cfg", "blob", STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Read("app.ini", "cfg", "other"), "1");
    const uint32_t keys = root->keyCount;
    ASSERT_EQ(EmuIniWriteString(process, "app.ini", "cfg", nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(root->keyCount, keys - 1);
    Read("app.ini", "cfg", "other", STATUS_OBJECT_NAME_NOT_FOUND);
    Read("missing.ini", "cfg", "other", STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Ini, ResolverCases) {
    char buffer[kIniPathCapacity];
    EXPECT_EQ(ApiResolveIniPath(process, "", buffer, sizeof(buffer)), STATUS_FILE_IS_A_DIRECTORY);
    ASSERT_EQ(ApiResolveIniPath(process, "a.ini", buffer, sizeof(buffer)), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "C:\\WINDOWS\\a.ini");
    ASSERT_EQ(ApiResolveIniPath(process, "D:", buffer, sizeof(buffer)), STATUS_SUCCESS);
    char expected[kVfsPathCapacity];
    ASSERT_EQ(EmuVfsNormalizePath(process, "D:", 0, expected, sizeof(expected)), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, expected);
    ASSERT_EQ(ApiResolveIniPath(process, "C:\\dir\\..\\b.ini", buffer, sizeof(buffer)),
              STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "C:\\b.ini");
    const std::string longName(249, 'n');
    EXPECT_EQ(ApiResolveIniPath(process, longName.c_str(), buffer, sizeof(buffer)),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ApiResolveIniPath(process, longName.substr(1).c_str(), buffer, sizeof(buffer)),
              STATUS_SUCCESS);
    EXPECT_EQ(ApiResolveIniPath(process, "C:\\b.ini", buffer, 8), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
