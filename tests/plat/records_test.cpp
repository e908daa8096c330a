// The records of the files the program makes: what a run cut short leaves
// (a child process ended with its record open) is removed by the next run
// only while it is still the file its record names, and only records that
// the program owns are acted on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "native/plat/internal.h"
#include "native/plat/record_format.h"
#include "tests/plat/fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/fat_image.h"
#include "tests/support/place.h"

namespace plat_test {
namespace {

constexpr uid_t kOtherUser = 4321;
// Where a record keeps its length and checksum, and where a record of a file
// moved aside keeps its short name, its flags and its paths.
constexpr size_t kLengthAt = 8;
constexpr size_t kChecksumAt = 12;
constexpr size_t kSealBytes = 8;
constexpr size_t kShortNameAt = kSealBytes + 136;
constexpr size_t kFlagsAt = kSealBytes + 168;
constexpr size_t kPathsAt = kSealBytes + 176;

// A name the program gives a work copy, the `n`th of a test's.
std::u16string WorkName(unsigned n, const char16_t* ending = u".heal") {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016X", n);
    return u"zamtor" + scx_test::Wide(digits) + ending;
}

// A text's bytes as a record holds them.
std::string Units(const std::u16string& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

// A record's length and checksum made right again after a test changed it,
// as a record written so would have them.
void Reseal(std::string* bytes) {
    const auto length = static_cast<uint32_t>(bytes->size());
    std::memcpy(bytes->data() + kLengthAt, &length, sizeof length);
    std::memset(bytes->data() + kChecksumAt, 0, 4);
    const uint32_t crc =
        plat::record::Crc32c(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    std::memcpy(bytes->data() + kChecksumAt, &crc, sizeof crc);
}

const std::u16string kAside = scx_test::Wide(scx_test::kAsideName);

std::vector<std::string> RecordNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

struct Told {
    std::vector<std::pair<PlatRecordKind, std::u16string>> waits;
    std::vector<PlatWaitReason> reasons;
    std::vector<bool> ended;
    std::vector<std::u16string> owners;
    static void Tell(void* context, const PlatWait& wait) {
        static_cast<Told*>(context)->waits.emplace_back(wait.kind, wait.file);
        static_cast<Told*>(context)->reasons.push_back(wait.reason);
        static_cast<Told*>(context)->ended.push_back(wait.ended);
        static_cast<Told*>(context)->owners.emplace_back(wait.owner != nullptr ? wait.owner : u"");
    }
};

class Records : public PlatTest {
protected:
    void SetUp() override {
        PlatTest::SetUp();
        std::filesystem::create_directories(Host(u"C:\\files"));
    }
    std::string RecordFolder() const { return root_.DriveC() + "/ZamtorTemp/Records"; }
    // Records `path` and makes the file in a child process that then ends
    // as a kill would end it, its record still open: with `withId` after
    // its id is recorded and `content` written (with `withContents`, its
    // contents recorded then), else just after it is made.
    // A run that opens the file at `path` up for reading and ends there,
    // its grant's record left.
    void GrantAndDieOn(const char16_t* path) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PlatFileGrant grant{};
            _exit(NT_SUCCESS(
                      PlatGrantFileAccess(&grant, scx_test::Placed(path), nullptr, GENERIC_READ))
                      ? 0
                      : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    void MakeAndDie(const std::u16string& path, bool withId, const std::string& content,
                    bool withContents = false) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PlatRecord* record = nullptr;
            HANDLE file = nullptr;
            if (!NT_SUCCESS(PlatRecordPath(&record, path.c_str())) ||
                !NT_SUCCESS(PlatOpenFile(&file, path.c_str(),
                                         GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, 0,
                                         FILE_CREATE))) {
                _exit(1);
            }
            if (withId) {
                IO_STATUS_BLOCK io{};
                LARGE_INTEGER at{};
                if (!NT_SUCCESS(PlatRecordFileId(record, file)) ||
                    !NT_SUCCESS(NtWriteFile(file, nullptr, nullptr, nullptr, &io, content.data(),
                                            static_cast<ULONG>(content.size()), &at, nullptr)) ||
                    (withContents && !NT_SUCCESS(PlatRecordFileContents(record, file)))) {
                    _exit(2);
                }
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
};

// Each file a cut run left goes when it is still the file of its record:
// by its id, or without one (the kill came before the id was recorded) when
// it is still empty and the program's own. A name that stands for another
// file now, a file that something has written to or given away, and a file
// that is gone are left as they are; every such record goes.
TEST_F(Records, ACutRunsFilesGoWhileTheyAreTheFilesRecorded) {
    struct Case {
        const char* what;
        bool withId;
        std::string after;  // what the file holds when the next run starts
        bool replaced;      // another file took the name
        bool givenAway;     // its owner is another user
        bool removed;
    };
    const Case cases[] = {
        {"recorded", true, "half healed", false, false, true},
        {"replaced", true, "mine", true, false, false},
        {"empty", false, "", false, false, true},
        {"written", false, "mine", false, false, false},
        {"given away", false, "", false, true, false},
    };
    const auto pathOf = [](size_t i) {
        return u"C:\\files\\" + WorkName(static_cast<unsigned>(i));
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        MakeAndDie(pathOf(i), cases[i].withId, "half healed");
    }
    const std::u16string gone = u"C:\\files\\" + WorkName(99);
    MakeAndDie(gone, true, "half healed");
    ASSERT_EQ(RecordNames(RecordFolder()).size(), 6u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string host = Host(pathOf(i));
        if (c.replaced) {
            // Made before the old one goes, so it cannot take its inode.
            scx_test::WriteHostFile(host + ".new", c.after);
            ASSERT_EQ(rename((host + ".new").c_str(), host.c_str()), 0);
        } else if (!c.after.empty()) {
            scx_test::WriteHostFile(host, c.after);
        }
        if (c.givenAway) {
            ASSERT_EQ(chown(host.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
        }
    }
    ASSERT_TRUE(std::filesystem::remove(Host(gone)));
    WriteFile(u"C:\\files\\zamtor0001.heal", "my thesis");

    PlatRemoveRecordedFiles(nullptr, nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::u16string path = pathOf(i);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Exists(path), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(ReadFile(path), c.after);
        }
    }
    EXPECT_EQ(ReadFile(u"C:\\files\\zamtor0001.heal"), "my thesis");
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
}

// A file that took a cut run's copy's name and the id it freed (a file
// system gives a freed inode number to the next file) is not that copy: it
// stays, and the record goes.
TEST_F(Records, AFileGivenAFreedIdIsNotTheRecordedOne) {
    const std::u16string reused = u"C:\\files\\" + WorkName(1);
    MakeAndDie(reused, true, "half healed");
    const std::string host = Host(reused);
    struct stat left {};
    ASSERT_EQ(stat(host.c_str(), &left), 0);
    ASSERT_EQ(unlink(host.c_str()), 0);
    // Files that did not take the inode are kept aside until one does.
    std::vector<std::string> aside;
    struct stat made {};
    for (int attempt = 0; attempt < 64; ++attempt) {
        scx_test::WriteHostFile(host, "mine");
        ASSERT_EQ(stat(host.c_str(), &made), 0);
        if (made.st_ino == left.st_ino) {
            break;
        }
        aside.push_back(host + ".aside" + std::to_string(attempt));
        ASSERT_EQ(rename(host.c_str(), aside.back().c_str()), 0);
    }
    if (made.st_ino != left.st_ino) {
        GTEST_SKIP() << "the file system gave no new file the freed inode";
    }
    ASSERT_EQ(RecordNames(RecordFolder()).size(), 1u);
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_EQ(ReadFile(reused), "mine");
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
}

// A file a kill left moved aside for its copy goes back to its name while
// that is free, goes while the name holds its copy, and otherwise stays
// aside; kept, it has its attributes back (read-only here). The record goes
// once the file is back or gone; a file another file keeps from its name
// keeps its record, and the run says it waits.
TEST_F(Records, AFileLeftMovedAsideGoesBackOrGoes) {
    enum class AtTheName { Nothing, TheCopy, Another };
    for (const AtTheName at : {AtTheName::Nothing, AtTheName::TheCopy, AtTheName::Another}) {
        SCOPED_TRACE(static_cast<int>(at));
        std::filesystem::remove_all(Host(u"C:\\files"));
        std::filesystem::create_directories(Host(u"C:\\files"));
        WriteFile(u"C:\\files\\" + kAside, "the file");
        const char16_t* copyPath =
            at == AtTheName::TheCopy ? u"C:\\files\\a.exe" : u"C:\\files\\c.heal";
        WriteFile(copyPath, "its copy");
        if (at == AtTheName::Another) {
            WriteFile(u"C:\\files\\a.exe", "another");
        }
        ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(
            u"C:\\files", copyPath, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, nullptr));
        Told told;
        PlatRemoveRecordedFiles(Told::Tell, &told);

        const std::string kept =
            at == AtTheName::Nothing ? Host(u"C:\\files\\a.exe") : Host(u"C:\\files\\" + kAside);
        const char* atName[] = {"the file", "its copy", "another"};
        EXPECT_EQ(ReadFile(u"C:\\files\\a.exe"), atName[static_cast<int>(at)]);
        EXPECT_EQ(std::filesystem::exists(Host(u"C:\\files\\" + kAside)), at == AtTheName::Another);
        if (at != AtTheName::TheCopy) {
            struct stat st {};
            ASSERT_EQ(stat(kept.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only again";
        }
        EXPECT_EQ(RecordNames(RecordFolder()).size(), at == AtTheName::Another ? 1u : 0u);
        if (at == AtTheName::Another) {
            ASSERT_EQ(told.waits.size(), 1u);
            EXPECT_EQ(told.waits[0].first, kPlatRecordAside);
            EXPECT_EQ(told.reasons[0], kPlatWaitNameTaken);
            // The name free again, the next run puts the file back.
            ASSERT_TRUE(std::filesystem::remove(Host(u"C:\\files\\a.exe")));
            PlatRemoveRecordedFiles(nullptr, nullptr);
            EXPECT_EQ(ReadFile(u"C:\\files\\a.exe"), "the file");
            EXPECT_TRUE(RecordNames(RecordFolder()).empty());
        } else {
            EXPECT_TRUE(told.waits.empty());
        }
    }
}

// A name a FUSE driver hid for the file moved aside (a second name of it,
// left by a driver that ended first) goes as the file goes back; another
// file's hidden name, and a folder of such a name, stay.
TEST_F(Records, AHiddenNameOfTheFileMovedAsideGoesWithIt) {
    std::filesystem::create_directories(Host(u"C:\\files"));
    WriteFile(u"C:\\files\\" + kAside, "the file");
    WriteFile(u"C:\\files\\c.heal", "its copy");
    WriteFile(u"C:\\files\\.fuse_hidden0000000200000001", "another file");
    const std::string hidden = Host(u"C:\\files\\.fuse_hidden0000000100000001");
    ASSERT_EQ(link(Host(u"C:\\files\\" + kAside).c_str(), hidden.c_str()), 0);
    std::filesystem::create_directories(Host(u"C:\\files\\.fuse_hidden_folder"));
    ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(u"C:\\files", u"C:\\files\\c.heal",
                                                      FILE_ATTRIBUTE_ARCHIVE, nullptr));
    PlatRemoveRecordedFiles(nullptr, nullptr);

    EXPECT_EQ(ReadFile(u"C:\\files\\a.exe"), "the file");
    EXPECT_FALSE(std::filesystem::exists(hidden));
    EXPECT_EQ(ReadFile(u"C:\\files\\.fuse_hidden0000000200000001"), "another file");
    EXPECT_TRUE(std::filesystem::is_directory(Host(u"C:\\files\\.fuse_hidden_folder")));
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
}

// A record of the file moved aside holds its length and checksum, its short
// name (after the two files' contents) and its disk's serial number; one
// written by an earlier release, without the first, or without the others,
// or without the folder's id and the contents either, and whose ids folded
// the disk in otherwise, still puts the file back with its attributes.
TEST_F(Records, ARecordOfAnEarlierFormatStillPutsTheFileBack) {
    const struct Format {
        const char* magic;
        size_t dropFrom;  // what an earlier format did not hold, unsealed (0: all it holds)
        bool earlierIds;
    } formats[] = {{"ScxAsid6", 0, false},
                   {"ScxAsid5", kPathsAt - kSealBytes, false},
                   {"ScxAsid4", kFlagsAt - kSealBytes, true},
                   {"ScxAsid3", kShortNameAt - kSealBytes, true},
                   {"ScxAsid2", 48, true}};
    for (const Format& format : formats) {
        SCOPED_TRACE(format.magic);
        std::filesystem::remove_all(Host(u"C:\\files"));
        std::filesystem::create_directories(Host(u"C:\\files"));
        WriteFile(u"C:\\files\\" + kAside, "the file");
        WriteFile(u"C:\\files\\c.heal", "its copy");
        ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(u"C:\\files", u"C:\\files\\c.heal",
                                                          FILE_ATTRIBUTE_READONLY, u"A~1.EXE"));
        const std::vector<std::string> names = RecordNames(RecordFolder());
        ASSERT_EQ(names.size(), 1u);
        const std::string host = RecordFolder() + "/" + names[0];
        std::string bytes = scx_test::ReadHostFile(host);
        ASSERT_GT(bytes.size(), kPathsAt);
        EXPECT_EQ(bytes.substr(0, 8), "ScxAsid6");
        uint32_t length = 0;
        std::memcpy(&length, bytes.data() + kLengthAt, sizeof length);
        EXPECT_EQ(length, bytes.size());
        EXPECT_EQ(bytes.substr(kShortNameAt, kFlagsAt - kShortNameAt),
                  std::string("A\0~\0001\0.\0E\0X\0E\0", 14) + std::string(18, '\0'));
        const std::u16string paths =
            u"\\??\\C:\\files\\" + kAside + std::u16string(1, u'\0') + u"\\??\\C:\\files\\a.exe";
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes.data() + kPathsAt),
                                 (bytes.size() - kPathsAt) / 2),
                  paths);
        if (format.dropFrom != 0) {
            std::string unsealed = bytes.substr(0, 8) + bytes.substr(8 + kSealBytes);
            if (format.earlierIds) {
                // An earlier release folded where the disk was mounted into
                // its ids' top 16 bits: only the rest of each id knows the file.
                for (const size_t top : {14, 30, 54}) {
                    unsealed[top] = static_cast<char>(unsealed[top] ^ 0x5A);
                }
            }
            bytes = format.magic + unsealed.substr(8, format.dropFrom - 8) +
                    unsealed.substr(kPathsAt - kSealBytes);
            scx_test::WriteHostFile(host, bytes);
        }

        PlatRemoveRecordedFiles(nullptr, nullptr);
        EXPECT_EQ(ReadFile(u"C:\\files\\a.exe"), "the file");
        EXPECT_FALSE(Exists(u"C:\\files\\" + kAside));
        struct stat st {};
        ASSERT_EQ(stat(Host(u"C:\\files\\a.exe").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only again";
        EXPECT_TRUE(RecordNames(RecordFolder()).empty());
    }
}

// Where a volume numbers a file anew when it looks it up again (FAT through
// FUSE, mounted again between the runs, or whose driver forgot the file
// meanwhile), the file moved aside is known by its size and digest: a file
// of the recorded bytes under the recorded name goes back, one of other
// bytes stays aside, and its record waits, since a disk that tells no
// serial number (fusefat without fsname) is shown to be the recorded one
// only by what is found on it. Where ids last, only the id and creation
// time know it, and no digest is taken; a record without one (made where
// ids lasted) read where they do not knows the file by the name it moved
// to, and by the id it has while it is held.
TEST_F(Records, AFileMovedAsideIsKnownByItsContentsWhereIdsDoNotLast) {
    const std::string missing = scx_test::FatImage::Missing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scx_test::TempHostFolder scratch;
    scx_test::FatImage fat(root_, scratch.path());
    fat.Make();
    // Attributes asked afresh at each look, as a kernel whose cache of them
    // ran out asks them.
    fat.Mount("rw+,attr_timeout=0");
    enum class Case { kSameBytes, kOtherBytes, kNoDigest };
    for (const Case at : {Case::kSameBytes, Case::kOtherBytes, Case::kNoDigest}) {
        SCOPED_TRACE(static_cast<int>(at));
        const bool same = at != Case::kOtherBytes;
        const std::string files = fat.Disk() + "/files";
        std::filesystem::remove_all(files);
        std::filesystem::create_directories(files);
        scx_test::WriteHostFile(files + "/" + scx_test::kAsideName, "the file");
        scx_test::WriteHostFile(files + "/c.heal", "its copy");
        // Written long before: fusefat gives a file it moves the time of
        // the move, which is its creation time on a disk that keeps none.
        const timespec before[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (files + "/" + scx_test::kAsideName).c_str(), before, 0), 0);
        // With the short name a move takes off, given back once the file
        // is known at its name again.
        ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(u"D:\\files", u"D:\\files\\c.heal",
                                                          FILE_ATTRIBUTE_ARCHIVE, u"A~1.EXE"));
        const std::vector<std::string> names = RecordNames(RecordFolder());
        ASSERT_EQ(names.size(), 1u);
        const std::string record = RecordFolder() + "/" + names[0];
        std::string bytes = scx_test::ReadHostFile(record);
        constexpr char kContentsKnown = 0x4;
        ASSERT_GT(bytes.size(), kFlagsAt);
        EXPECT_EQ(bytes[kFlagsAt] & kContentsKnown, kContentsKnown);
        if (at == Case::kOtherBytes) {
            scx_test::WriteHostFile(files + "/" + scx_test::kAsideName, "the filE");
        } else if (at == Case::kNoDigest) {
            bytes[kFlagsAt] = static_cast<char>(bytes[kFlagsAt] & ~kContentsKnown);
            Reseal(&bytes);
            scx_test::WriteHostFile(record, bytes);
        }
        fat.Remount();
        // A run starts with its privileges, as the machine set up again with
        // its drives does not.
        ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
        Told told;
        {
            // As a kernel short of memory has it, whatever else runs.
            const scx_test::ForgetfulLookups forgetful(u"\\Device\\HarddiskVolume2");
            PlatRemoveRecordedFiles(Told::Tell, &told);
        }
        EXPECT_EQ(scx_test::HostPathExists(files + "/a.exe"), same);
        EXPECT_EQ(scx_test::HostPathExists(files + "/" + scx_test::kAsideName), !same);
        EXPECT_EQ(told.reasons, same ? std::vector<PlatWaitReason>{}
                                     : std::vector<PlatWaitReason>{kPlatWaitUnknownDisk});
        EXPECT_EQ(RecordNames(RecordFolder()).size(), same ? 0u : 1u);
        std::filesystem::remove_all(RecordFolder());
    }
    fat.Unmount();
}

// The digest a file moved aside is known by is SHA-256 as sha256sum gives
// it: empty, within one block, across the padding's edge and over several
// reads.
TEST_F(Records, TheContentsAreTheSizeAndTheSha256OfTheBytes) {
    std::string longer(200000, '\0');
    for (size_t i = 0; i < longer.size(); ++i) {
        longer[i] = static_cast<char>(i * 7 + i / 251);
    }
    for (const std::string& bytes :
         {std::string(), std::string("abc"), std::string(56, 'x'), std::string(64, 'y'), longer}) {
        SCOPED_TRACE(bytes.size());
        WriteFile(u"C:\\files\\f.bin", bytes);
        std::string sum;
        ASSERT_EQ(scx_test::RunHostCommand("sha256sum '" + Host(u"C:\\files\\f.bin") + "'", &sum),
                  0);
        HANDLE file = nullptr;
        ASSERT_EQ(PlatOpenFile(&file, u"C:\\files\\f.bin", FILE_READ_DATA | SYNCHRONIZE,
                               FILE_SHARE_VALID_FLAGS, FILE_OPEN),
                  STATUS_SUCCESS);
        plat::Contents contents{};
        EXPECT_EQ(plat::ContentsOf(file, &contents), STATUS_SUCCESS);
        NtClose(file);
        EXPECT_EQ(contents.size, static_cast<LONGLONG>(bytes.size()));
        std::string hex;
        for (const uint8_t byte : contents.digest) {
            constexpr char kDigits[] = "0123456789abcdef";
            hex += kDigits[byte >> 4];
            hex += kDigits[byte & 15];
        }
        EXPECT_EQ(hex, sum.substr(0, 64));
    }
}

// The checksum records carry is CRC-32C (Castagnoli), its published check
// value among them.
TEST(RecordChecksum, IsCrc32c) {
    const auto crc = [](const std::string& text) {
        return plat::record::Crc32c(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    EXPECT_EQ(crc(""), 0u);
    EXPECT_EQ(crc("123456789"), 0xE3069283u);
    EXPECT_EQ(crc(std::string(32, '\0')), 0x8A9136AAu);
}

// A made record holds its file's contents once its bytes are final: it
// reads back as it was written, with them or without; one of the format
// before (no contents) still reads, as knowing none; and any byte changed,
// one cut off or one added is told as damage.
TEST(RecordFormat, AMadeRecordKeepsItsFilesContentsAndEveryDamageIsSeen) {
    const std::u16string path = u"\\??\\D:\\files\\" + WorkName(0xC);
    const auto pathBytes = static_cast<uint32_t>(path.size() * 2);
    for (const bool withContents : {false, true}) {
        SCOPED_TRACE(withContents);
        plat::record::Made made{};
        made.file = {0x1234, 0x5678, false};
        made.folder = 0x42;
        made.volume = {0xCAFEF00D, true};
        made.contentsKnown = withContents;
        made.contents.size = withContents ? 6016 : 0;
        for (size_t i = 0; withContents && i < sizeof made.contents.digest; ++i) {
            made.contents.digest[i] = static_cast<uint8_t>(0x5A + i);
        }
        std::string bytes(plat::record::MadeLength(pathBytes), '\0');
        auto* data = reinterpret_cast<uint8_t*>(bytes.data());
        plat::record::EncodeMade(made, path.data(), pathBytes, data);
        EXPECT_EQ(bytes.substr(0, 8), "ScxMade6");
        plat::record::Record said{};
        ASSERT_EQ(plat::record::Decode(data, bytes.size(), &said),
                  plat::record::Decoded::kWellFormed);
        ASSERT_EQ(said.kind, plat::record::Kind::kMade);
        EXPECT_EQ(said.made.file.id, made.file.id);
        EXPECT_EQ(said.made.file.created, made.file.created);
        EXPECT_EQ(said.made.folder, made.folder);
        EXPECT_EQ(said.made.volume.serial, made.volume.serial);
        EXPECT_EQ(said.made.contentsKnown, withContents);
        EXPECT_EQ(std::memcmp(&said.made.contents, &made.contents, sizeof made.contents), 0);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data + said.made.path.at),
                                 said.made.path.units),
                  path);
        // The contents set afterwards, as a heal sets them: the same record.
        if (withContents) {
            std::string later(bytes.size(), '\0');
            plat::record::Made bare = made;
            bare.contentsKnown = false;
            bare.contents = {};
            plat::record::EncodeMade(bare, path.data(), pathBytes,
                                     reinterpret_cast<uint8_t*>(later.data()));
            plat::record::SetMadeContents(reinterpret_cast<uint8_t*>(later.data()),
                                          static_cast<uint32_t>(later.size()), made.contents);
            EXPECT_EQ(later, bytes);
        }
        std::vector<std::string> damaged = {bytes.substr(0, bytes.size() - 2),
                                            bytes.substr(0, bytes.size() - 1), bytes + "x",
                                            bytes.substr(0, 40)};
        for (size_t at = 0; at < bytes.size(); ++at) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ 0x10);
            damaged.push_back(changed);
        }
        for (const std::string& record : damaged) {
            plat::record::Record none{};
            EXPECT_NE(plat::record::Decode(reinterpret_cast<const uint8_t*>(record.data()),
                                           record.size(), &none),
                      plat::record::Decoded::kWellFormed)
                << record.size();
        }
        // The format before, sealed without the contents.
        std::string earlier = "ScxMade5" + bytes.substr(8, 40) + bytes.substr(88);
        Reseal(&earlier);
        ASSERT_EQ(plat::record::Decode(reinterpret_cast<const uint8_t*>(earlier.data()),
                                       earlier.size(), &said),
                  plat::record::Decoded::kWellFormed);
        EXPECT_FALSE(said.made.contentsKnown);
        EXPECT_EQ(said.made.file.id, made.file.id);
        EXPECT_EQ(said.made.folder, made.folder);
    }
}

