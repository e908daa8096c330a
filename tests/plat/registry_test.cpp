// Registry keys and values through the platform layer, and deletion at the
// next reboot through PendingFileRenameOperations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/crt.h"
#include "native/plat.h"
#include "nt/object.h"
#include "tests/plat/fixture.h"

namespace {

using plat_test::PlatTest;
using scx_test::Narrow;

constexpr char16_t kSessionManager[] =
    u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager";

// A literal with the NULs inside it, without the one that ends it.
template <size_t N>
std::u16string Units(const char16_t (&literal)[N]) {
    return std::u16string(literal, N - 1);
}

// The bytes of UTF-16 text without a NUL.
std::string Bytes(std::u16string_view text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

class PlatRegistry : public PlatTest {
protected:
    void SetUp() override {
        PlatTest::SetUp();
        root_.ImportRegistry(
            "SCOUREX REGISTRY 1\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\n"
            "\"Text\"=\"hello\"\n"
            "\"Expand\"=expand:\"%SystemRoot%\\\\x.dll\"\n"
            "\"List\"=multi:\"one\",\"two\"\n"
            "\"Bare\"=hex(1):61,00,62,00,63,00\n"
            "\"Empty\"=hex(1):\n"
            "\"Count\":7=dword:0000002a\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\Sub]\n"
            "\"Deep\"=\"down\"\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
            "\"Text\"=\"elsewhere\"\n"
            "[HKEY_USERS\\S-1-5-18\\Control Panel\\Desktop]\n"
            "\"Wallpaper\"=\"user's\"\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n");
    }
    std::u16string QueryString(HANDLE root, const char16_t* key, const char16_t* name,
                               bool delete_after = false) {
        char16_t* text = PlatRegQueryString(root, key, name, delete_after);
        if (text == nullptr) {
            return u"<none>";
        }
        std::u16string copy(text);
        CrtFree(text);
        return copy;
    }
    std::string Value(std::u16string_view key, std::u16string_view name, ULONG* type) {
        HANDLE handle = nullptr;
        EXPECT_EQ(scx_test::OpenKey(key, &handle, KEY_QUERY_VALUE), STATUS_SUCCESS);
        std::string data;
        const NTSTATUS status = scx_test::QueryValue(handle, name, type, &data);
        NtClose(handle);
        return NT_SUCCESS(status) ? data : "<none>";
    }
};

TEST_F(PlatRegistry, KeysOpenBelowEitherRootOrAnOpenKey) {
    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Text"), u"hello");
    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"\\\\SOFTWARE\\Test\\Sub", u"Deep"), u"down");
    EXPECT_EQ(QueryString(kPlatHkeyCurrentUser, u"Control Panel\\Desktop", u"Wallpaper"),
              u"user's");
    HANDLE software = PlatRegOpenForQuery(kPlatHkeyLocalMachine, u"SOFTWARE");
    ASSERT_NE(software, nullptr);
    EXPECT_EQ(QueryString(software, u"Test\\Sub", u"Deep"), u"down");
    HANDLE key = nullptr;
    EXPECT_EQ(PlatRegOpenKey(software, u"Missing", KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    NtClose(software);
    // The root itself.
    ASSERT_EQ(PlatRegOpenKey(kPlatHkeyLocalMachine, u"", KEY_READ, &key), STATUS_SUCCESS);
    NtClose(key);
    EXPECT_EQ(PlatRegOpenForQuery(kPlatHkeyLocalMachine, u"SOFTWARE\\Missing"), nullptr);
    // A plain user's HKEY_CURRENT_USER is the user's own key.
    root_.WriteMachineFile("settings", "user = plain\n");
    EXPECT_EQ(PlatRegSetString(kPlatHkeyCurrentUser, u"", u"Mine", u"yes"), STATUS_SUCCESS);
    EXPECT_EQ(QueryString(kPlatHkeyCurrentUser, u"", u"Mine"), u"yes");
}

TEST_F(PlatRegistry, ALinkNameInUseFallsBackToTheDirectOpen) {
    // Another program holds the link name, pointing at another key.
    std::u16string target = u"\\Registry\\Machine\\SOFTWARE\\Other";
    UNICODE_STRING target_name{static_cast<USHORT>(target.size() * 2),
                               static_cast<USHORT>(target.size() * 2), target.data()};
    scx_test::NtName link_name(u"\\??\\REGISTRY_REMOVER");
    HANDLE link = nullptr;
    ASSERT_EQ(NtCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &link_name.attributes,
                                         &target_name),
              STATUS_SUCCESS);
    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Text"), u"hello");
    NtClose(link);
    // Our own link does not outlive the open.
    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Text"), u"hello");
    HANDLE again = nullptr;
    EXPECT_EQ(NtOpenSymbolicLinkObject(&again, SYMBOLIC_LINK_QUERY, &link_name.attributes),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PlatRegistry, ValuesAreReadAsBlocksAndTexts) {
    KEY_VALUE_PARTIAL_INFORMATION* block =
        PlatRegQueryValue(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Count", false);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->TitleIndex, 7u);
    EXPECT_EQ(block->Type, REG_DWORD);
    ASSERT_EQ(block->DataLength, 4u);
    EXPECT_EQ(block->Data[0], 0x2A);
    CrtFree(block);
    EXPECT_EQ(PlatRegQueryValue(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"None", false), nullptr);
    EXPECT_EQ(PlatRegQueryValue(kPlatHkeyLocalMachine, u"SOFTWARE\\None", u"Count", false),
              nullptr);

    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Expand"),
              u"%SystemRoot%\\x.dll");
    // Stored without its NUL, a text loses its last character.
    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Bare"), u"ab");
    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Empty"), u"");
    char16_t* list = PlatRegQueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"List", false);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::u16string(list, 10), std::u16string(u"one\0two\0\0\0", 10));
    CrtFree(list);

