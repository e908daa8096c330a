// The Drivers32 repair on a seeded stand-in registry with the test remover's
// answers: backups, the reset, quarantine copies, deletion, the archive as
// GNU tar reads it, the tasks and the log, and the steps a failure holds back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "native/plat.h"
#include "tests/run/run_fixture.h"
#include "tests/support/gnu_tar.h"

namespace {

using scx_test::Narrow;
using V = std::vector<std::string>;

constexpr char16_t kDrivers32[] =
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
constexpr char kKeyLine[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\r\n";
constexpr char kLogHead[] = "Log from Scourex (Test/Marker)\r\n\r\n";

class Drivers32Repair : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        g_testRemover.withDrivers32 = true;
        root_.ImportRegistry(
            "SCOUREX REGISTRY 1\n\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\n"
            "\"wave\"=\"wdmaud.drv\"\n"
            "\"midi1\"=\"evil.dll\"\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\n"
            "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n");
        Put("WINDOWS/system32/evil.dll", "MZ evil driver");
        Put("WINDOWS/system32/wdmaud.drv", "MZ harmless driver");
    }

    // One run over the Drivers32 key with a log; what the console showed.
    std::string Repair(std::vector<std::u16string> options = {}) {
        options.insert(options.end(), {u"-log", u"C:\\run.log", u"<reg-drivers32>"});
        {
            TRemoverEx run;
            RunWith(run, options);
            rebootPending_ = run.rebootPending;
        }
        return output_.Read();
    }

    std::string Value(const std::u16string& key, const std::u16string& name) {
        HANDLE handle = nullptr;
        if (scx_test::OpenKey(key, &handle) != STATUS_SUCCESS) {
            return "<no key>";
        }
        ULONG type = 0;
        std::string data;
        const NTSTATUS status = scx_test::QueryValue(handle, name, &type, &data);
        NtClose(handle);
        if (status != STATUS_SUCCESS) {
            return "<none>";
        }
        return Narrow(
            std::u16string(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2));
    }
    std::string Driver32(const std::u16string& name) { return Value(kDrivers32, name); }

