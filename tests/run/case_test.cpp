// Names matched ignoring case, as another local user can have them while
// the program runs as root: in a folder everyone may write (1777, root's,
// as /tmp is), root's `Data` and `Logs` and the user's `DATA` and `LOGS`,
// which come first in byte order. A name that matches both only when case
// is ignored is refused and the console names both, whatever path gives it
// (an area, the log, a script, a script's deletion and copy, a value of the
// scanned machine); nothing of either folder changes. The same runs where
// both folders are one account's take the first in byte order, as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"

namespace {

using scx_test::ReadHostFile;
using scx_test::WriteHostFile;

constexpr uid_t kOtherUser = 4321;

class CaseOfNames : public BesideAnotherUserFixture {
protected:
    // A fresh folder everyone may write, `name` below the scratch folder,
    // holding root's `Data` and `Logs` and the user's `DATA` and `LOGS`
    // (made by the user; with `oneOwner` given to root), each folder of
    // data with `files` (the user's bytes with " (user)" added).
    void MakeShared(const std::string& name, const std::vector<std::string>& files,
                    const std::string& bytes, bool oneOwner) {
        shared_ = top_.path() + "/" + name;
        ASSERT_EQ(mkdir(shared_.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        for (const char* folder : {"Data", "Logs"}) {
            ASSERT_EQ(mkdir((shared_ + "/" + folder).c_str(), 0755), 0);
        }
        ASSERT_EQ(
            scx_test::AsUser(kOtherUser, shared_,
                             [] { return mkdir("DATA", 0755) == 0 ? mkdir("LOGS", 0755) : -1; }),
            0);
        for (const std::string& file : files) {
            WriteHostFile(shared_ + "/Data/" + file, bytes);
            WriteHostFile(shared_ + "/DATA/" + file, bytes + " (user)");
            const uid_t owner = oneOwner ? 0 : kOtherUser;
            ASSERT_EQ(chown((shared_ + "/DATA/" + file).c_str(), owner, owner), 0);
        }
        if (oneOwner) {
            for (const char* folder : {"DATA", "LOGS"}) {
                ASSERT_EQ(chown((shared_ + "/" + folder).c_str(), 0, 0), 0);
            }
        }
    }
    // The files of the four folders and their bytes.
    std::string State() const {
        std::string state;
        for (const char* folder : {"Data", "DATA", "Logs", "LOGS"}) {
            for (const auto& [name, bytes] : scx_test::ReadFolderState(shared_ + "/" + folder)) {
                state += std::string(folder) + "/" + name + "=" + bytes + "\n";
            }
        }
        return state;
    }

    std::string shared_;
};

TEST_F(CaseOfNames, ANameMatchingTwoAccountsEntriesByCaseIsRefusedAndNamed) {
    constexpr char kScriptLog[] = "[ScanFiles]\nVirusName=Test/Marker\nLogFile=C:\\run.log\n";
    constexpr char kClash[] =
        "D:\\data matches entries of different owners when case is ignored: DATA, Data";
    const struct Case {
        const char* what;
        const char* file;
        const char* bytes;
        std::string registry;
        std::string script;
        std::vector<std::u16string> arguments;
        std::string refused;  // the line said where the owners differ
        // Where both folders are root's: what the run did, DATA being the
        // first in byte order.
        std::string oneOwner;
    } cases[] = {
        {"an area",
         "x.exe",
         "INFECTED-DELETE",
         "",
         "",
         {u"-log", u"C:\\run.log", u"D:\\data"},
         std::string("D:\\data cannot be opened: ") + kClash + " (error code: 0xC00004B3).\n",
         "Data/x.exe=INFECTED-DELETE\n"},
        {"a value of the scanned machine",
         "webhelp.dll",
         "INFECTED-DELETE",
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
         "\"AppInit_DLLs\"=\"D:\\\\data\\\\webhelp.dll\"\n",
         "",
         {u"-log", u"C:\\run.log", u"<reg-appinitdlls>"},
         std::string("D:\\data\\webhelp.dll cannot be opened: ") + kClash +
             " (error code: 0xC00004B3).\n",
         "Data/webhelp.dll=INFECTED-DELETE\n"},
        {"the log",
         "x.exe",
         "clean",
         "",
         "",
         {u"-log", u"D:\\logs\\scan.log", u"C:\\nothing"},
         "The log file D:\\logs\\scan.log cannot be opened: D:\\logs matches entries of different "
         "owners when case is ignored: LOGS, Logs (error code: 0xC00701A8).\n",
         "Data/x.exe=clean\nDATA/x.exe=clean (user)\nLOGS/scan.log="},
        {"a script",
         "fix.lst",
         "[DeleteFile]\nFileName=C:\\gone.txt\n",
         "",
         "",
         {u"-script", u"D:\\data\\fix.lst", u"C:\\nothing"},
         std::string("The script file D:\\data\\fix.lst cannot be read: ") + kClash +
             " (error code: 0xC00004B3).\n",
         "Data/fix.lst=[DeleteFile]\nFileName=C:\\gone.txt\n\nDATA/fix.lst=[DeleteFile]\n"
         "FileName=C:\\gone.txt\n (user)\n"},
        {"a script's deletion",
         "old.exe",
         "to delete",
         "",
         std::string(kScriptLog) + "[DeleteFile]\nFileName=D:\\data\\old.exe\n",
         {u"-log", u"C:\\run.log"},
         std::string("D:\\data\\old.exe could not be deleted: ") + kClash +
             " (error code: 0xC00004B3).\n",
         "Data/old.exe=to delete\n"},
        {"a script's copy",
         "cfg.txt",
         "root's",
         "",
         std::string(kScriptLog) +
             "[CopyFile]\nSourceName=D:\\data\\cfg.txt\nTargetName=C:\\copy.txt\n",
         {u"-log", u"C:\\run.log"},
         std::string("D:\\data\\cfg.txt cannot be copied to C:\\copy.txt: ") + kClash +
             " (error code: 0xC00004B3).\n",
         "Data/cfg.txt=root's\nDATA/cfg.txt=root's (user)\n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool oneOwner : {false, true}) {
            SCOPED_TRACE(oneOwner ? "one owner" : "two owners");
            MakeShared("case" + std::to_string(index++), {c.file}, c.bytes, oneOwner);
            root_.WriteMachineFile("drives", "D: " + shared_ + "\n");
            root_.ImportRegistry(
                "SCOUREX REGISTRY 1\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
                "\"AppInit_DLLs\"=\"\"\n" +
                c.registry);
            std::filesystem::remove(root_.DriveC() + "/rmtest.lst");
            std::filesystem::remove(root_.DriveC() + "/copy.txt");
            if (!c.script.empty()) {
                Put("rmtest.lst", c.script);
            }
            Put("gone.txt", "script ran");
            const std::string before = State();
            g_testRemover = TestRemoverLog{};
            {
                TRemoverEx run;
                RunWith(run, c.arguments);
            }
            const std::string shown = output_.Read();
            if (!oneOwner) {
                EXPECT_NE(shown.find(c.refused), std::string::npos) << shown;
                EXPECT_EQ(State(), before);
                EXPECT_FALSE(Exists("copy.txt"));
                EXPECT_TRUE(Exists("gone.txt"));
                continue;
            }
            EXPECT_EQ(shown.find("when case is ignored"), std::string::npos) << shown;
            const std::string what = c.what;
            const std::string after = State();
            if (what == "the log") {
                EXPECT_EQ(after.substr(0, c.oneOwner.size()), c.oneOwner) << after;
                EXPECT_NE(ReadHostFile(shared_ + "/LOGS/scan.log").find("Log from Scourex"),
                          std::string::npos);
            } else {
                EXPECT_EQ(after, c.oneOwner);
            }
            EXPECT_EQ(Exists("gone.txt"), what != "a script");
            EXPECT_EQ(Exists("copy.txt") ? Get("copy.txt") : "",
                      what == "a script's copy" ? "root's (user)" : "");
        }
    }
}

}  // namespace
