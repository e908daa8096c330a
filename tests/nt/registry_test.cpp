// The stand-in's registry: keys and values, records and their statuses, the
// text form, and the store surviving crashes, full disks and damage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "nt/object.h"
#include "nt/registry.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::CreateKey;
using scx_test::NtName;
using scx_test::OpenKey;
using scx_test::QueryValue;
using scx_test::ReadHostFile;
using scx_test::SetValue;
using scx_test::TextData;
using scx_test::WriteHostFile;

constexpr char16_t kSoftware[] = u"\\Registry\\Machine\\SOFTWARE";

// Every form of the text, in the order and shape the writer gives it.
constexpr char kSeed[] =
    "SCOUREX REGISTRY 1\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Seed]\n"
    "!time=2021-03-04T05:06:07.1234567Z\n"
    "!owner=S-1-5-32-544\n"
    "!group=S-1-5-18\n"
    "!dacl\n"
    "!allow=S-1-5-32-544 000F003F\n"
    "!allow=S-1-1-0 00020019 02\n"
    "!deny=S-1-5-11 00000002\n"
    "@=\"default\"\n"
    "\"Text\"=\"a \\\"quoted\\\" \\\\ back\\\\slash\\nline\\u0001 \xc3\xa9 \xf0\x9f\x98\x80\"\n"
    "\"Expand\"=expand:\"%SystemRoot%\\\\system32\"\n"
    "\"List\"=multi:\"one\",\"two\"\n"
    "\"Empty list\"=multi:\n"
    "\"Count\":7=dword:0000002a\n"
    "\"Blob\"=hex:00,01,fe,ff\n"
    "\"None\"=hex(0):\n"
    "\"Unterminated\"=hex(1):41,00,42,00\n"
    "\"Short dword\"=hex(4):01,02\n"
    "\"Big\"=hex(b):01,02,03,04,05,06,07,08\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Seed\\A%0025b]\n"
    "!time=1999-12-31T23:59:59.9999999Z\n"
    "!dacl=null\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Seed\\zed]\n"
    "!time=2000-02-29T00:00:00.0000000Z\n";

class StandInRegistry : public ::testing::Test {
protected:
    // These tests are about keeping keys, not about who may change them: the
    // machine's keys are open to everyone, whoever runs the tests.
    void SetUp() override {
        root_.ImportRegistry("SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE]\n!dacl=null\n");
    }

    std::string Export(std::u16string_view key) {
        std::string text;
        EXPECT_TRUE(StandInRegistryExport(key, &text));
        return text;
    }
    std::string StorePath() const { return root_.path() + "/registry/store"; }

    scx_test::TempStandInRoot root_;
};

// Names of every subkey, in enumeration order.
std::vector<std::u16string> SubkeyNames(HANDLE key) {
    std::vector<std::u16string> names;
    alignas(8) char buffer[512];
    ULONG length = 0;
    for (ULONG index = 0;; ++index) {
        const NTSTATUS status =
            NtEnumerateKey(key, index, KeyBasicInformation, buffer, sizeof(buffer), &length);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        const auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        names.emplace_back(info->Name, info->NameLength / 2);
    }
    return names;
}

