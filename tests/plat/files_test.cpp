// Files and folders: opening, enumerating, drive letters, copying, creating
// folders, attributes and deletion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "nt/posix/standin.h"
#include "tests/plat/fixture.h"
#include "tests/support/cut_points.h"

namespace {

using plat_test::Ace;
using plat_test::kShareAll;
using plat_test::PlatTest;
using scx_test::Narrow;

// Every entry an enumeration gives: full path and flags.
struct Entry {
    std::u16string path;
    std::u16string name;
    bool folder;
    bool read_only;
    bool operator<(const Entry& other) const { return path < other.path; }
};

std::vector<Entry> Enumerate(const char16_t* pattern) {
    std::vector<Entry> entries;
    DirEnumState state{};
    for (bool found = PlatFindFirst(&state, pattern); found; found = PlatFindNext(&state)) {
        entries.push_back({state.path, state.name, state.is_folder != 0, state.is_read_only != 0});
        EXPECT_LT(plat_test::kShareAll, 8u);
        EXPECT_LT(std::u16string(state.path).size(), state.capacity);
    }
    PlatFindClose(&state);
    PlatFindClose(&state);  // twice is harmless
    return entries;
}

class PlatFiles : public PlatTest {
protected:
    void SetUp() override {
        PlatTest::SetUp();
        ASSERT_EQ(mkdir(Host(u"C:\\dir").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(Host(u"C:\\dir\\sub").c_str(), 0755), 0);
        WriteFile(u"C:\\dir\\a.txt", "a");
        WriteFile(u"C:\\dir\\b.exe", "MZ");
        SetReadOnly(u"C:\\dir\\b.exe");
    }
    void SetReadOnly(std::u16string_view path) {
        EXPECT_EQ(SetAttributes(path, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
                  STATUS_SUCCESS);
    }
};

TEST_F(PlatFiles, OpenCreatesOpensAndTestsForExistence) {
    EXPECT_EQ(PlatOpenFile(nullptr, u"C:\\dir\\a.txt", SYNCHRONIZE, kShareAll, FILE_OPEN),
              STATUS_SUCCESS);
    EXPECT_EQ(PlatOpenFile(nullptr, u"C:\\dir\\none", SYNCHRONIZE, kShareAll, FILE_OPEN),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A folder only with the directory bit; a file never with it.
    EXPECT_EQ(PlatOpenFile(nullptr, u"C:\\dir\\sub", SYNCHRONIZE, kShareAll, FILE_OPEN),
              STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(PlatOpenFile(nullptr, u"C:\\dir\\sub", SYNCHRONIZE, kShareAll,
                           FILE_OPEN | kPlatOpenDirectory),
              STATUS_SUCCESS);
    EXPECT_EQ(PlatOpenFile(nullptr, u"C:\\dir\\a.txt", SYNCHRONIZE, kShareAll,
                           FILE_OPEN | kPlatOpenDirectory),
              STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(PlatOpenFile(nullptr, u"C:\\dir\\new", SYNCHRONIZE, kShareAll,
                           FILE_CREATE | kPlatOpenDirectory),
              STATUS_SUCCESS);
    struct stat st {};
    EXPECT_EQ(stat(Host(u"C:\\dir\\new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A synchronous handle reads at its own position.
    HANDLE file = nullptr;
    ASSERT_EQ(PlatOpenFile(&file, u"C:\\dir\\c.txt", SYNCHRONIZE | GENERIC_WRITE, 0, FILE_CREATE),
              STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, &io, "cc", 2, nullptr, nullptr),
              STATUS_SUCCESS);
    NtClose(file);
    EXPECT_EQ(ReadFile(u"C:\\dir\\c.txt"), "cc");
    EXPECT_EQ(PlatOpenFile(&file, nullptr, SYNCHRONIZE, kShareAll, FILE_OPEN),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(file, nullptr);
}

TEST_F(PlatFiles, EnumerationGivesFullPathsAndFlags) {
    const std::vector<Entry> entries = Enumerate(u"C:\\dir\\*");
    std::set<Entry> got(entries.begin(), entries.end());
    const std::set<Entry> want = {
        {u"C:\\dir\\.", u".", true, false},          {u"C:\\dir\\..", u"..", true, false},
        {u"C:\\dir\\a.txt", u"a.txt", false, false}, {u"C:\\dir\\b.exe", u"b.exe", false, true},
        {u"C:\\dir\\sub", u"sub", true, false},
    };
    ASSERT_EQ(got.size(), want.size());
    for (auto g = got.begin(), w = want.begin(); g != got.end(); ++g, ++w) {
        EXPECT_EQ(g->path, w->path);
        EXPECT_EQ(g->name, w->name);
        EXPECT_EQ(g->folder, w->folder) << Narrow(g->path);
        EXPECT_EQ(g->read_only, w->read_only) << Narrow(g->path);
    }
    // The filter is the last component; the folder keeps the form it was given in.
    const std::vector<Entry> texts = Enumerate(u"\\??\\C:\\dir\\*.TXT");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].path, u"\\??\\C:\\dir\\a.txt");
    // A folder named whole: found, and a folder.
    const std::vector<Entry> folder = Enumerate(u"C:\\dir");
    ASSERT_EQ(folder.size(), 1u);
    EXPECT_EQ(folder[0].path, u"C:\\dir");
    EXPECT_TRUE(folder[0].folder);
    EXPECT_TRUE(Enumerate(u"C:\\dir\\*.none").empty());
    EXPECT_TRUE(Enumerate(u"C:\\missing\\*").empty());
}

TEST_F(PlatFiles, EnumerationGrowsItsPathAndFallsBackToThePlainClass) {
    const std::u16string long_name(200, u'n');
    WriteFile(u"C:\\dir\\sub\\" + long_name, "x");
    WriteFile(u"C:\\dir\\sub\\short", "x");
    // A link's tag, which the plain class does not carry, is asked of it.
    ASSERT_EQ(symlink("short", Host(u"C:\\dir\\sub\\link").c_str()), 0);
    // A file system that refuses the class with file ids.
    struct Refuse {
        int refused = 0;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            if (event.op == StandInOp::QueryDirectory &&
                event.detail == FileIdBothDirectoryInformation) {
                ++static_cast<Refuse*>(context)->refused;
                return STATUS_INVALID_INFO_CLASS;
            }
            return STATUS_SUCCESS;
        }
    } refuse;
    for (bool refusing : {false, true}) {
        StandInSetFaultHook(refusing ? &Refuse::Hook : nullptr, &refuse);
        DirEnumState state{};
        std::set<std::u16string> names;
        for (bool found = PlatFindFirst(&state, u"C:\\dir\\sub\\*"); found;
             found = PlatFindNext(&state)) {
            names.insert(state.name);
            EXPECT_EQ(state.information_class,
                      refusing ? FileDirectoryInformation : FileIdBothDirectoryInformation);
            EXPECT_EQ(state.reparse_tag,
                      std::u16string(state.name) == u"link" ? IO_REPARSE_TAG_SYMLINK : 0u);
        }
        EXPECT_EQ(state.failure, STATUS_SUCCESS);
        PlatFindClose(&state);
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_EQ(names, (std::set<std::u16string>{u".", u"..", long_name, u"link", u"short"}));
    }
    EXPECT_EQ(refuse.refused, 1);  // asked once, then the plain class is kept
}

// An enumeration tells its end from a listing that could not be made or
// broke off.
TEST_F(PlatFiles, EnumerationSaysWhyItEnded) {
    struct BreakOff {
        int calls = 0;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            const bool listing = event.op == StandInOp::QueryDirectory;
            return listing && ++static_cast<BreakOff*>(context)->calls == 3 ? STATUS_IO_DEVICE_ERROR
                                                                            : STATUS_SUCCESS;
        }
    } breakOff;
    StandInSetFaultHook(&BreakOff::Hook, &breakOff);
    DirEnumState state{};
    int entries = 0;
    for (bool found = PlatFindFirst(&state, u"C:\\dir\\*"); found; found = PlatFindNext(&state)) {
        ++entries;
    }
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(state.failure, STATUS_IO_DEVICE_ERROR);
    PlatFindClose(&state);
    EXPECT_FALSE(PlatFindFirst(&state, u"C:\\missing\\*"));
    EXPECT_EQ(state.failure, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(PlatFindFirst(&state, u"C:\\dir\\*.none"));
    EXPECT_EQ(state.failure, STATUS_SUCCESS);
}

// A listing's record is read only within what the call wrote: an entry or
// a name that goes past it, or a call that says it wrote more than its
// room, is no entry.
TEST(PlatListing, ARecordIsReadOnlyWithinWhatTheCallWrote) {
    constexpr size_t kPlain = offsetof(FILE_DIRECTORY_INFORMATION, FileName);
    constexpr size_t kIds = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
    // "ab", a link, and "c" with ids, then "d", a folder, in the plain class.
    alignas(8) uint8_t records[320] = {};
    FILE_ID_BOTH_DIR_INFORMATION link{};
    link.NextEntryOffset = 112;
    link.FileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    link.FileNameLength = 4;
    link.EaSize = IO_REPARSE_TAG_SYMLINK;
    link.FileId.QuadPart = 77;
    std::memcpy(records, &link, kIds);
    std::memcpy(records + kIds, u"ab", 4);
    FILE_ID_BOTH_DIR_INFORMATION file{};
    file.FileNameLength = 2;
    std::memcpy(records + 112, &file, kIds);
    std::memcpy(records + 112 + kIds, u"c", 2);
    FILE_DIRECTORY_INFORMATION folder{};
    folder.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    folder.FileNameLength = 2;
    std::memcpy(records + 224, &folder, kPlain);
    std::memcpy(records + 224 + kPlain, u"d", 2);
    constexpr size_t kWritten = 224 + kPlain + 2;
    constexpr auto kIdsClass = FileIdBothDirectoryInformation;
    constexpr auto kPlainClass = FileDirectoryInformation;
    const struct {
        size_t room, written, at;
        FILE_INFORMATION_CLASS information_class;
        const char16_t* name;  // null: no entry
        ULONG attributes, tag;
        LONGLONG id;
        ULONG next;
    } cases[] = {
        {sizeof records, kWritten, 0, kIdsClass, u"ab", FILE_ATTRIBUTE_REPARSE_POINT,
         IO_REPARSE_TAG_SYMLINK, 77, 112},
        {sizeof records, kWritten, 112, kIdsClass, u"c", 0, 0, 0, 0},
        {sizeof records, kWritten, 224, kPlainClass, u"d", FILE_ATTRIBUTE_DIRECTORY, 0, 0, 0},
        {sizeof records, kWritten - 1, 224, kPlainClass, nullptr},
        {sizeof records, 112 + kIds - 1, 112, kIdsClass, nullptr},
        {sizeof records, kWritten, kWritten + 8, kPlainClass, nullptr},
        {kWritten - 1, kWritten, 0, kIdsClass, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        plat::Listed entry{};
        const bool read =
            plat::ReadListed(records, c.room, c.written, c.at, c.information_class, &entry);
        ASSERT_EQ(read, c.name != nullptr);
        if (read) {
            EXPECT_EQ(std::u16string(entry.name, entry.units), c.name);
            EXPECT_EQ(entry.attributes, c.attributes);
            EXPECT_EQ(entry.tag, c.tag);
            EXPECT_EQ(entry.id, c.id);
            EXPECT_EQ(entry.next, c.next);
        }
    }
}

TEST_F(PlatFiles, DriveLettersAreThoseWithADosDeviceLink) {
    scx_test::TempHostFolder share;
    root_.WriteMachineFile("drives", "E: " + share.path() + "\nD: " + share.path() + "\n");
    char16_t letters[kPlatDriveLettersCapacity];
    const size_t count = PlatListDriveLetters(letters);
    EXPECT_EQ(std::u16string(letters), u"CDE");
    EXPECT_EQ(count, 3u);
}

// Paths the scanned machine names reach only its own drives and Windows
// folder, whatever form they are written in.
TEST_F(PlatFiles, MachinePathsStayOnTheMachinesDrives) {
    scx_test::TempHostFolder share;
    root_.WriteMachineFile("drives", "D: " + share.path() + "\n");
    UNICODE_STRING folder;
    RtlInitUnicodeString(&folder, u"C:\\");
    ASSERT_EQ(RtlSetCurrentDirectory_U(&folder), STATUS_SUCCESS);
    const struct {
        const char16_t* path;
        bool allowed;
    } cases[] = {
        {u"C:\\WINDOWS\\system32\\x.dll", true},
        {u"c:/windows/x.dll", true},
        {u"\\SystemRoot\\System32\\x.dll", true},
        {u"\\systemroot", true},
        {u"\\??\\C:\\x.dll", true},
        {u"\\\\?\\C:\\x.dll", true},
        {u"D:\\x.dll", true},
        {u"C:\\..\\..\\x.dll", true},  // DOS ".." stops at the drive's root
        {u"Z:\\etc\\passwd", false},
        {u"z:/etc/passwd", false},
        {u"\\??\\Z:\\etc\\passwd", false},
        {u"\\\\?\\Z:\\etc\\passwd", false},
        {u"\\\\.\\Z:\\etc\\passwd", false},
        {u"\\DosDevices\\Z:\\etc\\passwd", false},
        {u"\\Device\\HostFileSystem\\etc\\passwd", false},
        {u"\\Device\\HarddiskVolume1\\x.dll", false},
        {u"\\\\server\\share\\x.dll", false},
        {u"\\??\\UNC\\server\\share\\x.dll", false},
        {u"\\??\\C:\\WINDOWS\\..\\..\\x.dll", false},
        {u"\\SystemRoot\\..\\x.dll", false},
        {u"\\??\\C:\\.\\x.dll", false},
        {u"\\??\\E:\\x.dll", false},  // no such drive
        {u"\\??\\REGISTRY_REMOVER\\x", false},
        {u"x.dll", true},  // from the current directory, the root of C:
        {u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PlatIsMachinePath(c.path), c.allowed) << scx_test::Narrow(c.path);
    }
    // From a current directory on Z:, a relative path is on Z: too.
    RtlInitUnicodeString(&folder, u"Z:\\");
    ASSERT_EQ(RtlSetCurrentDirectory_U(&folder), STATUS_SUCCESS);
    EXPECT_FALSE(PlatIsMachinePath(u"x.dll"));
    EXPECT_FALSE(PlatIsMachinePath(u"\\etc\\passwd"));
    EXPECT_TRUE(PlatIsMachinePath(u"C:\\x.dll"));
}

// A path's folder is reached beneath its drive one folder at a time, each
// as itself: a link at any folder of the path, or at its last name when
// that is asked too, is met and named, never followed, and no ".." takes
// the walk up.
TEST_F(PlatFiles, APlaceIsWalkedToBeneathItsDriveAndMeetsItsLinks) {
    ASSERT_EQ(mkdir(Host(u"C:\\dir\\sub\\deep").c_str(), 0755), 0);
    WriteFile(u"C:\\dir\\sub\\deep\\f.txt", "f");
    for (const auto& [target, link] : {std::pair{"dir", u"C:\\l1"},
                                       {"sub", u"C:\\dir\\l2"},
                                       {"deep", u"C:\\dir\\sub\\l3"},
                                       {"f.txt", u"C:\\dir\\sub\\deep\\lf.txt"},
                                       {"system32", u"C:\\WINDOWS\\lw"}}) {
        ASSERT_EQ(symlink(target, Host(link).c_str()), 0);
    }
    ASSERT_EQ(symlink("deep/f.txt", Host(u"C:\\dir\\sub\\lfile").c_str()), 0);
    const struct {
        const char16_t* path;
        bool lastName;
        NTSTATUS status;
        const char16_t* link;  // null: none met
        const char16_t* name;  // the place's, on success
    } cases[] = {
        {u"C:\\dir\\sub\\deep\\f.txt", true, STATUS_SUCCESS, nullptr, u"f.txt"},
        {u"C:\\dir\\sub\\deep\\new.txt", true, STATUS_SUCCESS, nullptr, u"new.txt"},
        {u"C:\\l1\\sub\\deep\\f.txt", false, STATUS_STOPPED_ON_SYMLINK, u"C:\\l1", nullptr},
        {u"C:\\dir\\l2\\deep\\f.txt", false, STATUS_STOPPED_ON_SYMLINK, u"C:\\dir\\l2", nullptr},
        {u"C:\\dir\\sub\\l3\\f.txt", false, STATUS_STOPPED_ON_SYMLINK, u"C:\\dir\\sub\\l3",
         nullptr},
        {u"C:\\dir\\sub\\deep\\lf.txt", true, STATUS_STOPPED_ON_SYMLINK,
         u"C:\\dir\\sub\\deep\\lf.txt", nullptr},
        {u"C:\\dir\\sub\\deep\\lf.txt", false, STATUS_SUCCESS, nullptr, u"lf.txt"},
        {u"C:\\dir\\sub\\lfile\\x", false, STATUS_STOPPED_ON_SYMLINK, u"C:\\dir\\sub\\lfile",
         nullptr},
        {u"\\??\\C:\\dir\\l2\\deep\\f.txt", false, STATUS_STOPPED_ON_SYMLINK, u"C:\\dir\\l2",
         nullptr},
        {u"\\SystemRoot\\lw\\x.dll", false, STATUS_STOPPED_ON_SYMLINK, u"\\SystemRoot\\lw",
         nullptr},
        {u"\\SystemRoot\\system32\\x.dll", false, STATUS_SUCCESS, nullptr, u"x.dll"},
        {u"C:\\dir\\gone\\f.txt", false, STATUS_OBJECT_PATH_NOT_FOUND, nullptr, nullptr},
        {u"C:\\dir\\a.txt\\x", false, STATUS_OBJECT_PATH_NOT_FOUND, nullptr, nullptr},
        {u"\\??\\C:\\dir\\sub\\..\\a.txt", false, STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr, nullptr},
        {u"\\??\\C:\\dir\\sub\\", false, STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr, nullptr},
        {u"C:\\", false, STATUS_OBJECT_NAME_INVALID, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        PlatPlace place{};
        PlatMetLink met{};
        EXPECT_EQ(PlatOpenPlace(&place, c.path, &met, c.lastName), c.status);
        EXPECT_EQ(Narrow(met.link != nullptr ? met.link : u"<none>"),
                  Narrow(c.link != nullptr ? c.link : u"<none>"));
        EXPECT_EQ(Narrow(met.path != nullptr ? met.path : u"<none>"),
                  Narrow(c.link != nullptr ? c.path : u"<none>"));
        if (c.name != nullptr) {
            EXPECT_EQ(Narrow(place.name), Narrow(c.name));
            EXPECT_EQ(Narrow(place.path), Narrow(c.path));
        } else {
            EXPECT_EQ(place.folder, nullptr);
        }
        PlatClosePlace(&place);
        PlatForgetLink(&met);
    }
}

// "\SystemRoot" is no drive: a path below it is walked from the drive the
// Windows folder lies on, so that the Windows folder exchanged for a link is
// met as a link and named by its drive, as the same folder named by its
// drive is.
TEST_F(PlatFiles, TheWindowsFolderIsWalkedToBeneathItsDrive) {
    ASSERT_EQ(mkdir(Host(u"C:\\real").c_str(), 0755), 0);
    WriteFile(u"C:\\real\\x.dll", "x");
    std::filesystem::remove_all(Host(u"C:\\WINDOWS"));
    ASSERT_EQ(symlink("real", Host(u"C:\\WINDOWS").c_str()), 0);
    for (const char16_t* path : {u"\\SystemRoot\\x.dll", u"C:\\WINDOWS\\x.dll"}) {
        SCOPED_TRACE(Narrow(path));
        PlatPlace place{};
        PlatMetLink met{};
        EXPECT_EQ(PlatOpenPlace(&place, path, &met), STATUS_STOPPED_ON_SYMLINK);
        EXPECT_EQ(Narrow(met.link != nullptr ? met.link : u"<none>"), "C:\\WINDOWS");
        EXPECT_EQ(place.folder, nullptr);
        PlatForgetLink(&met);
    }
    char16_t* shown = PlatShownPath(u"\\SystemRoot");
    EXPECT_EQ(Narrow(shown != nullptr ? shown : u"<none>"), "C:\\WINDOWS");
    CrtFree(shown);
    // The Windows folder itself is a name in its drive's root.
    PlatPlace place{};
    ASSERT_EQ(PlatOpenPlace(&place, u"\\SystemRoot"), STATUS_SUCCESS);
    EXPECT_EQ(Narrow(place.name), "WINDOWS");
    ULONG attributes = 0;
    ULONG tag = 0;
    EXPECT_EQ(PlatQueryAttributeTagAt(place, &attributes, &tag), STATUS_SUCCESS);
    EXPECT_EQ(tag, IO_REPARSE_TAG_SYMLINK);
    PlatClosePlace(&place);
}

// A walk lists each folder beneath the one it was listed in, depth first,
// gives every entry its path, and after a folder's entries that folder,
// until the folder it began at; a folder exchanged for a link before it is
// entered is not entered.
TEST_F(PlatFiles, AWalkGivesEachFolderBeneathTheOneItWasListedIn) {
    ASSERT_EQ(mkdir(Host(u"C:\\dir\\sub\\deep").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(Host(u"C:\\dir\\swap").c_str(), 0755), 0);
    WriteFile(u"C:\\dir\\sub\\deep\\f.txt", "f");
    WriteFile(u"C:\\dir\\swap\\g.txt", "g");
    PlatPlace place{};
    ASSERT_EQ(PlatOpenPlace(&place, u"C:\\dir"), STATUS_SUCCESS);
    PlatWalk walk{};
    ASSERT_TRUE(PlatWalkBeginAt(&walk, place));
    PlatClosePlace(&place);
    std::vector<std::string> seen;
    for (;;) {
        if (!PlatWalkNext(&walk)) {
            seen.push_back("end " + Narrow(walk.entry.path));
            EXPECT_EQ(walk.entry.failure, STATUS_SUCCESS);
            if (!PlatWalkLeave(&walk)) {
                break;
            }
            continue;
        }
        seen.push_back(Narrow(walk.entry.path));
        if (walk.entry.is_folder != 0) {
            if (Narrow(walk.entry.name) == "swap") {
                std::filesystem::rename(Host(u"C:\\dir\\swap"), Host(u"C:\\swapped"));
                ASSERT_EQ(symlink("sub", Host(u"C:\\dir\\swap").c_str()), 0);
                EXPECT_FALSE(PlatWalkEnter(&walk));
                EXPECT_EQ(walk.entry.failure, STATUS_STOPPED_ON_SYMLINK);
                continue;
            }
            EXPECT_TRUE(PlatWalkEnter(&walk));
        }
    }
    PlatWalkEnd(&walk);
    PlatWalkEnd(&walk);  // twice is harmless
    EXPECT_EQ(seen, (std::vector<std::string>{"C:\\dir\\a.txt", "C:\\dir\\b.exe", "C:\\dir\\sub",
                                              "C:\\dir\\sub\\deep", "C:\\dir\\sub\\deep\\f.txt",
                                              "end C:\\dir\\sub\\deep", "end C:\\dir\\sub",
                                              "C:\\dir\\swap", "end C:\\dir"}));
}

TEST_F(PlatFiles, CopiesReplaceTheTargetChunkByChunk) {
    std::string content;
    for (int i = 0; i < 10000; ++i) {
        content.push_back(static_cast<char>(i * 7));
    }
    WriteFile(u"C:\\dir\\big.bin", content);
    WriteFile(u"C:\\dir\\copy.bin", std::string(20000, 'o'));
    char16_t* name = nullptr;
    EXPECT_EQ(PlatCopyFile(u"C:\\dir\\big.bin", u"C:\\dir\\copy.bin", &name, false),
              STATUS_SUCCESS);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"C:\\dir\\copy.bin");
    CrtFree(name);
    EXPECT_TRUE(ReadFile(u"C:\\dir\\copy.bin") == content);
    WriteFile(u"C:\\dir\\empty", "");
    EXPECT_EQ(PlatCopyFile(u"C:\\dir\\empty", u"C:\\dir\\empty2", nullptr, false), STATUS_SUCCESS);
    EXPECT_TRUE(Exists(u"C:\\dir\\empty2"));
    EXPECT_EQ(PlatCopyFile(u"C:\\dir\\none", u"C:\\dir\\x", &name, false),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(name, nullptr);
    EXPECT_FALSE(Exists(u"C:\\dir\\x"));
    // Copying a file onto itself, by any of its names, must not empty it.
    ASSERT_EQ(link(Host(u"C:\\dir\\big.bin").c_str(), Host(u"C:\\dir\\hard.bin").c_str()), 0);
    for (const char16_t* same :
         {u"C:\\dir\\BIG.bin", u"\\??\\C:\\dir\\big.bin", u"C:\\dir\\hard.bin"}) {
        EXPECT_EQ(PlatCopyFile(u"C:\\dir\\big.bin", same, &name, false), STATUS_SHARING_VIOLATION)
            << Narrow(same);
        EXPECT_EQ(name, nullptr);
        EXPECT_TRUE(ReadFile(u"C:\\dir\\big.bin") == content);
    }
}

TEST_F(PlatFiles, NumberedCopiesTakeTheFirstFreeNumberUpTo99) {
    const char16_t* pattern = u"C:\\dir\\q_%04u.vir";
    char16_t* name = nullptr;
    // A link at a name takes its number; no copy is made where it points.
    scx_test::TempHostFolder outside;
    ASSERT_EQ(symlink((outside.path() + "/made").c_str(), Host(u"C:\\dir\\q_0001.vir").c_str()), 0);
    for (const char16_t* want : {u"C:\\dir\\q_0000.vir", u"C:\\dir\\q_0002.vir"}) {
        ASSERT_EQ(PlatCopyFile(u"C:\\dir\\a.txt", pattern, &name, true), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name), want);
        CrtFree(name);
    }
    EXPECT_FALSE(scx_test::HostPathExists(outside.path() + "/made"));
    ASSERT_EQ(unlink(Host(u"C:\\dir\\q_0001.vir").c_str()), 0);
    ASSERT_EQ(rename(Host(u"C:\\dir\\q_0002.vir").c_str(), Host(u"C:\\dir\\q_0001.vir").c_str()),
              0);
    EXPECT_EQ(ReadFile(u"C:\\dir\\q_0001.vir"), "a");
    // A gap is filled first; once 0000-0099 all exist the copy fails.
    ASSERT_EQ(unlink(Host(u"C:\\dir\\q_0000.vir").c_str()), 0);
    ASSERT_EQ(PlatCopyFile(u"C:\\dir\\a.txt", pattern, &name, true), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"C:\\dir\\q_0000.vir");
    CrtFree(name);
    for (int i = 2; i < 100; ++i) {
        char host[32];
        snprintf(host, sizeof(host), "/dir/q_%04d.vir", i);
        scx_test::WriteHostFile(root_.DriveC() + host, "taken");
    }
    EXPECT_EQ(PlatCopyFile(u"C:\\dir\\a.txt", pattern, &name, true), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(name, nullptr);
    EXPECT_FALSE(Exists(u"C:\\dir\\q_0100.vir"));
    EXPECT_EQ(ReadFile(u"C:\\dir\\q_0099.vir"), "taken");
    // A target format that would read anything but one number is refused.
    for (const char16_t* bad :
         {u"C:\\dir\\%s.vir", u"C:\\dir\\q.vir", u"C:\\dir\\%u_%u.vir", u"C:\\dir\\%0123u.vir"}) {
        EXPECT_EQ(PlatCopyFile(u"C:\\dir\\a.txt", bad, nullptr, true), STATUS_INVALID_PARAMETER)
            << Narrow(bad);
    }
    EXPECT_EQ(PlatCopyFile(u"C:\\dir\\a.txt", u"C:\\dir\\100%%_%u.vir", &name, true),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"C:\\dir\\100%_0.vir");
    CrtFree(name);
}

// Whom a host file lets in: its whole mode, owner, group and POSIX ACL.
struct HostAccess {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string acl;
    bool operator==(const HostAccess&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HostAccess& access) {
    return out << std::oct << access.mode << std::dec << " " << access.uid << ":" << access.gid
               << " acl " << access.acl.size() << " bytes";
}

HostAccess AccessOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return {};
    }
    std::string acl(4096, '\0');
    const ssize_t length =
        getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    acl.resize(length > 0 ? static_cast<size_t>(length) : 0);
    return {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid, acl};
}

void GiveAccess(const std::string& path, mode_t mode, uid_t owner, const char* acl = nullptr) {
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    if (acl != nullptr) {
        ASSERT_EQ(
            std::system(
                ("setfacl -m " + std::string(acl) + " " + scx_test::ShellQuoted(path)).c_str()),
            0);
    }
}

// Whom each work copy let in at each write the stand-in was asked for
// into it, in the folder `host` (device path tail `tail`, "\\out\\").
struct WriteWatch {
    std::string host;
    std::u16string tail;
    std::vector<HostAccess> seen;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<WriteWatch*>(context);
        const size_t at = event.path.rfind(self->tail);
        if (event.op == StandInOp::Write && at != std::u16string::npos) {
            const std::string name = Narrow(event.path.substr(at + self->tail.size()));
            if (scx_test::IsWorkCopyName(name)) {
                self->seen.push_back(AccessOf(self->host + "/" + name));
            }
        }
        return STATUS_SUCCESS;
    }
};

constexpr uid_t kOtherUser = 4321;

// A copy is the program's alone (mode 0600, root's, no ACL) at every write,
// whatever the umask and the default ACL of its folder would give it, and
// then lets in exactly whom its source does: owner, group, every mode bit
// and the POSIX ACL.
// A copy is made only once it is on the disk, its name through its folder
// too, whomever it lets in: one the program keeps for itself (a driver saved
// before it is deleted) too. Where the disk does not take the copy's flush,
// or its folder's, the copy fails.
TEST_F(PlatFiles, ACopyIsOnTheDiskBeforeItIsSaidMade) {
    for (const char16_t* failing : {u".vir", u"\\dir"}) {
        for (const PlatCopyAccess access : {kPlatCopySourceAccess, kPlatCopyProgramOnly}) {
            SCOPED_TRACE(access == kPlatCopyProgramOnly ? "the program's alone"
                                                        : "its source's access");
            SCOPED_TRACE(scx_test::Narrow(failing));
            PlatPlace place{};
            ASSERT_EQ(PlatOpenPlace(&place, u"C:\\dir\\a.txt"), STATUS_SUCCESS);
            StandInSetFaultHook(
                [](void* context, const StandInFaultEvent& event) {
                    return event.op == StandInOp::Flush &&
                                   event.path.ends_with(static_cast<const char16_t*>(context))
                               ? STATUS_IO_DEVICE_ERROR
                               : STATUS_SUCCESS;
                },
                const_cast<char16_t*>(failing));
            char16_t* name = nullptr;
            EXPECT_EQ(PlatCopyFileAt(place, nullptr, u"C:\\dir\\q_%04u.vir", &name, true, nullptr,
                                     access),
                      STATUS_IO_DEVICE_ERROR);
            StandInSetFaultHook(nullptr, nullptr);
            EXPECT_EQ(name, nullptr);
            PlatClosePlace(&place);
        }
    }
}

TEST_F(PlatFiles, ACopyIsTheProgramsAloneUntilItTakesItsSourcesAccess) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another local user needs root to be made";
    }
    ASSERT_EQ(mkdir(Host(u"C:\\out").c_str(), 0755), 0);
    ASSERT_EQ(std::system(("setfacl -d -m o::rw " + Host(u"C:\\out")).c_str()), 0);
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* acl;
    };
    const Case cases[] = {
        {"alone", 0600, 0, nullptr},
        {"group", 0640, kOtherUser, nullptr},
        {"setuid", 04755, 0, nullptr},
        {"acl", 0640, 0, "u:4321:r"},
    };
    const mode_t before = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string source = u"C:\\dir\\" + scx_test::Wide(c.name);
        const std::u16string copy = u"C:\\out\\" + scx_test::Wide(c.name) + u".copy";
        WriteFile(source, std::string(100000, 'x'));
        GiveAccess(Host(source), c.mode, c.owner, c.acl);
        WriteWatch watch{Host(u"C:\\out"), u"\\out\\", {}};
        StandInSetFaultHook(&WriteWatch::Hook, &watch);
        EXPECT_EQ(PlatCopyFile(source.c_str(), copy.c_str(), nullptr, false), STATUS_SUCCESS);
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_EQ(ReadFile(copy), std::string(100000, 'x'));
        EXPECT_EQ(AccessOf(Host(copy)), AccessOf(Host(source)));
        ASSERT_FALSE(watch.seen.empty());
        for (const HostAccess& seen : watch.seen) {
            EXPECT_EQ(seen, (HostAccess{0600, 0, getegid(), ""}));
        }
    }
    umask(before);
}

// The names of a host folder that are the program's own work files: a
// heal's copy or a file moved aside for one.
std::vector<std::string> WorkFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : scx_test::ReadFolderState(folder)) {
        if (scx_test::IsWorkCopyName(name) || scx_test::IsAsideName(name)) {
            names.push_back(name);
        }
    }
    return names;
}

// A copy over a file never writes into it: it is made beside it, as a
// heal's work copy is, and takes its name, so that whoever holds the file
// open keeps reading it as it was, and the copy lets in whom its source
// does. A file at the name that has another name, or is another account's,
// is refused before anything is made, and stays as it was.
TEST_F(PlatFiles, ACopyTakesTheNameOfAFileItNeverWrites) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another local user needs root to be made";
    }
    struct Case {
        const char* name;
        uid_t owner;
        bool linked;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"own", 0, false, STATUS_SUCCESS},
        {"another-name", 0, true, STATUS_TOO_MANY_LINKS},
        {"another-owner", kOtherUser, false, STATUS_INVALID_OWNER},
    };
    const std::string old = "the target's own bytes";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string source = u"C:\\dir\\" + scx_test::Wide(c.name);
        const std::u16string target = source + u".old";
        WriteFile(source, std::string(100000, 'n'));
        GiveAccess(Host(source), 0600, 0);
        WriteFile(target, old);
        GiveAccess(Host(target), 0644, c.owner);
        if (c.linked) {
            ASSERT_EQ(link(Host(target).c_str(), (Host(target) + ".name").c_str()), 0);
        }
        const int held = open(Host(target).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        EXPECT_EQ(PlatCopyFile(source.c_str(), target.c_str(), nullptr, false), c.status);
        std::string seen(old.size() + 1, '\0');
        seen.resize(
            static_cast<size_t>(std::max<ssize_t>(0, pread(held, seen.data(), seen.size(), 0))));
        EXPECT_EQ(seen, old);
        struct stat st {};
        ASSERT_EQ(fstat(held, &st), 0);
        close(held);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(st.st_nlink, 0u);
            EXPECT_EQ(scx_test::ReadHostFile(Host(target)), std::string(100000, 'n'));
            EXPECT_EQ(AccessOf(Host(target)), (HostAccess{0600, 0, 0, ""}));
        } else {
            EXPECT_EQ(scx_test::ReadHostFile(Host(target)), old);
            EXPECT_EQ(AccessOf(Host(target)), (HostAccess{0644, c.owner, c.owner, ""}));
        }
        EXPECT_TRUE(WorkFilesIn(Host(u"C:\\dir")).empty());
        EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
    }
}

