// The keyboard device over standard input and the console over standard
// output: records from scripted bytes, pending reads that complete only in
// waits, cancelling, end of input, a terminal's key mode, and NtDisplayString.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nt/device.h"
#include "nt/file.h"
#include "nt/sync.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::NtName;
using scx_test::StdioPipe;

constexpr char16_t kKeyboard[] = u"\\Device\\KeyboardClass0";

struct Stroke {
    USHORT make;
    USHORT flags;
    bool operator==(const Stroke&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Stroke& stroke) {
    return out << std::hex << stroke.make << "/" << stroke.flags;
}

// A key pressed and let go, inside the given modifiers.
std::vector<Stroke> Tap(USHORT make, std::vector<USHORT> modifiers = {}, USHORT e0 = 0) {
    std::vector<Stroke> strokes;
    for (const USHORT modifier : modifiers) {
        strokes.push_back({modifier, KEY_MAKE});
    }
    strokes.push_back({make, static_cast<USHORT>(KEY_MAKE | e0)});
    strokes.push_back({make, static_cast<USHORT>(KEY_BREAK | e0)});
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
        strokes.push_back({*it, KEY_BREAK});
    }
    return strokes;
}

std::vector<Stroke> Join(std::initializer_list<std::vector<Stroke>> parts) {
    std::vector<Stroke> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Opens the keyboard as the console does: read access, no sharing,
// asynchronous, create options 1.
NTSTATUS OpenKeyboard(HANDLE* keyboard, ULONG options = FILE_DIRECTORY_FILE,
                      std::u16string name = kKeyboard) {
    NtName nt(std::move(name));
    IO_STATUS_BLOCK io{};
    return NtCreateFile(keyboard, SYNCHRONIZE | GENERIC_READ, &nt.attributes, &io, nullptr, 0, 0,
                        FILE_OPEN, options, nullptr, 0);
}

struct Read {
    alignas(8) KEYBOARD_INPUT_DATA records[10];
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset{};

    NTSTATUS Issue(HANDLE keyboard, HANDLE event) {
        io = {};
        return NtReadFile(keyboard, event, nullptr, nullptr, &io, records, sizeof(records), &offset,
                          nullptr);
    }
    std::vector<Stroke> Strokes() const {
        std::vector<Stroke> strokes;
        for (size_t i = 0; i < io.Information / sizeof(KEYBOARD_INPUT_DATA); ++i) {
            strokes.push_back({records[i].MakeCode, records[i].Flags});
        }
        return strokes;
    }
};

// Every record until the end of input.
std::vector<Stroke> ReadToEnd(HANDLE keyboard) {
    std::vector<Stroke> strokes;
    Read read;
    NTSTATUS status = STATUS_SUCCESS;
    while ((status = read.Issue(keyboard, nullptr)) == STATUS_SUCCESS) {
        const std::vector<Stroke> more = read.Strokes();
        strokes.insert(strokes.end(), more.begin(), more.end());
    }
    EXPECT_EQ(status, STATUS_END_OF_FILE);
    return strokes;
}

HANDLE NewEvent() {
    HANDLE event = nullptr;
    EXPECT_EQ(NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE_B),
              STATUS_SUCCESS);
    return event;
}

LARGE_INTEGER Seconds(int seconds) {
    LARGE_INTEGER time{};
    time.QuadPart = -10000000LL * seconds;
    return time;
}

class StandInKeyboard : public ::testing::Test {
protected:
    scx_test::TempStandInRoot root_;
};

TEST_F(StandInKeyboard, PipedBytesAreKeyPresses) {
    StdioPipe input(0);
    input.Write("aB1\x1b\r\x03 ?\x7f\t");
    input.CloseTestEnd();
    HANDLE keyboard = nullptr;
    ASSERT_EQ(OpenKeyboard(&keyboard), STATUS_SUCCESS);
    EXPECT_EQ(ReadToEnd(keyboard),
              Join({Tap(0x1E), Tap(0x30, {0x2A}), Tap(0x02), Tap(0x01), Tap(0x1C),
                    Tap(0x2E, {0x1D}), Tap(0x39), Tap(0x35, {0x2A}), Tap(0x0E), Tap(0x0F)}));
    // The end of input stays the end, every time.
    Read read;
    EXPECT_EQ(read.Issue(keyboard, nullptr), STATUS_END_OF_FILE);
    EXPECT_EQ(read.Issue(keyboard, nullptr), STATUS_END_OF_FILE);
    EXPECT_EQ(NtClose(keyboard), STATUS_SUCCESS);
}