    std::vector<std::string> TempFiles() const {
        std::vector<std::string> names;
        if (!Exists("ZamtorTemp")) {
            return names;
        }
        for (const auto& entry :
             std::filesystem::directory_iterator(root_.DriveC() + "/ZamtorTemp")) {
            // The records' folder is the run's own, empty once it ends.
            if (entry.path().filename() != "Records") {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Archive() const { return root_.DriveC() + "/ZamtorTemp/rmtest_files.tar"; }

    bool rebootPending_ = false;
};

// The status shown after the last console line that begins with `text`, with
// the LF of a final line. The console shows only some statuses: a task made
// "Failed" or "Incorrect" keeps the last line it showed, ending in CR.
std::string StatusShown(const std::string& shown, const std::string& text) {
    const size_t at = shown.rfind(text);
    if (at == std::string::npos) {
        return "<not shown>";
    }
    const size_t end = shown.find_first_of("\r\n", at);
    std::string rest = shown.substr(at + text.size(), end - at - text.size());
    rest.erase(0, rest.find_first_not_of(' '));
    return rest + (end != std::string::npos && shown[end] == '\n' ? "\n" : "");
}

TEST_F(Drivers32Repair, AllOfTheFirstFiveBitsInANormalRun) {
    g_testRemover.drivers32Bits = {{"midi1", 0x1F}};
    const std::string shown = Repair();

    EXPECT_EQ(g_testRemover.drivers32Values, (V{"wave=wdmaud.drv", "midi1=evil.dll"}));
    // The driver file was scanned before the remover was asked.
    EXPECT_NE(
        std::find(g_testRemover.scanned.begin(), g_testRemover.scanned.end(), "MZ evil driver"),
        g_testRemover.scanned.end());
    EXPECT_EQ(Driver32(u"midi1"), std::string("wdmaud.drv") + '\0');
    EXPECT_EQ(Driver32(u"wave"), std::string("wdmaud.drv") + '\0');
    // Deleted at the next reboot, not now.
    EXPECT_EQ(Get("WINDOWS/system32/evil.dll"), "MZ evil driver");
    EXPECT_EQ(Value(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager",
                    u"PendingFileRenameOperations"),
              std::string("\\SystemRoot\\System32\\evil.dll") + '\0' + '\0' + '\0');
    EXPECT_TRUE(rebootPending_);
    EXPECT_EQ(Value(u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                    u"RemoverPostRebootAction"),
              "<none>");

    // Only the archive is left; it holds both backups and the copy.
    EXPECT_EQ(TempFiles(), (V{"rmtest_files.tar"}));
    EXPECT_EQ(scx_test::TarNames(Archive()),
              (V{"rmtest_backup1.reg", "rmtest_0000.vir", "rmtest_backup2.reg"}));
    const auto files = scx_test::TarExtract(Archive());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at("rmtest_0000.vir"), "MZ evil driver");
    EXPECT_EQ(files.at("rmtest_backup1.reg"), std::string("REGEDIT4\r\n\r\n") + kKeyLine +
                                                  "\"wave\"=\"wdmaud.drv\"\r\n"
                                                  "\"midi1\"=\"evil.dll\"\r\n\r\n");
    EXPECT_EQ(files.at("rmtest_backup2.reg"), std::string("REGEDIT4\r\n\r\n") + kKeyLine +
                                                  "\"wave\"=\"wdmaud.drv\"\r\n"
                                                  "\"midi1\"=\"wdmaud.drv\"\r\n\r\n");

    // The fix's log line has no line end of its own: the closing one follows.
    EXPECT_EQ(Get("run.log"), std::string(kLogHead) + "Fixing value of \"midi1\"\tOK\r\n");

    EXPECT_EQ(StatusShown(shown, "Scanning value \"wave\" ..."), "OK\n");
    EXPECT_EQ(StatusShown(shown, "Scanning value \"midi1\" ..."), "Scanning");
    EXPECT_EQ(StatusShown(shown, "Fixing value of \"midi1\" ..."), "OK\n");
    EXPECT_EQ(StatusShown(shown, "Saving \"\\SystemRoot\\System32\\evil.dll\" ..."), "OK\n");
    EXPECT_EQ(StatusShown(shown, "Deleting \"\\SystemRoot\\System32\\evil.dll\" ..."), "OK\n");
    EXPECT_EQ(StatusShown(shown, "Saving archive \"C:\\ZamtorTemp\\rmtest_files.tar\" ..."),
              "OK\n");
    EXPECT_NE(shown.find("Work will be complete after reboot."), std::string::npos);
}

TEST_F(Drivers32Repair, ASecondValueSharesTheBackupAndTakesTheNextNumber) {
    Put("x/evil.drv", "second driver");
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\n"
        "\"aux\"=\"C:\\\\x\\\\evil.drv -q\"\n");
    g_testRemover.drivers32Bits = {{"midi1", 0x3C}, {"aux", 0x07}};
    const std::string shown = Repair();

    EXPECT_EQ(Driver32(u"aux"), std::string("wdmaud.drv") + '\0');
    EXPECT_EQ(Driver32(u"midi1"), std::string("evil.dll") + '\0');
    // The arguments after the blank are no part of the driver's path.
    EXPECT_EQ(StatusShown(shown, "Saving \"C:\\x\\evil.drv\" ..."), "OK\n");
    EXPECT_EQ(scx_test::TarNames(Archive()), (V{"rmtest_0000.vir", "rmtest_backup1.reg",
                                                "rmtest_0001.vir", "rmtest_backup2.reg"}));
    const auto files = scx_test::TarExtract(Archive());
    EXPECT_EQ(files.at("rmtest_0000.vir"), "MZ evil driver");
    EXPECT_EQ(files.at("rmtest_0001.vir"), "second driver");
    // 0x20 asks for the post-logon run.
    EXPECT_NE(Value(u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                    u"RemoverPostRebootAction"),
              "<none>");
}

TEST_F(Drivers32Repair, ThePostLogonRunDeletesNowAndAppendsToTheArchive) {
    g_testRemover.drivers32Bits = {{"midi1", 0x3C}};
    Repair();
    ASSERT_EQ(scx_test::TarNames(Archive()), (V{"rmtest_0000.vir"}));

    g_testRemover.drivers32Bits = {{"midi1", 11}};
    const std::string shown = Repair({u"-postlogon"});
    EXPECT_FALSE(Exists("WINDOWS/system32/evil.dll"));
    EXPECT_EQ(Driver32(u"midi1"), std::string("wdmaud.drv") + '\0');
    EXPECT_EQ(StatusShown(shown, "Scanning value \"midi1\" ..."), "Cleaned\n");
    EXPECT_EQ(scx_test::TarNames(Archive()),
              (V{"rmtest_0000.vir", "rmtest_backup1.reg", "rmtest_backup2.reg"}));
    EXPECT_EQ(StatusShown(shown, "Saving archive \"C:\\ZamtorTemp\\rmtest_files.tar\" ..."),
              "OK\n");
}

TEST_F(Drivers32Repair, AnArchiveLeftFromAnEarlierRunKeepsTheFilesOutside) {
    Put("ZamtorTemp/rmtest_files.tar", "left over");
    g_testRemover.drivers32Bits = {{"midi1", 0x05}};
    const std::string shown = Repair();
    EXPECT_EQ(StatusShown(shown, "Saving archive \"C:\\ZamtorTemp\\rmtest_files.tar\" ..."), "");
    EXPECT_EQ(Get("ZamtorTemp/rmtest_files.tar"), "left over");
    EXPECT_EQ(TempFiles(), (V{"rmtest_0000.vir", "rmtest_backup1.reg", "rmtest_backup2.reg",
                              "rmtest_files.tar"}));
}

TEST_F(Drivers32Repair, AFailedBackupLeavesTheValueUntouched) {
    // A folder where the backup should go: the export cannot create it.
    Put("ZamtorTemp/rmtest_backup1.reg/keep", "");
    g_testRemover.drivers32Bits = {{"midi1", 0x03}};
    const std::string shown = Repair();
    EXPECT_EQ(Driver32(u"midi1"), std::string("evil.dll") + '\0');
    EXPECT_EQ(StatusShown(shown, "Fixing value of \"midi1\" ..."), "");
    EXPECT_EQ(StatusShown(shown, "Scanning value \"midi1\" ..."), "Scanning");
    EXPECT_EQ(Get("run.log"), std::string(kLogHead) + "Fixing value of \"midi1\"\tFailed\r\n");
    // No backup, so no second one and nothing to pack.
    EXPECT_FALSE(Exists("ZamtorTemp/rmtest_backup2.reg"));
    EXPECT_FALSE(Exists("ZamtorTemp/rmtest_files.tar"));
}

TEST_F(Drivers32Repair, AFailedQuarantineCopyLeavesTheDriverInPlace) {
    for (int number = 0; number < 100; ++number) {
        char name[32];
        std::snprintf(name, sizeof name, "ZamtorTemp/rmtest_%04d.vir", number);
        Put(name, "taken");
    }
    g_testRemover.drivers32Bits = {{"midi1", 0x0C}};
    const std::string shown = Repair();
    EXPECT_EQ(Get("WINDOWS/system32/evil.dll"), "MZ evil driver");
    EXPECT_EQ(StatusShown(shown, "Saving \"\\SystemRoot\\System32\\evil.dll\" ..."), "");
    EXPECT_EQ(StatusShown(shown, "Deleting \"\\SystemRoot\\System32\\evil.dll\" ..."), "");
    EXPECT_NE(shown.find("\\SystemRoot\\System32\\evil.dll cannot be saved: its copy could not "
                         "be made (error code: 0x"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\\SystemRoot\\System32\\evil.dll is not deleted: its copy could not "
                         "be saved."),
              std::string::npos)
        << shown;
    EXPECT_FALSE(Exists("ZamtorTemp/rmtest_files.tar"));

    // Deletion asked for without a copy goes ahead.
    g_testRemover.drivers32Bits = {{"midi1", 0x08}};
    Repair();
    EXPECT_FALSE(Exists("WINDOWS/system32/evil.dll"));
}

// A deletion asked for now, of a driver whose folder is not there, is done
// (nothing is there to delete) and never becomes a deletion at the next
// reboot.
TEST_F(Drivers32Repair, ADriverOfAFolderThatIsNotThereIsNotLeftForTheReboot) {
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\n"
        "\"midi1\"=\"C:\\\\gone\\\\evil.dll\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n");
    g_testRemover.drivers32Bits = {{"midi1", 0x08}};
    const std::string shown = Repair();
    EXPECT_EQ(g_testRemover.drivers32Values, (V{"wave=wdmaud.drv", "midi1=C:\\gone\\evil.dll"}));
    EXPECT_EQ(StatusShown(shown, "Deleting \"C:\\gone\\evil.dll\" ..."), "OK\n");
    EXPECT_EQ(Value(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager",
                    u"PendingFileRenameOperations"),
              "<none>");
    EXPECT_FALSE(rebootPending_);
}

