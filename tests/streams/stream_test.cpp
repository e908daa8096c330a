// One suite over memory streams and files alike, then what is particular to
// each kind: memory growth and outside buffers, file paths, temporary files
// and the result codes of failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "native/plat.h"
#include "native/plat/record_format.h"
#include "nt/file.h"
#include "streams/streams.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::HostPathExists;
using scx_test::ReadHostFile;
using scx_test::WriteHostFile;

struct MemoryKind {
    static std::unique_ptr<ZamtorBasSeekableStream> Make(scx_test::TempStandInRoot&) {
        return std::make_unique<ZamtorBasMemoryStream>();
    }
    static constexpr bool kLowersPositionOnSetSize = true;
};

struct FileKind {
    static std::unique_ptr<ZamtorBasSeekableStream> Make(scx_test::TempStandInRoot&) {
        auto file = std::make_unique<ZamtorBasFile>();
        EXPECT_EQ(file->Open(u"C:\\stream.bin", StreamCreateAlways,
                             StreamAccessRead | StreamAccessWrite, StreamShareRead, 0),
                  kResultSuccess);
        return file;
    }
    static constexpr bool kLowersPositionOnSetSize = false;
};

template <typename Kind>
class AnyStream : public ::testing::Test {
protected:
    void SetUp() override {
        stream_ = Kind::Make(root_);
        std::vector<uint8_t> bytes(200);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<uint8_t>(i);
        }
        uint32_t count = 0;
        ASSERT_EQ(stream_->WriteAt(0, bytes.data(), 200, &count), kResultSuccess);
        ASSERT_EQ(count, 200u);
    }
    void TearDown() override { stream_.reset(); }

    int64_t Position() {
        int64_t position = -1;
        EXPECT_EQ(stream_->GetPosition(&position), kResultSuccess);
        return position;
    }

    scx_test::TempStandInRoot root_;
    std::unique_ptr<ZamtorBasSeekableStream> stream_;
};

using Kinds = ::testing::Types<MemoryKind, FileKind>;
TYPED_TEST_SUITE(AnyStream, Kinds);

TYPED_TEST(AnyStream, ShortReadsAtTheEnd) {
    uint8_t buffer[100];
    uint32_t count = 99;
    EXPECT_EQ(this->stream_->ReadAt(190, buffer, 100, &count), kResultShortRead);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(buffer[0], 190);
    EXPECT_EQ(buffer[9], 199);
    EXPECT_EQ(this->stream_->ReadAt(190, buffer, 100, nullptr), kResultEndOfFile);
    EXPECT_EQ(this->stream_->ReadAt(200, buffer, 1, &count), kResultEndOfFile);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(this->stream_->ReadAt(5000, buffer, 1, &count), kResultEndOfFile);
    EXPECT_EQ(this->stream_->ReadAt(0, buffer, 100, nullptr), kResultSuccess);
    EXPECT_EQ(buffer[99], 99);
}

TYPED_TEST(AnyStream, ReadAndWriteMoveThePosition) {
    uint8_t buffer[8];
    ASSERT_EQ(this->stream_->Seek(195, StreamFromStart), kResultSuccess);
    uint32_t count = 0;
    EXPECT_EQ(this->stream_->Read(buffer, 8, &count), kResultShortRead);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(this->Position(), 200);
    // A failed read keeps the position.
    EXPECT_EQ(this->stream_->Read(buffer, 8, nullptr), kResultEndOfFile);
    EXPECT_EQ(this->Position(), 200);
    EXPECT_EQ(this->stream_->Write("tail", 4, nullptr), kResultSuccess);
    EXPECT_EQ(this->Position(), 204);
    uint64_t size = 0;
    EXPECT_EQ(this->stream_->GetSize(&size), kResultSuccess);
    EXPECT_EQ(size, 204u);
}