// A kill at any point of a copy over a file leaves the name holding the
// file as it was or the copy whole, and beside it at most the work copy or
// the file it replaced, each named by a record; the next run's pass leaves
// the name as either, and nothing else.
TEST_F(PlatFiles, AKilledCopyLeavesTheNameAsItWasOrCopied) {
    ASSERT_EQ(mkdir(Host(u"C:\\out").c_str(), 0755), 0);
    const std::string folder = Host(u"C:\\out");
    const std::string copied(20000, 'c');
    WriteFile(u"C:\\dir\\new.txt", copied);
    const auto copy = [] {
        PlatCopyFile(u"C:\\dir\\new.txt", u"C:\\out\\dst.txt", nullptr, false);
    };
    const scx_test::FolderState before{{"dst.txt", "old"}};
    scx_test::WriteFolderState(folder, before);
    const size_t points = scx_test::ChangesOf(folder, u"\\out", copy).size();
    EXPECT_GE(points, 4u);
    EXPECT_EQ(scx_test::ReadFolderState(folder), (scx_test::FolderState{{"dst.txt", copied}}));
    for (size_t point = 1; point <= points + 1; ++point) {
        SCOPED_TRACE(point);
        scx_test::WriteFolderState(folder, before);
        scx_test::RunKilledAt(folder, u"\\out", static_cast<int>(point), copy);
        scx_test::FolderState left = scx_test::ReadFolderState(folder);
        ASSERT_EQ(left.count("dst.txt"), 1u);
        EXPECT_TRUE(left.at("dst.txt") == "old" || left.at("dst.txt") == copied);
        const std::vector<std::string> strays = WorkFilesIn(folder);
        EXPECT_EQ(left.size(), 1 + strays.size());
        EXPECT_GE(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), strays.size());
        PlatRemoveRecordedFiles(nullptr, nullptr);
        left = scx_test::ReadFolderState(folder);
        EXPECT_EQ(left.size(), 1u);
        EXPECT_TRUE(left["dst.txt"] == "old" || left["dst.txt"] == copied);
        EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
    }
}

