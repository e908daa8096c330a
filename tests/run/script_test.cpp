// Scripts as the run reads them: one that another account could have
// written (the file, or a folder on its way from its drive's root) stops
// the run before it does anything, as a machine folder of another's does;
// one that cannot be read is named with why, and the normal scan runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "nt/posix/standin.h"
#include "tests/run/run_fixture.h"

namespace {

constexpr uid_t kOtherUser = 4321;
// Deletes root's D:\victim.txt, then scans C:\files.
constexpr char kScript[] =
    "[DeleteFile]\nFileName=D:\\victim.txt\n[ScanFiles]\nVirusName=Test/Marker\nC:\\files\n";

void Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void File(const std::string& path, const std::string& text, mode_t mode, uid_t owner = 0) {
    scx_test::WriteHostFile(path, text);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// D: is a folder every account may write, sticky and root's, as /tmp is.
class Scripts : public BesideAnotherUserFixture {
protected:
    void SetUp() override {
        BesideAnotherUserFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        share_ = top_.path() + "/share";
        Folder(share_, 01777);
        root_.WriteMachineFile("drives", "D: " + share_ + "\n");
    }
    std::string D(const std::string& path) const { return share_ + "/" + path; }

    std::string share_;
};

struct Case {
    const char* what;
    std::function<void(const std::string& share)> make;
    std::u16string script;  // given with -script; empty: the program's own C:\rmtest.lst
    std::string shown;
};

// Every way a script's path may be another's: the run ends at once with
// status 1 and one line naming the file and why, and nothing is deleted,
// scanned or made, not even the program's own folders.
TEST_F(Scripts, OneOthersCouldHaveWrittenStopsTheRunBeforeItDoesAnything) {
    const std::string owned = "another account (uid 4321) owns it.\n";
    const std::string open = "others may write it.\n";
    const Case cases[] = {
        {"owned by another account",
         [](const std::string& d) { File(d + "/a.lst", kScript, 0644, kOtherUser); }, u"D:\\a.lst",
         "The script file D:\\a.lst cannot be used: D:\\a.lst: " + owned},
        {"writable by its group", [](const std::string& d) { File(d + "/b.lst", kScript, 0664); },
         u"D:\\b.lst", "The script file D:\\b.lst cannot be used: D:\\b.lst: " + open},
        {"writable by everyone", [](const std::string& d) { File(d + "/c.lst", kScript, 0646); },
         u"D:\\c.lst", "The script file D:\\c.lst cannot be used: D:\\c.lst: " + open},
        {"writable by another user through its ACL",
         [](const std::string& d) {
             File(d + "/e.lst", kScript, 0644);
             ASSERT_EQ(std::system(("setfacl -m u:4321:rw " + d + "/e.lst").c_str()), 0);
         },
         u"D:\\e.lst", "The script file D:\\e.lst cannot be used: D:\\e.lst: " + open},
        {"in a folder another account owns",
         [](const std::string& d) {
             Folder(d + "/u", 0755, kOtherUser);
             File(d + "/u/fix.lst", kScript, 0644);
         },
         u"D:\\u\\fix.lst", "The script file D:\\u\\fix.lst cannot be used: D:\\u: " + owned},
        {"below a sticky folder another account owns",
         [](const std::string& d) {
             Folder(d + "/t", 01777, kOtherUser);
             Folder(d + "/t/root", 0755);
             File(d + "/t/root/fix.lst", kScript, 0644);
         },
         u"D:\\t\\root\\fix.lst",
         "The script file D:\\t\\root\\fix.lst cannot be used: D:\\t: " + owned},
        {"in a folder everyone may write, not sticky",
         [](const std::string& d) {
             Folder(d + "/open", 0777);
             File(d + "/open/fix.lst", kScript, 0644);
         },
         u"D:\\open\\fix.lst",
         "The script file D:\\open\\fix.lst cannot be used: D:\\open: " + open},
        {"on a drive whose root everyone may write, not sticky",
         [](const std::string& d) {
             ASSERT_EQ(chmod(d.c_str(), 0777), 0);
             File(d + "/f.lst", kScript, 0644);
         },
         u"D:\\f.lst", "The script file D:\\f.lst cannot be used: D:\\: " + open},
        {"the program's own, owned by another account",
         [this](const std::string&) {
             Put("rmtest.lst", kScript);
             ASSERT_EQ(chown((root_.DriveC() + "/rmtest.lst").c_str(), kOtherUser, kOtherUser), 0);
         },
         u"", "The script file C:\\rmtest.lst cannot be used: C:\\rmtest.lst: " + owned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        File(D("victim.txt"), "root's", 0644);
        Put("files/a.exe", "INFECTED-HEAL");
        c.make(share_);
        g_testRemover = TestRemoverLog{};
        std::vector<std::u16string> arguments = {u"C:\\files"};
        if (!c.script.empty()) {
            arguments.insert(arguments.begin(), {u"-script", c.script});
        }
        output_.Read();
        EXPECT_EQ(ExitStatusOf(arguments), 1u);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Work complete."), std::string::npos) << shown;
        EXPECT_TRUE(scx_test::HostPathExists(D("victim.txt")));
        EXPECT_TRUE(g_testRemover.scanned.empty());
        EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
        EXPECT_FALSE(Exists("ZamtorTemp"));
        std::filesystem::remove(root_.DriveC() + "/rmtest.lst");
        ASSERT_EQ(chmod(share_.c_str(), 01777), 0);
    }
}

// The account's or root's script, in folders no one else may write or
// that are sticky and root's, runs; so does one given to -bootscript, up to
// the boot run the native program cannot set up.
TEST_F(Scripts, OneOfTheAccountOrRootRunsBelowStickyFolders) {
    Folder(D("tmp"), 01777);
    Folder(D("tmp/root"), 0755);
    for (const std::string script : {"fix.lst", "tmp/fix.lst", "tmp/root/fix.lst"}) {
        SCOPED_TRACE(script);
        File(D("victim.txt"), "root's", 0644);
        File(D(script), kScript, 0644);
        Put("files/a.exe", "INFECTED-HEAL");
        g_testRemover = TestRemoverLog{};
        std::u16string named = u"D:\\" + scx_test::Wide(script);
        std::replace(named.begin(), named.end(), u'/', u'\\');
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"-script", named}), 0u);
        EXPECT_EQ(run.failure, kResultSuccess);
        EXPECT_FALSE(scx_test::HostPathExists(D("victim.txt")));
        EXPECT_FALSE(g_testRemover.scanned.empty());
    }
    File(D("victim.txt"), "root's", 0644);
    EXPECT_EQ(ExitStatusOf({u"-bootscript", u"D:\\fix.lst"}), 1u);
    EXPECT_NE(output_.Read().find("Failed to setup boot run of the Scourex"), std::string::npos);
    EXPECT_TRUE(scx_test::HostPathExists(D("victim.txt")));
}