TYPED_TEST(AnyStream, SeekOrigins) {
    EXPECT_EQ(this->stream_->Seek(10, StreamFromStart), kResultSuccess);
    EXPECT_EQ(this->stream_->Seek(-1, StreamFromStart), kResultNegativeSeek);
    EXPECT_EQ(this->Position(), 10);
    EXPECT_EQ(this->stream_->Seek(-11, StreamFromCurrent), kResultNegativeSeek);
    EXPECT_EQ(this->stream_->Seek(5, StreamFromCurrent), kResultSuccess);
    EXPECT_EQ(this->Position(), 15);
    EXPECT_EQ(this->stream_->Seek(-20, StreamFromEnd), kResultSuccess);
    EXPECT_EQ(this->Position(), 180);
    EXPECT_EQ(this->stream_->Seek(INT64_MAX, StreamFromEnd), kResultInvalidArgument);
    EXPECT_EQ(this->stream_->Seek(0, 3), kResultInvalidArgument);
    EXPECT_EQ(this->Position(), 180);
}

TYPED_TEST(AnyStream, SetSize) {
    ASSERT_EQ(this->stream_->Seek(150, StreamFromStart), kResultSuccess);
    EXPECT_EQ(this->stream_->SetSize(100), kResultSuccess);
    uint64_t size = 0;
    EXPECT_EQ(this->stream_->GetSize(&size), kResultSuccess);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(this->Position(), TypeParam::kLowersPositionOnSetSize ? 100 : 150);
    // Growing shows zeros, never the bytes that were cut.
    EXPECT_EQ(this->stream_->SetSize(200), kResultSuccess);
    uint8_t buffer[100];
    EXPECT_EQ(this->stream_->ReadAt(100, buffer, 100, nullptr), kResultSuccess);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 100), std::vector<uint8_t>(100, 0));
}

TYPED_TEST(AnyStream, WritesBeyondTheEndLeaveZeros) {
    ASSERT_EQ(this->stream_->SetSize(0), kResultSuccess);
    EXPECT_EQ(this->stream_->WriteAt(150, "x", 1, nullptr), kResultSuccess);
    uint8_t buffer[151];
    ASSERT_EQ(this->stream_->ReadAt(0, buffer, 151, nullptr), kResultSuccess);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 150), std::vector<uint8_t>(150, 0));
    EXPECT_EQ(buffer[150], 'x');
}

TYPED_TEST(AnyStream, Slots) {
    EXPECT_TRUE(this->stream_->IsOpen());
    EXPECT_TRUE(this->stream_->CanRead());
    EXPECT_TRUE(this->stream_->CanWrite());
    EXPECT_FALSE(this->stream_->GetStateFlag());
    EXPECT_EQ(this->stream_->ReservedA(), kResultNotSupported);
    EXPECT_EQ(this->stream_->ReservedB(), kResultNotSupported);
    EXPECT_EQ(this->stream_->ReservedC(), kResultNotSupported);
}

TEST(MemoryStream, GrowsByDoublingFrom1024) {
    ZamtorBasMemoryStream stream;
    EXPECT_EQ(stream.Capacity(), 0u);
    EXPECT_EQ(stream.WriteAt(0, "a", 1, nullptr), kResultSuccess);
    EXPECT_EQ(stream.Capacity(), 1024u);
    std::vector<uint8_t> big(3000, 7);
    EXPECT_EQ(stream.WriteAt(0, big.data(), 3000, nullptr), kResultSuccess);
    EXPECT_EQ(stream.Capacity(), 4096u);
    EXPECT_FALSE(stream.IsFileBacked());
    EXPECT_EQ(stream.WriteAt(-1, "a", 1, nullptr), kResultEndOfFile);
    EXPECT_EQ(stream.WriteAt(INT64_MAX, "ab", 2, nullptr), kResultEndOfFile);
}

TEST(MemoryStream, OutsideBuffersAreNotGrown) {
    char outside[8] = "abcdefg";
    ZamtorBasMemoryStream stream;
    ASSERT_EQ(stream.WriteAt(0, "owned", 5, nullptr), kResultSuccess);
    ASSERT_EQ(stream.Attach(outside, 4, 8), kResultSuccess);
    uint64_t size = 0;
    EXPECT_EQ(stream.GetSize(&size), kResultSuccess);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(stream.WriteAt(4, "XYZW", 4, nullptr), kResultSuccess);
    EXPECT_EQ(std::string(outside, 8), std::string("abcdXYZW", 8));
    EXPECT_EQ(stream.WriteAt(8, "!", 1, nullptr), kResultBufferNotOwned);
    EXPECT_EQ(stream.SetSize(9), kResultBufferNotOwned);
    char buffer[8];
    EXPECT_EQ(stream.ReadAt(0, buffer, 8, nullptr), kResultSuccess);
    // A used size beyond the buffer would let reads run past it.
    EXPECT_EQ(stream.Attach(outside, 9, 8), kResultInvalidArgument);
}

