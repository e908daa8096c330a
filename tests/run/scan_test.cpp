// Scanning and cleaning on a stand-in machine with the test remover: the
// log's bytes, files that cannot be opened, read grants taken back, RAR
// members, heals that fail half way, noheal, and scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "native/plat.h"
#include "native/rar.h"
#include "nt/posix/standin.h"
#include "nt/security.h"
#include "streams/streams.h"
#include "tests/run/run_fixture.h"
#include "tests/support/rar_kit.h"

namespace {

using scx_test::Narrow;
using V = std::vector<std::string>;

// Sets a file's DACL: one access-allowed entry for Everyone with `mask`, or
// an empty DACL (nothing allowed) when `empty`.
void SetDacl(const std::u16string& path, ACCESS_MASK mask, bool empty = false) {
    HANDLE file = nullptr;
    ASSERT_EQ(PlatOpenFile(&file, path.c_str(), WRITE_DAC, FILE_SHARE_VALID_FLAGS, FILE_OPEN),
              STATUS_SUCCESS);
    if (!empty) {
        EXPECT_EQ(PlatSetEveryoneDacl(file, mask), STATUS_SUCCESS);
    } else {
        alignas(8) uint8_t acl[64];
        ASSERT_EQ(RtlCreateAcl(reinterpret_cast<ACL*>(acl), sizeof acl, ACL_REVISION),
                  STATUS_SUCCESS);
        SECURITY_DESCRIPTOR descriptor;
        RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlSetDaclSecurityDescriptor(&descriptor, TRUE_B, reinterpret_cast<ACL*>(acl), FALSE_B);
        EXPECT_EQ(NtSetSecurityObject(file, DACL_SECURITY_INFORMATION, &descriptor),
                  STATUS_SUCCESS);
    }
    NtClose(file);
}

using Scanning = RunFixture;

TEST_F(Scanning, TheLogAndTheStatusesOfARun) {
    Put("files/a.exe", "MZ INFECTED-HEAL tail");
    Put("files/b.txt", "clean");
    Put("files/sub/c.exe", "INFECTED-DELETE");
    Put("files/sub/d.exe", "clean too");
    {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files\\"}), 0u);
    }
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\a.exe\tCleaned\r\n"
              "C:\\files\\sub\\c.exe\tDeleted\r\n"
              "\r\n");
    EXPECT_EQ(Get("files/a.exe"), "MZ CLEANED!!!!!! tail");
    EXPECT_FALSE(Exists("files/sub/c.exe"));
    EXPECT_EQ(Get("files/sub/d.exe"), "clean too");
    // Three scans of a.exe: two heals asked for another.
    EXPECT_EQ(std::count(g_testRemover.scanned.begin(), g_testRemover.scanned.end(),
                         "MZ INFECTED-HEAL tail"),
              3);
    const std::string shown = output_.Read();
    EXPECT_NE(shown.find(std::string("C:\\files\\a.exe") + std::string(48, ' ') + "Cleaned\n"),
              std::string::npos);
    EXPECT_NE(shown.find("Work complete."), std::string::npos);
    // A clean file ends with no status line.
    EXPECT_EQ(shown.find("C:\\files\\b.txt  "), shown.rfind("C:\\files\\b.txt  "));

    // A second run appends to the log.
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files\\b.txt"});
    }
    const std::string appended = "\r\nLog from Scourex (Test/Marker)\r\n\r\n\r\n";
    const std::string log = Get("run.log");
    ASSERT_GT(log.size(), appended.size());
    EXPECT_EQ(log.substr(log.size() - appended.size()), appended);
}

TEST_F(Scanning, AHealThatKeepsAskingIsGivenUp) {
    Put("files/a.exe", "INFECTED-HEAL");
    g_testRemover.heals = -100;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_NE(Get("run.log").find("C:\\files\\a.exe\tCan't clean\r\n"), std::string::npos);
    EXPECT_EQ(g_testRemover.scanned.size(), 17u);
}