    // Read once and deleted.
    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Text", true), u"hello");
    EXPECT_EQ(QueryString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Text"), u"<none>");
}

TEST_F(PlatRegistry, StringsAreSetWithTheirNul) {
    ULONG type = 0;
    EXPECT_EQ(PlatRegSetString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"New", u"value"),
              STATUS_SUCCESS);
    EXPECT_EQ(Value(u"\\Registry\\Machine\\SOFTWARE\\Test", u"New", &type),
              scx_test::TextData(u"value"));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(PlatRegSetString(kPlatHkeyLocalMachine, u"SOFTWARE\\Test", u"Count", nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Value(u"\\Registry\\Machine\\SOFTWARE\\Test", u"Count", &type), std::string(2, '\0'));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(PlatRegSetString(kPlatHkeyLocalMachine, u"SOFTWARE\\None", u"x", u"y"),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PlatRegistry, EnumerationSkipsAnOversizedValueAndEndsWith70) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Drivers32]\n"
        "\"midi1\"=\"evil.dll\"\n"
        "\"huge\"=\"" +
        std::string(3000, 'h') +
        "\"\n"
        "\"wave\"=\"wdmaud.drv\"\n"
        "\"blob\"=hex:01,02,03,04,05\n"
        "\"a-much-longer-name\"=\"C:\\\\a\\\\rather\\\\long\\\\path.drv\"\n");
    HANDLE key = PlatRegOpenForQuery(kPlatHkeyLocalMachine, u"SOFTWARE\\Drivers32");
    ASSERT_NE(key, nullptr);
    struct Seen {
        uint32_t result;
        std::u16string name;
        std::string data;
    };
    std::vector<Seen> seen;
    for (ULONG index = 0;; ++index) {
        char16_t name[8];
        char data[16];
        std::fill(std::begin(data), std::end(data), '#');
        const uint32_t result = PlatRegEnumValue(key, index, name, 8, data, 12);
        if (result == kPlatEnumNoMoreValues) {
            break;
        }
        seen.push_back({result, result == kPlatEnumValueOk ? name : u"",
                        result == kPlatEnumValueOk ? std::string(data, 16) : ""});
        ASSERT_LT(index, 10u);
    }
    NtClose(key);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].result, kPlatEnumValueOk);
    EXPECT_EQ(seen[0].name, u"midi1");
    EXPECT_EQ(seen[0].data, Bytes(u"evil.") + std::string(2, '\0') + "####");
    EXPECT_EQ(seen[1].result, kPlatEnumValueTooLarge);
    EXPECT_EQ(seen[2].name, u"wave");
    EXPECT_EQ(seen[2].data, Bytes(u"wdmau") + std::string(2, '\0') + "####");
    EXPECT_EQ(seen[3].name, u"blob");
    EXPECT_EQ(seen[3].data, std::string("\x01\x02\x03\x04\x05", 5) + std::string(11, '#'));
    EXPECT_EQ(seen[4].name, u"a-much-");  // cut to the capacity, NUL-terminated

    // A text that fits is whole; a key without values has none.
    key = PlatRegOpenForQuery(kPlatHkeyLocalMachine, u"SOFTWARE\\Drivers32");
    char16_t name[64];
    char16_t text[64];
    EXPECT_EQ(PlatRegEnumValue(key, 2, name, 64, text, sizeof(text)), kPlatEnumValueOk);
    EXPECT_EQ(std::u16string(text), u"wdmaud.drv");
    EXPECT_EQ(PlatRegEnumValue(key, 5, name, 64, text, sizeof(text)), kPlatEnumNoMoreValues);
    NtClose(key);
    key = PlatRegOpenForQuery(kPlatHkeyLocalMachine, u"SYSTEM\\ControlSet001\\Control");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(PlatRegEnumValue(key, 0, name, 64, text, sizeof(text)), kPlatEnumNoMoreValues);
    NtClose(key);
}

