// The machine folder must be the running account's: every way it is not
// stops the program, and the other programs over the stand-in, before
// anything is read or written, with one line saying which path and why.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "tests/support/standin_root.h"

namespace {

using scx_test::ShellQuoted;

constexpr uid_t kOtherUser = 4321;

void Folder(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void File(const std::string& path, mode_t mode, uid_t owner = 0) {
    scx_test::WriteHostFile(path, "delay-scale = 0\n");
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void Link(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

std::string Stamp(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return "missing";
    }
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

// `folder` and every entry below it, links as themselves, with what a write
// to it or below it would change.
std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> tree{{folder, Stamp(folder)}};
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; it != end;
         it.increment(error)) {
        tree[it->path().string()] = Stamp(it->path().string());
    }
    return tree;
}

// Runs `program` with `arguments` over the machine `root`; its exit status,
// and everything it showed, errors too, in `shown`.
int RunOver(const std::string& root, const std::string& program, const std::string& arguments,
            std::string* shown) {
    return scx_test::RunShell("SCOUREX_ROOT=" + ShellQuoted(root) + " " + ShellQuoted(program) +
                                  " " + arguments + " </dev/null",
                              shown);
}

TEST(MachineFolder, OneThatIsNotTheAccountsAloneStopsTheRunAndWritesNothing) {
    struct Case {
        const char* what;
        std::function<void(const std::string& scratch)> make;
        std::string named;  // below the scratch folder
        std::string wrong;  // the path the line names, below the scratch folder
        std::string why;
    };
    const std::string kOwned = "another account (uid 4321) owns it";
    const std::string kWritable = "others may write it";
    const std::string kLink = "it is a symbolic link, which is not followed";
    // A machine that counts down at once, so that a run that is not stopped
    // ends soon.
    const auto machine = [](const std::string& s) {
        Folder(s + "/machine", 0700);
        File(s + "/machine/settings", 0644);
    };
    const Case cases[] = {
        {"owned by another account",
         [](const std::string& s) { Folder(s + "/machine", 0700, kOtherUser); }, "machine",
         "machine", kOwned},
        {"writable by its group", [](const std::string& s) { Folder(s + "/machine", 0770); },
         "machine", "machine", kWritable},
        {"writable by everyone", [](const std::string& s) { Folder(s + "/machine", 0707); },
         "machine", "machine", kWritable},
        // Only the folders above it may be sticky and open to all, as /tmp.
        {"sticky and writable by everyone",
         [](const std::string& s) { Folder(s + "/machine", 01777); }, "machine", "machine",
         kWritable},
        {"writable by another user through its ACL",
         [](const std::string& s) {
             Folder(s + "/machine", 0700);
             ASSERT_EQ(std::system(("setfacl -m u:4321:rwx " + s + "/machine").c_str()), 0);
         },
         "machine", "machine", kWritable},
        {"below a folder another account owns",
         [](const std::string& s) {
             Folder(s + "/home", 0755, kOtherUser);
             Folder(s + "/home/machine", 0700);
         },
         "home/machine", "home", kOwned},
        {"below a sticky folder another account owns",
         [](const std::string& s) {
             Folder(s + "/share", 01777, kOtherUser);
             Folder(s + "/share/machine", 0700);
         },
         "share/machine", "share", kOwned},
        {"below a folder everyone may write",
         [](const std::string& s) {
             Folder(s + "/share", 0777);
             Folder(s + "/share/machine", 0700);
         },
         "share/machine", "share", kWritable},
        {"a link",
         [](const std::string& s) {
             Folder(s + "/real", 0700);
             Link(s + "/real", s + "/machine");
         },
         "machine", "machine", kLink},
        {"below a link",
         [](const std::string& s) {
             Folder(s + "/real", 0755);
             Folder(s + "/real/machine", 0700);
             Link("real", s + "/home");
         },
         "home/machine", "home", kLink},
        {"a file", [](const std::string& s) { File(s + "/machine", 0600); }, "machine", "machine",
         "it is not a folder"},
        {"named with a control character",
         [](const std::string& s) { File(s + "/ma\x1b]0;x\achine", 0600); }, "ma\x1b]0;x\achine",
         "ma?]0;x?chine", "it is not a folder"},
        {"its settings a link",
         [=](const std::string& s) {
             Folder(s + "/machine", 0700);
             File(s + "/settings", 0600);
             Link(s + "/settings", s + "/machine/settings");
         },
         "machine", "machine/settings", kLink},
        {"its settings another account's",
         [=](const std::string& s) {
             Folder(s + "/machine", 0700);
             File(s + "/machine/settings", 0644, kOtherUser);
         },
         "machine", "machine/settings", kOwned},
        {"its settings writable by its group",
         [=](const std::string& s) {
             Folder(s + "/machine", 0700);
             File(s + "/machine/settings", 0664);
         },
         "machine", "machine/settings", kWritable},
        {"its drives a link",
         [=](const std::string& s) {
             machine(s);
             File(s + "/drives", 0600);
             Link(s + "/drives", s + "/machine/drives");
         },
         "machine", "machine/drives", kLink},
        {"its drives another account's",
         [=](const std::string& s) {
             machine(s);
             File(s + "/machine/drives", 0600, kOtherUser);
         },
         "machine", "machine/drives", kOwned},
        {"its drives writable by everyone",
         [=](const std::string& s) {
             machine(s);
             File(s + "/machine/drives", 0606);
         },
         "machine", "machine/drives", kWritable},
        {"its drives a folder",
         [=](const std::string& s) {
             machine(s);
             Folder(s + "/machine/drives", 0700);
         },
         "machine", "machine/drives", "it is not a file"},
        {"its shield a link",
         [=](const std::string& s) {
             machine(s);
             File(s + "/shield", 0600);
             Link(s + "/shield", s + "/machine/shield");
         },
         "machine", "machine/shield", kLink},
        {"its registry writable by everyone",
         [=](const std::string& s) {
             machine(s);
             Folder(s + "/machine/registry", 0777);
         },
         "machine", "machine/registry", kWritable},
        {"its registry a link",
         [=](const std::string& s) {
             machine(s);
             Folder(s + "/registry", 0700);
             Link(s + "/registry", s + "/machine/registry");
         },
         "machine", "machine/registry", kLink},
        {"its metadata another account's",
         [=](const std::string& s) {
             machine(s);
             Folder(s + "/machine/metadata", 0700, kOtherUser);
         },
         "machine", "machine/metadata", kOwned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scx_test::TempHostFolder scratch;
        c.make(scratch.path());
        const auto before = Tree(scratch.path());
        std::string shown;
        EXPECT_EQ(
            RunOver(scratch.path() + "/" + c.named, SCOUREX_PROGRAM, "-log C:/scan.log C:", &shown),
            1);
        EXPECT_EQ(shown, "ScourexNative64: the machine folder cannot be used: " + scratch.path() +
                             "/" + c.wrong + ": " + c.why + "\n");
        EXPECT_EQ(Tree(scratch.path()), before);
    }
}

// The other programs over the stand-in stop the same way.
TEST(MachineFolder, TheToolsOverTheStandInStopTooAndWriteNothing) {
    scx_test::TempHostFolder scratch;
    const std::string root = scratch.path() + "/machine";
    Folder(root, 0777);
    const struct {
        std::string name;
        std::string program;
        std::string arguments;
    } tools[] = {
        {"run-pe", SCOUREX_RUN_PE, ShellQuoted(scratch.path() + "/missing.exe")},
        {"make-samples", SCOUREX_MAKE_SAMPLES,
         ShellQuoted(root + "/drive_c") + " " + ShellQuoted(scratch.path() + "/hosts")},
    };
    const auto before = Tree(scratch.path());
    for (const auto& tool : tools) {
        std::string shown;
        EXPECT_EQ(RunOver(root, tool.program, tool.arguments, &shown), 1) << tool.name;
        EXPECT_EQ(shown, tool.name + ": the machine folder cannot be used: " + root +
                             ": others may write it\n");
        EXPECT_EQ(Tree(scratch.path()), before) << tool.name;
    }
}

// The tester's case: another user makes the machine folder of the README's
// first run before root does, with a drive and a Drivers32 value that name
// root's file. Root's run after logon would delete that file; it stops.
TEST(MachineFolder, OneAnotherUserMadeFirstLeavesRootsFilesAlone) {
    scx_test::TempHostFolder victim;
    const std::string precious = victim.path() + "/precious.drv";
    scx_test::WriteHostFile(precious, "root's own driver");
    scx_test::TempHostFolder bin;
    const std::string rmagent = bin.path() + "/rmagent";
    Link(SCOUREX_PROGRAM, rmagent);
    const char* temp = std::getenv("TMPDIR");
    const std::string root = std::string(temp != nullptr && temp[0] != '\0' ? temp : "/tmp") +
                             "/scx-first-" + std::to_string(getpid());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 || mkdir(root.c_str(), 0755) != 0 ||
            mkdir((root + "/registry").c_str(), 0755) != 0) {
            _exit(1);
        }
        const auto put = [](const std::string& path, const std::string& text) {
            std::ofstream out(path, std::ios::binary);
            out << text;
            return out.good();
        };
        const bool made =
            put(root + "/drives", "D: " + victim.path() + "\n") &&
            put(root + "/settings", "delay-scale = 0\n") &&
            put(root + "/registry/store",
                "SCOUREX REGISTRY 1\n\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32]\n"
                "\"midi1\"=\"D:\\\\precious.drv\"\n");
        _exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto before = Tree(root);
    std::string shown;
    EXPECT_EQ(RunOver(root, rmagent, "-postlogon", &shown), 1) << shown;
    EXPECT_EQ(shown, "ScourexNative64: the machine folder cannot be used: " + root +
                         ": another account (uid 4321) owns it\n");
    EXPECT_EQ(scx_test::ReadHostFile(precious), "root's own driver");
    EXPECT_EQ(Tree(root), before);
    std::error_code error;
    std::filesystem::remove_all(root, error);
}

}  // namespace