NTSTATUS ShutFolder(void*, const StandInFaultEvent& event) {
    return event.op == StandInOp::Open && event.path.find(u"\\files\\shut") != std::u16string::npos
               ? STATUS_ACCESS_DENIED
               : STATUS_SUCCESS;
}

TEST_F(Scanning, FilesThatCannotBeReadOrHealed) {
    Put("files/locked.exe", "INFECTED-HEAL");
    Put("files/denied.exe", "INFECTED-HEAL");
    Put("files/half.exe", "MZ INFECTED-HALF and more bytes");
    Put("files/readonly.exe", "INFECTED-HEAL");
    Put("files/shut/inside.exe", "INFECTED-HEAL");
    SetDacl(u"C:\\files\\locked.exe", 0, true);
    // Readable, so it is scanned, but it cannot be opened for the heal.
    SetDacl(u"C:\\files\\readonly.exe", FILE_GENERIC_READ);
    // Everyone, but without the right to read.
    SetDacl(u"C:\\files\\denied.exe", FILE_WRITE_DATA | SYNCHRONIZE);
    ASSERT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\denied.exe"));
    g_testRemover.heals = 2;
    // A folder that cannot be listed is logged as a file that cannot be opened.
    StandInSetFaultHook(ShutFolder, nullptr);
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\denied.exe\tCleaned\r\n"
              "C:\\files\\half.exe\tCan't clean\r\n"
              "C:\\files\\locked.exe\tCan't open\r\n"
              "C:\\files\\readonly.exe\tCan't clean\r\n"
              "C:\\files\\shut\tCan't open\r\n"
              "\r\n");
    EXPECT_EQ(Get("files/readonly.exe"), "INFECTED-HEAL");
    // The read grant was taken back; the heal that failed left the bytes.
    EXPECT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\denied.exe"));
    SetDacl(u"C:\\files\\denied.exe", GENERIC_ALL);
    EXPECT_EQ(Get("files/denied.exe"), "CLEANED!!!!!!");
    EXPECT_EQ(Get("files/half.exe"), "MZ INFECTED-HALF and more bytes");
}

NTSTATUS BrokenDisk(void*, const StandInFaultEvent& event) {
    const bool change = event.op == StandInOp::Write || event.op == StandInOp::SetInformation;
    return g_diskBroken && change && event.path.ends_with(u"half.exe") ? STATUS_DISK_FULL
                                                                       : STATUS_SUCCESS;
}

TEST_F(Scanning, BytesThatCannotBePutBackAreKeptElsewhere) {
    const std::string original = "MZ INFECTED-HALF and more bytes";
    Put("files/half.exe", original);
    g_testRemover.halfHealBreaksTheDisk = true;
    g_diskBroken = false;
    StandInSetFaultHook(BrokenDisk, nullptr);
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    StandInSetFaultHook(nullptr, nullptr);
    g_diskBroken = false;
    EXPECT_NE(Get("run.log").find("C:\\files\\half.exe\tCan't clean\r\n"), std::string::npos);
    EXPECT_EQ(Get("ZamtorTemp/rmtest_0000.orig"), original);
    EXPECT_NE(output_.Read().find("The bytes of C:\\files\\half.exe could not be put back after a "
                                  "failed heal; they are kept in C:\\ZamtorTemp\\rmtest_0000.orig."),
              std::string::npos);
}

