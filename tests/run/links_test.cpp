// Paths anyone gives, as another local user can have them while the program
// runs as root: a folder of that user inside a folder everyone may write
// (1777, root's, as /tmp is), exchanged by the user for a link to a folder
// of root's. An area, the log, a value of the scanned machine and a
// script's entries are walked beneath their drive one folder at a time:
// the link is met and named, root's files are not healed, deleted, copied
// or written, and the same run without the link does its work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "native/plat.h"
#include "nt/posix/standin.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/gnu_tar.h"
#include "tests/support/samples.h"

namespace {

using scx_test::ReadHostFile;
using scx_test::WriteHostFile;

constexpr uid_t kOtherUser = 4321;
constexpr char16_t kSessionManager[] =
    u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager";

class GivenPaths : public BesideAnotherUserFixture {
protected:
    // A fresh folder everyone may write, `name` below the scratch folder,
    // holding root's folder and the other user's `u`, each with `files`
    // (root's bytes, and the user's with " (user)" added).
    void MakeShared(const std::string& name, const std::vector<std::string>& files,
                    const std::string& bytes) {
        shared_ = top_.path() + "/" + name;
        for (const char* folder : {"", "/rootdir", "/u"}) {
            ASSERT_EQ(mkdir((shared_ + folder).c_str(), 0755), 0);
        }
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        for (const std::string& file : files) {
            WriteHostFile(shared_ + "/rootdir/" + file, bytes);
            WriteHostFile(shared_ + "/u/" + file, bytes + " (user)");
            ASSERT_EQ(chown((shared_ + "/u/" + file).c_str(), kOtherUser, kOtherUser), 0);
        }
        ASSERT_EQ(chown((shared_ + "/u").c_str(), kOtherUser, kOtherUser), 0);
    }
    // As the user: `u` moved aside and a link to `target` put at its name.
    void LinkU(const std::string& target) {
        ASSERT_EQ(
            scx_test::AsUser(
                kOtherUser, shared_,
                [&] { return rename("u", "u.away") == 0 ? symlink(target.c_str(), "u") : -1; }),
            0);
    }
    void UnlinkU() {
        ASSERT_EQ(scx_test::AsUser(kOtherUser, shared_,
                                   [] { return unlink("u") == 0 ? rename("u.away", "u") : -1; }),
                  0);
    }
    // What root's folder holds, and what the host keeps of each file but
    // the last access, which a scan may change.
    std::string RootState() const {
        std::string state;
        for (const auto& [name, bytes] : scx_test::ReadFolderState(shared_ + "/rootdir")) {
            scx_test::HostFileState file =
                scx_test::ReadHostFileState(shared_ + "/rootdir/" + name);
            file.access_ns = 0;
            std::ostringstream out;
            out << file;
            state += name + "=" + bytes + " " + out.str() + "\n";
        }
        return state;
    }