TEST_F(PlatRegistry, DeletionAtRebootCreatesThenAppendsToThePendingList) {
    ULONG type = 0;
    ASSERT_TRUE(PlatScheduleDeleteAtReboot(u"C:\\x\\evil.drv"));
    EXPECT_EQ(Value(kSessionManager, u"PendingFileRenameOperations", &type),
              Bytes(Units(u"\\??\\C:\\x\\evil.drv\0\0\0")));
    EXPECT_EQ(type, REG_MULTI_SZ);
    ASSERT_TRUE(PlatScheduleDeleteAtReboot(u"\\SystemRoot\\System32\\b.sys"));
    EXPECT_EQ(Value(kSessionManager, u"PendingFileRenameOperations", &type),
              Bytes(Units(u"\\??\\C:\\x\\evil.drv\0\0"
                          u"\\SystemRoot\\System32\\b.sys\0\0\0")));
    // Another program's renames, with a target, and the value's title index stay.
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n"
        "\"PendingFileRenameOperations\":3=multi:\"\\\\??\\\\C:\\\\a\",\"!\\\\??\\\\C:\\\\b\"\n");
    ASSERT_TRUE(PlatScheduleDeleteAtReboot(u"C:\\c"));
    KEY_VALUE_PARTIAL_INFORMATION* block = PlatRegQueryValue(
        kPlatHkeyLocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
        u"PendingFileRenameOperations", false);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->TitleIndex, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block->Data), block->DataLength),
              Bytes(Units(u"\\??\\C:\\a\0!\\??\\C:\\b\0\\??\\C:\\c\0\0\0")));
    CrtFree(block);
}

TEST_F(PlatRegistry, DeletionAtRebootGrowsByWholePathsAndNeedsTheKey) {
    // A long path after a long list: the growth is counted in bytes throughout.
    const std::u16string long_path = u"C:\\" + std::u16string(20000, u'p');
    const std::string list = Bytes(std::u16string(u"\\??\\C:\\" + std::u16string(9000, u'q')) +
                                   std::u16string(u"\0\0\0", 3));
    HANDLE key = nullptr;
    ASSERT_EQ(scx_test::OpenKey(kSessionManager, &key), STATUS_SUCCESS);
    ASSERT_EQ(scx_test::SetValue(key, u"PendingFileRenameOperations", REG_MULTI_SZ, list),
              STATUS_SUCCESS);
    NtClose(key);
    ASSERT_TRUE(PlatScheduleDeleteAtReboot(long_path.c_str()));
    ULONG type = 0;
    EXPECT_TRUE(Value(kSessionManager, u"PendingFileRenameOperations", &type) ==
                list.substr(0, list.size() - 2) + Bytes(u"\\??\\" + long_path) +
                    std::string(6, '\0'));
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Select]\n"
        "\"Current\"=dword:00000002\n");
    EXPECT_FALSE(PlatScheduleDeleteAtReboot(u"C:\\x"));
}

}  // namespace