class FileStreams : public ::testing::Test {
protected:
    std::string C(const std::string& relative) const { return root_.DriveC() + "/" + relative; }
    scx_test::TempStandInRoot root_;
};

TEST_F(FileStreams, NtAndDosPathForms) {
    WriteHostFile(C("WINDOWS/form.txt"), "form");
    const char16_t* paths[] = {
        u"C:\\WINDOWS\\form.txt",         // DOS, converted
        u"\\??\\C:\\windows\\FORM.TXT",   // NT
        u"\\SystemRoot\\form.txt",        // NT: a backslash and a letter
        u"\\\\?\\C:\\WINDOWS\\form.txt",  // converted: no letter after the backslash
        u"c:/windows/./system32/../form.txt",
    };
    for (const char16_t* path : paths) {
        ZamtorBasFile file;
        ASSERT_EQ(file.Open(path, StreamOpenExisting, StreamAccessRead, StreamShareRead, 0),
                  kResultSuccess)
            << scx_test::Narrow(path);
        EXPECT_TRUE(file.CanRead());
        EXPECT_FALSE(file.CanWrite());
        EXPECT_TRUE(file.IsFileBacked());
        char buffer[4];
        EXPECT_EQ(file.Read(buffer, 4, nullptr), kResultSuccess);
        EXPECT_EQ(std::string(buffer, 4), "form");
    }
    // Relative to the current directory.
    UNICODE_STRING windows;
    RtlInitUnicodeString(&windows, u"C:\\WINDOWS");
    ASSERT_EQ(RtlSetCurrentDirectory_U(&windows), STATUS_SUCCESS);
    ZamtorBasFile relative;
    EXPECT_EQ(relative.Open(u"form.txt", StreamOpenExisting, StreamAccessRead, 0, 0),
              kResultSuccess);
}

TEST_F(FileStreams, OpenFailuresMapToResultCodes) {
    WriteHostFile(C("busy.txt"), "b");
    ZamtorBasFile file;
    EXPECT_EQ(file.Open(u"C:\\missing.txt", StreamOpenExisting, StreamAccessRead, 0, 0),
              0xE001003Du);
    EXPECT_EQ(file.Open(u"C:\\no\\missing.txt", StreamOpenExisting, StreamAccessRead, 0, 0),
              0xE001003Eu);
    EXPECT_EQ(file.Open(u"C:\\busy.txt", StreamCreateNew, StreamAccessWrite, 0, 0), 0xE001004Fu);
    EXPECT_EQ(file.Open(nullptr, StreamOpenExisting, StreamAccessRead, 0, 0),
              kResultInvalidArgument);
    // Beyond what a counted text holds: refused, never cut to a shorter name.
    const std::u16string too_long = u"\\??\\C:\\" + std::u16string(40000, u'n');
    EXPECT_EQ(file.Open(too_long.c_str(), StreamOpenAlways, StreamAccessWrite, 0, 0), 0xE001004Bu);
    EXPECT_EQ(file.Open(too_long.c_str() + 4, StreamOpenAlways, StreamAccessWrite, 0, 0),
              0xE001004Bu);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.CanRead());
    ZamtorBasFile holder;
    ASSERT_EQ(holder.Open(u"C:\\busy.txt", StreamOpenExisting, StreamAccessRead, 0, 0),
              kResultSuccess);
    EXPECT_EQ(file.Open(u"C:\\busy.txt", StreamOpenExisting, StreamAccessRead, StreamShareRead, 0),
              0xE0010053u);
    EXPECT_EQ(file.Open(u"C:\\a\\..\\busy.txt", StreamOpenExisting, StreamAccessWrite,
                        StreamShareRead, 0),
              0xE0010053u);
    uint64_t size = 0;
    // Operations on a file that is not open fail with the invalid-handle code.
    EXPECT_EQ(file.GetSize(&size), 0xE001003Fu);
    char byte;
    EXPECT_EQ(file.ReadAt(0, &byte, 1, nullptr), 0xE001003Fu);
    EXPECT_EQ(file.Close(), kResultSuccess);
}