    std::string shared_;
};

// Each path the run is given or reads, with D: the folder everyone may
// write: `u` a link to root's folder, then the user's own folder again.
TEST_F(GivenPaths, ALinkOnTheWayIsNamedAndNothingOfRootsIsChangedThroughIt) {
    constexpr char kDrivers32[] =
        "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
    constexpr char kScriptLog[] = "[ScanFiles]\nVirusName=Test/Marker\nLogFile=C:\\run.log\n";
    const std::string archive = root_.DriveC() + "/ZamtorTemp/rmtest_files.tar";
    // Whether the run did to the file in `folder` (of D:) what was asked.
    using Done = std::function<bool(const std::string& folder)>;
    const auto gone = [this](const char* file) {
        return Done([this, file](const std::string& folder) {
            return !scx_test::HostPathExists(shared_ + "/" + folder + "/" + file);
        });
    };
    const struct Case {
        const char* what;
        const char* file;
        const char* bytes;
        std::string registry;
        std::string script;
        std::vector<std::u16string> arguments;
        uint32_t bits;  // Drivers32's answer for midi1
        Done done;
    } cases[] = {
        {"an area",
         "webhelp.dll",
         "INFECTED-DELETE",
         "",
         "",
         {u"D:\\u\\webhelp.dll"},
         0,
         gone("webhelp.dll")},
        {"AppInit_DLLs",
         "webhelp.dll",
         "INFECTED-DELETE",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
         "\"AppInit_DLLs\"=\"D:\\\\u\\\\webhelp.dll\"\n",
         "",
         {u"<reg-appinitdlls>"},
         0,
         gone("webhelp.dll")},
        {"a Drivers32 driver in a normal run",
         "evil.drv",
         "MZ driver",
         std::string("[") + kDrivers32 + "]\n\"midi1\"=\"D:\\\\u\\\\evil.drv\"\n",
         "",
         {u"<reg-drivers32>"},
         0x1F,
         [this, &archive](const std::string& folder) {
             const std::string bytes = ReadHostFile(shared_ + "/" + folder + "/evil.drv");
             if (!scx_test::HostPathExists(archive)) {
                 return false;
             }
             for (const auto& [name, held] : scx_test::TarExtract(archive)) {
                 if (held == bytes) {
                     return true;
                 }
             }
             return false;
         }},
        {"a Drivers32 driver after logon",
         "evil.drv",
         "MZ driver",
         std::string("[") + kDrivers32 + "]\n\"midi1\"=\"D:\\\\u\\\\evil.drv\"\n",
         "",
         {u"-postlogon", u"<reg-drivers32>"},
         0x0B,
         gone("evil.drv")},
        {"a script's service",
         "svc.exe",
         "MZ service",
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\evil]\n"
         "\"ImagePath\"=\"D:\\\\u\\\\svc.exe\"\n",
         std::string(kScriptLog) + "[DeleteService]\nServiceName=evil\n",
         {},
         0,
         gone("svc.exe")},
        {"a script's deletion",
         "gone.txt",
         "to delete",
         "",
         std::string(kScriptLog) + "[DeleteFile]\nFileName=D:\\u\\gone.txt\n",
         {},
         0,
         gone("gone.txt")},
        {"a script's copy from",
         "data.txt",
         "data",
         "",
         std::string(kScriptLog) +
             "[CopyFile]\nSourceName=D:\\u\\data.txt\nTargetName=C:\\copy.txt\n",
         {},
         0,
         [this](const std::string& folder) {
             return Exists("copy.txt") &&
                    Get("copy.txt") == ReadHostFile(shared_ + "/" + folder + "/data.txt");
         }},
        {"a script's copy to",
         "out.txt",
         "kept",
         "",
         std::string(kScriptLog) +
             "[CopyFile]\nSourceName=C:\\src.txt\nTargetName=D:\\u\\out.txt\n",
         {},
         0,
         [this](const std::string& folder) {
             return ReadHostFile(shared_ + "/" + folder + "/out.txt") == "copied";
         }},
        {"a script's opening up",
         "secret.txt",
         "secret",
         "",
         std::string(kScriptLog) + "[FullAccess]\nFileName=D:\\u\\secret.txt\n",
         {},
         0,
         [](const std::string& folder) {
             return !PlatIsReadDeniedToEveryone(
                 scx_test::Wide("D:\\" + folder + "\\secret.txt").c_str());
         }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeShared("case" + std::to_string(index++), {c.file}, c.bytes);
        if (c.script.find("TargetName=D:\\u\\") != std::string::npos) {
            // A copy never replaces another account's file: the one at its
            // name in `u` is root's.
            ASSERT_EQ(chown((shared_ + "/u/" + c.file).c_str(), 0, 0), 0);
        }
        root_.WriteMachineFile("drives", "D: " + shared_ + "\n");
        for (const char* folder : {"rootdir", "u"}) {
            const std::u16string secret =
                scx_test::Wide(std::string("D:\\") + folder + "\\secret.txt");
            HANDLE file = nullptr;
            if (PlatOpenFile(&file, secret.c_str(), WRITE_DAC, FILE_SHARE_VALID_FLAGS, FILE_OPEN) ==
                STATUS_SUCCESS) {
                EXPECT_EQ(PlatSetEveryoneDacl(file, FILE_WRITE_DATA | SYNCHRONIZE), STATUS_SUCCESS);
                NtClose(file);
            }
        }
        Put("src.txt", "copied");
        std::filesystem::remove(root_.DriveC() + "/rmtest.lst");
        if (!c.script.empty()) {
            Put("rmtest.lst", c.script);
        }
        for (const bool linked : {true, false}) {
            SCOPED_TRACE(linked ? "through the link" : "without it");
            std::filesystem::remove(root_.DriveC() + "/run.log");
            std::filesystem::remove(root_.DriveC() + "/copy.txt");
            std::filesystem::remove_all(root_.DriveC() + "/ZamtorTemp");
            if (linked) {
                LinkU("rootdir");
            } else {
                UnlinkU();
            }
            // Each run is asked what the case asks: a reset value is set again.
            root_.ImportRegistry(
                "SCOUREX REGISTRY 1\n\n"
                "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n" +
                c.registry);
            // What an earlier run scheduled for the reboot goes.
            HANDLE manager = nullptr;
            ASSERT_EQ(scx_test::OpenKey(kSessionManager, &manager), STATUS_SUCCESS);
            UNICODE_STRING pending;
            RtlInitUnicodeString(&pending, u"PendingFileRenameOperations");
            NtDeleteValueKey(manager, &pending);
            NtClose(manager);
            const std::string before = RootState();
            g_testRemover = TestRemoverLog{};
            g_testRemover.withDrivers32 = true;
            g_testRemover.drivers32Bits = {{"midi1", c.bits}};
            std::vector<std::u16string> arguments = {u"-log", u"C:\\run.log"};
            arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
            {
                TRemoverEx run;
                RunWith(run, arguments);
            }
            const std::string shown = output_.Read();
            const std::string path = std::string("D:\\u\\") + c.file;
            if (linked) {
                EXPECT_EQ(RootState(), before);
                EXPECT_FALSE(c.done("rootdir"));
                EXPECT_NE(
                    shown.find(path + " cannot be cleaned: D:\\u is a link, which Scourex does "
                                      "not follow.\n"),
                    std::string::npos)
                    << shown;
                EXPECT_NE(
                    Get("run.log").find(path + "\tCan't clean: D:\\u is a link, which Scourex "
                                               "does not follow\r\n"),
                    std::string::npos)
                    << Get("run.log");
                HANDLE key = nullptr;
                ASSERT_EQ(scx_test::OpenKey(kSessionManager, &key), STATUS_SUCCESS);
                ULONG type = 0;
                std::string data;
                EXPECT_EQ(scx_test::QueryValue(key, u"PendingFileRenameOperations", &type, &data),
                          STATUS_OBJECT_NAME_NOT_FOUND);
                NtClose(key);
            } else {
                EXPECT_TRUE(c.done("u"));
                EXPECT_EQ(shown.find("is a link"), std::string::npos) << shown;
            }
        }
    }
}

// Counts the changes of an access list below D:\u.
NTSTATUS CountSecurityChanges(void* context, const StandInFaultEvent& event) {
    if (event.op == StandInOp::SetSecurity &&
        event.path.find(u"\\u\\") != std::u16string_view::npos) {
        ++*static_cast<int*>(context);
    }
    return STATUS_SUCCESS;
}

// An area scanned through the link `u` to root's folder, whose file shuts
// everyone out from reading: the file is not opened up for its scan, as
// nothing there is changed; through the user's own folder it is.
TEST_F(GivenPaths, AFileReachedThroughALinkIsNotOpenedUpToBeScanned) {
    MakeShared("scan", {"locked.exe"}, "INFECTED-HEAL");
    root_.WriteMachineFile("drives", "D: " + shared_ + "\n");
    // Both root's, so that only the link tells them apart.
    ASSERT_EQ(chown((shared_ + "/u/locked.exe").c_str(), 0, 0), 0);
    for (const char* folder : {"D:\\rootdir\\locked.exe", "D:\\u\\locked.exe"}) {
        HANDLE file = nullptr;
        ASSERT_EQ(PlatOpenFile(&file, scx_test::Wide(folder).c_str(), WRITE_DAC,
                               FILE_SHARE_VALID_FLAGS, FILE_OPEN),
                  STATUS_SUCCESS);
        EXPECT_EQ(PlatSetEveryoneDacl(file, FILE_WRITE_DATA | SYNCHRONIZE), STATUS_SUCCESS);
        NtClose(file);
    }
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "through the link" : "without it");
        if (linked) {
            LinkU("rootdir");
        } else {
            UnlinkU();
        }
        const std::string before = RootState();
        int changes = 0;
        StandInSetFaultHook(CountSecurityChanges, &changes);
        {
            TRemoverEx run;
            RunWith(run, {u"-noheal", u"D:\\u"});
        }
        StandInSetFaultHook(nullptr, nullptr);
        output_.Read();
        EXPECT_EQ(RootState(), before);
        if (linked) {
            EXPECT_EQ(changes, 0);
        } else {
            EXPECT_GT(changes, 0);
        }
    }
}