// A record the program does not own on the host (another user's, in a
// folder that someone else could write) is never acted on, nor removed,
// whatever owner a descriptor stored with it names, nor is one renamed:
// each run tells it, with its owner. A run that has nothing recorded
// touches nothing.
TEST_F(Records, OnlyTheProgramsOwnRecordsAreActedOn) {
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_FALSE(scx_test::HostPathExists(RecordFolder()));
    // Named as the host names it, where the host's owner counts.
    const std::u16string owner = u"uid " + scx_test::Wide(std::to_string(kOtherUser));
    for (const bool storedAdministrators : {false, true}) {
        SCOPED_TRACE(storedAdministrators ? "stored owner Administrators" : "host owner only");
        const std::u16string victim = u"C:\\files\\" + WorkName(7);
        MakeAndDie(victim, true, "the victim");
        const std::vector<std::string> made = RecordNames(RecordFolder());
        ASSERT_EQ(made.size(), 1u);
        if (storedAdministrators) {
            const std::u16string record =
                u"C:\\ZamtorTemp\\Records\\" + std::u16string(made[0].begin(), made[0].end());
            ASSERT_EQ(SetFileSecurity(record, {{false, FILE_ALL_ACCESS, EveryoneSid()}},
                                      AdministratorsSid()),
                      STATUS_SUCCESS);
        }
        ASSERT_EQ(
            chown((RecordFolder() + "/" + made[0]).c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
        // A second one of the account's, renamed.
        ASSERT_TRUE(std::filesystem::copy_file(RecordFolder() + "/" + made[0],
                                               RecordFolder() + "/moved.rec"));
        ASSERT_EQ(
            chown((RecordFolder() + "/moved.rec").c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
        std::vector<std::string> kept = RecordNames(RecordFolder());
        std::sort(kept.begin(), kept.end());
        for (int run = 0; run < 2; ++run) {
            Told told;
            PlatRemoveRecordedFiles(Told::Tell, &told);
            EXPECT_EQ(ReadFile(victim), "the victim");
            std::vector<std::string> left = RecordNames(RecordFolder());
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, kept);
            EXPECT_EQ(told.reasons, std::vector<PlatWaitReason>(2, kPlatWaitOtherOwner));
            EXPECT_EQ(told.owners, std::vector<std::u16string>(2, owner));
            std::vector<std::u16string> files;
            for (const auto& [kind, file] : told.waits) {
                files.push_back(file);
            }
            std::sort(files.begin(), files.end());
            EXPECT_EQ(files, (std::vector<std::u16string>{
                                 u"C:\\ZamtorTemp\\Records\\" + scx_test::Wide(made[0]),
                                 u"C:\\ZamtorTemp\\Records\\moved.rec"}));
        }
        ASSERT_TRUE(std::filesystem::remove(RecordFolder() + "/" + made[0]));
        ASSERT_TRUE(std::filesystem::remove(RecordFolder() + "/moved.rec"));
        ASSERT_TRUE(std::filesystem::remove(Host(victim)));
    }
}

// Under any umask the records' folder and the records are the program's
// alone, and a record, closed, is gone. A record of a made file names one
// by a name the program gives its own files: any other is not recorded.
// What each call on a record wrote to the records, and what it flushed.
struct RecordWrites {
    std::vector<std::pair<StandInOp, std::u16string>> events;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        if ((event.op == StandInOp::Create || event.op == StandInOp::Write ||
             event.op == StandInOp::Flush) &&
            event.path.find(u"\\ZamtorTemp\\Records") != std::u16string_view::npos) {
            static_cast<RecordWrites*>(context)->events.emplace_back(event.op, event.path);
        }
        return STATUS_SUCCESS;
    }
    // The first record made or written and not flushed through itself (and,
    // made, through its folder after) by the call's end; empty if none.
    std::string Unflushed() const {
        for (size_t i = 0; i < events.size(); ++i) {
            const auto& [op, path] = events[i];
            if (op == StandInOp::Flush || !path.ends_with(u".rec")) {
                continue;
            }
            const auto own = std::find(events.begin() + static_cast<ptrdiff_t>(i), events.end(),
                                       std::pair{StandInOp::Flush, path});
            const auto folder = std::find(
                own, events.end(), std::pair{StandInOp::Flush, path.substr(0, path.rfind(u'\\'))});
            if (own == events.end() || (op == StandInOp::Create && folder == events.end())) {
                return (op == StandInOp::Create ? "made " : "written ") + scx_test::Narrow(path);
            }
        }
        return "";
    }
};

// A record guards the step that follows its call only once it is on the
// disk: each call that makes or writes one returns with it flushed through
// itself, and a new one's name through its folder.
TEST_F(Records, EachRecordIsOnTheDiskWhenItsCallReturns) {
    const std::u16string first = u"C:\\files\\" + WorkName(0xB);
    const std::u16string second = u"C:\\files\\" + WorkName(0xC);
    PlatRecord* record = nullptr;
    HANDLE file = nullptr;
    const struct {
        const char* call;
        std::function<NTSTATUS()> make;
    } calls[] = {
        {"a new record", [&] { return PlatRecordPath(&record, first.c_str()); }},
        {"its path changed", [&] { return PlatRecordPath(&record, second.c_str()); }},
        {"the made file's id",
         [&] {
             const NTSTATUS made = PlatOpenFile(
                 &file, second.c_str(), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, 0, FILE_CREATE);
             return NT_SUCCESS(made) ? PlatRecordFileId(record, file) : made;
         }},
        {"the made file's contents", [&] { return PlatRecordFileContents(record, file); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.call);
        RecordWrites writes;
        StandInSetFaultHook(RecordWrites::Hook, &writes);
        const NTSTATUS status = c.make();
        StandInSetFaultHook(nullptr, nullptr);
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_FALSE(writes.events.empty());
        EXPECT_EQ(writes.Unflushed(), "");
    }
    NtClose(file);
    PlatKeepRecord(&record);
}

TEST_F(Records, RecordsAreTheProgramsAlone) {
    const mode_t saved = umask(0);
    PlatRecord* record = nullptr;
    for (const char16_t* other : {u"C:\\files\\a.heal", u"C:\\files\\zamtor0123.heal",
                                  u"C:\\files\\zamtor0123456789ABCDEF.orig", u"C:\\"}) {
        EXPECT_EQ(PlatRecordPath(&record, other), STATUS_OBJECT_NAME_INVALID)
            << scx_test::Narrow(other);
        EXPECT_EQ(record, nullptr);
    }
    const std::u16string made = u"C:\\files\\" + WorkName(0xA);
    ASSERT_EQ(PlatRecordPath(&record, made.c_str()), STATUS_SUCCESS);
    umask(saved);
    struct stat folder {};
    ASSERT_EQ(stat(RecordFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    const std::vector<std::string> names = RecordNames(RecordFolder());
    ASSERT_EQ(names.size(), 1u);
    struct stat file {};
    ASSERT_EQ(stat((RecordFolder() + "/" + names[0]).c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(file.st_gid, getegid());
    const std::string bytes = scx_test::ReadHostFile(RecordFolder() + "/" + names[0]);
    EXPECT_EQ(bytes.substr(0, 8), "ScxMade6");
    EXPECT_EQ(bytes.substr(kSealBytes + 8, 16), std::string(16, '\0'));
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + kLengthAt, sizeof length);
    EXPECT_EQ(length, bytes.size());
    std::string zeroed = bytes;
    std::memset(zeroed.data() + kChecksumAt, 0, 4);
    uint32_t checksum = 0;
    std::memcpy(&checksum, bytes.data() + kChecksumAt, sizeof checksum);
    EXPECT_EQ(checksum,
              plat::record::Crc32c(reinterpret_cast<const uint8_t*>(zeroed.data()), zeroed.size()));
    LONGLONG folderId = 0;
    ASSERT_EQ(PlatGetFileId(u"C:\\files", &folderId), STATUS_SUCCESS);
    EXPECT_EQ(bytes.substr(kSealBytes + 24, 8),
              std::string(reinterpret_cast<const char*>(&folderId), 8));
    // The disk's serial number, where its file system tells one.
    alignas(FILE_FS_VOLUME_INFORMATION) uint8_t volume[64] = {};
    HANDLE files = nullptr;
    ASSERT_EQ(PlatOpenFile(&files, u"C:\\files", FILE_LIST_DIRECTORY, FILE_SHARE_VALID_FLAGS,
                           FILE_OPEN | kPlatOpenDirectory),
              STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    const NTSTATUS told =
        NtQueryVolumeInformationFile(files, &io, volume, sizeof volume, FileFsVolumeInformation);
    NtClose(files);
    ULONG serial = 0;
    std::memcpy(&serial, volume + 8, sizeof serial);
    // A disk that tells no serial number (0) is not known by it.
    const bool known = (NT_SUCCESS(told) || told == STATUS_BUFFER_OVERFLOW) && serial != 0;
    EXPECT_EQ(bytes.substr(kSealBytes + 36, 4), std::string(known ? "\1\0\0\0" : "\0\0\0\0", 4));
    if (known) {
        EXPECT_EQ(bytes.substr(kSealBytes + 32, 4),
                  std::string(reinterpret_cast<const char*>(volume + 8), 4));
    }
    // No contents until the file's bytes are final.
    EXPECT_EQ(bytes.substr(kSealBytes + 40, 40), std::string(40, '\0'));
    const std::u16string path(reinterpret_cast<const char16_t*>(bytes.data() + kSealBytes + 80),
                              (bytes.size() - kSealBytes - 80) / 2);
    EXPECT_EQ(path, u"\\??\\" + made);
    // Nothing was made at the path: the record is done with when closed.
    PlatCloseRecord(&record);
    EXPECT_EQ(record, nullptr);
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
}

// What a run killed right after it opened a file up leaves: the grant
// made and its record, which holds the file's id and creation time, its
// folder's id, its size and last write time, its own owner and DACL and its
// path. The file is C:\files\a.exe, whose one entry lets everyone in but not
// to read; another user's with `otherOwner`, so the grant takes ownership.
class Grants : public Records {
protected:
    std::vector<uint8_t> PutShut(bool otherOwner) {
        WriteFile(u"C:\\files\\a.exe", "the file's own bytes");
        EXPECT_EQ(
            SetFileSecurity(u"C:\\files\\a.exe",
                            {{false, FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE, EveryoneSid()}},
                            otherOwner ? OtherUserSid() : std::vector<uint8_t>{}),
            STATUS_SUCCESS);
        EXPECT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\a.exe"));
        return FileOwnerAndDacl(u"C:\\files\\a.exe");
    }
    void GrantAndDie() { GrantAndDieOn(u"C:\\files\\a.exe"); }
};

// The record of a grant is on the disk before the grant, and holds all the
// next run needs: the file's own owner and DACL byte for byte among it. The
// grant undone, the record goes.
TEST_F(Grants, AGrantIsRecordedBeforeItIsMadeAndTheRecordGoesWithItsUndo) {
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    const std::vector<uint8_t> own = PutShut(false);
    GrantAndDie();
    const std::vector<std::string> names = RecordNames(RecordFolder());
    ASSERT_EQ(names.size(), 1u);
    const std::string whole = scx_test::ReadHostFile(RecordFolder() + "/" + names[0]);
    ASSERT_GT(whole.size(), kSealBytes + 64);
    EXPECT_EQ(whole.substr(0, 8), "ScxGrnt3");
    // Past its length and checksum, the fields as they are laid out.
    const std::string bytes = whole.substr(0, 8) + whole.substr(8 + kSealBytes);
    LONGLONG id = 0;
    LONGLONG folderId = 0;
    ASSERT_EQ(PlatGetFileId(u"C:\\files\\a.exe", &id), STATUS_SUCCESS);
    ASSERT_EQ(PlatGetFileId(u"C:\\files", &folderId), STATUS_SUCCESS);
    EXPECT_EQ(bytes.substr(8, 8), std::string(reinterpret_cast<const char*>(&id), 8));
    EXPECT_EQ(bytes.substr(24, 8), std::string(reinterpret_cast<const char*>(&folderId), 8));
    const LONGLONG size = 20;
    EXPECT_EQ(bytes.substr(32, 8), std::string(reinterpret_cast<const char*>(&size), 8));
    ULONG descriptorBytes = 0;
    std::memcpy(&descriptorBytes, bytes.data() + 48, sizeof descriptorBytes);
    ASSERT_LE(64 + descriptorBytes, bytes.size());
    // A scan's grant leaves the attributes as they are: none are recorded.
    EXPECT_EQ(bytes[60] & 2, 0);
    EXPECT_EQ(bytes.substr(64, own.size()), std::string(own.begin(), own.end()));
    const std::u16string path(
        reinterpret_cast<const char16_t*>(bytes.data() + 64 + descriptorBytes),
        (bytes.size() - 64 - descriptorBytes) / 2);
    EXPECT_EQ(path, u"\\??\\C:\\files\\a.exe");
    EXPECT_NE(FileOwnerAndDacl(u"C:\\files\\a.exe"), own);  // opened up

    ASSERT_TRUE(std::filesystem::remove(RecordFolder() + "/" + names[0]));
    PlatFileGrant grant{};
    ASSERT_EQ(PlatGrantFileAccess(&grant, scx_test::Placed(u"C:\\files\\a.exe"), &id, GENERIC_READ),
              STATUS_SUCCESS);
    EXPECT_EQ(RecordNames(RecordFolder()).size(), 1u);
    EXPECT_EQ(PlatUndoFileGrant(&grant), STATUS_SUCCESS);
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
}

// A grant whose record cannot be written is not made: the records' folder
// is a file here.
TEST_F(Grants, AGrantThatCannotBeRecordedIsNotMade) {
    const std::vector<uint8_t> own = PutShut(false);
    WriteFile(u"C:\\ZamtorTemp", "not a folder");
    PlatFileGrant grant{};
    EXPECT_NE(
        PlatGrantFileAccess(&grant, scx_test::Placed(u"C:\\files\\a.exe"), nullptr, GENERIC_READ),
        STATUS_SUCCESS);
    EXPECT_EQ(grant.file, nullptr);
    EXPECT_EQ(FileOwnerAndDacl(u"C:\\files\\a.exe"), own);
}

// Refuses what is written in the records' folder as a full disk does.
NTSTATUS RecordsDiskFull(void*, const StandInFaultEvent& event) {
    return (event.op == StandInOp::Create || event.op == StandInOp::Write) &&
                   event.path.find(u"\\Records\\") != std::u16string_view::npos
               ? STATUS_DISK_FULL
               : STATUS_SUCCESS;
}

// A record that cannot be written because C:, which holds the records, is
// full says so, apart from the disk of the file it is for being full, and
// what it guards is not done.
TEST_F(Grants, ARecordRefusedByAFullCSaysSo) {
    const std::vector<uint8_t> own = PutShut(false);
    PlatFileGrant grant{};
    StandInSetFaultHook(RecordsDiskFull, nullptr);
    EXPECT_EQ(
        PlatGrantFileAccess(&grant, scx_test::Placed(u"C:\\files\\a.exe"), nullptr, GENERIC_READ),
        STATUS_LOG_FILE_FULL);
    PlatRecord* record = nullptr;
    EXPECT_EQ(PlatRecordPath(&record, u"C:\\files\\zamtor0123456789ABCDEF.heal"),
              STATUS_LOG_FILE_FULL);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(record, nullptr);
    EXPECT_EQ(grant.file, nullptr);
    EXPECT_EQ(FileOwnerAndDacl(u"C:\\files\\a.exe"), own);
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
}

// The next run gives a file a kill left opened up its own owner and DACL
// back, its owner given back too where the grant took it; a file that has
// them already is left as it is, and its record goes. A file gone and
// another file at the name are left as they are too, and the record goes
// with its work undone, which the run says; a folder out of reach keeps
// its record, and the run says it waits.
TEST_F(Grants, TheNextRunGivesAFileLeftOpenedUpItsOwnBack) {
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    enum class Then { kLeft, kOwnBack, kGone, kAnother, kFolderAway };
    struct Case {
        const char* what;
        bool otherOwner;
        Then then;
    };
    const Case cases[] = {
        {"opened up", false, Then::kLeft},
        {"another user's, taken over", true, Then::kLeft},
        {"its own back already", false, Then::kOwnBack},
        {"gone", false, Then::kGone},
        {"another file at its name", false, Then::kAnother},
        {"its folder away", true, Then::kFolderAway},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(Host(u"C:\\files"));
        std::filesystem::remove_all(Host(u"C:\\away"));
        std::filesystem::remove_all(RecordFolder());
        ASSERT_TRUE(std::filesystem::create_directory(Host(u"C:\\files")));
        const std::vector<uint8_t> own = PutShut(c.otherOwner);
        GrantAndDie();
        ASSERT_EQ(RecordNames(RecordFolder()).size(), 1u);
        std::vector<uint8_t> expected = own;
        if (c.then == Then::kOwnBack) {
            ASSERT_EQ(SetFileSecurity(
                          u"C:\\files\\a.exe",
                          {{false, FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE, EveryoneSid()}}),
                      STATUS_SUCCESS);
            ASSERT_EQ(FileOwnerAndDacl(u"C:\\files\\a.exe"), own);
        } else if (c.then == Then::kGone) {
            ASSERT_TRUE(std::filesystem::remove(Host(u"C:\\files\\a.exe")));
        } else if (c.then == Then::kAnother) {
            ASSERT_TRUE(std::filesystem::remove(Host(u"C:\\files\\a.exe")));
            WriteFile(u"C:\\files\\a.exe", "the file's own bytes");
            ASSERT_EQ(SetFileSecurity(u"C:\\files\\a.exe", {{false, GENERIC_ALL, EveryoneSid()}}),
                      STATUS_SUCCESS);
            expected = FileOwnerAndDacl(u"C:\\files\\a.exe");
        } else if (c.then == Then::kFolderAway) {
            std::filesystem::rename(Host(u"C:\\files"), Host(u"C:\\away"));
        }
        Told told;
        PlatRemoveRecordedFiles(Told::Tell, &told);
        if (c.then == Then::kFolderAway) {
            EXPECT_EQ(RecordNames(RecordFolder()).size(), 1u);
            ASSERT_EQ(told.waits.size(), 1u);
            EXPECT_EQ(told.waits[0].first, kPlatRecordGrant);
            EXPECT_EQ(told.waits[0].second, u"C:\\files\\a.exe");
            // Back where it was, it gets its own back from the next run.
            std::filesystem::rename(Host(u"C:\\away"), Host(u"C:\\files"));
            PlatRemoveRecordedFiles(nullptr, nullptr);
        } else if (c.then == Then::kGone || c.then == Then::kAnother) {
            ASSERT_EQ(told.waits.size(), 1u);
            EXPECT_EQ(told.waits[0].first, kPlatRecordGrant);
            EXPECT_EQ(told.waits[0].second, u"C:\\files\\a.exe");
            EXPECT_EQ(told.reasons[0], kPlatWaitFileGone);
            EXPECT_TRUE(told.ended[0]);
        } else {
            EXPECT_TRUE(told.waits.empty());
        }
        EXPECT_TRUE(RecordNames(RecordFolder()).empty());
        if (c.then != Then::kGone) {
            EXPECT_EQ(FileOwnerAndDacl(u"C:\\files\\a.exe"), expected);
            EXPECT_EQ(ReadFile(u"C:\\files\\a.exe"), "the file's own bytes");
        }
    }
}

// Only records are acted on, and every record passed over is told: a file
// of another name without a record's mark (a README) stays unsaid; a
// record of another release's format stays, told; one renamed, or whose
// mark or bytes are damaged or cut short, stays, is not acted on, and is
// told as damaged; a record left empty (a kill before its first write)
// goes, told.
TEST_F(Records, OnlyRecordsAreActedOnAndEachPassedOverIsTold) {
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ASSERT_EQ(PlatPrepareOwnFolders(&wrong, &status), kPlatFolderOk);
    WriteFile(u"C:\\files\\old.heal", "");
    const std::string names = Units(u"\\??\\C:\\files\\old.heal");
    struct Case {
        const char* name;
        std::string content;
        bool goes;
        PlatWaitReason told;  // kPlatWaitNone: nothing
    };
    const Case cases[] = {
        {"README.txt", "What these files are.", false, kPlatWaitNone},
        {"0123456789ABCDEF.rec", "ScxMade1" + std::string(16, '\0') + names, false,
         kPlatWaitOtherFormat},
        {"0123456789ABCDE3.rec", "ScxGrnt0" + std::string(48, '\0') + names, false,
         kPlatWaitOtherFormat},
        {"0123456789ABCDE4.rec", "ScxMade9" + std::string(40, '\0') + names, false,
         kPlatWaitOtherFormat},
        {"0123456789abcdef.rec", "ScxMade2" + std::string(16, '\0') + names, false,
         kPlatWaitDamaged},
        {"notes.rec", "ScxMade2" + std::string(16, '\0') + names, false, kPlatWaitDamaged},
        {"0123456789ABCDE0.rec", "", true, kPlatWaitEmptied},
        {"0123456789ABCDE1.rec", "ScxMade2", false, kPlatWaitDamaged},
        {"0123456789ABCDE2.rec", "ScxGrnt1" + std::string(48, '\0') + names, false,
         kPlatWaitDamaged},
        {"0123456789ABCDE5.rec", "ScxMbde2" + std::string(16, '\0') + names, false,
         kPlatWaitDamaged},
        {"0123456789ABCDE6.rec", "What these files are.", false, kPlatWaitDamaged},
        {"0123456789ABCDE7.rec", "Scx", false, kPlatWaitDamaged},
    };
    for (const Case& c : cases) {
        const std::string host = RecordFolder() + "/" + c.name;
        scx_test::WriteHostFile(host, c.content);
        ASSERT_EQ(chmod(host.c_str(), 0600), 0);
    }
    Told told;
    PlatRemoveRecordedFiles(Told::Tell, &told);
    std::vector<std::pair<std::u16string, PlatWaitReason>> said;
    for (size_t i = 0; i < told.waits.size(); ++i) {
        EXPECT_EQ(told.ended[i], told.reasons[i] == kPlatWaitEmptied);
        said.emplace_back(told.waits[i].second, told.reasons[i]);
    }
    std::sort(said.begin(), said.end());
    std::vector<std::pair<std::u16string, PlatWaitReason>> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scx_test::HostPathExists(RecordFolder() + "/" + c.name), !c.goes);
        if (c.told != kPlatWaitNone) {
            expected.emplace_back(u"C:\\ZamtorTemp\\Records\\" + scx_test::Wide(c.name), c.told);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(said, expected);
    EXPECT_TRUE(Exists(u"C:\\files\\old.heal"));
}

// A file named as a work copy is the program's only while a record it
// keeps names it (a live run's, or an ended run's that waits): not for its
// name, a lock anyone can take on it, or a record of another file. The
// record played back, it is no longer the program's.
TEST_F(Records, AFileIsTheProgramsCopyOnlyByARecordThatNamesIt) {
    const std::u16string live = u"C:\\files\\zamtor0123456789ABCDE0.heal";
    const std::u16string other = u"C:\\files\\zamtor0123456789ABCDE1.heal";
    const std::u16string locked = u"C:\\files\\zamtor0123456789ABCDEF.orig";
    const std::u16string ended = u"C:\\files\\zamtor0123456789ABCDE2.heal";
    MakeAndDie(ended, true, "half healed");
    WriteFile(other, "mine");
    WriteFile(locked, "mine");
    scx_test::LiveHeal run(live);
    ASSERT_TRUE(run.made());
    const int held = open(Host(locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    EXPECT_TRUE(PlatIsRecordedWorkFile(live.c_str()));
    EXPECT_FALSE(PlatIsRecordedWorkFile(other.c_str()));
    EXPECT_FALSE(PlatIsRecordedWorkFile(locked.c_str()));
    EXPECT_TRUE(PlatIsRecordedWorkFile(ended.c_str()));
    // What the live run holds is still its own after the look.
    EXPECT_EQ(RecordNames(RecordFolder()).size(), 2u);

    close(held);
    run.End();
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_FALSE(PlatIsRecordedWorkFile(live.c_str()));
    EXPECT_FALSE(Exists(live));
    EXPECT_FALSE(Exists(ended));
}

// A file a record names that another program holds open keeps its record,
// and each run says it waits for that; let go, the next run removes it.
TEST_F(Records, AFileHeldOpenByAnotherProgramWaitsAndIsSaid) {
    const std::u16string copy = u"C:\\files\\zamtor0123456789ABCDEF.heal";
    MakeAndDie(copy, true, "half healed");
    const int held = open(Host(copy).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH | LOCK_NB), 0);
    for (int run = 0; run < 2; ++run) {
        Told told;
        PlatRemoveRecordedFiles(Told::Tell, &told);
        ASSERT_EQ(told.reasons.size(), 1u);
        EXPECT_EQ(told.reasons[0], kPlatWaitInUse);
        EXPECT_EQ(told.waits[0].second, copy);
        EXPECT_TRUE(Exists(copy));
        EXPECT_EQ(RecordNames(RecordFolder()).size(), 1u);
    }
    close(held);
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_FALSE(Exists(copy));
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
}

// A backlog a killed run left (here 300 files it made, a heal's work copy
// among them) is cleared in one run: the records' folder is listed to its
// end before any record is played back.
TEST_F(Records, ABacklogOfRecordsIsClearedInOneRun) {
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
        const std::u16string path = u"C:\\files\\" + WorkName(static_cast<unsigned>(i));
        PlatRecord* record = nullptr;
        HANDLE file = nullptr;
        ASSERT_EQ(PlatRecordPath(&record, path.c_str()), STATUS_SUCCESS);
        ASSERT_EQ(PlatOpenFile(&file, path.c_str(), GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, 0,
                               FILE_CREATE),
                  STATUS_SUCCESS);
        ASSERT_EQ(PlatRecordFileId(record, file), STATUS_SUCCESS);
        NtClose(file);
        PlatKeepRecord(&record);  // as a kill leaves it
    }
    ASSERT_EQ(RecordNames(RecordFolder()).size(), static_cast<size_t>(kFiles));
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(Host(u"C:\\files")));
}

// Fails the step `*context` (a read, an open) of every record.
NTSTATUS RecordsUnreadable(void* context, const StandInFaultEvent& event) {
    return event.op == *static_cast<const StandInOp*>(context) &&
                   event.path.find(u"\\Records\\") != std::u16string_view::npos &&
                   event.path.ends_with(u".rec")
               ? STATUS_IO_DEVICE_ERROR
               : STATUS_SUCCESS;
}

// The bytes of a record of an earlier format: the current one without its
// length and checksum, under the earlier mark.
std::string Unsealed(const std::string& sealed, const char* magic) {
    return magic + sealed.substr(8 + kSealBytes);
}

// Refuses every deletion of a file of the folder, never of a record.
NTSTATUS DeletionsRefused(void*, const StandInFaultEvent& event) {
    return event.op == StandInOp::Delete &&
                   event.path.find(u"\\files\\") != std::u16string_view::npos
               ? STATUS_ACCESS_DENIED
               : STATUS_SUCCESS;
}

// A record cut short, grown or changed anywhere (records of every kind, as
// the program writes them), and one of an earlier format, which carries no
// checksum, whose names are not what they must be (a file moved aside to its
// own name, or to a name that is not the program's; a made file that is not
// the program's, empty and its account's as a copy cut short is; a path
// with a NUL in it; a descriptor that is none), and a spoiled file named
// with no folder: none is acted on, each is
// kept and told as damaged. One that cannot be read now is kept, and told,
// and acted on once it can be read.
TEST_F(Records, ARecordDamagedOrNamingWhatItCannotIsKeptToldAndNotActedOn) {
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    const std::u16string copy = u"C:\\files\\" + WorkName(0xC);
    scx_test::FolderState files = {{scx_test::kAsideName, "the file"},
                                   {"c.heal", "its copy"},
                                   {"canary.txt", ""},
                                   {"chess.exe", "a game"}};
    scx_test::WriteFolderState(Host(u"C:\\files"), files);
    files[scx_test::Narrow(copy.substr(9))] = "";
    // Records of each kind as the program writes them: the file moved aside,
    // the copy made, and a grant (the game opened up).
    ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(u"C:\\files", u"C:\\files\\c.heal",
                                                      FILE_ATTRIBUTE_ARCHIVE, u"A~1.EXE"));
    MakeAndDie(copy, true, "", true);
    ASSERT_EQ(
        SetFileSecurity(u"C:\\files\\chess.exe",
                        {{false, FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE, EveryoneSid()}}),
        STATUS_SUCCESS);
    const std::vector<uint8_t> game = FileOwnerAndDacl(u"C:\\files\\chess.exe");
    ASSERT_NO_FATAL_FAILURE(GrantAndDieOn(u"C:\\files\\chess.exe"));
    ASSERT_EQ(
        SetFileSecurity(u"C:\\files\\chess.exe",
                        {{false, FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE, EveryoneSid()}}),
        STATUS_SUCCESS);
    // A file spoiled, its deletion refused.
    WriteFile(u"C:\\files\\evil.exe", "MZ evil");
    StandInSetFaultHook(DeletionsRefused, nullptr);
    EXPECT_EQ(PlatDeleteFile(u"C:\\files\\evil.exe"), STATUS_CANNOT_DELETE);
    StandInSetFaultHook(nullptr, nullptr);
    files["evil.exe"] = std::string(2, '\0') + " evil";
    std::vector<std::string> written;
    for (const std::string& name : RecordNames(RecordFolder())) {
        written.push_back(scx_test::ReadHostFile(RecordFolder() + "/" + name));
        ASSERT_TRUE(std::filesystem::remove(RecordFolder() + "/" + name));
    }
    ASSERT_EQ(written.size(), 4u);
    std::sort(written.begin(), written.end());  // ScxAsid6, ScxGrnt3, ScxMade6, ScxSpol1
    const std::string& aside = written[0];
    ASSERT_EQ(aside.substr(0, 8), "ScxAsid6");
    ASSERT_EQ(written[3].substr(0, 8), "ScxSpol1");
    // The copy's record holds its contents, as a heal's holds them once its
    // bytes are final.
    plat::record::Record copyRecord{};
    ASSERT_EQ(plat::record::Decode(reinterpret_cast<const uint8_t*>(written[2].data()),
                                   written[2].size(), &copyRecord),
              plat::record::Decoded::kWellFormed);
    EXPECT_TRUE(copyRecord.made.contentsKnown);
    EXPECT_EQ(copyRecord.made.contents.size, 0);
    const std::string name = Units(u"\\??\\C:\\files\\a.exe");

    std::vector<std::string> damaged;
    for (const std::string& record : written) {
        damaged.push_back(record.substr(0, record.size() - 2));  // cut short
        damaged.push_back(record.substr(0, record.size() - 4));
        damaged.push_back(record + std::string("\x3E\x8F", 2));  // grown
        for (const size_t at : {size_t{8}, size_t{12}, size_t{17}, size_t{40}, record.size() / 2,
                                record.size() - 1}) {
            std::string changed = record;
            changed[at] = static_cast<char>(changed[at] ^ 0x20);
            damaged.push_back(changed);
        }
    }
    // Earlier formats, which hold no checksum, checked for the names they
    // hold: moved aside to its own name; moved aside to a name not the
    // program's, without contents; a made file of a name not the program's,
    // without an id.
    const std::string earlier = Unsealed(aside, "ScxAsid5");
    const size_t paths = kPathsAt - kSealBytes;
    damaged.push_back(earlier.substr(0, paths) + name + std::string(2, '\0') + name);
    std::string noContents = earlier.substr(0, paths);
    noContents[kFlagsAt - kSealBytes] &= ~0x4;
    damaged.push_back(noContents + Units(u"\\??\\C:\\files\\canary.txt") + std::string(2, '\0') +
                      Units(u"\\??\\C:\\files\\chess.exe"));
    damaged.push_back("ScxMade4" + std::string(32, '\0') + Units(u"\\??\\C:\\files\\canary.txt"));
    // A path with a NUL in it; bytes after a moved file's second path; a
    // descriptor that is none.
    damaged.push_back("ScxMade4" + std::string(32, '\0') + Units(copy).substr(0, 10) +
                      std::string(2, '\0') + Units(copy).substr(10));
    damaged.push_back(earlier + Units(std::u16string(1, u'\0')) + Units(u"x"));
    // A spoiled file named with no folder.
    std::string noFolder = written[3].substr(0, kSealBytes + 40) + Units(u"evil.exe");
    Reseal(&noFolder);
    damaged.push_back(noFolder);
    damaged.push_back("ScxGrnt2" + std::string(40, '\0') + std::string("\x40\0\0\0", 4) +
                      std::string(12, '\0') + std::string(20, '\1') + name);
    std::vector<std::string> names;
    for (size_t i = 0; i < damaged.size(); ++i) {
        char file[24];
        std::snprintf(file, sizeof file, "%016zX.rec", i);
        names.push_back(file);
        scx_test::WriteHostFile(RecordFolder() + "/" + file, damaged[i]);
        ASSERT_EQ(chmod((RecordFolder() + "/" + file).c_str(), 0600), 0);
    }
    Told told;
    PlatRemoveRecordedFiles(Told::Tell, &told);
    EXPECT_EQ(scx_test::ReadFolderState(Host(u"C:\\files")), files);
    EXPECT_EQ(FileOwnerAndDacl(u"C:\\files\\chess.exe"), game);
    EXPECT_EQ(RecordNames(RecordFolder()).size(), damaged.size());
    EXPECT_EQ(told.reasons, std::vector<PlatWaitReason>(damaged.size(), kPlatWaitDamaged));
    for (const std::string& file : names) {
        ASSERT_TRUE(std::filesystem::remove(RecordFolder() + "/" + file));
    }

    // Whole, but unreadable or not to be opened for now: kept, and said.
    scx_test::WriteHostFile(RecordFolder() + "/" + names[0], aside);
    ASSERT_EQ(chmod((RecordFolder() + "/" + names[0]).c_str(), 0600), 0);
    for (StandInOp refused : {StandInOp::Read, StandInOp::Open}) {
        SCOPED_TRACE(static_cast<int>(refused));
        Told unread;
        StandInSetFaultHook(RecordsUnreadable, &refused);
        PlatRemoveRecordedFiles(Told::Tell, &unread);
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_EQ(RecordNames(RecordFolder()), std::vector<std::string>{names[0]});
        EXPECT_EQ(unread.reasons, std::vector<PlatWaitReason>{kPlatWaitUnreadable});
        EXPECT_EQ(ReadFile(u"C:\\files\\" + kAside), "the file");
    }
    // Readable again, it puts the file back.
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_EQ(ReadFile(u"C:\\files\\a.exe"), "the file");
    EXPECT_TRUE(RecordNames(RecordFolder()).empty());
}

}  // namespace
}  // namespace plat_test
