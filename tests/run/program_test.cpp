// ScourexNative64 as a user runs it: a process over a stand-in machine with
// its input on a pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/cut_points.h"
#include "tests/support/samples.h"
#include "tests/support/standin_root.h"

namespace {

size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Runs the program with `arguments`; answers "Press any key" with `key` when
// given, else closes its input at once. Gives what it showed; the program
// must end with `exit_status`.
std::string RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const char* key = nullptr, int exit_status = 0) {
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) {
        ADD_FAILURE() << "pipes";
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        close(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    if (key == nullptr) {
        close(input[1]);
        input[1] = -1;
    }
    std::string shown;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd ready{output[0], POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            char chunk[4096];
            const ssize_t got = read(output[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            shown.append(chunk, static_cast<size_t>(got));
        }
        if (input[1] >= 0 && shown.find("Press any key") != std::string::npos) {
            EXPECT_EQ(write(input[1], key, 1), 1);
            close(input[1]);
            input[1] = -1;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            kill(child, SIGKILL);
            ADD_FAILURE() << "the program did not end";
            break;
        }
    }
    if (input[1] >= 0) {
        close(input[1]);
    }
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_status) << status;
    return shown;
}

struct Outcome {
    bool ended = false;  // on its own, with 0
    long peak_kb = 0;    // its peak resident memory
    std::string shown;
};

// What standard input holds: nothing (it has ended), or a stream that never
// ends of "x\n" or of NUL bytes.
enum class Feed { Ended, Keys, Nuls };

Outcome RunFed(const std::string& program, const std::vector<std::string>& arguments, Feed feed,
               const std::string& shown_file) {
    int input[2];
    if (pipe(input) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    const pid_t feeder = feed != Feed::Ended ? fork() : -1;
    if (feeder == 0) {
        close(input[0]);
        signal(SIGPIPE, SIG_DFL);
        std::string chunk;
        for (size_t i = 0; i < 2048; ++i) {
            chunk += feed == Feed::Keys ? std::string("x\n") : std::string(2, '\0');
        }
        while (write(input[1], chunk.data(), chunk.size()) > 0) {
        }
        _exit(0);
    }
    close(input[1]);
    const pid_t child = fork();
    if (child == 0) {
        dup2(input[0], 0);
        close(input[0]);
        const int shown = open(shown_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(shown, 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(input[0]);
    // Only a guard against a hung run, far beyond what a run takes.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Outcome outcome;
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the run did not end in 120 s";
            kill(child, SIGKILL);
            wait4(child, &status, 0, &usage);
            break;
        }
        poll(nullptr, 0, 50);
    }
    outcome.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.peak_kb = usage.ru_maxrss;
    if (feeder > 0) {
        kill(feeder, SIGKILL);
        waitpid(feeder, nullptr, 0);
    }
    std::ifstream in(shown_file, std::ios::binary);
    outcome.shown.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return outcome;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override { root_.WriteMachineFile("settings", "delay-scale = 0.02\n"); }
    // A copy of the program (or a link to it) named `name` in a host folder.
    std::string Named(const std::string& name, bool link) {
        const std::string path = host_.path() + "/" + name;
        if (link) {
            EXPECT_EQ(symlink(SCOUREX_PROGRAM, path.c_str()), 0);
        } else {
            const std::string copy = "cp '" SCOUREX_PROGRAM "' '" + path + "'";
            EXPECT_EQ(std::system(copy.c_str()), 0);
        }
        return path;
    }
    scx_test::TempStandInRoot root_;
    scx_test::TempHostFolder host_;
};

TEST_F(Program, CountsDownUntilAKey) {
    const std::string shown = RunProgram(SCOUREX_PROGRAM, {"C:\\"}, "k");
    EXPECT_NE(shown.find("Scourex for Packed.Protector.C\n"), std::string::npos);
    EXPECT_LT(Count(shown, "Press any key to continue the OS boot ..."), 30u);
    EXPECT_GE(Count(shown, "Press any key to continue the OS boot ... (30 seconds) \r"), 1u);
    EXPECT_EQ(shown.substr(shown.size() - 29), "Loading operating system ...\n");
}

TEST_F(Program, CountsDownInFullWithoutKeys) {
    root_.WriteMachineFile("settings", "delay-scale = 0\nkeyboard = hidden\n");
    const std::string shown = RunProgram(SCOUREX_PROGRAM, {"C:\\"});
    EXPECT_EQ(Count(shown, "Press any key to continue the OS boot ..."), 30u);
    EXPECT_NE(shown.find("... (1 seconds) \rLoading operating system ...\n"), std::string::npos);
}

// The program cannot schedule a boot run: it says so as the installer
// does where it cannot serve, ends with 1 and has no countdown.
TEST_F(Program, ABootRunFailsWithoutCountdown) {
    const std::string shown = RunProgram(SCOUREX_PROGRAM, {"/boot"}, nullptr, 1);
    EXPECT_EQ(Count(shown, "Press any key"), 0u);
    EXPECT_NE(shown.find("Failed to setup boot run of the Scourex (Error code 0x00000032).\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find("will complete its work"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 29), "Loading operating system ...\n");
}

TEST_F(Program, TheShieldIsSwitchedOffAroundTheRunTwice) {
    root_.EnableShield("state = 5A5A0001\n");
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    RunProgram(SCOUREX_PROGRAM, {"C:\\"});
    EXPECT_EQ(root_.ShieldLog(), "off 5A5A0001\noff 5A5A0002\non 5A5A0002\non 5A5A0001\n");
}

TEST_F(Program, AShieldThatStaysOnStopsTheProgram) {
    root_.EnableShield("fail-off = C0000022\n");
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    const std::string shown = RunProgram(SCOUREX_PROGRAM, {"C:\\"}, nullptr, 3);
    EXPECT_EQ(shown, "Cannot disable the resident shield.\nScourex cannot continue\n");
}

// As the demo runs it, with its log planted as a link out of the machine: the
// program says so, scans nothing, writes nothing outside and ends with 1.
TEST_F(Program, ALogThatCannotBeOpenedEndsTheProgramWithOne) {
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    scx_test::TempHostFolder outside;
    scx_test::WriteHostFile(outside.path() + "/victim", "host");
    ASSERT_EQ(
        symlink((outside.path() + "/victim").c_str(), (root_.DriveC() + "/scourex.log").c_str()),
        0);
    const std::string shown =
        RunProgram(Named("rmslugin", true), {"-log", "C:/scourex.log", "C:"}, nullptr, 1);
    EXPECT_NE(shown.find("The log file C:\\scourex.log cannot be opened: it is a link, which "
                         "Scourex does not follow (error code: 0xC00702A9).\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.substr(shown.size() - 29), "Loading operating system ...\n");
    EXPECT_EQ(scx_test::ReadHostFile(outside.path() + "/victim"), "host");
}

TEST_F(Program, TheRemoverFollowsTheProgramsName) {
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    EXPECT_NE(RunProgram(Named("rmvirut", true), {"C:\\"}).find("Scourex for Win32/Virut\n"),
              std::string::npos);
    EXPECT_NE(RunProgram(Named("RMSLT.backup", false), {"C:\\"}).find("Scourex for Win32/Sality\n"),
              std::string::npos);
    // A stamped marker names the row when the file name does not.
    const std::string stamped = Named("stamped", false);
    const std::string stamp =
        std::string("'" SCOUREX_STAMP_MARKER "' '") + stamped + "' RemoverKriz >/dev/null";
    ASSERT_EQ(std::system(stamp.c_str()), 0);
    EXPECT_NE(RunProgram(stamped, {"C:\\"}).find("Scourex for Win32/Kriz\n"), std::string::npos);
    const std::string refused = std::string("'" SCOUREX_STAMP_MARKER "' '") + stamped + "' " +
                                std::string(40, 'x') + " 2>/dev/null";
    EXPECT_NE(std::system(refused.c_str()), 0);
}

TEST_F(Program, TheBootExecuteEntryIsRemoved) {
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Session Manager]\n"
        "\"BootExecute\"=multi:\"autocheck autochk *\",\"RmVirut.NT\"\n");
    RunProgram(Named("rmvirut", true), {"/boot"}, nullptr, 1);
    HANDLE key = nullptr;
    ASSERT_EQ(scx_test::OpenKey(
                  u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager", &key),
              STATUS_SUCCESS);
    ULONG type = 0;
    std::string data;
    EXPECT_EQ(scx_test::QueryValue(key, u"BootExecute", &type, &data), STATUS_SUCCESS);
    // One string left, then the empty one that ends the list.
    const std::u16string kept(u"autocheck autochk *\0", 21);
    EXPECT_EQ(data, std::string(reinterpret_cast<const char*>(kept.data()), 42));
    NtClose(key);
}

// Keys that never stop coming (a stream on standard input) wait in the
// keyboard while the console's queue is full: the scan asks for them at every
// entry, and still ends with the memory of a run without keys. A key ends the
// countdown at its first look; NUL bytes are no key.
TEST_F(Program, AnEndlessStreamNeitherStopsTheScanNorGrowsMemory) {
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    const std::string files = root_.DriveC() + "/files";
    ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    for (int i = 0; i < 1000; ++i) {
        std::ofstream(files + "/f" + std::to_string(i) + ".txt") << "plain text";
    }
    const std::string log = root_.DriveC() + "/y.log";
    const auto take_log = [&log] {
        std::ifstream in(log, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(log.c_str());
        return text;
    };
    const std::string program = Named("rmslugin", true);
    const std::string shown = host_.path() + "/shown";
    const std::vector<std::string> arguments = {"-log", "C:/y.log", "C:\\files"};
    const Outcome quiet = RunFed(program, arguments, Feed::Ended, shown);
    ASSERT_TRUE(quiet.ended);
    EXPECT_EQ(Count(quiet.shown, "Press any key"), 30u);
    const std::string quiet_log = take_log();
    EXPECT_NE(quiet_log.find("Log from Scourex (Win32/Slugin)"), std::string::npos);
    const struct {
        Feed feed;
        size_t countdown_lines;
    } cases[] = {{Feed::Keys, 1}, {Feed::Nuls, 30}};
    for (const auto& c : cases) {
        const Outcome fed = RunFed(program, arguments, c.feed, shown);
        EXPECT_TRUE(fed.ended);
        EXPECT_EQ(take_log(), quiet_log);
        EXPECT_EQ(Count(fed.shown, "Press any key"), c.countdown_lines);
        EXPECT_LT(fed.peak_kb, quiet.peak_kb + 4 * 1024) << quiet.peak_kb;
    }
}

// Code points of UTF-8 text; an invalid sequence gives U+FFFD.
std::u32string CodePoints(const std::string& text) {
    std::u32string points;
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<uint8_t>(text[at]);
        const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        char32_t point = length == 1 ? byte : byte & (0x3F >> (length - 1));
        bool valid = (byte < 0x80 || byte >= 0xC2) && byte < 0xF5 && at + length <= text.size();
        for (size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<uint8_t>(text[at + i]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        points += valid ? point : U'\uFFFD';
        at += valid ? length : 1;
    }
    return points;
}

// Names that would each start a line, move the cursor, colour the screen
// or turn the line round, shown on the console as the log writes them: the
// status lines, the error that names a file that cannot be healed and the
// line that says where a file moved aside waits. Every line begins where
// the program began it, and no character of the names reaches the terminal
// to act there.
TEST_F(Program, NamesReachTheConsoleAsTheLogWritesThem) {
    root_.WriteMachineFile("settings", "delay-scale = 0\nfree-space = 0\n");
    const struct {
        std::string name;   // on the host
        std::string shown;  // on the console
    } names[] = {
        {"a\rFAKE-CR.exe", "a?FAKE-CR.exe"},
        {"b\nFAKE-LF.exe", "b?FAKE-LF.exe"},
        {"c\tFAKE-TAB.exe", "c?FAKE-TAB.exe"},
        {"d\x1b[2K\x1b[1GFAKE-ESC.exe", "d?[2K?[1GFAKE-ESC.exe"},
        {"e\302\205FAKE-NEL.exe", "e?FAKE-NEL.exe"},      // U+0085
        {"f\342\200\256FAKE-RLO.exe", "f?FAKE-RLO.exe"},  // U+202E
        {"g\23331mFAKE-CSI.exe", "g?31mFAKE-CSI.exe"},    // not UTF-8
        {"h\342\200\250FAKE-LS.exe", "h?FAKE-LS.exe"},    // U+2028
    };
    const std::string files = root_.DriveC() + "/files";
    ASSERT_EQ(mkdir(files.c_str(), 0755), 0);
    const scx_test::Bytes infected = scx_test::SluginProgram(scx_test::CleanProgram(1, 0x1400));
    for (const auto& n : names) {
        scx_test::WriteHostFile(files + "/" + n.name,
                                std::string(infected.begin(), infected.end()));
    }
    // A file moved aside in a folder of D: that the next run cannot reach.
    scx_test::TempHostFolder disk;
    const std::string folder = "w\x1b[31m\nFAKE-WAIT";
    ASSERT_EQ(mkdir((disk.path() + "/" + folder).c_str(), 0755), 0);
    scx_test::WriteHostFile(disk.path() + "/" + folder + "/" + scx_test::kAsideName, "the file");
    scx_test::WriteHostFile(disk.path() + "/" + folder + "/c.heal", "its copy");
    root_.WriteMachineFile("drives", "D: " + disk.path() + "\n");
    const std::u16string deviceFolder = u"D:\\" + scx_test::Wide(folder);
    ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(deviceFolder, deviceFolder + u"\\c.heal",
                                                      FILE_ATTRIBUTE_ARCHIVE, nullptr));
    root_.WriteMachineFile("drives", "");

    const std::string shown = RunProgram(Named("rmslugin", true), {"C:/files"});

    std::vector<uint32_t> acting;  // characters the terminal would act on
    for (const char32_t point : CodePoints(shown)) {
        const bool control =
            (point < 0x20 && point != U'\r' && point != U'\n') || (point >= 0x7F && point <= 0x9F);
        const bool reorders = point == 0x061C || point == 0x200E || point == 0x200F ||
                              (point >= 0x2028 && point <= 0x202E) ||
                              (point >= 0x2066 && point <= 0x2069);
        if (control || reorders || point == 0xFFFD) {
            acting.push_back(point);
        }
    }
    EXPECT_EQ(acting, std::vector<uint32_t>{}) << shown;
    // The lines as the terminal starts them, at each CR and LF.
    std::vector<std::string> lines;
    for (size_t at = 0; at < shown.size();) {
        const size_t end = std::min(shown.find_first_of("\r\n", at), shown.size());
        lines.push_back(shown.substr(at, end - at));
        at = end + 1;
    }
    const auto begun = [&lines](const std::string& beginning) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind(beginning, 0) == 0;
        });
    };
    EXPECT_EQ(begun("D:\\w?[31m?FAKE-WAIT\\a.exe, moved aside by a run cut short, waits for a "
                    "later run: its folder cannot be reached (its disk is gone, or not mapped)."),
              1);
    const char* const kOwnBeginnings[] = {
        "Scourex for Win32/Slugin",
        "=====",
        "Scanning memory ...",
        "C:\\files",
        "D:\\w?[31m?FAKE-WAIT\\a.exe",
        "Work complete.",
        "Press any key",
        "Loading operating system ...",
    };
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.empty() ||
                    std::any_of(std::begin(kOwnBeginnings), std::end(kOwnBeginnings),
                                [&](const char* own) { return line.rfind(own, 0) == 0; }))
            << "a line the program did not begin: " << line;
    }
    for (const auto& n : names) {
        const std::string path = "C:\\files\\" + n.shown;
        EXPECT_EQ(begun(path + " cannot be healed: its copy needs "), 1) << n.shown;
        std::string status = path;
        status.resize(69 - std::string("Can't clean").size(), ' ');
        EXPECT_EQ(begun(status + "Can't clean"), 1) << n.shown;
        // Its progress line, its scanning line, the error and its status.
        EXPECT_EQ(begun(path), 4) << n.shown;
    }
    EXPECT_EQ(begun("C:\\files\\"), static_cast<std::ptrdiff_t>(std::size(names)) * 4) << shown;
}

TEST_F(Program, AQuoteInAnArgumentIsRefused) {
    int status = std::system("'" SCOUREX_PROGRAM "' 'say \"hi\"' </dev/null >/dev/null 2>&1");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
