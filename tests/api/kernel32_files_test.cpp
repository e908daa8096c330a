// The kernel32 file handle handlers in the three forms: opens over
// disposition, existence, access, read-only and sharing, console names,
// names too long for a path, transfers with and without OVERLAPPED, the
// console handles, positions, sizes, types, information and times, pipes,
// the 16-bit-era calls and the behaviour trace.
#include <gtest/gtest.h>

#include <string>

#include "api/api_ids.h"
#include "machine/dispatch.h"
#include "machine/files.h"
#include "machine/host.h"
#include "machine/processes.h"
#include "machine/sections.h"
#include "machine/sync.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr uint64_t kRead = 0x80000000;
constexpr uint64_t kWrite = 0x40000000;
constexpr uint64_t kReadWrite = kRead | kWrite;
constexpr uint64_t kShareBoth = 3;
constexpr uint64_t kCreateNew = 1;
constexpr uint64_t kCreateAlways = 2;
constexpr uint64_t kOpenExisting = 3;
constexpr uint64_t kOpenAlways = 4;
constexpr uint64_t kTruncateExisting = 5;
constexpr uint64_t kFailed = ~0ull;  // INVALID_HANDLE_VALUE, HFILE_ERROR
constexpr uint64_t kLow32Failed = 0xFFFFFFFF;
constexpr uint64_t kStdInput = 0xFFFFFFF6;
constexpr uint64_t kOverlappedFlag = 0x40000000;

