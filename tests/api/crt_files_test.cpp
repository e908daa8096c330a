// The C runtime's stream and descriptor handlers in the three forms: the
// FILE record the guest gets, the open modes and the disposition table,
// transfers, positions and the end-of-file mark, formatted output held to
// its block, 64-bit item products, raw devices, records that are no heap
// block, null streams and the behaviour trace.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/crt/files.h"
#include "machine/dispatch.h"
#include "machine/heap.h"
#include "machine/host.h"
#include "machine/objects.h"
#include "machine/vfs.h"
#include "tests/api/string_calls.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr uint64_t kEof = 0xFFFFFFFF;
// oflag and pmode bits.
constexpr uint64_t kRdOnly = 0x0;
constexpr uint64_t kWrOnly = 0x1;
constexpr uint64_t kRdWr = 0x2;
constexpr uint64_t kTemporary = 0x40;
constexpr uint64_t kCreat = 0x100;
constexpr uint64_t kTrunc = 0x200;
constexpr uint64_t kExcl = 0x400;
constexpr uint64_t kBinary = 0x8000;
constexpr uint64_t kPermitRead = 0x100;
constexpr uint64_t kPermitWrite = 0x80;

struct CrtFiles : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;
    Harness h{GetParam()};
    uint64_t contentBuffer = 0;

    uint64_t Run(const char* api, const Args& args) { return Answer(h, "msvcrt.dll", api, args); }
    uint64_t Fopen(const std::string& name, const std::string& mode) {
        return Run("fopen", {h.Text(name), h.Text(mode)});
    }
    uint64_t Open(const std::string& name, uint64_t oflag, uint64_t pmode = 0) {
        return Run("_open", {h.Text(name), oflag, pmode});
    }
    // A file holding `content`, written and closed through kernel32.
    void Make(const std::string& name, const std::string& content) {
        h.Call("kernel32.dll", "CreateFileA",
               {h.Text(name), 0x40000000, 0, 0, 2 /* CREATE_ALWAYS */, 0, 0});
        const uint64_t file = h.Rax();
        ASSERT_NE(file, ~0ull) << name;
        h.Call("kernel32.dll", "WriteFile", {file, h.Text(content), content.size(), 0, 0});
        h.Call("kernel32.dll", "CloseHandle", {file});
        h.ClearEvents();
    }
    // The file's content read through kernel32; "<missing>" when it cannot be opened.
    std::string Content(const std::string& name) {
        h.Call("kernel32.dll", "CreateFileA",
               {h.Text(name), 0x80000000, 7, 0, 3 /* OPEN_EXISTING */, 0, 0});
        const uint64_t file = h.Rax();
        if (file == ~0ull)
            return "<missing>";
        if (!contentBuffer)
            contentBuffer = Region(h, 0x3000);
        const uint64_t buffer = contentBuffer;
        const uint64_t count = buffer + 0x2000;
        h.Call("kernel32.dll", "ReadFile", {file, buffer, 0x2000, count, 0});
        h.Call("kernel32.dll", "CloseHandle", {file});
        const Bytes bytes = h.Peek(buffer, h.Peek32(count));
        return std::string(bytes.begin(), bytes.end());
    }
    bool Exists(const std::string& path) {
        VfsNodeInfo info{};
        return EmuVfsQueryNode(h.process, path.c_str(), &info) == STATUS_SUCCESS;
    }
    uint32_t FlagOffset() const { return h.Wide() ? 24 : 12; }
    uint32_t HandleOffset() const { return h.Wide() ? 28 : 16; }
    uint32_t Flags(uint64_t stream) { return h.Peek32(stream + FlagOffset()); }
    uint64_t HandleOf(uint64_t stream) { return h.Peek32(stream + HandleOffset()); }
    bool HeapBusy(uint64_t address) {
        HeapBlock* block = nullptr;
        HeapLargeBlock* large = nullptr;
        return EmuHeapFindBusy(h.process->defaultHeap, address, &block, &large);
    }
    bool Open(uint64_t handle) { return EmuHandleLookup(h.process, handle) != nullptr; }
};