// A Linux path given to the program as the user has it: the area `u/`
// that is a link to root's folder, or to root's file, and the log in `u`
// or at a link there. The link is kept in the path and met: root's infected
// program and Slugin's DLL stay as they are, the log is not opened (exit
// status 1), and the console names the link; without it `u` is cleaned
// and the log written.
TEST_F(GivenPaths, ALinuxPathKeepsItsLinkForTheAreaAndTheLog) {
    const scx_test::Bytes host = scx_test::CleanProgram(1, 0x1400);
    const scx_test::Bytes infected = scx_test::SluginProgram(host);
    const scx_test::Bytes dropped = scx_test::SluginDroppedDll();
    const auto text = [](const scx_test::Bytes& bytes) {
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string program = top_.path() + "/rmslugin";
    ASSERT_EQ(symlink(SCOUREX_PROGRAM, program.c_str()), 0);
    const struct Case {
        const char* what;
        const char* link;     // where `u` leads, below the shared folder; null: a folder
        const char* logLink;  // a link the user puts at `u/scan.log`; null: none
        const char* area;     // below the shared folder
        const char* log;      // below the shared folder; null: C:/scan.log
        int status;
        const char* linkShown;  // the link the console names, below the shared folder
        const char* cleaned;    // a file of root's (or of `u`, without the link) named
    } cases[] = {
        {"the area, a link to a folder", "rootdir", nullptr, "u/", nullptr, 0, "u", "u\\tool.exe"},
        {"the area, a link to a file", "rootdir/tool.exe", nullptr, "u", nullptr, 0, "u", "u"},
        {"the log, a link on its way", "rootdir", nullptr, "u/tool.exe", "u/scan.log", 1, "u",
         nullptr},
        {"the log, a link at its name", nullptr, "../rootdir/scan.log", "u/tool.exe", "u/scan.log",
         1, nullptr, nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MakeShared("case" + std::to_string(index++), {}, "");
        std::string z = "Z:" + shared_ + "\\";
        std::replace(z.begin(), z.end(), '/', '\\');
        for (const char* folder : {"rootdir", "u"}) {
            WriteHostFile(shared_ + "/" + folder + "/tool.exe", text(infected));
            WriteHostFile(shared_ + "/" + folder + "/webhelp.dll", text(dropped));
            WriteHostFile(shared_ + "/" + folder + "/scan.log", "a log of its own\r\n");
        }
        // The log in `u` is root's own: another account's is never written.
        for (const char* file : {"", "/tool.exe", "/webhelp.dll"}) {
            ASSERT_EQ(chown((shared_ + "/u" + file).c_str(), kOtherUser, kOtherUser), 0);
        }
        const std::string command = "yes 2>/dev/null | " + scx_test::ShellQuoted(program) +
                                    " -nomemcheck -log " +
                                    (c.log != nullptr ? scx_test::ShellQuoted(shared_ + "/" + c.log)
                                                      : std::string("C:/scan.log")) +
                                    " " + scx_test::ShellQuoted(shared_ + "/" + c.area);
        for (const bool linked : {true, false}) {
            SCOPED_TRACE(linked ? "through the link" : "without it");
            std::filesystem::remove(root_.DriveC() + "/scan.log");
            if (linked && c.link != nullptr) {
                LinkU(c.link);
            } else if (linked) {
                ASSERT_EQ(scx_test::AsUser(kOtherUser, shared_ + "/u",
                                           [&] {
                                               return unlink("scan.log") == 0
                                                          ? symlink(c.logLink, "scan.log")
                                                          : -1;
                                           }),
                          0);
            } else if (c.link != nullptr) {
                UnlinkU();
            } else {
                ASSERT_EQ(
                    scx_test::AsUser(kOtherUser, shared_ + "/u", [] { return unlink("scan.log"); }),
                    0);
            }
            const std::string before = RootState();
            std::string shown;
            const int status = scx_test::RunShell(command, &shown);
            const std::string log = c.log != nullptr ? ReadHostFile(shared_ + "/u/scan.log")
                                                     : ReadHostFile(root_.DriveC() + "/scan.log");
            if (linked) {
                EXPECT_EQ(status, c.status) << shown;
                EXPECT_EQ(RootState(), before);
                if (c.cleaned != nullptr) {
                    const std::string line = z + c.cleaned + " cannot be cleaned: " + z +
                                             c.linkShown +
                                             " is a link, which Scourex does not follow.\n";
                    EXPECT_NE(shown.find(line), std::string::npos) << shown;
                    EXPECT_NE(log.find(z + c.cleaned + "\tCan't clean: " + z + c.linkShown +
                                       " is a link, which Scourex does not follow\r\n"),
                              std::string::npos)
                        << log;
                } else {
                    const std::string named =
                        c.linkShown != nullptr ? z + c.linkShown + " is a link" : "it is a link";
                    EXPECT_NE(
                        shown.find("The log file " + z + "u\\scan.log cannot be opened: " + named +
                                   ", which Scourex does not follow (error code: "
                                   "0xC00702A9).\n"),
                        std::string::npos)
                        << shown;
                }
            } else {
                EXPECT_EQ(status, 0) << shown;
                EXPECT_NE(log.find("Log from Scourex (Win32/Slugin)"), std::string::npos) << log;
                EXPECT_TRUE(ReadHostFile(shared_ + "/u/tool.exe") == text(host));
                EXPECT_EQ(scx_test::HostPathExists(shared_ + "/u/webhelp.dll"),
                          std::string(c.area) == "u/tool.exe");
            }
        }
    }
}

// A script named to the program is read beneath its drive: one that is
// there only through a link is not run, and the console says so; the
// user's own script, without the link, is not run either: another account
// owns it, and the run stops before it does anything.
TEST_F(GivenPaths, AScriptReachedThroughALinkIsNotRun) {
    MakeShared("script", {"gone.txt"}, "to delete");
    WriteHostFile(shared_ + "/rootdir/fix.lst", "[DeleteFile]\nFileName=D:\\rootdir\\gone.txt\n");
    WriteHostFile(shared_ + "/u/fix.lst", "[DeleteFile]\nFileName=D:\\u\\gone.txt\n");
    ASSERT_EQ(chown((shared_ + "/u/fix.lst").c_str(), kOtherUser, kOtherUser), 0);
    root_.WriteMachineFile("drives", "D: " + shared_ + "\n");
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "through the link" : "without it");
        if (linked) {
            LinkU("rootdir");
        } else {
            UnlinkU();
        }
        uint32_t result = 0;
        {
            TRemoverEx run;
            result = RunWith(run, {u"-script", u"D:\\u\\fix.lst", u"C:\\nothing"});
        }
        const std::string shown = output_.Read();
        const std::string said =
            linked ? "The script file D:\\u\\fix.lst cannot be read: D:\\u is a link, which "
                     "Scourex does not follow.\n"
                   : "The script file D:\\u\\fix.lst cannot be used: D:\\u: another account "
                     "(uid 4321) owns it.\n";
        EXPECT_NE(shown.find(said), std::string::npos) << shown;
        EXPECT_EQ(result, linked ? 0u : 1u);
        EXPECT_TRUE(scx_test::HostPathExists(shared_ + "/rootdir/gone.txt"));
        EXPECT_TRUE(scx_test::HostPathExists(shared_ + "/u/gone.txt"));
    }
}