std::vector<std::u16string> ValueNames(HANDLE key) {
    std::vector<std::u16string> names;
    alignas(8) char buffer[512];
    ULONG length = 0;
    for (ULONG index = 0;; ++index) {
        const NTSTATUS status = NtEnumerateValueKey(key, index, KeyValueFullInformation, buffer,
                                                    sizeof(buffer), &length);
        if (status == STATUS_NO_MORE_ENTRIES) {
            break;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        const auto* info = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
        names.emplace_back(info->Name, info->NameLength / 2);
    }
    return names;
}

std::string Dword(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

TEST_F(StandInRegistry, SeedIsImportedAndExportedUnchanged) {
    root_.ImportRegistry(kSeed);
    const std::u16string seed = std::u16string(kSoftware) + u"\\Seed";
    EXPECT_EQ(Export(seed), kSeed);
    // The store is the same text; read back by a fresh machine it gives the
    // same export.
    EXPECT_NE(ReadHostFile(StorePath()).find(std::string(kSeed).substr(19)), std::string::npos);
    EXPECT_EQ(StandInRestart(), 0u);
    EXPECT_EQ(Export(seed), kSeed);

    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(seed, &key, KEY_READ), STATUS_SUCCESS);
    ULONG type = 0;
    std::string data;
    ASSERT_EQ(QueryValue(key, u"count", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, Dword(42));
    ASSERT_EQ(QueryValue(key, u"Unterminated", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, std::string("A\0B\0", 4));  // kept without a NUL, as written
    ASSERT_EQ(QueryValue(key, u"List", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, TextData(u"one") + TextData(u"two") + std::string(2, '\0'));
    ASSERT_EQ(QueryValue(key, u"", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, TextData(u"default"));
    EXPECT_EQ(SubkeyNames(key), (std::vector<std::u16string>{u"A%b", u"zed"}));
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

TEST_F(StandInRegistry, ImportRefusesBadTextAndChangesNothing) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]\n\"v\"=dword:1\n");
    const std::string before = ReadHostFile(StorePath());
    const struct {
        const char* text;
        const char* line;
    } cases[] = {
        {"[HKEY_LOCAL_MACHINE\\x]\n", "line 1"},
        {"SCOUREX REGISTRY 1\n\"v\"=dword:1\n", "line 2"},
        {"SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"v\"=dword:100000000\n",
         "line 3"},
        {"SCOUREX REGISTRY 1\n[HKEY_CURRENT_USER\\x]\n", "line 2"},
        {"SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\a\\\\b]\n", "line 2"},
        // A key name cannot hold a backslash: once stored, it would read
        // back as two names and the store could not be loaded again.
        {"SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\a\\%005Cb]\n", "line 2"},
        {"SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=\"open\n", "line 3"},
        {"SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex:1,2,\n", "line 3"},
        {"SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\a]\n!allow=S-1-1-0 1\n", "line 3"},
        {"SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\a]\n!time=2021-02-29T00:00:00.0000000Z\n",
         "line 3"},
        {"SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\a]\n\"v\"=\"\xff\"\n", "line 3"},
    };
    for (const auto& bad : cases) {
        std::string error;
        EXPECT_FALSE(StandInRegistryImport(bad.text, &error)) << bad.text;
        EXPECT_NE(error.find(bad.line), std::string::npos) << error;
    }
    EXPECT_EQ(ReadHostFile(StorePath()), before);
    HANDLE key = nullptr;
    EXPECT_EQ(OpenKey(std::u16string(kSoftware) + u"\\New", &key), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(StandInRegistry, EnumerationOrder) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(std::u16string(kSoftware), &key), STATUS_SUCCESS);
    ASSERT_EQ(NtClose(key), STATUS_SUCCESS);
    const std::u16string parent = std::u16string(kSoftware) + u"\\Order";
    ASSERT_EQ(CreateKey(parent, &key), STATUS_SUCCESS);
    for (const char16_t* name : {u"b", u"_x", u"A", u"c"}) {
        HANDLE child = nullptr;
        ASSERT_EQ(CreateKey(parent + u"\\" + name, &child), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(child), STATUS_SUCCESS);
    }
    // Subkeys by upcased name ('_' sorts after the letters), values in the
    // order first set; setting again keeps the place, deleting closes the gap.
    EXPECT_EQ(SubkeyNames(key), (std::vector<std::u16string>{u"A", u"b", u"c", u"_x"}));
    for (const char16_t* name : {u"z", u"Y", u"x", u"w"}) {
        ASSERT_EQ(SetValue(key, name, REG_DWORD, Dword(1)), STATUS_SUCCESS);
    }
    ASSERT_EQ(SetValue(key, u"y", REG_SZ, TextData(u"again")), STATUS_SUCCESS);
    UNICODE_STRING x{2, 2, const_cast<char16_t*>(u"X")};
    ASSERT_EQ(NtDeleteValueKey(key, &x), STATUS_SUCCESS);
    EXPECT_EQ(NtDeleteValueKey(key, &x), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"z", u"Y", u"w"}));
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

TEST_F(StandInRegistry, RecordsAndBufferTooSmallStatuses) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &key), STATUS_SUCCESS);
    const std::string data = TextData(u"autocheck autochk *") + std::string(2, '\0');
    ASSERT_EQ(SetValue(key, u"BootExecute", REG_MULTI_SZ, data), STATUS_SUCCESS);
    UNICODE_STRING name{22, 22, const_cast<char16_t*>(u"BootExecute")};
    alignas(8) char buffer[256];

    // Partial: zero bytes, the fixed part only, then enough.
    ULONG needed = 0;
    EXPECT_EQ(NtQueryValueKey(key, &name, KeyValuePartialInformation, nullptr, 0, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 12 + data.size());
    std::memset(buffer, 0x55, sizeof(buffer));
    EXPECT_EQ(NtQueryValueKey(key, &name, KeyValuePartialInformation, buffer, 12, &needed),
              STATUS_BUFFER_OVERFLOW);
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(partial->Type, REG_MULTI_SZ);
    EXPECT_EQ(partial->DataLength, data.size());
    EXPECT_EQ(NtQueryValueKey(key, &name, KeyValuePartialInformation, buffer, needed, &needed),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(partial->Data), partial->DataLength), data);

    // Full: the data follows the name at DataOffset.
    EXPECT_EQ(NtQueryValueKey(key, &name, KeyValueFullInformation, buffer, 19, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 20 + 22 + data.size());
    EXPECT_EQ(NtQueryValueKey(key, &name, KeyValueFullInformation, buffer, 30, &needed),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(NtQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof(buffer), &needed),
              STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->DataOffset, 42u);
    EXPECT_EQ(std::u16string(full->Name, full->NameLength / 2), u"BootExecute");
    EXPECT_EQ(std::string(buffer + full->DataOffset, full->DataLength), data);

    // Key records: the name is counted, a short buffer still says how much.
    EXPECT_EQ(NtQueryKey(key, KeyBasicInformation, buffer, 15, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 16u + 16u);
    EXPECT_EQ(NtQueryKey(key, KeyBasicInformation, buffer, 20, &needed), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(NtQueryKey(key, KeyFullInformation, buffer, sizeof(buffer), &needed), STATUS_SUCCESS);
    auto* info = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(info->Values, 1u);
    EXPECT_EQ(info->SubKeys, 0u);
    EXPECT_EQ(info->MaxValueNameLen, 22u);
    EXPECT_EQ(info->MaxValueDataLen, data.size());
    EXPECT_EQ(
        NtQueryKey(key, static_cast<KEY_INFORMATION_CLASS>(9), buffer, sizeof(buffer), &needed),
        STATUS_INVALID_INFO_CLASS);
    EXPECT_EQ(NtEnumerateValueKey(key, 1, KeyValueFullInformation, buffer, sizeof(buffer), &needed),
              STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

TEST_F(StandInRegistry, KeysAndTheirStatuses) {
    HANDLE software = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &software), STATUS_SUCCESS);
    HANDLE none = nullptr;
    EXPECT_EQ(CreateKey(std::u16string(kSoftware) + u"\\a\\b", &none),
              STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(CreateKey(std::u16string(kSoftware) + u"\\a", &key, KEY_ALL_ACCESS, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    HANDLE again = nullptr;
    ASSERT_EQ(CreateKey(u"\\REGISTRY\\machine\\software\\A\\", &again, KEY_READ, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(SetValue(again, u"v", REG_DWORD, Dword(1)), STATUS_ACCESS_DENIED);

    // Relative to a key handle.
    NtName child(u"b", key);
    HANDLE b = nullptr;
    ASSERT_EQ(NtCreateKey(&b, KEY_READ | DELETE, &child.attributes, 0, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    NtName rooted(u"\\b", key);
    EXPECT_EQ(NtOpenKey(&none, KEY_READ, &rooted.attributes), STATUS_OBJECT_PATH_SYNTAX_BAD);

    EXPECT_EQ(NtDeleteKey(again), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtDeleteKey(key), STATUS_CANNOT_DELETE);  // has a subkey
    ASSERT_EQ(NtDeleteKey(b), STATUS_SUCCESS);
    ULONG needed = 0;
    alignas(8) char buffer[64];
    EXPECT_EQ(NtQueryKey(b, KeyBasicInformation, buffer, sizeof(buffer), &needed),
              STATUS_KEY_DELETED);
    // Made again under the same name, the old handle still points at nothing.
    HANDLE b2 = nullptr;
    ASSERT_EQ(NtCreateKey(&b2, KEY_READ, &child.attributes, 0, nullptr, 0, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(NtQueryKey(b, KeyBasicInformation, buffer, sizeof(buffer), &needed),
              STATUS_KEY_DELETED);
    EXPECT_EQ(NtQueryKey(b2, KeyBasicInformation, buffer, sizeof(buffer), &needed), STATUS_SUCCESS);

    HANDLE machine = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine", &machine, DELETE), STATUS_SUCCESS);
    EXPECT_EQ(NtDeleteKey(machine), STATUS_CANNOT_DELETE);
    EXPECT_EQ(OpenKey(u"\\Registry\\Nowhere", &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SOFTWARE\\x\\y", &none), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\\\SOFTWARE", &none), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\" + std::u16string(256, u'k'), &none),
              STATUS_OBJECT_NAME_INVALID);
    for (HANDLE handle : {software, key, again, b, b2, machine}) {
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(StandInRegistry, BadValuesGetTheirStatuses) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &key), STATUS_SUCCESS);
    EXPECT_EQ(SetValue(key, std::u16string(16384, u'n'), REG_SZ, TextData(u"x")),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetValue(key, std::u16string(16383, u'n'), REG_SZ, TextData(u"x")), STATUS_SUCCESS);
    EXPECT_EQ(SetValue(key, u"huge", REG_BINARY, std::string((4u << 20) + 1, 'x')),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(NtSetValueKey(key, nullptr, 0, REG_BINARY, nullptr, 4), STATUS_ACCESS_VIOLATION);
    // A value larger than the caller's buffer: the needed size, no overrun.
    const std::string big(100000, 'b');
    ASSERT_EQ(SetValue(key, u"big", REG_BINARY, big), STATUS_SUCCESS);
    UNICODE_STRING name{6, 6, const_cast<char16_t*>(u"big")};
    alignas(8) char buffer[1024];
    ULONG needed = 0;
    EXPECT_EQ(
        NtQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &needed),
        STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 12 + big.size());
    ULONG type = 0;
    std::string data;
    ASSERT_EQ(QueryValue(key, u"big", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, big);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

TEST_F(StandInRegistry, CurrentControlSetFollowsSelect) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\one]\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet002\\Services\\two]\n");
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\one", &key),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    HANDLE system = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\SYSTEM", &system), STATUS_SUCCESS);
    // The link is not a subkey of its own: walkers never visit a set twice.
    EXPECT_EQ(SubkeyNames(system),
              (std::vector<std::u16string>{u"ControlSet001", u"ControlSet002"}));
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n"
        "\"Current\"=dword:00000002\n");
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\one", &key),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\two", &key),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(system), STATUS_SUCCESS);
}

TEST_F(StandInRegistry, KeysOpenThroughATemporaryLink) {
    HANDLE software = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &software), STATUS_SUCCESS);
    NtName link_name(u"\\??\\REGISTRY_REMOVER");
    UNICODE_STRING target{static_cast<USHORT>(std::u16string(kSoftware).size() * 2),
                          static_cast<USHORT>(std::u16string(kSoftware).size() * 2),
                          const_cast<char16_t*>(kSoftware)};
    HANDLE link = nullptr;
    ASSERT_EQ(
        NtCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &link_name.attributes, &target),
        STATUS_SUCCESS);
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(u"\\??\\REGISTRY_REMOVER", &key, KEY_QUERY_VALUE | KEY_SET_VALUE),
              STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"through", REG_DWORD, Dword(7)), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(link), STATUS_SUCCESS);
    EXPECT_EQ(OpenKey(u"\\??\\REGISTRY_REMOVER", &link), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG type = 0;
    std::string data;
    EXPECT_EQ(QueryValue(software, u"through", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(software), STATUS_SUCCESS);
}

TEST_F(StandInRegistry, AValueWrittenSurvivesAKill) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE key = nullptr;
        const bool set = NT_SUCCESS(CreateKey(kSoftware, &key)) &&
                         NT_SUCCESS(SetValue(key, u"kept", REG_DWORD, Dword(5)));
        if (set) {
            raise(SIGKILL);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    StandInRestart();
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(kSoftware, &key), STATUS_SUCCESS);
    ULONG type = 0;
    std::string data;
    EXPECT_EQ(QueryValue(key, u"kept", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Dword(5));
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

TEST_F(StandInRegistry, AKillAtAnyMomentLeavesAWholeStore) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &key), STATUS_SUCCESS);
    ASSERT_EQ(NtClose(key), STATUS_SUCCESS);
    size_t written = 0;
    for (const int delay_us : {0, 3000, 17000}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HANDLE writer = nullptr;
            if (!NT_SUCCESS(OpenKey(kSoftware, &writer))) {
                _exit(1);
            }
            for (uint32_t i = 0;; ++i) {
                std::u16string name = u"v";
                for (const char digit : std::to_string(i)) {
                    name.push_back(static_cast<char16_t>(digit));
                }
                SetValue(writer, name, REG_DWORD, Dword(i));
            }
        }
        // Once the child has written at least once, kill it a little later.
        const std::string journal = root_.path() + "/registry/journal";
        const size_t before = ReadHostFile(journal).size();
        for (int waited = 0; ReadHostFile(journal).size() == before && waited < 10000; ++waited) {
            usleep(1000);
        }
        EXPECT_NE(ReadHostFile(journal).size(), before) << "the writer wrote nothing in 10 s";
        usleep(static_cast<useconds_t>(delay_us));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        StandInRestart();
        // Whatever the moment, the store reads and holds the values written
        // so far, in order, with no gap.
        EXPECT_EQ(StandInRegistryError(), "");
        ASSERT_EQ(OpenKey(kSoftware, &key), STATUS_SUCCESS);
        const std::vector<std::u16string> names = ValueNames(key);
        for (size_t i = 0; i < names.size(); ++i) {
            ULONG type = 0;
            std::string data;
            ASSERT_EQ(QueryValue(key, names[i], &type, &data), STATUS_SUCCESS);
            EXPECT_EQ(data, Dword(static_cast<uint32_t>(i)));
        }
        written = names.size();
        EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    }
    EXPECT_GT(written, 0u);
}