TEST_F(Drivers32Repair, AValueTooLargeForTheEnumerationIsPassedOver) {
    std::string big =
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\"
        "Drivers32]\n\"big\"=hex:00";
    for (int i = 1; i < 5000; ++i) {
        big += ",41";
    }
    big += "\n\"midi2\"=\"evil.dll\"\n";
    root_.ImportRegistry(big);
    g_testRemover.drivers32Bits = {{"midi2", 0x02}};
    Repair();
    EXPECT_EQ(g_testRemover.drivers32Values,
              (V{"wave=wdmaud.drv", "midi1=evil.dll", "midi2=evil.dll"}));
    EXPECT_EQ(Driver32(u"midi2"), std::string("wdmaud.drv") + '\0');
}

// A name longer than the walk's 258 units would, once cut, make the reset
// write a new value beside the one it meant.
TEST_F(Drivers32Repair, ALongValueNameIsResetWhole) {
    const std::string name = "midi" + std::string(296, 'x');
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\n\"" +
        name + "\"=\"evil.dll\"\n");
    g_testRemover.drivers32Bits = {{name, 0x02}};
    Repair();
    EXPECT_EQ(g_testRemover.drivers32Values,
              (V{"wave=wdmaud.drv", "midi1=evil.dll", name + "=evil.dll"}));
    EXPECT_EQ(Driver32(scx_test::Wide(name)), std::string("wdmaud.drv") + '\0');
    EXPECT_EQ(Driver32(scx_test::Wide(name.substr(0, 257))), "<none>");
}

}  // namespace
