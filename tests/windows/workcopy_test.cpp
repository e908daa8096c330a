// A heal's work copy on Windows (wine64): made beside the file, checked to
// be a copy of the file scanned, the program's alone until it is renamed
// over the file with what the file had; and the records by which a later
// run removes what a run cut short left, and only that.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "native/plat.h"
#include "nt/security.h"
#include "streams/streams.h"
#include "tests/support/place.h"

namespace {

std::vector<uint8_t> QueryUser() {
    HANDLE token = nullptr;
    EXPECT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token), STATUS_SUCCESS);
    std::vector<uint8_t> user(256);
    ULONG needed = 0;
    EXPECT_EQ(NtQueryInformationToken(token, TokenUser, user.data(),
                                      static_cast<ULONG>(user.size()), &needed),
              STATUS_SUCCESS);
    NtClose(token);
    return user;
}

// Whether the handle's DACL lets in only the token's user and Local System.
// (Wine keeps no protected flag to look at.)
void ExpectOnlyTheProgram(HANDLE file) {
    std::vector<uint8_t> descriptor(4096);
    ULONG needed = 0;
    ASSERT_EQ(NtQuerySecurityObject(file, DACL_SECURITY_INFORMATION, descriptor.data(),
                                    static_cast<ULONG>(descriptor.size()), &needed),
              STATUS_SUCCESS);
    BOOLEAN present = FALSE_B;
    BOOLEAN defaulted = FALSE_B;
    ACL* dacl = nullptr;
    ASSERT_EQ(RtlGetDaclSecurityDescriptor(descriptor.data(), &present, &dacl, &defaulted),
              STATUS_SUCCESS);
    ASSERT_EQ(present, TRUE_B);
    ASSERT_NE(dacl, nullptr);
    std::vector<uint8_t> user = QueryUser();
    PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    ULONG system[3] = {};
    RtlInitializeSid(system, &SECURITY_NT_AUTHORITY, 1);
    *RtlSubAuthoritySid(system, 0) = SECURITY_LOCAL_SYSTEM_RID;
    EXPECT_GE(dacl->AceCount, 1);
    for (ULONG i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_EQ(RtlGetAce(dacl, i, &ace), STATUS_SUCCESS);
        const auto* header = static_cast<ACE_HEADER*>(ace);
        EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
        PSID sid = static_cast<uint8_t*>(ace) + 8;
        EXPECT_TRUE(RtlEqualSid(sid, self) != FALSE_B || RtlEqualSid(sid, system) != FALSE_B)
            << "entry " << i;
    }
}

int RecordsLeft() {
    DirEnumState state{};
    int count = 0;
    for (bool found = PlatFindFirst(&state, u"C:\\ZamtorTemp\\Records\\*"); found;
         found = PlatFindNext(&state)) {
        count += state.is_folder == 0 ? 1 : 0;
    }
    PlatFindClose(&state);
    return count;
}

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

ULONG AttributesOf(const std::u16string& path) {
    HANDLE file = nullptr;
    FILE_BASIC_INFORMATION basic{};
    if (NT_SUCCESS(PlatOpenFile(&file, path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_VALID_FLAGS, FILE_OPEN))) {
        IO_STATUS_BLOCK io{};
        NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation);
        NtClose(file);
    }
    return basic.FileAttributes;
}