struct Kernel32Files : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;  // stores the guest grows are temporary files in it
    Harness h{GetParam()};

    uint64_t Create(const std::string& name, uint64_t access, uint64_t share, uint64_t disposition,
                    uint64_t flags = 0) {
        h.Call("kernel32.dll", "CreateFileA",
               {h.Text(name), access, share, 0, disposition, flags, 0});
        return h.Rax();
    }
    // A file holding `content`, closed again.
    void Make(const std::string& name, const std::string& content) {
        const uint64_t file = Create(name, kWrite, 0, kCreateAlways);
        ASSERT_NE(file, kFailed) << name;
        h.Call("kernel32.dll", "WriteFile", {file, h.Text(content), content.size(), 0, 0});
        ASSERT_EQ(h.Rax(), 1u);
        h.Call("kernel32.dll", "CloseHandle", {file});
        h.ClearEvents();
    }
    bool Exists(const std::string& path) {
        VfsNodeInfo info{};
        return EmuVfsQueryNode(h.process, path.c_str(), &info) == STATUS_SUCCESS;
    }
    uint64_t Position(uint64_t handle) {
        h.Call("kernel32.dll", "SetFilePointer", {handle, 0, 0, 1});
        return h.Rax();
    }
    void SetLastError(uint32_t error) { h.Call("kernel32.dll", "SetLastError", {error}); }
    void GiveConsole(bool console) {
        if (console)
            h.process->creationFlags |= kCreateConsole;
        else
            h.process->creationFlags &= ~kCreateConsole;
    }
    // SetFilePointerEx with the distance in the caller's argument form.
    uint64_t SeekEx(uint64_t handle, int64_t distance, uint64_t out, uint64_t method) {
        const auto d = static_cast<uint64_t>(distance);
        if (h.Wide())
            h.Call("kernel32.dll", "SetFilePointerEx", {handle, d, out, method});
        else
            h.Call("kernel32.dll", "SetFilePointerEx",
                   {handle, d & 0xFFFFFFFF, d >> 32, out, method});
        return h.Rax();
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Kernel32Files, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Kernel32Files, OpensFollowDispositionExistenceAccessAndSharing) {
    Make("C:\\here.txt", "hello");
    Make("C:\\locked.txt", "x");
    ASSERT_EQ(EmuVfsSetAttributes(h.process, "C:\\locked.txt", 1), STATUS_SUCCESS);
    struct Case {
        const char* name;
        uint64_t access, disposition;
        uint32_t error;  // 0: opens
    };
    const Case cases[] = {
        {"C:\\here.txt", kRead, kCreateNew, 80},
        {"C:\\fresh.txt", kReadWrite, kCreateNew, 0},
        {"C:\\absent.txt", kRead, kOpenExisting, 2},
        {"C:\\absent.txt", kRead, kTruncateExisting, 2},
        {"C:\\no\\dir.txt", kRead, kOpenAlways, 3},
        {"C:\\here.txt", kRead, kTruncateExisting, 5},
        {"C:\\locked.txt", kWrite, kOpenExisting, 5},
        {"C:\\locked.txt", kRead, kOpenExisting, 0},
        {"C:\\WINDOWS", kRead, kOpenExisting, 5},
        {"C:\\here.txt", kRead, kOpenAlways, 183},
        {"C:\\later.txt", kRead, kOpenAlways, 0},
    };
    // A success sets the last error too: 183 where OPEN_ALWAYS or
    // CREATE_ALWAYS found the file, else 0.
    for (const Case& c : cases) {
        SetLastError(0x1234);
        const uint64_t file = Create(c.name, c.access, kShareBoth, c.disposition);
        EXPECT_EQ(h.LastError(), c.error) << c.name;
        const bool opens = c.error == 0 || c.error == 183;
        EXPECT_EQ(file != kFailed, opens) << c.name;
        if (opens)
            h.Call("kernel32.dll", "CloseHandle", {file});
    }

    // CREATE_ALWAYS over an existing file empties it and says it was there.
    SetLastError(0x1234);
    const uint64_t again = Create("C:\\here.txt", kWrite, 0, kCreateAlways);
    ASSERT_NE(again, kFailed);
    EXPECT_EQ(h.LastError(), 183u);
    h.Call("kernel32.dll", "GetFileSize", {again, 0});
    EXPECT_EQ(h.Rax(), 0u);
    SetLastError(0x1234);
    const uint64_t fresh = Create("C:\\new.txt", kWrite, kShareBoth, kCreateAlways);
    ASSERT_NE(fresh, kFailed);
    EXPECT_EQ(h.LastError(), 0u);
    h.Call("kernel32.dll", "CloseHandle", {fresh});
    // The open without sharing keeps every other open out.
    EXPECT_EQ(Create("C:\\here.txt", kRead, kShareBoth, kOpenExisting), kFailed);
    EXPECT_EQ(h.LastError(), 32u);
}

TEST_P(Kernel32Files, BadArgumentsFailBeforeTheNameIsRead) {
    h.Call("kernel32.dll", "CreateFileA", {0, kRead, 0, 0, kOpenExisting, 0, 0});
    EXPECT_EQ(h.Rax(), kFailed);
    EXPECT_EQ(h.LastError(), 3u);
    for (uint64_t disposition : {0ull, 6ull}) {
        h.Call("kernel32.dll", "CreateFileA", {kUnmapped, kRead, 0, 0, disposition, 0, 0});
        EXPECT_EQ(h.Rax(), kFailed);
        EXPECT_EQ(h.LastError(), 87u);
    }
    EXPECT_EQ(h.Call("kernel32.dll", "CreateFileA", {kUnmapped, kRead, 0, 0, kOpenExisting, 0, 0}),
              30)
        << "an unmapped name faults";
}

TEST_P(Kernel32Files, ConsoleNamesNeedAConsole) {
    for (bool console : {true, false}) {
        GiveConsole(console);
        h.Call("kernel32.dll", "CreateFileW",
               {h.WideText(u"conout$"), kWrite, 0, 0, kOpenExisting, 0, 0});
        EXPECT_EQ(h.Rax(), console ? 7u : kFailed);
        h.Call("kernel32.dll", "CreateFileA", {h.Text("CONIN$"), kRead, 0, 0, kOpenExisting, 0, 0});
        EXPECT_EQ(h.Rax(), console ? 3u : kFailed);
        if (!console) {
            EXPECT_EQ(h.LastError(), 5u);
        }
    }
}

