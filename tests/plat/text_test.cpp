// Text utilities and the path rule.
#include <gtest/gtest.h>

#include <string>

#include "native/crt.h"
#include "native/plat.h"
#include "tests/plat/fixture.h"

namespace {

using plat_test::PlatTest;

std::u16string Take(char16_t* text) {
    EXPECT_NE(text, nullptr);
    std::u16string copy = text != nullptr ? std::u16string(text) : std::u16string();
    CrtFree(text);
    return copy;
}

TEST(PlatText, CountedTextsAreCopiedByBytesOrToTheirNul) {
    const char16_t text[] = u"abcdef";
    EXPECT_EQ(Take(PlatCopyCountedText(text, 6)), u"abc");  // bytes above 1
    EXPECT_EQ(Take(PlatCopyCountedText(text, 5)), u"ab");   // an odd byte is dropped
    EXPECT_EQ(Take(PlatCopyCountedText(text, 2)), u"a");
    EXPECT_EQ(Take(PlatCopyCountedText(text, 1)), u"abcdef");  // 0 and 1: to the NUL
    EXPECT_EQ(Take(PlatCopyCountedText(text, 0)), u"abcdef");
    EXPECT_EQ(PlatCopyCountedText(nullptr, 4), nullptr);
}

TEST(PlatText, ByteTextsAreWidenedUnitByUnit) {
    EXPECT_EQ(Take(PlatWidenText("\x41\xE9\xFF z", 0)), u"A\u00E9\u00FF z");
    EXPECT_EQ(Take(PlatWidenText("abc\0def", 7)), std::u16string(u"abc\0def", 7).c_str());
    char16_t* counted = PlatWidenText("ab\0d", 4);
    EXPECT_EQ(std::u16string(counted, 5), std::u16string(u"ab\0d\0", 5));
    CrtFree(counted);
}

TEST(PlatText, FixedTexts) {
    EXPECT_EQ(std::u16string(PlatGetWildcard()), u"*");
    EXPECT_EQ(std::u16string(PlatGetWindowsDir()), u"\\SystemRoot");
    EXPECT_EQ(PlatGetProgramPath(), nullptr);
    const char16_t path[] = u"C:\\WINDOWS\\system32\\rmslt.nt";
    PlatSetProgramPath(path);
    EXPECT_EQ(PlatGetProgramPath(), path);
    PlatSetProgramPath(nullptr);
}

class PlatPaths : public PlatTest {};

// What the file system was asked for: the device form of each open.
struct SeenPaths {
    std::vector<std::u16string> paths;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        if (event.op == StandInOp::Open || event.op == StandInOp::Create) {
            static_cast<SeenPaths*>(context)->paths.emplace_back(event.path);
        }
        return STATUS_SUCCESS;
    }
};

TEST_F(PlatPaths, NtPathsAreKeptAndDosPathsConverted) {
    WriteFile(u"C:\\x", "x");
    WriteFile(u"C:\\WINDOWS\\x.txt", "x");
    scx_test::WriteHostFile(root_.DriveC() + "/WINDOWS/system32/x.sys", "s");
    UNICODE_STRING folder;
    RtlInitUnicodeString(&folder, u"C:\\WINDOWS");
    ASSERT_EQ(RtlSetCurrentDirectory_U(&folder), STATUS_SUCCESS);
    struct Case {
        const char16_t* path;
        const char16_t* device;
    };
    const Case cases[] = {
        {u"\\SystemRoot\\System32\\x.sys", u"\\Device\\HarddiskVolume1\\WINDOWS\\system32\\x.sys"},
        {u"\\??\\C:\\x", u"\\Device\\HarddiskVolume1\\x"},
        {u"C:\\x", u"\\Device\\HarddiskVolume1\\x"},
        {u"x.txt", u"\\Device\\HarddiskVolume1\\WINDOWS\\x.txt"},
    };
    for (const Case& c : cases) {
        SeenPaths seen;
        StandInSetFaultHook(&SeenPaths::Hook, &seen);
        PlatOpenFile(nullptr, c.path, SYNCHRONIZE | FILE_READ_ATTRIBUTES, plat_test::kShareAll,
                     FILE_OPEN);
        StandInSetFaultHook(nullptr, nullptr);
        ASSERT_EQ(seen.paths.size(), 1u) << scx_test::Narrow(c.path);
        EXPECT_EQ(seen.paths[0], c.device) << scx_test::Narrow(c.path);
    }
    // A UNC path is converted too: it goes to the network, not to a local folder.
    SeenPaths seen;
    StandInSetFaultHook(&SeenPaths::Hook, &seen);
    EXPECT_FALSE(NT_SUCCESS(PlatOpenFile(nullptr, u"\\\\server\\share\\x", SYNCHRONIZE,
                                         plat_test::kShareAll, FILE_OPEN)));
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_TRUE(seen.paths.empty());
}

}  // namespace