// The files of the folder that match `pattern` ("zamtor*.heal": work copies).
int CountIn(const std::u16string& folder, const char16_t* pattern = u"zamtor*.heal") {
    DirEnumState state{};
    int count = 0;
    for (bool found = PlatFindFirst(&state, (folder + pattern).c_str()); found;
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
    ASSERT_EQ(PlatCreateWorkCopy(&copy, scx_test::Placed(path_.c_str()), id_, false, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(CountIn(folder_), 1);
    EXPECT_EQ(RecordsLeft(), 1);
    ExpectOnlyTheProgram(copy.work);
    ZamtorBasFile work;
    work.Attach(copy.work, StreamAccessRead | StreamAccessWrite);
    char bytes[11] = {};
    EXPECT_EQ(work.ReadAt(0, bytes, 11, nullptr), kResultSuccess);
    EXPECT_EQ(std::string(bytes, 11), "MZ infected");
    EXPECT_EQ(work.WriteAt(3, "healed!!", 8, nullptr), kResultSuccess);
    copy.work = work.Detach();
    copy.basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    EXPECT_EQ(PlatReplaceByWorkCopy(&copy), STATUS_SUCCESS);
    EXPECT_EQ(copy.waitsAs, nullptr);
    EXPECT_EQ(copy.work, nullptr);
    EXPECT_EQ(Content(path_), "MZ healed!!");
    EXPECT_EQ(AttributesOf(path_) & FILE_ATTRIBUTE_HIDDEN, ULONG{FILE_ATTRIBUTE_HIDDEN});
    EXPECT_EQ(CountIn(folder_), 0);
    EXPECT_EQ(RecordsLeft(), 0);
}

// Renames the file at `from` to the NT name `to`, replacing what is there.
NTSTATUS RenameOnto(const std::u16string& from, const std::u16string& to) {
    HANDLE file = nullptr;
    NTSTATUS status =
        PlatOpenFile(&file, from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS, FILE_OPEN);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<uint8_t> block(offsetof(FILE_RENAME_INFORMATION, FileName) + to.size() * 2);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(block.data());
    rename->ReplaceIfExists = TRUE_B;
    rename->FileNameLength = static_cast<ULONG>(to.size() * 2);
    std::memcpy(rename->FileName, to.data(), to.size() * 2);
    IO_STATUS_BLOCK io{};
    status = NtSetInformationFile(file, &io, rename, static_cast<ULONG>(block.size()),
                                  FileRenameInformation);
    NtClose(file);
    return status;
}

// While the heal holds the file it checked, nothing is renamed onto its name
// nor the file renamed away, so the copy takes the name from that file only;
// another file that tried stays as it was. Read-only is given back through
// the copy's handle, and the file moved aside is gone.
TEST_F(WorkCopies, NothingTakesTheNameWhileTheFileIsHeld) {
    const std::u16string other = folder_ + u"dice.exe";
    {
        ZamtorBasFile file;
        ASSERT_EQ(file.Open(other.c_str(), StreamCreateAlways, StreamAccessWrite, 0, 0),
                  kResultSuccess);
        ASSERT_EQ(file.WriteAt(0, "MZ clean", 8, nullptr), kResultSuccess);
    }
    PlatWorkCopy copy{};
    ASSERT_EQ(PlatCreateWorkCopy(&copy, scx_test::Placed(path_.c_str()), id_, false, nullptr),
              STATUS_SUCCESS);
    copy.basic.FileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
    EXPECT_FALSE(NT_SUCCESS(RenameOnto(other, u"\\??\\" + path_)));
    EXPECT_FALSE(NT_SUCCESS(RenameOnto(path_, u"\\??\\" + folder_ + u"away.exe")));
    ZamtorBasFile work;
    work.Attach(copy.work, StreamAccessRead | StreamAccessWrite);
    EXPECT_EQ(work.WriteAt(3, "healed!!", 8, nullptr), kResultSuccess);
    copy.work = work.Detach();
    EXPECT_EQ(PlatReplaceByWorkCopy(&copy), STATUS_SUCCESS);
    EXPECT_EQ(copy.waitsAs, nullptr);
    EXPECT_EQ(Content(path_), "MZ healed!!");
    EXPECT_EQ(Content(other), "MZ clean");
    EXPECT_EQ(AttributesOf(path_) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              ULONG{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN});
    EXPECT_EQ(CountIn(folder_), 0);
    EXPECT_EQ(CountIn(folder_, u"zamtor*.orig"), 0);
    EXPECT_EQ(RecordsLeft(), 0);
    PlatDeleteFile(other.c_str());
}

TEST_F(WorkCopies, ADiscardedCopyLeavesTheFile) {
    PlatWorkCopy copy{};
    ASSERT_EQ(PlatCreateWorkCopy(&copy, scx_test::Placed(path_.c_str()), id_, false, nullptr),
              STATUS_SUCCESS);
    PlatDiscardWorkCopy(&copy);
    EXPECT_EQ(Content(path_), "MZ infected");
    EXPECT_EQ(CountIn(folder_), 0);
    EXPECT_EQ(RecordsLeft(), 0);
}

TEST_F(WorkCopies, AnotherFileInItsPlaceIsLeftAlone) {
    PlatWorkCopy copy{};
    EXPECT_EQ(PlatCreateWorkCopy(&copy, scx_test::Placed(path_.c_str()), id_ + 1, false, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(copy.work, nullptr);
    EXPECT_EQ(CountIn(folder_), 0);
    const LONGLONG other = id_ + 1;
    EXPECT_EQ(PlatDeleteFileAt(scx_test::Placed(path_.c_str()), &other),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Content(path_), "MZ infected");
}

// Whether the volume of `folder` keeps a file's id for as long as it lives,
// taken as so when it does not say.
bool KeepsIds(const std::u16string& folder) {
    HANDLE handle = nullptr;
    FILE_FS_ATTRIBUTE_INFORMATION volume{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status = PlatOpenFile(&handle, folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                   FILE_SHARE_VALID_FLAGS, FILE_OPEN | kPlatOpenDirectory);
    if (NT_SUCCESS(status)) {
        status = NtQueryVolumeInformationFile(handle, &io, &volume, sizeof volume,
                                              FileFsAttributeInformation);
        NtClose(handle);
    }
    return (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) ||
           (volume.FileSystemAttributes & FILE_SUPPORTS_OPEN_BY_FILE_ID) != 0;
}

// A record left by a run cut short (written here as an earlier release
// wrote one: its eight bytes, the file's id and creation time, the file's
// NT path) removes its file while it is that file; a record whose name
// stands for another file now, or for none, goes without touching anything
// else, once what the records of its folder find shows the disk. Where the
// volume keeps no lasting ids (wine's) a work copy's name, which no one
// could foretell, is the copy's, and only that name; a record of a name the
// program gives none of its files is not acted on, and stays.
TEST_F(WorkCopies, RecordsRemoveTheirFilesAndNothingElse) {
    const std::u16string made = folder_ + u"zamtor0123456789ABCDEF.heal";
    const std::u16string replaced = folder_ + u"zamtorFEDCBA9876543210.heal";
    const std::u16string other = folder_ + u"zamtor0001.heal";
    for (const std::u16string* path : {&made, &replaced, &other}) {
        ZamtorBasFile file;
        ASSERT_EQ(file.Open(path->c_str(), StreamCreateAlways, StreamAccessWrite, 0, 0),
                  kResultSuccess);
        ASSERT_EQ(file.WriteAt(0, "half healed", 11, nullptr), kResultSuccess);
    }
    LONGLONG madeId = 0;
    ASSERT_EQ(PlatGetFileId(made.c_str(), &madeId), STATUS_SUCCESS);
    HANDLE file = nullptr;
    ASSERT_EQ(PlatOpenFile(&file, made.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_VALID_FLAGS, FILE_OPEN),
              STATUS_SUCCESS);
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation),
              STATUS_SUCCESS);
    NtClose(file);
    const LONGLONG created = basic.CreationTime.QuadPart;
    const auto record = [&](const std::u16string& name, const std::u16string& path, LONGLONG id) {
        std::string bytes = "ScxMade2";
        bytes.append(reinterpret_cast<const char*>(&id), sizeof id);
        bytes.append(reinterpret_cast<const char*>(&created), sizeof created);
        const std::u16string nt = u"\\??\\" + path;
        bytes.append(reinterpret_cast<const char*>(nt.data()), nt.size() * 2);
        ZamtorBasFile file;
        ASSERT_EQ(file.Open((u"C:\\ZamtorTemp\\Records\\" + name).c_str(), StreamCreateAlways,
                            StreamAccessWrite, 0, 0),
                  kResultSuccess);
        ASSERT_EQ(file.WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr),
                  kResultSuccess);
    };
    ASSERT_EQ(PlatCreateFolders(u"C:\\ZamtorTemp\\Records", true), STATUS_SUCCESS);
    record(u"00000000000000A1.rec", made, madeId);
    // The names stand for other files than the one recorded.
    record(u"00000000000000A2.rec", replaced, madeId);
    record(u"00000000000000A4.rec", other, madeId);
    record(u"00000000000000A3.rec", folder_ + u"zamtor00000000000000A3.heal", madeId);
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_EQ(Content(made), "(missing)");
    EXPECT_EQ(Content(replaced), KeepsIds(folder_) ? "half healed" : "(missing)");
    EXPECT_EQ(Content(other), "half healed");
    EXPECT_EQ(Content(path_), "MZ infected");
    EXPECT_EQ(RecordsLeft(), 1);  // the one of `other`
    PlatDeleteFile(u"C:\\ZamtorTemp\\Records\\00000000000000A4.rec");
    PlatDeleteFile(replaced.c_str());
    PlatDeleteFile(other.c_str());
}

}  // namespace