TEST_P(Kernel32Files, ANameTooLongForAPathFailsWholeAndCreatesNothing) {
    const std::string tooLong = "C:\\" + std::string(297, 'L');  // 300 characters
    const std::string cut = tooLong.substr(0, 259);
    // 259 characters fit: the walk itself answers.
    const std::string fits = "C:\\" + std::string(200, 'd') + "\\" + std::string(55, 'f');
    auto check = [&](const char* api, uint64_t result) {
        EXPECT_EQ(result, kFailed) << api;
        EXPECT_EQ(h.LastError(), 206u) << api;
        EXPECT_FALSE(Exists(cut)) << api;
    };
    h.Call("kernel32.dll", "CreateFileA", {h.Text(tooLong), kWrite, 0, 0, kCreateAlways, 0, 0});
    check("CreateFileA", h.Rax());
    const std::u16string wide(tooLong.begin(), tooLong.end());
    h.Call("kernel32.dll", "CreateFileW", {h.WideText(wide), kWrite, 0, 0, kCreateAlways, 0, 0});
    check("CreateFileW", h.Rax());
    h.Call("kernel32.dll", "OpenFile", {h.Text(tooLong), h.Room(136), 0x1001});
    check("OpenFile", h.Rax());
    h.Call("kernel32.dll", "_lcreat", {h.Text(tooLong), 0});
    check("_lcreat", h.Rax());
    h.Call("kernel32.dll", "_lopen", {h.Text(tooLong), 2});
    check("_lopen", h.Rax());

    EXPECT_EQ(Create(fits, kWrite, 0, kCreateAlways), kFailed);
    EXPECT_EQ(h.LastError(), 3u);
}

TEST_P(Kernel32Files, TransfersMoveThePositionAndOverlappedOnesReportThroughTheRecord) {
    const uint64_t file = Create("C:\\data.bin", kReadWrite, 0, kCreateAlways);
    ASSERT_NE(file, kFailed);
    const std::string data(0x210, 'a');
    const uint64_t count = h.Room(4);
    h.Call("kernel32.dll", "WriteFile", {file, h.Text(data + "XYZ"), 0x213, count, 0});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(count), 0x213u);
    EXPECT_EQ(Position(file), 0x213u);

    uint64_t event = 0;
    ASSERT_EQ(EmuCreateEvent(h.process, 0, 1, "", nullptr, &event), STATUS_SUCCESS);
    const uint64_t overlapped = h.Room(32);
    const uint32_t width = h.Wide() ? 8 : 4;
    h.Poke32(overlapped + 2 * width, 0x200);
    h.PokePointer(overlapped + 2 * width + 8, event);
    const uint64_t buffer = h.Room(32);
    h.Call("kernel32.dll", "ReadFile", {file, buffer, 0x20, 0, overlapped});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek(buffer + 0x10, 3), (Bytes{'X', 'Y', 'Z'}));
    EXPECT_EQ(h.Peek64(overlapped) & (h.Wide() ? ~0ull : 0xFFFFFFFF), 0u) << "Internal";
    EXPECT_EQ(h.Peek32(overlapped + width), 0x13u) << "InternalHigh";
    EXPECT_EQ(h.Peek32(overlapped + 2 * width), 0x200u);
    EmuObject* object = nullptr;
    ASSERT_EQ(EmuHandleResolve(h.process, event, kEmuTypeEvent, 0, &object), STATUS_SUCCESS);
    EXPECT_EQ(object->signalState, 1);
    EXPECT_EQ(Position(file), 0x213u) << "an ordinary file moves past what it read";
    h.Call("kernel32.dll", "GetOverlappedResult", {file, overlapped, count, 1});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(count), 0x13u);
    h.Call("kernel32.dll", "GetOverlappedResult", {event, overlapped, count, 1});
    EXPECT_EQ(h.Rax(), 0u);

    // Beyond the end, and into memory it cannot write.
    h.Call("kernel32.dll", "ReadFile", {file, buffer, 4, count, 0});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(count), 0u) << "at the end: nothing, and success";
    h.Call("kernel32.dll", "SetFilePointer", {file, 0x300, 0, 0});
    h.Call("kernel32.dll", "ReadFile", {file, buffer, 4, count, 0});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 38u);
    h.Call("kernel32.dll", "SetFilePointer", {file, 0, 0, 0});
    h.Call("kernel32.dll", "ReadFile", {file, kReadOnly, 4, count, 0});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 998u);

    // An overlapped open keeps its position where it is.
    const uint64_t still =
        Create("C:\\data.bin", kRead, kShareBoth, kOpenExisting, kOverlappedFlag);
    EXPECT_EQ(still, kFailed) << "the first open shares nothing";
    h.Call("kernel32.dll", "CloseHandle", {file});
    const uint64_t again =
        Create("C:\\data.bin", kRead, kShareBoth, kOpenExisting, kOverlappedFlag);
    h.Call("kernel32.dll", "ReadFile", {again, buffer, 4, count, 0});
    EXPECT_EQ(Position(again), 0u);
}

