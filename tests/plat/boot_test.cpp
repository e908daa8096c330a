// The resident shield's switch and the program's boot-execute entry.
#include <gtest/gtest.h>

#include <string>

#include "native/plat.h"
#include "tests/plat/fixture.h"

namespace {

using plat_test::PlatTest;

template <size_t N>
std::string MultiBytes(const char16_t (&literal)[N]) {
    return std::string(reinterpret_cast<const char*>(literal), (N - 1) * 2);
}

constexpr char16_t kSessionManager[] =
    u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager";

class PlatShield : public PlatTest {};

TEST_F(PlatShield, WithoutAShieldBothSwitchesSucceed) {
    uint32_t state = 77;
    EXPECT_TRUE(PlatControlShield(&state, true));
    EXPECT_EQ(state, 0u);
    EXPECT_TRUE(PlatControlShield(&state, false));
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(root_.ShieldLog(), "");
}

TEST_F(PlatShield, TheShieldIsSwitchedOffAndBackWithItsState) {
    root_.EnableShield("state = 5A5A0001\n");
    uint32_t outer = 0;
    uint32_t inner = 0;
    ASSERT_TRUE(PlatControlShield(&outer, true));
    EXPECT_EQ(outer, 0x5A5A0001u);
    ASSERT_TRUE(PlatControlShield(&inner, true));
    EXPECT_EQ(inner, 0x5A5A0002u);
    EXPECT_TRUE(PlatControlShield(&inner, false));
    EXPECT_EQ(inner, 0u);
    EXPECT_TRUE(PlatControlShield(&outer, false));
    EXPECT_EQ(outer, 0u);
    EXPECT_EQ(root_.ShieldLog(), "off 5A5A0001\noff 5A5A0002\non 5A5A0002\non 5A5A0001\n");
}

TEST_F(PlatShield, AShieldThatRefusesFails) {
    uint32_t state = 0;
    root_.EnableShield("fail-open = C0000022\n");
    EXPECT_FALSE(PlatControlShield(&state, true));
    root_.EnableShield("fail-off = C0000001\n");
    EXPECT_FALSE(PlatControlShield(&state, true));
    root_.EnableShield("state = 9\nfail-on = C0000001\n");
    ASSERT_TRUE(PlatControlShield(&state, true));
    EXPECT_EQ(state, 9u);
    EXPECT_FALSE(PlatControlShield(&state, false));
    EXPECT_EQ(
        root_.ShieldLog(),
        "open failed C0000022\noff failed C0000001\noff 00000009\non 00000009 failed C0000001\n");
}

class PlatBootExecute : public PlatTest {
protected:
    void Seed(const std::string& value) {
        root_.ImportRegistry(
            "SCOUREX REGISTRY 1\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n" +
            value);
    }
    std::string BootExecute(ULONG* title = nullptr) {
        HANDLE key = nullptr;
        EXPECT_EQ(scx_test::OpenKey(kSessionManager, &key, KEY_QUERY_VALUE), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"BootExecute");
        uint8_t buffer[512];
        ULONG length = 0;
        const NTSTATUS status = NtQueryValueKey(key, &name, KeyValuePartialInformation, buffer,
                                                sizeof(buffer), &length);
        NtClose(key);
        if (!NT_SUCCESS(status)) {
            return "<none>";
        }
        const auto* value = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
        EXPECT_EQ(value->Type, REG_MULTI_SZ);
        if (title != nullptr) {
            *title = value->TitleIndex;
        }
        return std::string(reinterpret_cast<const char*>(value->Data), value->DataLength);
    }
};

TEST_F(PlatBootExecute, TheProgramsEntryIsRemovedAndTheOthersKept) {
    Seed(
        "\"BootExecute\":5=multi:\"autocheck autochk *\",\"RmSlt.nt\",\"other.nt\","
        "\"rmslt.nt\"\n");
    EXPECT_EQ(PlatRemoveBootExecuteEntry(u"C:\\WINDOWS\\system32\\rmslt.nt"), STATUS_SUCCESS);
    ULONG title = 0;
    EXPECT_EQ(BootExecute(&title), MultiBytes(u"autocheck autochk *\0other.nt\0\0"));
    EXPECT_EQ(title, 5u);
}

TEST_F(PlatBootExecute, AListWithoutTheEntryIsNotWritten) {
    Seed("\"BootExecute\"=multi:\"autocheck autochk *\",\"rmslt.nt.old\",\"rmslt\"\n");
    struct Writes {
        int count = 0;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            static_cast<Writes*>(context)->count += event.op == StandInOp::Write;
            return STATUS_SUCCESS;
        }
    } writes;
    StandInSetFaultHook(&Writes::Hook, &writes);
    EXPECT_EQ(PlatRemoveBootExecuteEntry(u"rmslt.nt"), STATUS_SUCCESS);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(writes.count, 0);
    EXPECT_EQ(BootExecute(), MultiBytes(u"autocheck autochk *\0rmslt.nt.old\0rmslt\0\0"));
}

TEST_F(PlatBootExecute, AMissingOrOddValueChangesNothingElse) {
    Seed("");
    EXPECT_EQ(PlatRemoveBootExecuteEntry(u"C:\\rmslt.nt"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(BootExecute(), "<none>");
    // Data without its final NULs, and an odd last byte.
    Seed("\"BootExecute\"=hex(7):61,00,00,00,72,00,6d,00,2e,00,6e,00,74,00\n");
    EXPECT_EQ(PlatRemoveBootExecuteEntry(u"C:\\rm.nt"), STATUS_SUCCESS);
    EXPECT_EQ(BootExecute(), MultiBytes(u"a\0\0"));
    Seed("\"BootExecute\"=hex(7):62,00,00,00,72,00,6d,00,2e,00,6e,00,74\n");
    EXPECT_EQ(PlatRemoveBootExecuteEntry(u"C:\\other.nt"), STATUS_SUCCESS);
    EXPECT_EQ(BootExecute(), std::string("b\0\0\0r\0m\0.\0n\0t", 13));
}

}  // namespace