TEST_F(PlatFiles, AnUnreadableSourceIsCopiedAndKeepsItsAccessWhereItCanBeRead) {
    const auto everyone = plat_test::EveryoneSid();
    ASSERT_EQ(SetFileSecurity(u"C:\\dir\\a.txt", {{false, READ_CONTROL, everyone}},
                              plat_test::OtherUserSid()),
              STATUS_SUCCESS);
    const std::vector<uint8_t> before = FileOwnerAndDacl(u"C:\\dir\\a.txt");
    EXPECT_EQ(PlatCopyFile(u"C:\\dir\\a.txt", u"C:\\dir\\a.copy", nullptr, false), STATUS_SUCCESS);
    EXPECT_EQ(ReadFile(u"C:\\dir\\a.copy"), "a");
    EXPECT_EQ(FileOwnerAndDacl(u"C:\\dir\\a.txt"), before);
    // Its own list given back but not saved by its disk: the copy fails, and
    // the grant's record waits for the next run.
    StandInSetFaultHook(
        [](void*, const StandInFaultEvent& event) {
            return event.op == StandInOp::Flush &&
                           (event.path.ends_with(u"\\a.txt") || event.path.ends_with(u"\\dir"))
                       ? STATUS_IO_DEVICE_ERROR
                       : STATUS_SUCCESS;
        },
        nullptr);
    EXPECT_EQ(PlatCopyFile(u"C:\\dir\\a.txt", u"C:\\dir\\b.copy", nullptr, false),
              STATUS_IO_DEVICE_ERROR);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(FileOwnerAndDacl(u"C:\\dir\\a.txt"), before);
    EXPECT_FALSE(std::filesystem::is_empty(root_.DriveC() + "/ZamtorTemp/Records"));
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(root_.DriveC() + "/ZamtorTemp/Records"));
    // A file that hides even its own access list is read with the backup
    // privilege, its list recorded, and it gets it back after the copy; no
    // grant that could not be recorded is made.
    WriteFile(u"C:\\dir\\hidden.sys", "driver");
    ASSERT_EQ(SetFileSecurity(u"C:\\dir\\hidden.sys", {}, plat_test::OtherUserSid()),
              STATUS_SUCCESS);
    const auto hidden = [](ACCESS_MASK access = READ_CONTROL) {
        HANDLE object = nullptr;
        plat::ObjectName name(u"\\??\\C:\\dir\\hidden.sys");
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(NtOpenFile(&object, access, name.attributes(), &io, kShareAll,
                             FILE_OPEN_FOR_BACKUP_INTENT),
                  STATUS_SUCCESS);
        const std::vector<uint8_t> security = plat_test::OwnerAndDacl(object);
        NtClose(object);
        return security;
    };
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    const std::vector<uint8_t> own = hidden();
    // Asked for all it may have, the open for backup may read it too.
    EXPECT_EQ(hidden(MAXIMUM_ALLOWED), own);
    EXPECT_EQ(PlatCopyFile(u"C:\\dir\\hidden.sys", u"C:\\dir\\hidden.copy", nullptr, false),
              STATUS_SUCCESS);
    EXPECT_EQ(ReadFile(u"C:\\dir\\hidden.copy"), "driver");
    EXPECT_EQ(hidden(), own);
    EXPECT_FALSE(scx_test::HostPathExists(root_.DriveC() + "/ZamtorTemp/Records") &&
                 !std::filesystem::is_empty(root_.DriveC() + "/ZamtorTemp/Records"));
}