// A script that cannot be read is named with why, and the run goes on as
// without one: the areas it was given are scanned. The program's own
// script that is not there is no script, and nothing is said of it.
TEST_F(Scripts, OneThatCannotBeReadIsNamedAndTheScanRuns) {
    ASSERT_EQ(mkfifo(D("pipe.lst").c_str(), 0644), 0);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = D("socket.lst");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    Folder(D("folder.lst"), 0755);
    File(D("large.lst"), std::string(100001, ';'), 0644);
    File(D("locked.lst"), kScript, 0644);
    const auto deny = [](void*, const StandInFaultEvent& event) {
        return event.op == StandInOp::Open && event.path.ends_with(u"\\locked.lst") &&
                       (event.access & FILE_READ_DATA) != 0
                   ? STATUS_ACCESS_DENIED
                   : STATUS_SUCCESS;
    };
    struct Unread {
        std::u16string script;
        std::string shown;
    };
    const Unread cases[] = {
        {u"D:\\pipe.lst",
         "The script file D:\\pipe.lst cannot be read: no regular file has that name (error "
         "code: 0xC0000034)."},
        {u"D:\\socket.lst",
         "The script file D:\\socket.lst cannot be read: no regular file has that name (error "
         "code: 0xC0000034)."},
        {u"D:\\folder.lst",
         "The script file D:\\folder.lst cannot be read: it is a folder (error code: "
         "0xC00000BA)."},
        {u"D:\\missing.lst",
         "The script file D:\\missing.lst cannot be read: no regular file has that name (error "
         "code: 0xC0000034)."},
        {u"D:\\nowhere\\fix.lst",
         "The script file D:\\nowhere\\fix.lst cannot be read: its folder D:\\nowhere does not "
         "exist."},
        {u"D:\\large.lst",
         "The script file D:\\large.lst cannot be read: it is larger than 100000 bytes."},
        {u"D:\\locked.lst",
         "The script file D:\\locked.lst cannot be read: the program may not read it (error "
         "code: 0xC0000022)."},
    };
    for (const Unread& c : cases) {
        SCOPED_TRACE(scx_test::Narrow(c.script));
        Put("files/a.exe", "INFECTED-HEAL");
        g_testRemover = TestRemoverLog{};
        StandInSetFaultHook(deny, nullptr);
        const uint32_t status = ExitStatusOf({u"-script", c.script, u"C:\\files"});
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_EQ(status, 0u);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find(c.shown + "\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Work complete."), std::string::npos) << shown;
        EXPECT_FALSE(g_testRemover.scanned.empty());
    }
    close(socket);
    g_testRemover = TestRemoverLog{};
    EXPECT_EQ(ExitStatusOf({u"C:\\files"}), 0u);
    EXPECT_EQ(output_.Read().find("script file"), std::string::npos);
    EXPECT_FALSE(g_testRemover.scanned.empty());
}