TEST_F(Scanning, NohealChangesNothing) {
    Put("files/a.exe", "INFECTED-HEAL");
    Put("files/b.exe", "INFECTED-DELETE");
    {
        TRemoverEx run;
        RunWith(run, {u"-noheal", u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\a.exe\tInfected\r\nC:\\files\\b.exe\tInfected\r\n\r\n");
    EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
    EXPECT_EQ(Get("files/b.exe"), "INFECTED-DELETE");
}

TEST_F(Scanning, WithoutAHealTheFileIsLeftInfected) {
    Put("files/a.exe", "INFECTED-HEAL");
    g_testRemover.withHeal = false;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files\\a.exe"});
    }
    EXPECT_NE(Get("run.log").find("C:\\files\\a.exe\tInfected (Can't clean)\r\n"),
              std::string::npos);
    EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
}

TEST_F(Scanning, LinksAreNotFollowed) {
    Put("files/a.exe", "clean");
    Put("outside/b.exe", "INFECTED-HEAL");
    ASSERT_EQ(symlink((root_.DriveC() + "/outside").c_str(),
                      (root_.DriveC() + "/files/folder-link").c_str()),
              0);
    ASSERT_EQ(symlink((root_.DriveC() + "/outside/b.exe").c_str(),
                      (root_.DriveC() + "/files/file-link.exe").c_str()),
              0);
    TRemoverEx run;
    RunWith(run, {u"C:\\files"});
    EXPECT_EQ(g_testRemover.scanned, (V{"clean"}));
    EXPECT_EQ(Get("outside/b.exe"), "INFECTED-HEAL");
}

// AppInit_DLLs is the machine's word: a path there that leads out of the
// machine is logged as a file that cannot be opened and left alone.
TEST_F(Scanning, AnAppInitPathOutOfTheMachineIsNeitherScannedNorCleaned) {
    scx_test::TempHostFolder outside;
    scx_test::WriteHostFile(outside.path() + "/evil.dll", "INFECTED-DELETE");
    ASSERT_EQ(symlink(outside.path().c_str(), (root_.DriveC() + "/linked").c_str()), 0);
    ASSERT_EQ(
        symlink((outside.path() + "/evil.dll").c_str(), (root_.DriveC() + "/file.dll").c_str()), 0);
    std::string z = outside.path();
    std::replace(z.begin(), z.end(), '/', '\\');
    const std::string values[] = {
        "Z:" + z + "\\evil.dll",        "\\??\\Z:" + z + "\\evil.dll",
        "\\\\?\\Z:" + z + "\\evil.dll", "\\Device\\HostFileSystem" + z + "\\evil.dll",
        "C:\\linked\\evil.dll",         "C:\\file.dll",
    };
    for (const std::string& value : values) {
        std::string escaped;
        for (const char c : value) {
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        root_.ImportRegistry(
            "SCOUREX REGISTRY 1\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
            "\"AppInit_DLLs\"=\"" +
            escaped + "\"\n");
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"<reg-appinitdlls>"});
        }
        EXPECT_NE(Get("run.log").find(value + "\tCan't open\r\n"), std::string::npos) << value;
        EXPECT_EQ(scx_test::ReadHostFile(outside.path() + "/evil.dll"), "INFECTED-DELETE");
    }
    EXPECT_TRUE(g_testRemover.scanned.empty());
}

// The folder being cleaned is exchanged for a link out of the machine after
// its file was scanned and before it is healed or deleted: the heal and the
// deletion meet the link and touch nothing outside.
std::string g_swapFolder;
std::string g_swapLink;

void SwapFolderOnce() {
    if (!g_swapFolder.empty()) {
        EXPECT_EQ(syscall(SYS_renameat2, AT_FDCWD, g_swapFolder.c_str(), AT_FDCWD,
                          g_swapLink.c_str(), RENAME_EXCHANGE),
                  0);
        g_swapFolder.clear();
    }
}