// The files written under fixed names take the path's last name as it is: a
// link there is refused, never followed (nor overwritten through), wherever
// it leads; a folder is refused too.
TEST_F(FileStreams, APlainFileOpenRefusesLinksAndFolders) {
    scx_test::TempHostFolder outside;
    WriteHostFile(outside.path() + "/victim", "host");
    WriteHostFile(C("inside.txt"), "inside");
    ASSERT_EQ(mkdir(C("folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink((outside.path() + "/victim").c_str(), C("out.log").c_str()), 0);
    ASSERT_EQ(symlink("inside.txt", C("in.log").c_str()), 0);
    ASSERT_EQ(symlink("missing.txt", C("dangling.log").c_str()), 0);
    ASSERT_EQ(symlink("folder", C("folder.log").c_str()), 0);
    WriteHostFile(C("plain.log"), "plain");
    struct Case {
        const char16_t* path;
        uint32_t result;
    };
    const Case cases[] = {
        {u"C:\\plain.log", kResultSuccess},   {u"C:\\new.log", kResultSuccess},
        {u"C:\\out.log", kResultIsLink},      {u"C:\\in.log", kResultIsLink},
        {u"C:\\dangling.log", kResultIsLink}, {u"C:\\folder.log", kResultIsLink},
        {u"C:\\folder", kResultIsFolder},
    };
    // "new.log" is made by the first and there for the last.
    for (const uint32_t disposition : {StreamOpenAlways, StreamCreateAlways, StreamOpenExisting}) {
        for (const Case& c : cases) {
            ZamtorBasFile file;
            EXPECT_EQ(file.Open(c.path, disposition, StreamAccessRead | StreamAccessWrite, 0,
                                StreamPlainFile),
                      c.result)
                << scx_test::Narrow(c.path) << " " << disposition;
            EXPECT_EQ(file.IsOpen(), c.result == kResultSuccess);
        }
    }
    EXPECT_EQ(scx_test::ReadHostFile(outside.path() + "/victim"), "host");
    EXPECT_EQ(scx_test::ReadHostFile(C("inside.txt")), "inside");
    EXPECT_FALSE(HostPathExists(C("missing.txt")));
    EXPECT_TRUE(HostPathExists(C("new.log")));
}

// Files and folders made, the program's records of them aside.
NTSTATUS CountCreates(void* context, const StandInFaultEvent& event) {
    if (event.op == StandInOp::Create &&
        event.path.find(u"\\ZamtorTemp") == std::u16string_view::npos) {
        ++*static_cast<int*>(context);
    }
    return STATUS_SUCCESS;
}

NTSTATUS FailWrites(void*, const StandInFaultEvent& event) {
    return event.op == StandInOp::Write ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

TEST_F(FileStreams, FailedWritesKeepThePosition) {
    ZamtorBasFile file;
    ASSERT_EQ(file.Open(u"C:\\w.bin", StreamCreateNew, StreamAccessRead | StreamAccessWrite, 0, 0),
              kResultSuccess);
    ASSERT_EQ(file.Write("abc", 3, nullptr), kResultSuccess);
    StandInSetFaultHook(FailWrites, nullptr);
    uint32_t count = 9;
    // ERROR_DISK_FULL (112) has no row of its own.
    EXPECT_EQ(file.Write("def", 3, &count), 0xC0070070u);
    EXPECT_EQ(count, 0u);
    int64_t position = 0;
    file.GetPosition(&position);
    EXPECT_EQ(position, 3);
    StandInSetFaultHook(nullptr, nullptr);
}

TEST_F(FileStreams, TemporaryFilesVanishWhenClosed) {
    std::string host;
    {
        ZamtorBasVirtualFile temporary;
        ASSERT_EQ(temporary.Create(300), kResultSuccess);
        const std::u16string path = temporary.Path();
        ASSERT_EQ(path.size(), 31u);
        EXPECT_EQ(path.substr(0, 23), u"\\SystemRoot\\Temp\\zamtor");
        EXPECT_EQ(path.substr(27), u".tmp");
        host = C("WINDOWS/Temp/" + scx_test::Narrow(path.substr(17)));
        // Its name goes at once, so that even a killed run leaves nothing.
        EXPECT_FALSE(HostPathExists(host));
        EXPECT_TRUE(temporary.CanRead());
        EXPECT_TRUE(temporary.CanWrite());
        EXPECT_FALSE(temporary.GetStateFlag());
        uint64_t size = 0;
        EXPECT_EQ(temporary.GetSize(&size), kResultSuccess);
        EXPECT_EQ(size, 300u);
        ASSERT_EQ(temporary.Close(), kResultSuccess);
        EXPECT_FALSE(HostPathExists(host));
        EXPECT_FALSE(temporary.IsOpen());
        ASSERT_EQ(temporary.Create(0), kResultSuccess);
        EXPECT_EQ(temporary.SetSize(5), kResultSuccess);
        EXPECT_EQ(temporary.GetSize(&size), kResultSuccess);
        EXPECT_EQ(size, 5u);
    }
}

// The machine's temporary folder replaced by a link out of the drive: no
// temporary file is made there (nor anywhere outside).
TEST_F(FileStreams, TemporaryFilesNeverGoThroughATempFolderLinkedOutOfTheDrive) {
    scx_test::TempHostFolder outside;
    ASSERT_EQ(rmdir(C("WINDOWS/Temp").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), C("WINDOWS/Temp").c_str()), 0);
    int created = 0;
    StandInSetFaultHook(CountCreates, &created);
    ZamtorBasVirtualFile temporary;
    EXPECT_EQ(temporary.Create(16), kResultTempNamesExhausted);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(temporary.IsOpen());
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_TRUE(std::filesystem::is_empty(C("ZamtorTemp/Records")));
}

NTSTATUS EveryNameTaken(void* context, const StandInFaultEvent& event) {
    if (event.op != StandInOp::Create || !event.path.ends_with(u".tmp")) {
        return STATUS_SUCCESS;
    }
    ++*static_cast<int*>(context);
    return STATUS_OBJECT_NAME_COLLISION;
}

TEST_F(FileStreams, TemporaryNamesRunOut) {
    int tries = 0;
    StandInSetFaultHook(EveryNameTaken, &tries);
    ZamtorBasVirtualFile temporary;
    EXPECT_EQ(temporary.Create(1), kResultTempNamesExhausted);
    EXPECT_EQ(tries, 256);
    EXPECT_FALSE(temporary.IsOpen());
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(C("ZamtorTemp/Records")));
}

// While a temporary file is open a record names its path and id, so that a
// power loss leaves nothing the next run does not remove; it goes with the
// file. Files that are only named like temporary files stay.
TEST_F(FileStreams, TemporaryFilesAreRecordedWhileOpen) {
    for (const char* name : {"zamtor00FF.tmp", "ZAMTORab12.TMP", "other.tmp"}) {
        WriteHostFile(C(std::string("WINDOWS/Temp/") + name), "mine");
    }
    {
        ZamtorBasVirtualFile temporary;
        ASSERT_EQ(temporary.Create(16), kResultSuccess);
        std::vector<std::string> records;
        for (const auto& entry : std::filesystem::directory_iterator(C("ZamtorTemp/Records"))) {
            records.push_back(ReadHostFile(entry.path().string()));
        }
        ASSERT_EQ(records.size(), 1u);
        const auto* bytes = reinterpret_cast<const uint8_t*>(records[0].data());
        // A made record whole: the file's id and creation time, its
        // folder's id, and its path.
        plat::record::Record said{};
        ASSERT_EQ(plat::record::Decode(bytes, records[0].size(), &said),
                  plat::record::Decoded::kWellFormed);
        EXPECT_EQ(said.kind, plat::record::Kind::kMade);
        EXPECT_NE(said.made.file.id, 0);
        EXPECT_NE(said.made.file.created, 0);
        EXPECT_NE(said.made.folder, 0);
        std::u16string path(said.made.path.units, u'\0');
        std::memcpy(path.data(), bytes + said.made.path.at, path.size() * sizeof(char16_t));
        EXPECT_EQ(path, temporary.Path());
    }
    EXPECT_TRUE(std::filesystem::is_empty(C("ZamtorTemp/Records")));
    PlatRemoveRecordedFiles(nullptr, nullptr);
    for (const char* name : {"zamtor00FF.tmp", "ZAMTORab12.TMP", "other.tmp"}) {
        EXPECT_EQ(ReadHostFile(C(std::string("WINDOWS/Temp/") + name)), "mine") << name;
    }
}

// A handle a caller opened works as the stream's own, and goes back to the
// caller open; the id tells two names of one file from two files.
TEST_F(FileStreams, TakenHandlesAndFileIds) {
    WriteHostFile(C("one.txt"), "one");
    WriteHostFile(C("two.txt"), "two");
    ASSERT_EQ(link(C("one.txt").c_str(), C("same.txt").c_str()), 0);
    uint64_t ids[3] = {};
    const char16_t* names[3] = {u"C:\\one.txt", u"C:\\same.txt", u"C:\\two.txt"};
    for (int i = 0; i < 3; ++i) {
        ZamtorBasFile file;
        ASSERT_EQ(file.Open(names[i], StreamOpenExisting, StreamAccessRead, StreamShareRead, 0),
                  kResultSuccess);
        EXPECT_EQ(file.GetFileId(&ids[i]), kResultSuccess);
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_NE(ids[0], ids[2]);

    HANDLE handle = nullptr;
    ASSERT_EQ(scx_test::Open(u"\\??\\C:\\two.txt", &handle, GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_VALID_FLAGS, FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_SUCCESS);
    ZamtorBasFile taken;
    taken.Attach(handle, StreamAccessRead | StreamAccessWrite);
    EXPECT_TRUE(taken.CanWrite());
    EXPECT_EQ(taken.WriteAt(3, "!", 1, nullptr), kResultSuccess);
    EXPECT_EQ(taken.Detach(), handle);
    EXPECT_FALSE(taken.IsOpen());
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ReadHostFile(C("two.txt")), "two!");
}

TEST(StreamErrors, TheErrorTable) {
    const uint32_t rows[][2] = {
        {2, 0x3D},   {3, 0x3E},    {6, 0x3F},   {4306, 0x40}, {4307, 0x41}, {30, 0x42},
        {29, 0x43},  {122, 0x44},  {13, 0x45},  {18, 0x46},   {52, 0x47},   {1630, 0x48},
        {24, 0x49},  {23, 0x4A},   {123, 0x4B}, {4312, 0x4C}, {487, 0x4D},  {12, 0x4E},
        {183, 0x4F}, {87, 0x02},   {131, 0x51}, {998, 0x52},  {14, 0x01},   {32, 0x53},
        {50, 0x54},  {4317, 0x55}, {1, 0x56},   {995, 0x57},  {5, 0x58},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(StreamResultFromError(row[0]), 0xE0010000u + row[1]) << row[0];
    }
    EXPECT_EQ(StreamResultFromError(0), 0xC0070000u);
    EXPECT_EQ(StreamResultFromError(112), 0xC0070070u);
    EXPECT_EQ(StreamResultFromError(0x12345), 0xC0072345u);
}

TEST(StreamBase, RootPlaceholders) {
    ZamtorBasStream root;
    EXPECT_FALSE(root.IsOpen());
    EXPECT_FALSE(root.CanRead());
    EXPECT_FALSE(root.CanWrite());
    EXPECT_FALSE(root.IsFileBacked());
    EXPECT_EQ(root.Read(nullptr, 0, nullptr), 0u);
    EXPECT_EQ(root.Write(nullptr, 0, nullptr), 0u);
    EXPECT_EQ(root.ReservedA(), kResultNotSupported);
}

}  // namespace
