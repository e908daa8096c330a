// The stream classes' Win32 backend under wine64: positioned reads at and
// past the end, errors through the shared table, short and failed writes,
// temporary files and their records.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "streams/streams.h"

// The records of the files the program makes (native/plat.h, which cannot
// meet windows.h).
struct PlatWait;
void PlatRemoveRecordedFiles(void (*waits)(void*, const PlatWait&), void* context);

namespace {

const char16_t* Units(const std::wstring& text) {
    return reinterpret_cast<const char16_t*>(text.c_str());
}

std::wstring TempFolder() {
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    return std::wstring(folder, length);
}

bool Exists(const char16_t* path) {
    return GetFileAttributesW(reinterpret_cast<const wchar_t*>(path)) != INVALID_FILE_ATTRIBUTES;
}

int Records() {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"C:\\ZamtorTemp\\Records\\*.rec", &found);
    if (search == INVALID_HANDLE_VALUE) {
        return 0;
    }
    int count = 0;
    do {
        ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
}

class Win32Files : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = TempFolder() + L"streams-" +
                std::to_wstring(::testing::UnitTest::GetInstance()->random_seed()) + L".bin";
        ASSERT_EQ(file_.Open(Units(path_), StreamCreateAlways, StreamAccessRead | StreamAccessWrite,
                             0, 0),
                  kResultSuccess);
        std::string bytes(120, 0);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i);
        }
        uint32_t count = 0;
        ASSERT_EQ(file_.WriteAt(0, bytes.data(), 120, &count), kResultSuccess);
        ASSERT_EQ(count, 120u);
    }
    void TearDown() override {
        file_.Close();
        DeleteFileW(path_.c_str());
    }

    std::wstring path_;
    ZamtorBasFile file_;
};