TEST_P(Kernel32Files, ConsoleHandlesMoveNothing) {
    h.PokePointer(h.process->processParameters + (h.Wide() ? 0x20 : 0x18), 3);
    GiveConsole(true);
    EXPECT_EQ(h.Call("kernel32.dll", "ReadFile", {kStdInput, h.Room(16), 10, 0, 0}), 54)
        << "console input waits for a person";
    const uint64_t count = h.Room(4);
    h.Poke32(count, 0x55);
    h.Call("kernel32.dll", "ReadFile", {3, h.Room(16), 0, count, 0});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(count), 0u);
    h.Call("kernel32.dll", "WriteFile", {7, h.Text("hello"), 5, count, 0});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(count), 5u);
    h.Call("kernel32.dll", "_lwrite", {11, h.Text("hello"), 5});
    EXPECT_EQ(h.Rax(), 5u);
    h.Call("kernel32.dll", "_lread", {3, h.Room(8), 8});
    EXPECT_EQ(h.Rax(), 8u);

    GiveConsole(false);
    SetLastError(0x1234);
    for (uint64_t handle : {7ull, 11ull}) {
        h.Call("kernel32.dll", "WriteFile", {handle, h.Text("hello"), 5, count, 0});
        EXPECT_EQ(h.Rax(), 0u);
    }
    h.Call("kernel32.dll", "ReadFile", {3, h.Room(16), 10, count, 0});
    EXPECT_EQ(h.Rax(), 0u);
    h.Call("kernel32.dll", "_hwrite", {7, h.Text("hello"), 5});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 0x1234u) << "no last error without a console";
}