INSTANTIATE_TEST_SUITE_P(Forms, CrtFiles, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(CrtFiles, FopenGivesAHeapRecordWithTheFlagsAndHandleAndFcloseLetsBothGo) {
    const uint64_t stream = Fopen("C:\\plus.txt", "w+");
    ASSERT_NE(stream, 0u);
    const uint32_t size = h.Wide() ? 48 : 32;
    EXPECT_EQ(Flags(stream), 0x80u);
    const uint64_t handle = HandleOf(stream);
    EXPECT_TRUE(Open(handle));
    // Every other byte of the record is zero.
    Bytes expected(size, 0);
    for (uint32_t i = 0; i < 4; ++i) {
        expected[FlagOffset() + i] = static_cast<uint8_t>(0x80u >> 8 * i);
        expected[HandleOffset() + i] = static_cast<uint8_t>(handle >> 8 * i);
    }
    EXPECT_EQ(h.Peek(stream, size), expected);
    HeapBlock* block = nullptr;
    HeapLargeBlock* large = nullptr;
    ASSERT_TRUE(EmuHeapFindBusy(h.process->defaultHeap, stream, &block, &large));
    EXPECT_EQ(block->requestedSize, size);

    EXPECT_EQ(Run("fclose", {stream}), 0u);
    EXPECT_FALSE(HeapBusy(stream));
    EXPECT_FALSE(Open(handle));
}

TEST_P(CrtFiles, OpenModesPickAccessSharingAndDisposition) {
    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(Fopen("C:\\missing.txt", "r"), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    const uint32_t handles = h.process->handles.inUse;
    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(Fopen("C:\\q.txt", "q"), 0u);
    EXPECT_EQ(h.LastError(), 0u);
    EXPECT_FALSE(Exists("C:\\q.txt"));
    EXPECT_EQ(h.process->handles.inUse, handles);

    Make("C:\\ten.txt", "0123456789");
    const uint64_t read = Fopen("C:\\ten.txt", "r");
    EXPECT_EQ(Flags(read), 0x01u);
    // Reading is shared, writing is not.
    const uint64_t binary = Fopen("C:\\ten.txt", "rb");
    EXPECT_NE(binary, 0u);
    EXPECT_EQ(Fopen("C:\\ten.txt", "a"), 0u);
    EXPECT_EQ(h.LastError(), 32u);
    // Only the second character is looked at: "rb+" stays read-only.
    const uint64_t rb = Fopen("C:\\ten.txt", "rb+");
    EXPECT_EQ(Flags(rb), 0x01u);
    EXPECT_EQ(Run("fputc", {'x', rb}), kEof);
    for (uint64_t stream : {read, binary, rb})
        Run("fclose", {stream});

    // "w" empties the file and shares nothing.
    const uint64_t write = Fopen("C:\\ten.txt", "w");
    EXPECT_EQ(Flags(write), 0x02u);
    EXPECT_EQ(Fopen("C:\\ten.txt", "r"), 0u);
    Run("fclose", {write});
    EXPECT_EQ(Content("C:\\ten.txt"), "");

    // A name longer than a path opens nothing rather than a shorter name.
    EXPECT_EQ(Fopen("C:\\" + std::string(300, 'n'), "w"), 0u);
    EXPECT_EQ(h.LastError(), 206u);
}

TEST_P(CrtFiles, AppendStartsAtTheEndAndWritesThere) {
    Make("C:\\log.txt", "0123456789");
    const uint64_t stream = Fopen("C:\\log.txt", "a");
    EXPECT_EQ(Flags(stream), 0x02u);
    EXPECT_EQ(Run("ftell", {stream}), 10u);
    EXPECT_EQ(Run("fwrite", {h.Text("abcd"), 2, 2, stream}), 2u);
    EXPECT_EQ(Run("fputs", {h.Text("!\n"), stream}), 2u);
    EXPECT_EQ(Run("fputws", {h.WideText(u"w\u0141"), stream}), 2u);
    Run("fclose", {stream});
    EXPECT_EQ(Content("C:\\log.txt"), "0123456789abcd!\nwA");
    // "a" creates what is missing.
    const uint64_t fresh = Fopen("C:\\fresh.txt", "a+");
    EXPECT_EQ(Flags(fresh), 0x80u);
    EXPECT_EQ(Run("ftell", {fresh}), 0u);
}

TEST_P(CrtFiles, FreadMarksTheEndAndFseekClearsIt) {
    Make("C:\\nine.txt", "123456789");
    const uint64_t stream = Fopen("C:\\nine.txt", "r");
    const uint64_t buffer = h.Room(64);
    EXPECT_EQ(Run("fread", {buffer, 4, 10, stream}), 2u);
    EXPECT_EQ(h.Peek(buffer, 9), (Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(Flags(stream), 0x01u | 0x10u);
    EXPECT_EQ(Run("fseek", {stream, 2, 0}), 0u);
    EXPECT_EQ(Flags(stream), 0x01u);
    EXPECT_EQ(Run("fread", {buffer, 3, 1, stream}), 1u);
    EXPECT_EQ(Flags(stream), 0x01u) << "a whole read leaves the mark off";
    EXPECT_EQ(Run("ftell", {stream}), 5u);
    // Positions: from the current one, the end, a negative one refused.
    EXPECT_EQ(Run("fseek", {stream, 0xFFFFFFFF, 1}), 0u);
    EXPECT_EQ(Run("ftell", {stream}), 4u);
    EXPECT_EQ(Run("fseek", {stream, 0xFFFFFFFE, 2}), 0u);
    EXPECT_EQ(Run("ftell", {stream}), 7u);
    EXPECT_EQ(Run("fseek", {stream, 0xFFFFFFF0, 0}), kEof);
    EXPECT_EQ(Run("ftell", {stream}), 7u);
    // Nothing asked, nothing read.
    EXPECT_EQ(Run("fread", {buffer, 0, 10, stream}), 0u);
    EXPECT_EQ(Run("fread", {buffer, 1, 0, stream}), 0u);
    EXPECT_EQ(Run("ftell", {stream}), 7u);
    // A stream not open for writing writes nothing.
    EXPECT_EQ(Run("fwrite", {buffer, 1, 1, stream}), 0u);
}

TEST_P(CrtFiles, FilbufReadsOneByteMarksTheEndAndFailsBeyondIt) {
    Make("C:\\two.txt", "AB");
    const uint64_t stream = Fopen("C:\\two.txt", "r");
    EXPECT_EQ(Run("_filbuf", {stream}), 'A');
    EXPECT_EQ(Run("_filbuf", {stream}), 'B');
    EXPECT_EQ(Flags(stream), 0x01u);
    EXPECT_EQ(Run("_filbuf", {stream}), 0u);
    EXPECT_EQ(Flags(stream), 0x11u);
    Run("fseek", {stream, 5, 0});
    EXPECT_EQ(Run("_filbuf", {stream}), kEof);
}

TEST_P(CrtFiles, FormattedOutputAndCharacters) {
    const uint64_t stream = Fopen("C:\\fmt.txt", "w");
    EXPECT_EQ(Run("fprintf", {stream, h.Text("%d-%s"), 5, h.Text("ab")}), 4u);
    EXPECT_EQ(Run("fwprintf", {stream, h.WideText(u"%d-%s"), 5, h.WideText(u"ab")}), 4u);
    EXPECT_EQ(Run("fputc", {'A' + 0x100, stream}), 0x141u);
    EXPECT_EQ(Run("fputwc", {0x4142, stream}), 0x4142u);
    EXPECT_EQ(Run("fprintf", {stream, h.Text("")}), 0u);
    Run("fclose", {stream});
    EXPECT_EQ(Content("C:\\fmt.txt"), std::string("5-ab5\0-\0a\0b\0AB", 14));
}

// The formatter counts what its 4,096-byte block cut off; only what the block
// holds reaches the file, and RAX counts those characters.
TEST_P(CrtFiles, FormattedOutputIsHeldToItsBlock) {
    const uint64_t stream = Fopen("C:\\long.txt", "w");
    const std::string text(5000, 't');
    EXPECT_EQ(Run("fprintf", {stream, h.Text("%s"), h.Text(text)}), 4096u);
    const std::u16string wide(5000, u't');
    EXPECT_EQ(Run("fwprintf", {stream, h.WideText(u"%s"), h.WideText(wide)}), 2048u);
    EXPECT_EQ(Run("ftell", {stream}), 8192u);
    Run("fclose", {stream});
    std::string expected(4096, 't');
    for (int i = 0; i < 2048; ++i)
        expected += std::string("t\0", 2);
    h.Call("kernel32.dll", "CreateFileA", {h.Text("C:\\long.txt"), 0x80000000, 1, 0, 3, 0, 0});
    const uint64_t file = h.Rax();
    const uint64_t buffer = Region(h, 0x4000);
    h.Call("kernel32.dll", "ReadFile", {file, buffer, 0x4000, 0, 0});
    const Bytes bytes = h.Peek(buffer, 0x2001);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected + std::string(1, '\0'));
}

// size x count in 64 bits: 0x10000 x 0x10001 asks for every byte rather than
// the 0x10000 a 32-bit product leaves.
TEST_P(CrtFiles, ItemProductsDoNotWrap) {
    const uint64_t buffer = Region(h, 0x20000);
    const uint64_t stream = Fopen("C:\\big.bin", "w+");
    EXPECT_EQ(Run("fwrite", {buffer, 0x100, 0x180, stream}), 0x180u);
    Run("fseek", {stream, 0, 0});
    EXPECT_EQ(Run("fread", {buffer, 0x10000, 0x10001, stream}), 1u);
    EXPECT_EQ(Run("ftell", {stream}), 0x18000u);
    EXPECT_EQ(Flags(stream), 0x80u | 0x10u);
}

TEST_P(CrtFiles, EveryDispositionRowOfOpen) {
    struct Row {
        uint64_t oflag;
        const char* existing;  // the content after opening "old", or nullptr when refused
        bool createsMissing;
    };
    const Row rows[] = {
        {0, "old", false},
        {kExcl, "old", false},
        {kCreat, "old", true},
        {kTrunc, "", false},
        {kTrunc | kExcl, "", false},
        {kCreat | kTrunc, "", true},
        {kCreat | kExcl, nullptr, true},
        {kCreat | kTrunc | kExcl, nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.oflag);
        Make("C:\\there.txt", "old");
        const uint64_t there = Open("C:\\there.txt", kRdWr | row.oflag, kPermitWrite);
        if (row.existing) {
            ASSERT_NE(there, kEof);
            Run("_close", {there});
            EXPECT_EQ(Content("C:\\there.txt"), row.existing);
        } else {
            EXPECT_EQ(there, kEof);
            EXPECT_EQ(Content("C:\\there.txt"), "old");
        }
        const uint64_t missing = Open("C:\\missing.txt", kRdWr | row.oflag, kPermitWrite);
        EXPECT_EQ(missing != kEof, row.createsMissing);
        EXPECT_EQ(Exists("C:\\missing.txt"), row.createsMissing);
        if (missing != kEof) {
            Run("_close", {missing});
            EXPECT_EQ(Run("_unlink", {h.Text("C:\\missing.txt")}), 0u);
        }
    }
    // _O_RDONLY | _O_WRONLY | _O_RDWR names no access.
    EXPECT_EQ(Open("C:\\there.txt", 3), kEof);
    // Truncation needs write access.
    EXPECT_EQ(Open("C:\\there.txt", kRdOnly | kTrunc), kEof);
}

TEST_P(CrtFiles, TemporaryFilesGoAtTheirCloseAndPmodeMakesThemReadOnly) {
    const uint64_t temporary =
        Run("_wopen", {h.WideText(u"C:\\scratch.tmp"), kRdWr | kCreat | kTemporary, kPermitWrite});
    ASSERT_NE(temporary, kEof);
    // Opened with delete access, sharing deletion too.
    const uint64_t second = Open("C:\\scratch.tmp", kRdOnly);
    EXPECT_EQ(second, kEof) << "a second open must share deleting";
    EXPECT_EQ(Run("_write", {temporary, h.Text("tmp"), 3}), 3u);
    EXPECT_TRUE(Exists("C:\\scratch.tmp"));
    EXPECT_EQ(Run("_close", {temporary}), 0u);
    EXPECT_FALSE(Exists("C:\\scratch.tmp"));

    // _S_IREAD without _S_IWRITE: the new file is read-only.
    const uint64_t readOnly = Open("C:\\ro.txt", kWrOnly | kCreat, kPermitRead);
    ASSERT_NE(readOnly, kEof);
    EXPECT_EQ(Run("_write", {readOnly, h.Text("ro"), 2}), 2u) << "the creating open may write";
    Run("_close", {readOnly});
    EXPECT_EQ(Open("C:\\ro.txt", kWrOnly), kEof);
    EXPECT_EQ(Run("_unlink", {h.Text("C:\\ro.txt")}), kEof);
    EXPECT_TRUE(Exists("C:\\ro.txt"));
    // _S_IREAD | _S_IWRITE: an ordinary file.
    const uint64_t normal = Open("C:\\rw.txt", kWrOnly | kCreat, kPermitRead | kPermitWrite);
    Run("_close", {normal});
    EXPECT_EQ(Run("_wunlink", {h.WideText(u"C:\\rw.txt")}), 0u);
    EXPECT_FALSE(Exists("C:\\rw.txt"));
    EXPECT_EQ(Run("_unlink", {h.Text("C:\\rw.txt")}), kEof);
}

TEST_P(CrtFiles, DescriptorsReadWriteSeekAndClose) {
    const uint64_t fd = Open("C:\\fd.bin", kRdWr | kCreat | kBinary, kPermitWrite);
    ASSERT_NE(fd, kEof);
    EXPECT_EQ(Run("_write", {fd, h.Text("hello world"), 11}), 11u);
    EXPECT_EQ(Run("_lseek", {fd, 0xFFFFFFFB, 2}), 6u);
    const uint64_t buffer = h.Room(32);
    EXPECT_EQ(Run("_read", {fd, buffer, 32}), 5u);
    EXPECT_EQ(h.Peek(buffer, 5), (Bytes{'w', 'o', 'r', 'l', 'd'}));
    EXPECT_EQ(Run("_read", {fd, buffer, 32}), 0u) << "at the end";
    EXPECT_EQ(Run("_lseek", {fd, 20, 0}), 20u);
    EXPECT_EQ(Run("_read", {fd, buffer, 32}), kEof) << "beyond the end";
    EXPECT_EQ(Run("_lseek", {fd, 0xFFFFFFFF, 0}), kEof);
    EXPECT_EQ(Run("_lseek", {fd, 2, 0}), 2u);
    EXPECT_EQ(Run("_lseek", {fd, 3, 1}), 5u);
    // A descriptor's upper half is not looked at.
    EXPECT_EQ(Run("_lseek", {fd | (h.Wide() ? 0xABCD00000000ull : 0), 0, 1}), 5u);
    EXPECT_EQ(Run("_close", {fd}), 0u);
    EXPECT_EQ(Run("_close", {fd}), kEof);
    EXPECT_EQ(Run("_lseek", {fd, 0, 0}), kEof);

    const uint64_t reader = Open("C:\\fd.bin", kRdOnly);
    EXPECT_EQ(Run("_write", {reader, h.Text("x"), 1}), ~0ull) << "-1 in all 64 bits";
    EXPECT_EQ(Run("_read", {reader, buffer, 5}), 5u);
    EXPECT_EQ(h.Peek(buffer, 5), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    // An unwritable buffer fails the read.
    EXPECT_EQ(Run("_read", {reader, kReadOnly, 5}), kEof);
    Run("_close", {reader});
    const uint64_t writer = Open("C:\\fd.bin", kWrOnly);
    EXPECT_EQ(Run("_read", {writer, buffer, 5}), kEof);
    Run("_close", {writer});
    EXPECT_EQ(Run("_read", {0x1234560, buffer, 5}), kEof);
}

TEST_P(CrtFiles, RawDevicesReadWholeSectors) {
    const uint64_t drive = Open("\\\\.\\PhysicalDrive0", kRdOnly | kBinary);
    ASSERT_NE(drive, kEof);
    const uint64_t buffer = h.Room(1024);
    EXPECT_EQ(Run("_read", {drive, buffer, 100}), kEof);
    EXPECT_EQ(Run("_read", {drive, buffer, 512}), 512u);
    EXPECT_EQ(h.Peek(buffer + 510, 2), (Bytes{0x55, 0xAA}));
    // A position inside a sector reads from the sector's start.
    EXPECT_EQ(Run("_lseek", {drive, 300, 0}), 300u);
    EXPECT_EQ(Run("_read", {drive, buffer + 512, 512}), 512u);
    EXPECT_EQ(h.Peek(buffer, 512), h.Peek(buffer + 512, 512));
    Run("_close", {drive});
}

TEST_P(CrtFiles, FcloseOfARecordOutsideTheHeapClosesTheHandleAlone) {
    const uint64_t fd = Open("C:\\own.txt", kRdWr | kCreat, kPermitWrite);
    const uint64_t record = h.Room(64);
    EXPECT_EQ(ApiWriteGuestFileRecord(h.Cpu(), record, fd, 0x80), record);
    EXPECT_EQ(h.Peek32(record + HandleOffset()), fd);
    const uint32_t busyBefore = h.process->defaultHeap->busyCount;
    EXPECT_EQ(Run("fclose", {record}), 0u);
    EXPECT_FALSE(Open(fd));
    EXPECT_EQ(h.process->defaultHeap->busyCount, busyBefore);
    // A record that cannot be written: 0, and the fault kept.
    h.Cpu()->lastStatus = 0;
    EXPECT_EQ(ApiWriteGuestFileRecord(h.Cpu(), kReadOnly, fd, 1), 0u);
    EXPECT_EQ(h.Cpu()->lastStatus, 30);
    // A record of its own from the default heap, sized to the layout.
    const uint64_t allocated = ApiWriteGuestFileRecord(h.Cpu(), 0, fd, 2);
    ASSERT_NE(allocated, 0u);
    EXPECT_TRUE(HeapBusy(allocated));
    EXPECT_EQ(Flags(allocated), 2u);
}

TEST_P(CrtFiles, ANullOrUnreadableStreamEndsTheCallWithAPageFault) {
    const uint64_t buffer = h.Room(16);
    const uint64_t format = h.Text("x");
    const struct {
        const char* api;
        Args args;
    } calls[] = {
        {"fclose", {0}},
        {"fread", {buffer, 1, 1, 0}},
        {"fwrite", {buffer, 1, 1, 0}},
        {"fseek", {0, 0, 0}},
        {"ftell", {0}},
        {"fprintf", {0, format}},
        {"fwprintf", {0, format}},
        {"fputc", {'a', 0}},
        {"fputwc", {'a', 0}},
        {"fputs", {format, 0}},
        {"fputws", {format, 0}},
        {"_filbuf", {0}},
        {"ftell", {kUnmapped}},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.api);
        EXPECT_EQ(h.Call("msvcrt.dll", call.api, call.args), 30);
        EXPECT_EQ(h.Cpu()->lastStatus, 30);
    }
    // Names that cannot be read fault the same way.
    EXPECT_EQ(h.Call("msvcrt.dll", "fopen", {kUnmapped, h.Text("r")}), 30);
    EXPECT_EQ(h.Call("msvcrt.dll", "fopen", {h.Text("C:\\x"), 0}), 30);
    EXPECT_EQ(h.Call("msvcrt.dll", "_open", {0, 0, 0}), 30);
    EXPECT_EQ(h.Call("msvcrt.dll", "_unlink", {kUnmapped}), 30);
    // An end-of-file mark that cannot be written back faults the read.
    Make("C:\\short.txt", "s");
    const uint64_t stream = Fopen("C:\\short.txt", "r");
    const uint64_t readOnly = kReadOnly + 0x100;
    h.Poke(readOnly, h.Peek(stream, h.Wide() ? 48 : 32));
    EXPECT_EQ(h.Call("msvcrt.dll", "fread", {buffer, 1, 2, readOnly}), 30);
}

TEST_P(CrtFiles, TraceWordsOnlyUnderRunModeTrace) {
    EXPECT_EQ(kApiTraceMsvcrt_fopen, 19102);
    EXPECT_EQ(kApiTraceMsvcrt__open, 18869);
    EXPECT_EQ(kApiTraceMsvcrt_fread, 19108);
    EXPECT_EQ(kApiTraceMsvcrt_fwrite, 19117);
    EXPECT_EQ(kApiTraceMsvcrt__read, 18888);
    EXPECT_EQ(kApiTraceMsvcrt__write, 19035);
    auto calls = [&] {
        const uint64_t stream = Run("_wfopen", {h.WideText(u"C:\\t.txt"), h.WideText(u"w+")});
        Run("fwrite", {h.Text("ab"), 1, 2, stream});
        Run("fread", {h.Room(4), 1, 1, stream});
        Run("fclose", {stream});
        const uint64_t fd = Open("C:\\t.txt", kRdWr | 0x10000);
        Run("_write", {fd, h.Text("c"), 1});
        Run("_read", {fd, h.Room(4), 1});
        Run("_close", {fd});
        return std::vector<uint64_t>{stream, fd};
    };
    const uint32_t before = h.process->traceCount;
    calls();
    EXPECT_EQ(h.process->traceCount, before);

    h.machine->runMode |= kRunTrace;
    const std::vector<uint64_t> results = calls();
    const auto hash = [](const char* text) {
        return EmuTraceHash(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    };
    const auto low = [](uint64_t value) { return static_cast<uint16_t>(value); };
    const std::vector<uint16_t> expected = {
        19102, hash("C:\\t.txt"), hash("w+"), low(results[0]),  // _wfopen
        19117, low(results[0]),                                 // fwrite
        19108, low(results[0]),                                 // fread
        18869, hash("C:\\t.txt"), 0x0002,     low(results[1]),  // _open, oflag's low 16 bits
        19035, low(results[1]),                                 // _write
        18888, low(results[1]),                                 // _read
    };
    EXPECT_EQ(std::vector<uint16_t>(h.process->traceWords + before,
                                    h.process->traceWords + h.process->traceCount),
              expected);
}

}  // namespace
