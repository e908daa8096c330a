// A heal's work copy on Windows (wine64): made beside the file, checked to
// be a copy of the file scanned, and renamed over it with what the file had.
#include <gtest/gtest.h>

#include <string>

#include "native/plat.h"
#include "streams/streams.h"

namespace {

std::string Content(const std::u16string& path) {
    ZamtorBasFile file;
    if (file.Open(path.c_str(), StreamOpenExisting, StreamAccessRead, StreamShareRead, 0) !=
        kResultSuccess) {
        return "(missing)";
    }
    char bytes[64];
    uint32_t count = 0;
    file.ReadAt(0, bytes, sizeof bytes, &count);
    return std::string(bytes, count);
}

int CopiesIn(const std::u16string& folder) {
    DirEnumState state{};
    int count = 0;
    for (bool found = PlatFindFirst(&state, (folder + u"zamtor*.heal").c_str()); found;
         found = PlatFindNext(&state)) {
        ++count;
    }
    PlatFindClose(&state);
    return count;
}

class WorkCopies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(PlatCreateFolders(folder_.c_str(), true), STATUS_SUCCESS);
        ZamtorBasFile file;
        ASSERT_EQ(file.Open(path_.c_str(), StreamCreateAlways, StreamAccessWrite, 0, 0),
                  kResultSuccess);
        ASSERT_EQ(file.WriteAt(0, "MZ infected", 11, nullptr), kResultSuccess);
        file.Close();
        ASSERT_EQ(PlatGetFileId(path_.c_str(), &id_), STATUS_SUCCESS);
    }
    void TearDown() override { PlatDeleteFile(path_.c_str()); }
    const std::u16string folder_ = u"C:\\workcopy-test\\";
    const std::u16string path_ = folder_ + u"infected.exe";
    LONGLONG id_ = 0;
};

TEST_F(WorkCopies, ReplaceTheFileInOneStep) {
    PlatWorkCopy copy{};
    ASSERT_EQ(PlatCreateWorkCopy(&copy, path_.c_str(), id_), STATUS_SUCCESS);
    EXPECT_EQ(CopiesIn(folder_), 1);
    ZamtorBasFile work;
    work.Attach(copy.work, StreamAccessRead | StreamAccessWrite);
    char bytes[11] = {};
    EXPECT_EQ(work.ReadAt(0, bytes, 11, nullptr), kResultSuccess);
    EXPECT_EQ(std::string(bytes, 11), "MZ infected");
    EXPECT_EQ(work.WriteAt(3, "healed!!", 8, nullptr), kResultSuccess);
    copy.work = work.Detach();
    FILE_BASIC_INFORMATION basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    EXPECT_EQ(PlatReplaceByWorkCopy(&copy, &basic), STATUS_SUCCESS);
    EXPECT_EQ(copy.work, nullptr);
    EXPECT_EQ(Content(path_), "MZ healed!!");
    FILE_BASIC_INFORMATION* kept = PlatSaveAndClearAttributes(path_.c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->FileAttributes & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
    PlatRestoreAttributes(path_.c_str(), kept);
    EXPECT_EQ(CopiesIn(folder_), 0);
}

TEST_F(WorkCopies, ADiscardedCopyLeavesTheFile) {
    PlatWorkCopy copy{};
    ASSERT_EQ(PlatCreateWorkCopy(&copy, path_.c_str(), id_), STATUS_SUCCESS);
    PlatDiscardWorkCopy(&copy);
    EXPECT_EQ(Content(path_), "MZ infected");
    EXPECT_EQ(CopiesIn(folder_), 0);
}

TEST_F(WorkCopies, AnotherFileInItsPlaceIsLeftAlone) {
    PlatWorkCopy copy{};
    EXPECT_EQ(PlatCreateWorkCopy(&copy, path_.c_str(), id_ + 1), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(copy.work, nullptr);
    EXPECT_EQ(CopiesIn(folder_), 0);
    EXPECT_EQ(PlatDeleteFileWithId(path_.c_str(), id_ + 1), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Content(path_), "MZ infected");
}

}  // namespace