TEST_P(Kernel32Files, PositionsMoveWithinSignedSixtyFourBits) {
    Make("C:\\five.txt", "12345");
    const uint64_t file = Create("C:\\five.txt", kReadWrite, 0, kOpenExisting);
    ASSERT_NE(file, kFailed);
    const uint64_t high = h.Room(4);

    SetLastError(0x1234);
    h.Call("kernel32.dll", "SetFilePointer", {file, 0xFFFFFFFF, 0, 0});
    EXPECT_EQ(h.Rax(), kLow32Failed);
    EXPECT_EQ(h.LastError(), 131u) << "-1 from the start";
    h.Poke32(high, 0);
    h.Call("kernel32.dll", "SetFilePointer", {file, 0, high, 2});
    EXPECT_EQ(h.Rax(), 5u);
    EXPECT_EQ(h.Peek32(high), 0u);
    h.Poke32(high, 0);
    SetLastError(0x1234);
    h.Call("kernel32.dll", "SetFilePointer", {file, 0xFFFFFFFF, high, 0});
    EXPECT_EQ(h.Rax(), kLow32Failed);
    EXPECT_EQ(h.LastError(), 0u) << "the position 0xFFFFFFFF is no failure";
    h.Poke32(high, 0xFFFFFFFF);
    h.Call("kernel32.dll", "SetFilePointer", {file, 0xFFFFFFFE, high, 1});
    EXPECT_EQ(h.Rax(), 0xFFFFFFFDu) << "-2 from 0xFFFFFFFF";
    h.Call("kernel32.dll", "SetFilePointer", {0x1234560, 0, 0, 0});
    EXPECT_EQ(h.LastError(), 131u) << "an invalid handle says so too";

    const uint64_t out = h.Room(8);
    EXPECT_EQ(SeekEx(file, 0x80000000, out, 0), 1u);
    EXPECT_EQ(h.Peek64(out), 0x80000000u) << "2 GiB, not a negative position";
    EXPECT_EQ(SeekEx(file, INT64_MAX, out, 0), 1u);
    EXPECT_EQ(h.Peek64(out), static_cast<uint64_t>(INT64_MAX));
    // A sum past 2^63 - 1 fails as a negative position does.
    EXPECT_EQ(SeekEx(file, 1, out, 1), 0u);
    EXPECT_EQ(h.LastError(), 131u);
    h.Call("kernel32.dll", "SetFilePointer", {file, 1, 0, 1});
    EXPECT_EQ(h.Rax(), kLow32Failed);
    EXPECT_EQ(h.LastError(), 131u);
    h.Call("kernel32.dll", "_llseek", {file, 1, 1});
    EXPECT_EQ(h.Rax(), kLow32Failed);
    EXPECT_EQ(h.LastError(), 31u);
    EXPECT_EQ(SeekEx(file, -1, out, 0), 0u);
    EXPECT_EQ(h.Peek64(out), static_cast<uint64_t>(INT64_MAX)) << "unchanged on failure";

    h.Call("kernel32.dll", "_llseek", {file, 2, 0});
    EXPECT_EQ(h.Rax(), 2u);
    h.Call("kernel32.dll", "_llseek", {file, 0, 3});
    EXPECT_EQ(h.Rax(), kLow32Failed);
    EXPECT_EQ(Position(file), 2u) << "an unknown origin moves nothing";
    h.Call("kernel32.dll", "_llseek", {file, 0xFFFFFFFF, 0});
    EXPECT_EQ(h.LastError(), 31u);
    h.Call("kernel32.dll", "_llseek", {0x1234560, 0, 0});
    EXPECT_EQ(h.LastError(), 6u);

    // _lwrite of nothing ends the file at the position.
    h.Call("kernel32.dll", "_lwrite", {file, h.Text(""), 0});
    EXPECT_EQ(h.Rax(), 0u);
    h.Call("kernel32.dll", "GetFileSize", {file, 0});
    EXPECT_EQ(h.Rax(), 2u);
}