TEST_F(Scanning, AFolderSwappedForALinkBeforeTheCleaningTouchesNothingOutside) {
    for (const std::string marker : {"INFECTED-HEAL", "INFECTED-DELETE"}) {
        scx_test::TempHostFolder outside;
        scx_test::WriteHostFile(outside.path() + "/a.exe", marker);
        Put("files/box/a.exe", marker);
        ASSERT_EQ(symlink(outside.path().c_str(), (root_.DriveC() + "/files/swap").c_str()), 0);
        g_swapFolder = root_.DriveC() + "/files/box";
        g_swapLink = root_.DriveC() + "/files/swap";
        g_testRemover.onClassified = SwapFolderOnce;
        {
            TRemoverEx run;
            RunWith(run, {u"C:\\files\\box"});
        }
        g_testRemover.onClassified = nullptr;
        EXPECT_TRUE(g_swapFolder.empty());
        EXPECT_EQ(scx_test::ReadHostFile(outside.path() + "/a.exe"), marker);
        EXPECT_EQ(Get("files/swap/a.exe"), marker);  // the folder scanned, now here
        std::filesystem::remove_all(root_.DriveC() + "/files");
    }
}

using scx_test::kRarEnd;
using scx_test::kRarStart;
using scx_test::Le32;
using scx_test::RarFile;

TEST_F(Scanning, OnlyStoredRarMembersAreScannedAndArchivesAreNeverChanged) {
    const std::string archive = kRarStart + RarFile("locked.exe", "INFECTED-HEAL", 0x30, 0x8004) +
                                RarFile("packed.exe", "INFECTED-HEAL", 0x33) +
                                RarFile("folder", "", 0x30, 0x80E0) +
                                RarFile("plain.txt", "clean member") +
                                RarFile("stored.exe", "INFECTED-HEAL") +
                                RarFile("after.exe", "INFECTED-HEAL") + kRarEnd;
    Put("files/a.rar", archive);
    g_testRemover.flags = RemoverFlagScanRar;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_EQ(g_testRemover.members, (V{"plain.txt", "stored.exe"}));
    EXPECT_EQ(g_testRemover.scanned, (V{"clean member", "INFECTED-HEAL"}));
    EXPECT_NE(Get("run.log").find("C:\\files\\a.rar\tInfected (Can't clean)\r\n"),
              std::string::npos);
    EXPECT_EQ(Get("files/a.rar"), archive);
    // An outside reader lists the same members.
    std::string listing;
    EXPECT_EQ(
        scx_test::RunHostCommand(
            "bsdtar -tvf " + root_.DriveC() + "/files/a.rar | awk '{print $NF, $5}'", &listing),
        0);
    EXPECT_EQ(
        listing,
        "locked.exe 13\npacked.exe 13\nfolder 0\nplain.txt 12\nstored.exe 13\nafter.exe 13\n");
}

// Every crafted walk ends, with the members before the bad block counted.
TEST(RarReader, CraftedArchivesEnd) {
    const std::string stepBack = std::string("\x00\x6C\x00\x00\x00\x07\x00", 7);
    const struct {
        const char* what;
        std::string bytes;
        size_t members;
    } cases[] = {
        {"a block of size 0", kRarStart + RarFile("a", "x") + std::string("\x00\x00\x7A\x00\x00\x00\x00", 7), 1},
        {"a member whose packed size would be negative",
         kRarStart + RarFile("a", "x", 0x30, 0x8000, 0xFFFFFFF9) + RarFile("b", "y"), 1},
        {"a step back onto another", kRarStart + RarFile("a", "x" + stepBack) + stepBack, 1},
        {"a step back into the main header", kRarStart + stepBack + RarFile("a", "x"), 0},
        {"a long block going nowhere",
         kRarStart + std::string("\x00\x00\x7A\x00\x80\x07\x00", 7) + Le32(0xFFFFFFF9), 0},
        {"a name past the end", kRarStart + RarFile("abc", "").substr(0, 33), 0},
        {"no end block", kRarStart + RarFile("a", "x") + RarFile("b", "y"), 2},
    };
    for (const auto& c : cases) {
        ZamtorBasMemoryStream stream;
        ASSERT_EQ(stream.Write(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), nullptr),
                  kResultSuccess);
        RarReader reader;
        ASSERT_EQ(PlatRarOpen(&reader, &stream), kResultSuccess) << c.what;
        size_t members = 0;
        while (PlatRarNextEntry(&reader) == kResultSuccess && members < 100) {
            ++members;
        }
        EXPECT_EQ(members, c.members) << c.what;
        PlatRarClose(&reader);
    }
    ZamtorBasMemoryStream other;
    other.Write("Rar!\x1A\x07\x01", 7, nullptr);
    RarReader reader;
    EXPECT_EQ(PlatRarOpen(&reader, &other), kResultWrongFormat);
}

