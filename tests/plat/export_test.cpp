// REGEDIT4 export of a key: the text compared with a file written by hand
// from the format's rules, and the failures the caller is told of.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "native/plat.h"
#include "tests/plat/fixture.h"

namespace {

using plat_test::PlatTest;

constexpr char kSeed[] = R"(SCOUREX REGISTRY 1

[HKEY_LOCAL_MACHINE\SOFTWARE\Export]
@="default \"quoted\" C:\\path"
"Say \"hi\"\\there"="line one\nline two"
"Count"=dword:0000002a
"Short"=hex(4):01,02
"Binary value under a name of forty chars"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,\
10,11,12,13,14,15,16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27
"Expand"=expand:"%SystemRoot%\\x.dll"
"Multi"=multi:"a","b"
"Ansi"="caf\u00e9 \u20ac \u4e2d"
"Cut"=hex(1):61,00,62,00,00,00,63,00
[HKEY_LOCAL_MACHINE\SOFTWARE\Export\Locked]
!dacl
"Hidden"="x"
[HKEY_LOCAL_MACHINE\SOFTWARE\Export\Locked\Below]
"Deeper"="y"
[HKEY_LOCAL_MACHINE\SOFTWARE\Export\Sub]
"Inner"=hex:
)";

class RegExport : public PlatTest {
protected:
    void SetUp() override {
        PlatTest::SetUp();
        root_.ImportRegistry(kSeed);
    }
};

std::string Golden(const std::string& name) {
    const char* source = std::getenv("SCOUREX_SOURCE_DIR");
    return scx_test::ReadHostFile(std::string(source != nullptr ? source : ".") +
                                  "/tests/plat/data/" + name);
}

TEST_F(RegExport, TheTextMatchesTheHandWrittenFile) {
    EXPECT_EQ(PlatRegExportKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Export", u"C:\\export.reg"),
              STATUS_SUCCESS);
    const std::string golden = Golden("export.reg");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(ReadFile(u"C:\\export.reg"), golden);

    // An existing file is overwritten, not appended to.
    EXPECT_EQ(PlatRegExportKey(kPlatHkeyLocalMachine, u"\\SOFTWARE\\Export", u"C:\\export.reg"),
              STATUS_SUCCESS);
    EXPECT_EQ(ReadFile(u"C:\\export.reg"), golden);
}

TEST_F(RegExport, AKeyHandleRootHasNoRootName) {
    HANDLE software = nullptr;
    ASSERT_EQ(PlatRegOpenKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Export", KEY_READ, &software),
              STATUS_SUCCESS);
    EXPECT_EQ(PlatRegExportKey(software, u"Sub", u"C:\\sub.reg"), STATUS_SUCCESS);
    NtClose(software);
    EXPECT_EQ(ReadFile(u"C:\\sub.reg"), "REGEDIT4\r\n\r\n[\\Sub]\r\n\"Inner\"=hex:\r\n\r\n");
}

NTSTATUS FailWrites(void*, const StandInFaultEvent& event) {
    return event.op == StandInOp::Write ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

// Every failure reaches the caller, so that no partial file passes for a backup.
TEST_F(RegExport, FailuresAreReported) {
    EXPECT_EQ(PlatRegExportKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Export", u"C:\\no\\x.reg"),
              STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(PlatRegExportKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Missing", u"C:\\missing.reg"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The key itself refusing access is no subkey to leave out.
    EXPECT_EQ(
        PlatRegExportKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Export\\Locked", u"C:\\locked.reg"),
        STATUS_ACCESS_DENIED);
    StandInSetFaultHook(FailWrites, nullptr);
    EXPECT_EQ(PlatRegExportKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Export", u"C:\\full.reg"),
              STATUS_DISK_FULL);
    // Written whole but not on the disk: no backup either.
    StandInSetFaultHook(
        [](void*, const StandInFaultEvent& event) {
            return event.op == StandInOp::Flush ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        },
        nullptr);
    EXPECT_EQ(PlatRegExportKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Export", u"C:\\unsaved.reg"),
              STATUS_IO_DEVICE_ERROR);
    StandInSetFaultHook(nullptr, nullptr);
}

// A backup is through to its disk, its name too, before it is said made:
// the file flushed, then its folder; where the folder's flush fails, the
// export fails with it.
TEST_F(RegExport, TheBackupAndItsNameAreOnTheDiskBeforeItIsSaidMade) {
    std::filesystem::create_directories(Host(u"C:\\backup"));
    struct Flushes {
        std::vector<std::string> seen;
        bool failFolder = false;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            auto* self = static_cast<Flushes*>(context);
            if (event.op != StandInOp::Flush) {
                return STATUS_SUCCESS;
            }
            const std::u16string_view path = event.path;
            const std::string name = scx_test::Narrow(path.substr(path.rfind(u'\\') + 1));
            self->seen.push_back(name);
            return self->failFolder && name == "backup" ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        }
    };
    for (const bool failFolder : {false, true}) {
        SCOPED_TRACE(failFolder ? "the folder's flush fails" : "both flushes are taken");
        Flushes flushes;
        flushes.failFolder = failFolder;
        StandInSetFaultHook(Flushes::Hook, &flushes);
        const NTSTATUS status =
            PlatRegExportKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Export", u"C:\\backup\\d.reg");
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_EQ(status, failFolder ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS);
        EXPECT_EQ(flushes.seen, (std::vector<std::string>{"d.reg", "backup"}));
    }
}

// A link at the backup's name is never written through, wherever it leads.
TEST_F(RegExport, ALinkAtTheFileIsRefused) {
    scx_test::TempHostFolder outside;
    scx_test::WriteHostFile(outside.path() + "/victim", "host");
    WriteFile(u"C:\\kept.txt", "kept");
    ASSERT_EQ(symlink((outside.path() + "/victim").c_str(), Host(u"C:\\out.reg").c_str()), 0);
    ASSERT_EQ(symlink("kept.txt", Host(u"C:\\in.reg").c_str()), 0);
    for (const char16_t* path : {u"C:\\out.reg", u"C:\\in.reg"}) {
        EXPECT_EQ(PlatRegExportKey(kPlatHkeyLocalMachine, u"SOFTWARE\\Export", path),
                  STATUS_STOPPED_ON_SYMLINK);
    }
    EXPECT_EQ(scx_test::ReadHostFile(outside.path() + "/victim"), "host");
    EXPECT_EQ(ReadFile(u"C:\\kept.txt"), "kept");
}

}  // namespace