TEST_P(Kernel32Files, SizesAndTheEndOfAFile) {
    Make("C:\\five.txt", "12345");
    const uint64_t file = Create("C:\\five.txt", kReadWrite, kShareBoth, kOpenExisting);
    const uint64_t high = h.Room(4);
    h.Poke32(high, 0x55);
    h.Call("kernel32.dll", "GetFileSize", {file, high});
    EXPECT_EQ(h.Rax(), 5u);
    EXPECT_EQ(h.Peek32(high), 0u);
    const uint64_t size = h.Room(8);
    h.Call("kernel32.dll", "GetFileSizeEx", {file, size});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek64(size), 5u);

    const uint64_t drive = Create("\\\\.\\PhysicalDrive0", kRead, kShareBoth, kOpenExisting);
    ASSERT_NE(drive, kFailed);
    h.Call("kernel32.dll", "GetFileSize", {drive, 0});
    EXPECT_EQ(h.Rax(), kLow32Failed);
    EXPECT_EQ(h.LastError(), 1u);
    h.Call("kernel32.dll", "GetFileSizeEx", {0x1234560, size});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);

    // A mapped view keeps the end where it is.
    EmuSection* section = nullptr;
    uint64_t sectionHandle = 0;
    ASSERT_EQ(EmuSectionCreate(h.process, file, 2, 0, nullptr, &section, &sectionHandle),
              STATUS_SUCCESS);
    uint64_t base = 0;
    EmuViewReport report{};
    ASSERT_EQ(EmuSectionMapView(h.process, section, 0, 0, 0, 2, &base, &report), STATUS_SUCCESS);
    h.Call("kernel32.dll", "SetFilePointer", {file, 2, 0, 0});
    h.Call("kernel32.dll", "SetEndOfFile", {file});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1224u);
    ASSERT_EQ(EmuSectionUnmapView(h.process, base, &report), STATUS_SUCCESS);
    h.Call("kernel32.dll", "CloseHandle", {sectionHandle});
    h.Call("kernel32.dll", "SetEndOfFile", {file});
    EXPECT_EQ(h.Rax(), 1u);
    h.Call("kernel32.dll", "GetFileSize", {file, 0});
    EXPECT_EQ(h.Rax(), 2u);
}

TEST_P(Kernel32Files, TypesOfHandles) {
    Make("C:\\t.txt", "t");
    const uint64_t file = Create("C:\\t.txt", kRead, kShareBoth, kOpenExisting);
    uint64_t event = 0;
    ASSERT_EQ(EmuCreateEvent(h.process, 0, 1, "", nullptr, &event), STATUS_SUCCESS);
    const uint64_t pipes = h.Room(16);
    const uint32_t width = h.Wide() ? 8 : 4;
    h.Call("kernel32.dll", "CreatePipe", {pipes, pipes + width, 0, 0});
    EXPECT_EQ(h.Rax(), 1u);
    const uint64_t readEnd = h.Wide() ? h.Peek64(pipes) : h.Peek32(pipes);
    EXPECT_EQ(readEnd, 1u);
    struct Case {
        uint64_t handle;
        uint64_t type;
    };
    // -1 is a character device only as a 64-bit caller's value.
    const uint64_t minusOne = h.Wide() ? 2 : 0;
    for (const Case& c : {Case{3, 2}, Case{7, 2}, Case{11, 2}, Case{~0ull, minusOne}, Case{0, 0},
                          Case{1, 0}, Case{2, 0}, Case{file, 1}, Case{event, 0}}) {
        SetLastError(0);
        h.Call("kernel32.dll", "GetFileType", {c.handle});
        EXPECT_EQ(h.Rax(), c.type) << c.handle;
        EXPECT_EQ(h.LastError(), c.type ? 0u : 6u) << c.handle;
    }
    h.Call("kernel32.dll", "ReadFile", {readEnd, h.Room(8), 1, 0, 0});
    EXPECT_EQ(h.LastError(), 6u) << "no pipe stands behind the ends";

    for (const char* api : {"CancelIo", "FlushFileBuffers"}) {
        h.Call("kernel32.dll", api, {file});
        EXPECT_EQ(h.Rax(), 1u) << api;
        h.Call("kernel32.dll", api, {event});
        EXPECT_EQ(h.LastError(), 6u) << api;
    }
    h.Call("kernel32.dll", "ConnectNamedPipe", {file, 0});
    EXPECT_EQ(h.Rax(), 1u);
    h.Call("kernel32.dll", "ConnectNamedPipe", {event, 0});
    EXPECT_EQ(h.Rax(), 0u);

    h.Call("kernel32.dll", "_lclose", {file});
    EXPECT_EQ(h.Rax(), 0u);
    h.Call("kernel32.dll", "_lclose", {file});
    EXPECT_EQ(h.Rax(), kFailed);
    EXPECT_EQ(h.LastError(), 6u);
}