// A change costs what it changes: with a large store, setting a small value
// appends a small record to the journal and leaves the store alone; a
// process that starts afterwards reads both.
TEST_F(StandInRegistry, AChangeIsJournaledWithoutRewritingTheStore) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"big", REG_BINARY, std::string(3 << 20, 'b')), STATUS_SUCCESS);
    HANDLE small = nullptr;
    ASSERT_EQ(CreateKey(std::u16string(kSoftware) + u"\\Small", &small), STATUS_SUCCESS);
    struct stat store {};
    ASSERT_EQ(stat(StorePath().c_str(), &store), 0);
    const std::string journal = root_.path() + "/registry/journal";
    for (uint32_t i = 0; i < 50; ++i) {
        ASSERT_EQ(
            SetValue(small, u"v" + std::u16string(1, char16_t('a' + i % 26)), REG_DWORD, Dword(i)),
            STATUS_SUCCESS);
    }
    ASSERT_EQ(NtDeleteKey(small), STATUS_SUCCESS);
    struct stat after {};
    ASSERT_EQ(stat(StorePath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, store.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, store.st_mtim.tv_nsec);
    EXPECT_LT(ReadHostFile(journal).size(), 64u * 1024);
    EXPECT_EQ(NtClose(small), STATUS_SUCCESS);
    EXPECT_EQ(SetValue(key, u"last", REG_SZ, TextData(u"x")), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);

    std::string before;
    ASSERT_TRUE(StandInRegistryExport(u"", &before));
    StandInRestart();
    std::string again;
    ASSERT_TRUE(StandInRegistryExport(u"", &again));
    EXPECT_EQ(again, before);
    EXPECT_EQ(OpenKey(std::u16string(kSoftware) + u"\\Small", &small),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// A record cut short at the end (a kill while it was written) is dropped and
// written over; a damaged record before others is reported with its line and
// the files are left as they are. A journal grown past the store is folded
// into it.
TEST_F(StandInRegistry, TheJournalSurvivesCutsAndIsFoldedIntoTheStore) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"a", REG_DWORD, Dword(1)), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"b", REG_DWORD, Dword(2)), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    const std::string path = root_.path() + "/registry/journal";
    const std::string whole = ReadHostFile(path);
    ASSERT_FALSE(whole.empty());

    WriteHostFile(path, whole + "#record 4000 0123456789abcdef\nkey\n[HKEY_LOC");
    StandInRestart();
    ASSERT_EQ(OpenKey(kSoftware, &key), STATUS_SUCCESS);
    ULONG type = 0;
    std::string data;
    EXPECT_EQ(QueryValue(key, u"b", &type, &data), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"c", REG_DWORD, Dword(3)), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    const std::string mended = ReadHostFile(path);
    EXPECT_EQ(mended.substr(0, whole.size()), whole);
    EXPECT_EQ(mended.find("0123456789abcdef"), std::string::npos);

    std::string damaged = mended;
    damaged[damaged.find("\"a\"")] = '!';
    WriteHostFile(path, damaged);
    StandInRestart();
    EXPECT_EQ(OpenKey(kSoftware, &key), STATUS_REGISTRY_CORRUPT);
    EXPECT_NE(StandInRegistryError().find("journal line"), std::string::npos)
        << StandInRegistryError();
    EXPECT_EQ(ReadHostFile(path), damaged);

    WriteHostFile(path, mended);
    ASSERT_EQ(OpenKey(kSoftware, &key), STATUS_SUCCESS);
    // Past a mebibyte and past the store, the journal goes into the store.
    const std::string value(300 << 10, 'v');
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(SetValue(key, u"large", REG_BINARY, value), STATUS_SUCCESS);
    }
    EXPECT_FALSE(scx_test::HostPathExists(path));
    EXPECT_GT(ReadHostFile(StorePath()).size(), value.size());
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    StandInRestart();
    ASSERT_EQ(OpenKey(kSoftware, &key), STATUS_SUCCESS);
    EXPECT_EQ(QueryValue(key, u"c", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Dword(3));
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

NTSTATUS FailRegistryWrites(void*, const StandInFaultEvent& event) {
    return event.op == StandInOp::Write && event.path.substr(0, 9) == u"\\REGISTRY"
               ? STATUS_DISK_FULL
               : STATUS_SUCCESS;
}

TEST_F(StandInRegistry, AFailedWriteKeepsTheOldState) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &key), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(key, u"v", REG_DWORD, Dword(1)), STATUS_SUCCESS);
    const std::string before = ReadHostFile(StorePath());

    StandInSetFaultHook(FailRegistryWrites, nullptr);
    EXPECT_EQ(SetValue(key, u"v", REG_DWORD, Dword(2)), STATUS_DISK_FULL);
    StandInSetFaultHook(nullptr, nullptr);
    ULONG type = 0;
    std::string data;
    ASSERT_EQ(QueryValue(key, u"v", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Dword(1));

    // A real full disk: the file size limit stops the new store part way.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = before.size() + 64;
    const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const NTSTATUS status = SetValue(key, u"w", REG_BINARY, std::string(4096, 'w'));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(status, STATUS_DISK_FULL);
    EXPECT_EQ(QueryValue(key, u"w", &type, &data), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ReadHostFile(StorePath()), before);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

TEST_F(StandInRegistry, ADamagedStoreIsReportedAndLeftAlone) {
    const std::string damaged =
        "SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"v\"=dword:zz\n";
    WriteHostFile(StorePath(), damaged);
    StandInRestart();
    HANDLE key = nullptr;
    EXPECT_EQ(OpenKey(kSoftware, &key), STATUS_REGISTRY_CORRUPT);
    EXPECT_EQ(CreateKey(kSoftware, &key), STATUS_REGISTRY_CORRUPT);
    std::string error;
    EXPECT_FALSE(StandInRegistryImport("SCOUREX REGISTRY 1\n", &error));
    EXPECT_NE(StandInRegistryError().find("line 3"), std::string::npos) << StandInRegistryError();
    EXPECT_EQ(ReadHostFile(StorePath()), damaged);

    // Mended on disk, the store is read again without a restart.
    WriteHostFile(StorePath(), "SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
    EXPECT_EQ(OpenKey(kSoftware, &key, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(StandInRegistryError(), "");
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

// A link planted among the registry's files (or in place of their folder)
// is never followed: the store and the journal are not read through it and
// nothing is written through any of them; the link is named in the report.
TEST_F(StandInRegistry, ALinkAmongTheRegistryFilesIsNeverFollowed) {
    struct Case {
        std::string name;  // of the registry folder, or the folder itself
        bool reads;        // read when the registry is loaded
    };
    const Case cases[] = {
        {"journal", true}, {"store", true}, {"store.new", false}, {"lock", false}, {"", true}};
    const std::string folder = root_.path() + "/registry";
    for (const Case& c : cases) {
        scx_test::TempHostFolder outside;
        const std::string target = outside.path() + "/target";
        const std::string text = "SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Outside]\n";
        // The lock is made when missing: its link leads nowhere yet.
        if (c.name != "lock") {
            WriteHostFile(target, text);
        }
        const std::string saved = folder + ".saved";
        if (c.name.empty()) {
            ASSERT_EQ(rename(folder.c_str(), saved.c_str()), 0);
            WriteHostFile(outside.path() + "/store", text);
            ASSERT_EQ(symlink(outside.path().c_str(), folder.c_str()), 0);
        } else {
            unlink((folder + "/" + c.name).c_str());
            ASSERT_EQ(symlink(target.c_str(), (folder + "/" + c.name).c_str()), 0);
        }
        StandInRestart();
        HANDLE key = nullptr;
        std::string error;
        if (c.reads) {
            EXPECT_EQ(OpenKey(kSoftware, &key), STATUS_REGISTRY_CORRUPT) << c.name;
            EXPECT_NE(StandInRegistryError().find("symbolic link"), std::string::npos)
                << StandInRegistryError();
        } else {
            const std::u16string name = u"\\Registry\\Machine\\" + scx_test::Wide(c.name);
            ASSERT_EQ(CreateKey(name, &key),
                      c.name == "lock" ? STATUS_REGISTRY_IO_FAILED : STATUS_SUCCESS)
                << c.name;
            // A change appends to the journal, an import rewrites the store.
            EXPECT_FALSE(StandInRegistryImport("SCOUREX REGISTRY 1\n", &error));
            if (key != nullptr) {
                EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
            }
        }
        EXPECT_EQ(ReadHostFile(target), c.name == "lock" ? "" : text) << c.name;
        EXPECT_EQ(scx_test::HostPathExists(target), c.name != "lock") << c.name;
        EXPECT_EQ(scx_test::HostPathExists(outside.path() + "/journal"), false) << c.name;
        EXPECT_EQ(ReadHostFile(outside.path() + "/store"), c.name.empty() ? text : "");
        if (c.name.empty()) {
            ASSERT_EQ(unlink(folder.c_str()), 0);
            ASSERT_EQ(rename(saved.c_str(), folder.c_str()), 0);
        } else {
            ASSERT_EQ(unlink((folder + "/" + c.name).c_str()), 0);
        }
    }
}

TEST_F(StandInRegistry, ChangesByAnotherProcessAreSeen) {
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(kSoftware, &key), STATUS_SUCCESS);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE other = nullptr;
        _exit(NT_SUCCESS(OpenKey(kSoftware, &other)) &&
                      NT_SUCCESS(SetValue(other, u"from child", REG_DWORD, Dword(9)))
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    // The open handle still works and sees the other process's value.
    ULONG type = 0;
    std::string data;
    EXPECT_EQ(QueryValue(key, u"from child", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Dword(9));
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
}

}  // namespace