// The folder `sub` of the user's area exchanged for a link to root's folder
// after the walk listed it, just before the walk enters it: it is entered
// as itself beneath the folder listed, so the link leads nowhere and the
// folder is said as one that cannot be opened.
struct ExchangeAtLookup {
    std::string folder;
    bool done = false;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<ExchangeAtLookup*>(context);
        if (!self->done && event.op == StandInOp::Lookup &&
            (event.path.ends_with(u"\\u\\sub") || event.path.ends_with(u"\\u\\sub\\"))) {
            self->done = true;
            // Host calls only: the hook runs inside the stand-in.
            if (rename((self->folder + "/sub").c_str(), (self->folder + "/sub.away").c_str()) !=
                    0 ||
                symlink("../rootdir", (self->folder + "/sub").c_str()) != 0) {
                self->folder.clear();
            }
        }
        return STATUS_SUCCESS;
    }
};

TEST_F(GivenPaths, AFolderExchangedForALinkBeforeTheWalkEntersItLeadsNowhere) {
    MakeShared("walk", {}, "");
    ASSERT_EQ(mkdir((shared_ + "/u/sub").c_str(), 0755), 0);
    WriteHostFile(shared_ + "/u/sub/x.exe", "INFECTED-DELETE (user)");
    WriteHostFile(shared_ + "/rootdir/x.exe", "INFECTED-DELETE");
    root_.WriteMachineFile("drives", "D: " + shared_ + "\n");
    ExchangeAtLookup exchange{shared_ + "/u"};
    StandInSetFaultHook(ExchangeAtLookup::Hook, &exchange);
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"D:\\u"});
    }
    StandInSetFaultHook(nullptr, nullptr);
    ASSERT_TRUE(exchange.done);
    ASSERT_FALSE(exchange.folder.empty());
    EXPECT_EQ(ReadHostFile(shared_ + "/rootdir/x.exe"), "INFECTED-DELETE");
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "D:\\u\\sub\tCan't open: it is a link, which Scourex does not follow (error code: "
              "0x8000002D)\r\n"
              "D:\\u\\sub\tCan't open\r\n\r\n");
}

}  // namespace