TEST_P(Kernel32Files, InformationAndTimes) {
    Make("C:\\info.txt", "info!");
    const uint64_t file = Create("C:\\info.txt", kReadWrite, 0, kOpenExisting);
    const uint64_t times[3] = {0x01C0000000000001, 0x01C0000000000002, 0x01C0000000000003};
    const uint64_t given = h.Room(24);
    for (int i = 0; i < 3; ++i)
        h.Poke64(given + 8 * i, times[i]);
    h.Call("kernel32.dll", "SetFileTime", {file, given, given + 8, given + 16});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_TRUE(h.EventCodes().empty()) << "no alert for an ordinary time";
    const uint64_t got = h.Room(24);
    h.Call("kernel32.dll", "GetFileTime", {file, got, 0, got + 16});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek64(got), times[0]);
    EXPECT_EQ(h.Peek64(got + 8), 0u) << "not asked for";
    EXPECT_EQ(h.Peek64(got + 16), times[2]);

    const uint64_t record = h.Room(52);
    h.Call("kernel32.dll", "GetFileInformationByHandle", {file, record});
    EXPECT_EQ(h.Rax(), 1u);
    VfsNodeInfo info{};
    ASSERT_EQ(EmuVfsQueryNode(h.process, "C:\\info.txt", &info), STATUS_SUCCESS);
    EXPECT_EQ(h.Peek32(record), info.attributes);
    EXPECT_EQ(h.Peek64(record + 4), times[0]);
    EXPECT_EQ(h.Peek64(record + 12), times[1]);
    EXPECT_EQ(h.Peek64(record + 20), times[2]);
    EXPECT_EQ(h.Peek32(record + 28), 0u) << "volume serial";
    EXPECT_EQ(h.Peek32(record + 32), 0u);
    EXPECT_EQ(h.Peek32(record + 36), 5u);
    EXPECT_EQ(h.Peek32(record + 40), 1u) << "links";
    EXPECT_EQ(uint64_t{h.Peek32(record + 44)} << 32 | h.Peek32(record + 48), info.id);

    h.Call("kernel32.dll", "SetFileTime", {file, kUnmapped, 0, 0});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 998u);
    const uint64_t reader = Create("C:\\boot.ini", kRead, kShareBoth, kOpenExisting);
    h.Call("kernel32.dll", "SetFileTime", {reader, given, 0, 0});
    EXPECT_EQ(h.LastError(), 5u) << "FILE_WRITE_ATTRIBUTES is needed";
    h.Call("kernel32.dll", "GetFileInformationByHandle", {0x1234560, record});
    EXPECT_EQ(h.LastError(), 6u);
}

TEST_P(Kernel32Files, TheFixedTimeOnAWrittenFileStopsTheRunWithAnAlert) {
    Make("C:\\stamped.exe", "MZ");
    const uint64_t file = Create("C:\\stamped.exe", kWrite, 0, kOpenExisting);
    const uint64_t fixed = h.Room(8);
    h.Poke64(fixed, h.machine->settings.fixedFileTime);
    EXPECT_EQ(h.Call("kernel32.dll", "SetFileTime", {file, 0, 0, fixed}), 48);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventAlert});
    EXPECT_TRUE(h.machine->behaviourFlags[0] & kEmuBehaviourFileTime);
}