TEST_F(Win32Files, ReadsPastTheEndAreShort) {
    struct Case {
        int64_t position;
        uint32_t length;
        uint32_t counted;  // result and count with a count pointer
        uint32_t count;
        uint32_t uncounted;  // result without one
    };
    const Case cases[] = {
        {0, 120, kResultSuccess, 120, kResultSuccess},
        {50, 100, kResultShortRead, 70, kResultEndOfFile},
        {120, 10, kResultShortRead, 0, kResultEndOfFile},
        {4000, 10, kResultShortRead, 0, kResultEndOfFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        char buffer[128] = {};
        uint32_t count = 99;
        EXPECT_EQ(file_.ReadAt(c.position, buffer, c.length, &count), c.counted);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(file_.ReadAt(c.position, buffer, c.length, nullptr), c.uncounted);
    }
    char buffer[4];
    ASSERT_EQ(file_.ReadAt(50, buffer, 4, nullptr), kResultSuccess);
    EXPECT_EQ(buffer[0], 50);
    EXPECT_EQ(buffer[3], 53);
}

TEST_F(Win32Files, SizesAndThePosition) {
    uint64_t size = 0;
    EXPECT_EQ(file_.GetSize(&size), kResultSuccess);
    EXPECT_EQ(size, 120u);
    EXPECT_EQ(file_.SetSize(30), kResultSuccess);
    EXPECT_EQ(file_.GetSize(&size), kResultSuccess);
    EXPECT_EQ(size, 30u);
    // The stream's own position is not the file pointer.
    EXPECT_EQ(file_.Seek(10, StreamFromStart), kResultSuccess);
    char byte = 0;
    EXPECT_EQ(file_.Read(&byte, 1, nullptr), kResultSuccess);
    EXPECT_EQ(byte, 10);
    EXPECT_TRUE(file_.IsOpen());
    EXPECT_TRUE(file_.CanRead());
    EXPECT_TRUE(file_.CanWrite());
    file_.Close();
    EXPECT_FALSE(file_.IsOpen());
    EXPECT_FALSE(file_.CanRead());
}

// The files written under fixed names: a plain file is opened (made when
// missing), a folder is refused.
TEST(Win32FileErrors, APlainFileOpenRefusesAFolder) {
    const std::wstring path = TempFolder() + L"plain-" +
                              std::to_wstring(::testing::UnitTest::GetInstance()->random_seed()) +
                              L".log";
    ZamtorBasFile file;
    EXPECT_EQ(file.Open(Units(path), StreamOpenAlways, StreamAccessRead | StreamAccessWrite, 0,
                        StreamPlainFile),
              kResultSuccess);
    EXPECT_EQ(file.Write("log", 3, nullptr), kResultSuccess);
    EXPECT_EQ(file.Close(), kResultSuccess);
    EXPECT_EQ(file.Open(Units(path), StreamOpenExisting, StreamAccessRead, 0, StreamPlainFile),
              kResultSuccess);
    file.Close();
    DeleteFileW(path.c_str());
    std::wstring folder = TempFolder();
    folder.pop_back();  // its trailing backslash
    EXPECT_EQ(file.Open(Units(folder), StreamOpenAlways, StreamAccessRead | StreamAccessWrite, 0,
                        StreamPlainFile),
              kResultIsFolder);
    EXPECT_FALSE(file.IsOpen());
}

TEST(Win32FileErrors, MapThroughTheTable) {
    ZamtorBasFile file;
    EXPECT_EQ(file.Open(u"C:\\no such file.bin", StreamOpenExisting, StreamAccessRead, 0, 0),
              kResultNotFound);
    EXPECT_EQ(file.Open(u"\\??\\C:\\no such folder\\x", StreamOpenExisting, StreamAccessRead, 0, 0),
              0xE001003Eu);
    EXPECT_FALSE(file.IsOpen());
    // An NT path reaches the same file as its DOS form.
    EXPECT_EQ(file.Open(u"\\??\\C:\\windows\\system32\\ntdll.dll", StreamOpenExisting,
                        StreamAccessRead, StreamShareRead, 0),
              kResultSuccess);
}

TEST(Win32FileErrors, AFullDiskFailsTheWriteAndKeepsTheCount) {
    ZamtorBasFile file;
    ASSERT_EQ(file.Open(u"Z:\\dev\\full", StreamOpenExisting, StreamAccessWrite, 0, 0),
              kResultSuccess);
    uint32_t count = 99;
    EXPECT_EQ(file.WriteAt(0, "0123456789", 10, &count), StreamResultFromError(ERROR_DISK_FULL));
    EXPECT_EQ(count, 0u);
}

TEST(Win32TemporaryFiles, AreCreatedInTheTemporaryFolderAndDeletedAtClose) {
    ZamtorBasVirtualFile temporary;
    ASSERT_EQ(temporary.Create(64), kResultSuccess);
    const std::wstring path = reinterpret_cast<const wchar_t*>(temporary.Path());
    EXPECT_EQ(path.rfind(TempFolder() + L"zamtor", 0), 0u);
    EXPECT_EQ(path.size(), TempFolder().size() + 14);
    EXPECT_TRUE(Exists(temporary.Path()));
    uint64_t size = 0;
    EXPECT_EQ(temporary.GetSize(&size), kResultSuccess);
    EXPECT_EQ(size, 64u);
    EXPECT_TRUE(temporary.CanWrite());
    // Nobody else may open it meanwhile.
    EXPECT_EQ(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(temporary.Close(), kResultSuccess);
    EXPECT_FALSE(Exists(reinterpret_cast<const char16_t*>(path.c_str())));
}

// A temporary file is recorded while it is open and its record goes with
// it; files only named like temporary files are never removed for it.
TEST(Win32TemporaryFiles, AreRecordedWhileOpenAndNamesAloneStay) {
    const std::wstring folder = TempFolder();
    const std::wstring names[] = {L"zamtorA0B1.tmp", L"ZAMTORa0b2.TMP", L"zamtorA0B3.tmp.txt"};
    for (const std::wstring& name : names) {
        HANDLE file = CreateFileW((folder + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
    }
    {
        ZamtorBasVirtualFile temporary;
        ASSERT_EQ(temporary.Create(16), kResultSuccess);
        EXPECT_EQ(Records(), 1);
    }
    EXPECT_EQ(Records(), 0);
    PlatRemoveRecordedFiles(nullptr, nullptr);
    for (const std::wstring& name : names) {
        const std::wstring path = folder + name;
        EXPECT_TRUE(Exists(Units(path))) << path;
        DeleteFileW(path.c_str());
    }
}

TEST_F(Win32Files, FileIdsTellFilesApart) {
    file_.Close();
    const std::wstring other = path_ + L".other";
    ASSERT_TRUE(CopyFileW(path_.c_str(), other.c_str(), FALSE));
    ZamtorBasFile files[3];
    const std::wstring* paths[3] = {&path_, &path_, &other};
    uint64_t ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(files[i].Open(Units(*paths[i]), StreamOpenExisting, StreamAccessRead,
                                StreamShareRead, 0),
                  kResultSuccess);
        EXPECT_EQ(files[i].GetFileId(&ids[i]), kResultSuccess);
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_NE(ids[0], ids[2]);
    files[2].Close();
    DeleteFileW(other.c_str());
}

TEST(Win32TemporaryFiles, AMissingTemporaryFolderLeavesNoFile) {
    wchar_t saved[MAX_PATH + 1] = {};
    const DWORD had = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH + 1);
    const std::wstring missing = TempFolder() + L"no such folder";
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", missing.c_str()));
    ZamtorBasVirtualFile temporary;
    EXPECT_EQ(temporary.Create(16), kResultTempNamesExhausted);
    EXPECT_FALSE(temporary.IsOpen());
    EXPECT_EQ(temporary.Path()[0], 0);
    SetEnvironmentVariableW(L"TMP", had != 0 ? saved : nullptr);
    EXPECT_EQ(GetFileAttributesW(missing.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