// Root's own script copies root's file, however the path names it, into
// the folder of another account: each copy lets in root alone, as its
// source does, whatever the umask would give it.
TEST_F(Scripts, ACopyLetsInNoMoreThanItsSource) {
    Folder(top_.path() + "/secret", 0700);
    File(top_.path() + "/secret/victim.txt", "ROOT-SECRET", 0600);
    Folder(D("u"), 0755, kOtherUser);
    std::string secret = "Z:" + top_.path() + "/secret/victim.txt";
    std::replace(secret.begin(), secret.end(), '/', '\\');
    std::string script;
    for (const std::string& form : {secret, "\\\\?\\" + secret, "\\\\.\\" + secret}) {
        const std::string leak = "leak" + std::to_string(script.size()) + ".txt";
        script += "[CopyFile]\nSourceName=" + form + "\nTargetName=D:\\u\\" + leak + "\n";
    }
    Put("rmtest.lst", script);
    const mode_t before = umask(022);
    {
        TRemoverEx run;
        RunWith(run, {});
    }
    umask(before);
    const std::string shown = output_.Read();
    size_t copies = 0;
    for (const auto& entry : std::filesystem::directory_iterator(D("u"))) {
        SCOPED_TRACE(entry.path().string());
        struct stat st {};
        ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(scx_test::ReadHostFile(entry.path().string()), "ROOT-SECRET");
        ++copies;
    }
    EXPECT_EQ(copies, 3u) << shown;
}