TEST_P(Kernel32Files, SixteenBitEraCallsMoveBytesAtThePosition) {
    h.Call("kernel32.dll", "_lcreat", {h.Text("C:\\old.txt"), 0x7FFF});
    const uint64_t file = h.Rax();
    ASSERT_NE(file, kFailed);
    VfsNodeInfo info{};
    ASSERT_EQ(EmuVfsQueryNode(h.process, "C:\\old.txt", &info), STATUS_SUCCESS);
    EXPECT_EQ(info.attributes, (0x7FFFu & 0x7FB7 & ~0x14E50u) | 0x20);
    h.Call("kernel32.dll", "_hwrite", {file, h.Text("abcdef"), 6});
    EXPECT_EQ(h.Rax(), 6u);
    h.Call("kernel32.dll", "_llseek", {file, 0xFFFFFFFD, 2});  // 3 before the end
    EXPECT_EQ(h.Rax(), 3u);
    const uint64_t buffer = h.Room(8);
    h.Call("kernel32.dll", "_hread", {file, buffer, 8});
    EXPECT_EQ(h.Rax(), 3u);
    EXPECT_EQ(h.Peek(buffer, 3), (Bytes{'d', 'e', 'f'}));
    h.Call("kernel32.dll", "_lread", {0x1234560, buffer, 8});
    EXPECT_EQ(h.Rax(), kFailed);
    EXPECT_EQ(h.LastError(), 6u);
    h.Call("kernel32.dll", "_lclose", {file});

    // Read-only (the attribute bit 1 survives) refuses _lopen for writing.
    h.Call("kernel32.dll", "_lopen", {h.Text("C:\\old.txt"), 1});
    EXPECT_EQ(h.Rax(), kFailed);
    EXPECT_EQ(h.LastError(), 5u);
    h.Call("kernel32.dll", "_lopen", {h.Text("C:\\old.txt"), 0x20});
    EXPECT_NE(h.Rax(), kFailed);
    h.Call("kernel32.dll", "OpenFile", {h.Text("C:\\old.txt"), h.Room(136), 0x10});
    EXPECT_EQ(h.Rax(), kFailed) << "OF_SHARE_EXCLUSIVE against the open that denies writing";
    EXPECT_EQ(h.LastError(), 32u);
    h.Call("kernel32.dll", "OpenFile", {h.Text("C:\\none.txt"), h.Room(136), 0});
    EXPECT_EQ(h.LastError(), 2u);
}

TEST_P(Kernel32Files, TraceWordsOnlyUnderRunModeTrace) {
    EXPECT_EQ(kApiTraceKernel32_CreateFileA, 4175);
    EXPECT_EQ(kApiTraceKernel32_OpenFile, 4717);
    EXPECT_EQ(kApiTraceKernel32_ReadFile, 4771);
    EXPECT_EQ(kApiTraceKernel32_WriteFile, 5003);
    const uint32_t before = h.process->traceCount;
    Make("C:\\quiet.txt", "q");
    EXPECT_EQ(h.process->traceCount, before);

    h.machine->runMode |= kRunTrace;
    h.Call("kernel32.dll", "CreateFileW",
           {h.WideText(u"C:\\quiet.txt"), kReadWrite, 0, 0, kOpenExisting, 0, 0});
    const uint64_t file = h.Rax();
    h.Call("kernel32.dll", "ReadFile", {file, h.Room(4), 1, 0, 0});
    h.Call("kernel32.dll", "WriteFile", {file, h.Text("w"), 1, 0, 0});
    h.Call("kernel32.dll", "OpenFile", {h.Text("C:\\quiet.txt"), h.Room(136), 0x42});
    const uint64_t second = h.Rax();
    const uint16_t name = EmuTraceHash(reinterpret_cast<const uint8_t*>("C:\\quiet.txt"), 12);
    const std::vector<uint16_t> expected = {4175, name,
                                            3,    static_cast<uint16_t>(file),
                                            4771, static_cast<uint16_t>(file),
                                            5003, static_cast<uint16_t>(file),
                                            4717, name,
                                            0x42, static_cast<uint16_t>(second)};
    EXPECT_EQ(std::vector<uint16_t>(h.process->traceWords + before,
                                    h.process->traceWords + h.process->traceCount),
              expected);
}

}  // namespace