TEST_F(PlatFiles, FoldersAreCreatedAlongThePath) {
    EXPECT_EQ(PlatCreateFolders(u"C:\\t1\\t2\\t3\\file.txt", false), STATUS_SUCCESS);
    EXPECT_TRUE(Exists(u"C:\\t1\\t2\\t3"));
    EXPECT_FALSE(Exists(u"C:\\t1\\t2\\t3\\file.txt"));
    EXPECT_EQ(PlatCreateFolders(u"C:\\t1\\t2\\t3\\t4", true), STATUS_SUCCESS);
    EXPECT_TRUE(Exists(u"C:\\t1\\t2\\t3\\t4"));
    EXPECT_EQ(PlatCreateFolders(u"\\??\\C:\\n1\\n2", true), STATUS_SUCCESS);
    EXPECT_TRUE(Exists(u"C:\\n1\\n2"));
    EXPECT_EQ(PlatCreateFolders(u"\\SystemRoot\\Temp\\s1\\", false), STATUS_SUCCESS);
    EXPECT_TRUE(scx_test::HostPathExists(root_.DriveC() + "/WINDOWS/Temp/s1"));
    // Through a file there is no folder to make.
    EXPECT_FALSE(NT_SUCCESS(PlatCreateFolders(u"C:\\dir\\a.txt\\x\\y", true)));
    EXPECT_FALSE(Exists(u"C:\\dir\\a.txt\\x"));
}

}  // namespace