// Root's own script and log never reach a file through a name another
// account put there: a copy's target or a log that is another account's
// file, or a second name of root's own file, is refused with why, and each
// file stays as it was, to whoever holds it open too.
TEST_F(Scripts, ACopyOrALogReachesNoOneElsesFileNorAnotherName) {
    Folder(top_.path() + "/secret", 0700);
    File(top_.path() + "/secret/root.txt", "ROOT-SECRET", 0600);
    const std::string conf = top_.path() + "/secret/target.conf";
    File(conf, "root's own", 0600);
    Folder(D("u"), 0755, kOtherUser);
    File(D("u/dst.txt"), "the user's", 0644, kOtherUser);
    File(D("u/user.log"), "the user's", 0644, kOtherUser);
    for (const char* name : {"u/linked.txt", "u/linked.log"}) {
        ASSERT_EQ(link(conf.c_str(), D(name).c_str()), 0);
    }
    std::string secret = "Z:" + top_.path() + "/secret/root.txt";
    std::replace(secret.begin(), secret.end(), '/', '\\');
    Put("rmtest.lst", "[CopyFile]\nSourceName=" + secret + "\nTargetName=D:\\u\\dst.txt\n" +
                          "[CopyFile]\nSourceName=" + secret + "\nTargetName=D:\\u\\linked.txt\n");
    const int held = open(D("u/dst.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    {
        TRemoverEx run;
        RunWith(run, {});
    }
    std::string shown = output_.Read();
    for (const std::string& line :
         {secret + " cannot be copied to D:\\u\\dst.txt: another account owns the file at its "
                   "name (error code: 0xC000005A).",
          secret + " cannot be copied to D:\\u\\linked.txt: the file at its name has more than "
                   "one name (error code: 0xC0000265)."}) {
        EXPECT_NE(shown.find(line + "\n"), std::string::npos) << line << "\n" << shown;
    }
    char seen[16] = {};
    EXPECT_GT(pread(held, seen, sizeof seen - 1, 0), 0);
    close(held);
    EXPECT_EQ(std::string(seen), "the user's");
    EXPECT_EQ(scx_test::ReadHostFile(D("u/dst.txt")), "the user's");
    EXPECT_EQ(scx_test::ReadHostFile(conf), "root's own");

    struct Log {
        std::u16string path;
        std::string shown;
    };
    const Log logs[] = {
        {u"D:\\u\\linked.log",
         "The log file D:\\u\\linked.log cannot be opened: it has more than one name (error "
         "code: 0xC0070476)."},
        {u"D:\\u\\user.log",
         "The log file D:\\u\\user.log cannot be opened: another account owns it (error code: "
         "0xC007051B)."},
    };
    std::filesystem::remove(root_.DriveC() + "/rmtest.lst");
    Put("files/a.exe", "INFECTED-HEAL");
    for (const Log& log : logs) {
        SCOPED_TRACE(scx_test::Narrow(log.path));
        EXPECT_NE(ExitStatusOf({u"-log", log.path, u"C:\\files"}), 0u);
        shown = output_.Read();
        EXPECT_NE(shown.find(log.shown + "\n"), std::string::npos) << shown;
    }
    EXPECT_EQ(scx_test::ReadHostFile(conf), "root's own");
    EXPECT_EQ(scx_test::ReadHostFile(D("u/user.log")), "the user's");
}

// A script run is not a scan: it shows its own title and its steps, and
// none of the lines that end a scan ("Work complete." and the others); the
// run's failure, which its exit status tells, says whether it did its work
// (not where its log cannot be opened), as a scan's does.
TEST_F(Scripts, AScriptRunEndsWithItsStepsAndNoClosingLine) {
    const struct {
        const char* log;
        bool failed;
    } cases[] = {{"C:\\run.log", false}, {"C:\\nodir\\run.log", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        Put("files/a.exe", "MZ INFECTED-HEAL tail");
        Put("fix.lst",
            std::string("[ScanFiles]\nVirusName=Test/Marker\nLogFile=") + c.log + "\nC:\\files\n");
        output_.Read();
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"-script", u"C:\\fix"}), 0u);
        EXPECT_EQ(run.failure != kResultSuccess, c.failed);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find("Zamtor Restore & Remove Tool"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Scanning files ..."), std::string::npos) << shown;
        for (const char* closing : {"Work complete.", "Work will be complete after reboot.",
                                    "User stopped.", "Work not complete"}) {
            EXPECT_EQ(shown.find(closing), std::string::npos) << closing << "\n" << shown;
        }
        // Scanned either way: a log that cannot be opened stops the script
        // after its scan.
        EXPECT_EQ(Get("files/a.exe"), "MZ CLEANED!!!!!! tail");
    }
}

// A [ScanFiles] section that names no virus, or one no remover is for,
// scans nothing: it says so, the script stops there and the run fails.
TEST_F(Scripts, AScanSectionWithoutARemoverSaysSoAndFails) {
    const struct {
        const char* line;
        const char* shown;
    } cases[] = {
        {"", "The script's [ScanFiles] section names no virus (VirusName), so nothing is "
             "scanned (error code: 0xE0010002)."},
        {"VirusName=Win32/Nothing\n",
         "The script's [ScanFiles] section names Win32/Nothing, which no remover is for, so "
         "nothing is scanned (error code: 0xE001003C)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        Put("files/a.exe", "MZ INFECTED-HEAL tail");
        Put("old.exe", "old");
        Put("fix.lst", std::string("[ScanFiles]\n") + c.line +
                           "C:\\files\n[DeleteFile]\nFileName=C:\\old.exe\n");
        output_.Read();
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"-script", u"C:\\fix"}), 0u);
        EXPECT_NE(run.failure, kResultSuccess);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        EXPECT_EQ(Get("files/a.exe"), "MZ INFECTED-HEAL tail");
        EXPECT_EQ(Get("old.exe"), "old");
    }
}

}  // namespace