TEST_F(Scanning, AScriptWithEverySection) {
    Put("files/a.exe", "INFECTED-HEAL");
    Put("x/b.exe", "INFECTED-DELETE");
    Put("src.txt", "to copy");
    Put("gone.txt", "to delete");
    Put("open.txt", "to open up");
    SetDacl(u"C:\\open.txt", FILE_WRITE_DATA | SYNCHRONIZE);
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\evil]\n"
        "\"ImagePath\"=\"C:\\\\evil.sys\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scourex]\n");
    Put("evil.sys", "driver");
    g_testRemover.heals = 2;
    Put("rmtest.lst",
        "; a repair script\n"
        "[CopyFile]\r\nSourceName=C:\\src.txt\r\nTargetName = C:\\copy.txt\r\n\r\n"
        "[FullAccess]\nFileName=\\??\\C:\\open.txt\n\n\n"
        "[DeleteFile]\nFileName=C:\\gone.txt\n"
        "[DeleteService]\nServiceName=evil\n"
        "[RegSetValue]\nKeyName=SOFTWARE\\Scourex\nValueName=Done\nValue=yes\n"
        " [ScanFiles]\n"
        "[ScanFiles]\nC:\\x\nVirusName=Test/Marker.B\nLogFile=C:\\script.log\n"
        ";comment\nC:\\files\n");
    {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {}), 0u);
    }
    EXPECT_EQ(Get("copy.txt"), "to copy");
    EXPECT_FALSE(PlatIsReadDeniedToEveryone(u"C:\\open.txt"));
    EXPECT_FALSE(Exists("gone.txt"));
    EXPECT_FALSE(Exists("evil.sys"));
    HANDLE key = nullptr;
    if (scx_test::OpenKey(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\evil", &key) ==
        STATUS_SUCCESS) {
        ADD_FAILURE() << "the service is still there";
        NtClose(key);
    }
    ASSERT_EQ(scx_test::OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Scourex", &key), STATUS_SUCCESS);
    ULONG type = 0;
    std::string data;
    EXPECT_EQ(scx_test::QueryValue(key, u"Done", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, scx_test::TextData(u"yes"));
    NtClose(key);
    // The areas before and after the keys, and the comment, were scanned.
    EXPECT_EQ(Get("script.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\x\\b.exe\tDeleted\r\n"
              ";comment\tCan't open\r\n"
              "C:\\files\\a.exe\tCleaned\r\n\r\n");
    const std::string shown = output_.Read();
    EXPECT_NE(shown.find("Zamtor Restore & Remove Tool\n"), std::string::npos);
    EXPECT_EQ(shown.find("Work complete."), std::string::npos);
}

TEST_F(Scanning, ScriptKeysAndTheirValues) {
    TRemoverEx run;
    const char body[] = "  Log=C:\\a.log\0;VirusName=X\0VirusName := \\??\\C:\\x.exe\0"
                        "Key\0[Next]\0VirusName=later\0";
    char16_t* value = run.GetScriptValue(body, "VirusName");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Narrow(value), "C:\\x.exe");
    CrtFree(value);
    value = run.GetScriptValue(body, "LogFile");
    EXPECT_EQ(Narrow(value), "C:\\a.log");
    CrtFree(value);
    EXPECT_EQ(run.GetScriptValue(body, "Keyword"), nullptr);  // "Key" decides: no '='
    EXPECT_EQ(run.GetScriptValue("\0", "VirusName"), nullptr);
}

}  // namespace