TEST_F(StandInKeyboard, APendingReadCompletesOnlyInAWaitOnItsEvent) {
    StdioPipe input(0);
    HANDLE keyboard = nullptr;
    ASSERT_EQ(OpenKeyboard(&keyboard), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    HANDLE other = NewEvent();
    Read read;
    ASSERT_EQ(read.Issue(keyboard, event), STATUS_PENDING);
    EXPECT_EQ(read.io.Status, STATUS_PENDING);
    input.Write("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Not between calls, not in a wait on something else.
    LARGE_INTEGER now{};
    EXPECT_EQ(NtWaitForSingleObject(other, FALSE_B, &now), STATUS_TIMEOUT);
    EXPECT_EQ(read.io.Status, STATUS_PENDING);
    LARGE_INTEGER five = Seconds(5);
    HANDLE both[2] = {other, event};
    ASSERT_EQ(NtWaitForMultipleObjects(2, both, WaitAny, TRUE_B, &five), STATUS_WAIT_0 + 1);
    EXPECT_EQ(read.io.Status, STATUS_SUCCESS);
    EXPECT_EQ(read.Strokes(), Tap(0x2D));

    // Already buffered: the read completes inside NtReadFile, event set.
    input.Write("12");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(read.Issue(keyboard, event), STATUS_SUCCESS);
    EXPECT_EQ(read.Strokes(), Join({Tap(0x02), Tap(0x03)}));
    EXPECT_EQ(NtWaitForSingleObject(event, FALSE_B, &now), STATUS_WAIT_0);

    // Ten records at most per 120 bytes; the rest waits for the next read.
    input.Write("qwertyu");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(read.Issue(keyboard, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(read.io.Information, 120u);
    ASSERT_EQ(read.Issue(keyboard, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(read.io.Information, 48u);
    for (HANDLE handle : {keyboard, event, other}) {
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(StandInKeyboard, CancellingLosesNoKey) {
    StdioPipe input(0);
    HANDLE keyboard = nullptr;
    ASSERT_EQ(OpenKeyboard(&keyboard), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    Read read;
    ASSERT_EQ(read.Issue(keyboard, event), STATUS_PENDING);
    input.Write("yn");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    IO_STATUS_BLOCK cancel{};
    ASSERT_EQ(NtCancelIoFile(keyboard, &cancel), STATUS_SUCCESS);
    EXPECT_EQ(read.io.Status, STATUS_CANCELLED);
    EXPECT_EQ(read.io.Information, 0u);
    LARGE_INTEGER now{};
    EXPECT_EQ(NtWaitForSingleObject(event, FALSE_B, &now), STATUS_WAIT_0);
    ASSERT_EQ(read.Issue(keyboard, event), STATUS_SUCCESS);
    EXPECT_EQ(read.Strokes(), Join({Tap(0x15), Tap(0x31)}));
    for (HANDLE handle : {keyboard, event}) {
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    }
}

TEST_F(StandInKeyboard, TheEndOfInputCompletesAPendingRead) {
    StdioPipe input(0);
    HANDLE keyboard = nullptr;
    ASSERT_EQ(OpenKeyboard(&keyboard), STATUS_SUCCESS);
    HANDLE event = NewEvent();
    Read read;
    ASSERT_EQ(read.Issue(keyboard, event), STATUS_PENDING);
    std::thread closer([&input] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        input.CloseTestEnd();
    });
    EXPECT_EQ(NtWaitForSingleObject(event, TRUE_B, nullptr), STATUS_WAIT_0);
    closer.join();
    EXPECT_EQ(read.io.Status, STATUS_END_OF_FILE);
    EXPECT_EQ(read.Issue(keyboard, event), STATUS_END_OF_FILE);
    for (HANDLE handle : {keyboard, event}) {
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    }
}

// However much a stream holds, a read takes in only the few bytes whose keys
// the device's buffer has room for, so that an endless input (keys, or bytes
// that are no key) costs each read the same; every key still comes, in order.
TEST_F(StandInKeyboard, AStreamIsTakenInAFewBytesAtATime) {
    std::vector<Stroke> many_x;
    for (int i = 0; i < 3000; ++i) {
        many_x = Join({many_x, Tap(0x2D)});
    }
    const struct {
        const char* what;
        std::string bytes;
        std::vector<Stroke> strokes;
    } cases[] = {
        {"NUL bytes, then a key", std::string(20000, '\0') + "k", Tap(0x25)},
        {"keys", std::string(3000, 'x'), many_x},
    };
    for (const auto& c : cases) {
        StandInRestart();  // a keyboard whose input has not ended
        StdioPipe input(0);
        HANDLE keyboard = nullptr;
        ASSERT_EQ(OpenKeyboard(&keyboard), STATUS_SUCCESS);
        HANDLE event = NewEvent();
        input.Write(c.bytes);
        Read read;
        NTSTATUS status = read.Issue(keyboard, event);
        int waiting = 0;
        ASSERT_EQ(ioctl(0, FIONREAD, &waiting), 0);
        EXPECT_GE(static_cast<size_t>(waiting), c.bytes.size() - 16) << c.what;
        input.CloseTestEnd();
        std::vector<Stroke> strokes;
        LARGE_INTEGER five = Seconds(5);
        while (status != STATUS_END_OF_FILE) {
            if (status == STATUS_PENDING &&
                NtWaitForSingleObject(event, FALSE_B, &five) != STATUS_WAIT_0) {
                ADD_FAILURE() << c.what << ": the read did not complete";
                break;
            }
            if (read.io.Status != STATUS_SUCCESS) {
                break;
            }
            const std::vector<Stroke> more = read.Strokes();
            strokes.insert(strokes.end(), more.begin(), more.end());
            status = read.Issue(keyboard, event);
        }
        EXPECT_EQ(strokes, c.strokes) << c.what;
        for (HANDLE handle : {keyboard, event}) {
            EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
        }
    }
}

TEST_F(StandInKeyboard, ASynchronousHandleWaitsInsideTheRead) {
    StdioPipe input(0);
    HANDLE keyboard = nullptr;
    ASSERT_EQ(OpenKeyboard(&keyboard, FILE_SYNCHRONOUS_IO_NONALERT), STATUS_SUCCESS);
    std::thread typist([&input] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        input.Write("k");
    });
    Read read;
    EXPECT_EQ(read.Issue(keyboard, nullptr), STATUS_SUCCESS);
    typist.join();
    EXPECT_EQ(read.Strokes(), Tap(0x25));
    EXPECT_EQ(NtClose(keyboard), STATUS_SUCCESS);
}

TEST_F(StandInKeyboard, WhatTheDeviceRefuses) {
    StdioPipe input(0);
    HANDLE keyboard = nullptr;
    EXPECT_EQ(OpenKeyboard(&keyboard, FILE_DIRECTORY_FILE, u"\\Device\\KeyboardClass1"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(OpenKeyboard(&keyboard, FILE_DIRECTORY_FILE, u"\\Device\\KeyboardClass0\\x"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(OpenKeyboard(&keyboard), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    alignas(8) char small[11];
    LARGE_INTEGER at{};
    EXPECT_EQ(
        NtReadFile(keyboard, nullptr, nullptr, nullptr, &io, small, sizeof(small), &at, nullptr),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(NtWriteFile(keyboard, nullptr, nullptr, nullptr, &io, small, 1, &at, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(NtDeviceIoControlFile(keyboard, nullptr, nullptr, nullptr, &io, 0x000B0000, nullptr,
                                    0, nullptr, 0),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(NtClose(keyboard), STATUS_SUCCESS);
    NtName nt(kKeyboard);
    ASSERT_EQ(NtOpenFile(&keyboard, SYNCHRONIZE, &nt.attributes, &io, 0, FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    EXPECT_EQ(
        NtReadFile(keyboard, nullptr, nullptr, nullptr, &io, small, sizeof(small), &at, nullptr),
        STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(keyboard), STATUS_SUCCESS);
}

TEST_F(StandInKeyboard, AHiddenKeyboardIsNotThere) {
    root_.WriteMachineFile("settings", "keyboard = hidden\n");
    HANDLE keyboard = nullptr;
    EXPECT_EQ(OpenKeyboard(&keyboard), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(StandInKeyboard, AClosedStandardInputIsReserved) {
    const int saved = fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(saved, 0);
    close(0);
    StandInRestart();
    // The first call sets the machine up: descriptor 0 becomes /dev/null, so
    // the file created here cannot become the keyboard.
    HANDLE file = nullptr;
    ASSERT_EQ(scx_test::Create(u"\\??\\C:\\not-input.txt", &file, GENERIC_WRITE, 0, FILE_CREATE),
              STATUS_SUCCESS);
    HANDLE keyboard = nullptr;
    ASSERT_EQ(OpenKeyboard(&keyboard), STATUS_SUCCESS);
    Read read;
    EXPECT_EQ(read.Issue(keyboard, nullptr), STATUS_END_OF_FILE);
    EXPECT_EQ(NtClose(keyboard), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    dup2(saved, 0);
    close(saved);
}

// Runs `child` in a process whose controlling terminal is a new pty, which
// the parent drives through `parent`. The child reports lines on `report`.
template <typename Child, typename Parent>
void WithTerminal(Child child, Parent parent) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(master);
        close(report[0]);
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        StandInRestart();
        child(report[1]);
        _exit(0);
    }
    close(report[1]);
    parent(pid, master, slave, report[0]);
    close(master);
    close(slave);
    close(report[0]);
}

void Report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
}

std::string ReadLine(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    return line;
}

std::string ModeOf(int terminal) {
    termios mode{};
    tcgetattr(terminal, &mode);
    return std::string((mode.c_lflag & ICANON) != 0 ? "icanon" : "-icanon") +
           ((mode.c_lflag & ECHO) != 0 ? " echo" : " -echo") +
           ((mode.c_lflag & ISIG) != 0 ? " isig" : " -isig");
}

std::string StrokesText(const std::vector<Stroke>& strokes) {
    std::string text;
    char part[16];
    for (const Stroke& stroke : strokes) {
        std::snprintf(part, sizeof(part), "%02x/%x ", stroke.make, stroke.flags);
        text += part;
    }
    return text;
}

TEST_F(StandInKeyboard, ATerminalIsReadKeyByKeyAndPutBack) {
    WithTerminal(
        [](int report) {
            HANDLE keyboard = nullptr;
            HANDLE event = NewEvent();
            if (!NT_SUCCESS(OpenKeyboard(&keyboard))) {
                Report(report, "no keyboard");
                return;
            }
            Read read;
            const NTSTATUS first = read.Issue(keyboard, event);
            Report(report, (first == STATUS_PENDING ? "pending " : "not pending ") + ModeOf(0));
            std::vector<Stroke> strokes;
            LARGE_INTEGER five = Seconds(5);
            NTSTATUS status = first;
            while (strokes.size() < 10) {
                if (status == STATUS_PENDING &&
                    NtWaitForSingleObject(event, TRUE_B, &five) != STATUS_WAIT_0) {
                    break;
                }
                if (read.io.Status != STATUS_SUCCESS) {
                    break;
                }
                const std::vector<Stroke> more = read.Strokes();
                strokes.insert(strokes.end(), more.begin(), more.end());
                status = strokes.size() < 10 ? read.Issue(keyboard, event) : STATUS_SUCCESS;
            }
            Report(report, StrokesText(strokes));
            NtClose(keyboard);
            Report(report, ModeOf(0));
            // Again in key mode, then ended by a signal.
            OpenKeyboard(&keyboard);
            read.Issue(keyboard, nullptr);
            Report(report, ModeOf(0));
            pause();
        },
        [](pid_t pid, int master, int slave, int report) {
            EXPECT_EQ(ReadLine(report), "pending -icanon -echo isig");
            const std::string keys = "\x1b[A\x1bOP\x1b[24~\x1b[1;5D";
            ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
            EXPECT_EQ(ReadLine(report), StrokesText(Join({Tap(0x48, {}, KEY_E0), Tap(0x3B),
                                                          Tap(0x58), Tap(0x4B, {0x1D}, KEY_E0)})));
            EXPECT_EQ(ReadLine(report), "icanon echo isig");
            EXPECT_EQ(ReadLine(report), "-icanon -echo isig");
            kill(pid, SIGTERM);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
            EXPECT_EQ(ModeOf(slave), "icanon echo isig");
        });
}

// Keys typed faster than they are read fill the device's buffer; the rest
// are lost, as on a keyboard class device.
TEST_F(StandInKeyboard, ATerminalKeepsWhatItsBufferHolds) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    WithTerminal(
        [&go](int report) {
            HANDLE keyboard = nullptr;
            OpenKeyboard(&keyboard);
            HANDLE event = NewEvent();
            Read read;
            NTSTATUS status = read.Issue(keyboard, event);
            Report(report, "ready");
            char typed = 0;
            [[maybe_unused]] const ssize_t got = ::read(go[0], &typed, 1);
            size_t records = 0;
            LARGE_INTEGER short_wait{};
            short_wait.QuadPart = -500000;  // 50 ms
            while (status == STATUS_SUCCESS ||
                   (status == STATUS_PENDING &&
                    NtWaitForSingleObject(event, FALSE_B, &short_wait) == STATUS_WAIT_0)) {
                records += read.Strokes().size();
                status = read.Issue(keyboard, event);
            }
            Report(report, std::to_string(records));
            NtClose(keyboard);
        },
        [&go](pid_t pid, int master, int, int report) {
            EXPECT_EQ(ReadLine(report), "ready");
            const std::string keys(1000, 'a');
            ASSERT_EQ(write(master, keys.data(), keys.size()), 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_EQ(write(go[1], "g", 1), 1);
            EXPECT_EQ(ReadLine(report), "100");
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        });
    close(go[0]);
    close(go[1]);
}

TEST_F(StandInKeyboard, ABackgroundProcessLeavesTheTerminalAlone) {
    WithTerminal(
        [](int report) {
            // A process group of its own is not the terminal's foreground.
            const pid_t grandchild = fork();
            if (grandchild != 0) {
                int status = 0;
                waitpid(grandchild, &status, 0);
                return;
            }
            setpgid(0, 0);
            HANDLE keyboard = nullptr;
            OpenKeyboard(&keyboard);
            HANDLE event = NewEvent();
            Read read;
            const NTSTATUS first = read.Issue(keyboard, event);
            LARGE_INTEGER short_wait{};
            short_wait.QuadPart = -500000;  // 50 ms
            const NTSTATUS waited = NtWaitForSingleObject(event, FALSE_B, &short_wait);
            Report(report, std::string(first == STATUS_PENDING ? "pending" : "not pending") +
                               (waited == STATUS_TIMEOUT ? " timeout " : " woken ") + ModeOf(0));
            _exit(0);
        },
        [](pid_t pid, int master, int, int report) {
            // Typed keys stay in the terminal for the foreground process.
            ASSERT_EQ(write(master, "z", 1), 1);
            EXPECT_EQ(ReadLine(report), "pending timeout icanon echo isig");
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        });
}

class StandInConsole : public ::testing::Test {
protected:
    scx_test::TempStandInRoot root_;
};

TEST_F(StandInConsole, DisplayedTextReachesAPipeAtOnce) {
    StdioPipe output(1);
    std::u16string text = u"Press any key to continue the OS boot ... (30 seconds) \r";
    UNICODE_STRING string{static_cast<USHORT>(text.size() * 2),
                          static_cast<USHORT>(text.size() * 2), text.data()};
    ASSERT_EQ(NtDisplayString(&string), STATUS_SUCCESS);
    EXPECT_EQ(output.Read(), "Press any key to continue the OS boot ... (30 seconds) \r");
    // UTF-8 out; a lone surrogate shows as U+FFFD.
    std::u16string other = u"\u00e9\U0001F600\xD800!";
    string = UNICODE_STRING{static_cast<USHORT>(other.size() * 2),
                            static_cast<USHORT>(other.size() * 2), other.data()};
    ASSERT_EQ(NtDisplayString(&string), STATUS_SUCCESS);
    EXPECT_EQ(output.Read(), "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbd!");
    string.Length = 3;
    EXPECT_EQ(NtDisplayString(&string), STATUS_INVALID_PARAMETER);
}

// A host name's byte that is not UTF-8 is a lone surrogate (U+DC00 + byte):
// one of a control byte never reaches the terminal as that byte, which an
// 8-bit terminal would act on (0x9B is CSI there).
TEST_F(StandInConsole, ALoneSurrogateOfAControlByteShowsAsAQuestionMark) {
    StdioPipe output(1);
    const struct {
        std::u16string text;
        std::string shown;
    } cases[] = {
        {u"\xDC9B"
         u"31m",
         "?31m"},
        {u"\xDC00\xDC1B\xDC1F\xDC7F\xDC80\xDC9F", "??????"},
        {u"\xDC20\xDC7E\xDCA0\xDCE9", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {u"\xD83D\xDC9B", "\xf0\x9f\x92\x9b"},  // U+1F49B, whole
    };
    for (const auto& c : cases) {
        std::u16string text = c.text;
        UNICODE_STRING string{static_cast<USHORT>(text.size() * 2),
                              static_cast<USHORT>(text.size() * 2), text.data()};
        ASSERT_EQ(NtDisplayString(&string), STATUS_SUCCESS);
        EXPECT_EQ(output.Read(), c.shown);
    }
}

TEST_F(StandInConsole, AReaderGoneAwayIsAnErrorNotASignal) {
    StdioPipe output(1);
    output.CloseTestEnd();
    std::u16string text = u"lost";
    UNICODE_STRING string{8, 8, text.data()};
    EXPECT_EQ(NtDisplayString(&string), STATUS_IO_DEVICE_ERROR);
}

}  // namespace
