// The stand-in's files: names, dispositions, I/O, information classes,
// sharing, deletion and the places the machine must not reach.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "nt/file.h"
#include "nt/object.h"
#include "nt/posix/standin.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Create;
using scx_test::HostPathExists;
using scx_test::Narrow;
using scx_test::NtName;
using scx_test::Open;
using scx_test::ReadAll;
using scx_test::ReadHostFile;
using scx_test::Wide;
using scx_test::WriteAll;
using scx_test::WriteHostFile;

constexpr ULONG kShareAll = FILE_SHARE_VALID_FLAGS;

// Where the machine store keeps the attributes of a host file: the entry
// whose name ends in the file's inode (the rest names its disk), or a name
// that is not there while it has none.
std::string AttributesEntryOf(const std::string& root, const std::string& host) {
    struct stat st {};
    EXPECT_EQ(stat(host.c_str(), &st), 0);
    char tail[64];
    std::snprintf(tail, sizeof(tail), "-%llx.attributes",
                  static_cast<unsigned long long>(st.st_ino));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root + "/metadata", error)) {
        if (entry.path().filename().string().ends_with(tail)) {
            return entry.path().string();
        }
    }
    return root + "/metadata/none" + tail;
}

class StandInFiles : public ::testing::Test {
protected:
    std::string C(const std::string& relative) const { return root_.DriveC() + "/" + relative; }
    // Where the machine store keeps the attributes of a file of C:.
    std::string AttributesEntry(const std::string& relative) const {
        return AttributesEntryOf(root_.path(), C(relative));
    }
    scx_test::TempStandInRoot root_;
};

FILE_BASIC_INFORMATION QueryBasic(HANDLE file) {
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
              STATUS_SUCCESS);
    return basic;
}

FILE_STANDARD_INFORMATION QueryStandard(HANDLE file) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(
        NtQueryInformationFile(file, &io, &standard, sizeof(standard), FileStandardInformation),
        STATUS_SUCCESS);
    return standard;
}

NTSTATUS SetDisposition(HANDLE file, bool remove) {
    FILE_DISPOSITION_INFORMATION disposition{remove ? TRUE_B : FALSE_B};
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, &disposition, sizeof(disposition),
                                FileDispositionInformation);
}

// Opens the link `name` of C:'s root as itself (a reparse point), then
// deletes it.
void OpenAndDeleteLinkItself(const std::u16string& name) {
    HANDLE file = nullptr;
    ASSERT_EQ(
        Open(u"\\??\\C:\\" + name, &file, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN_REPARSE_POINT),
        STATUS_SUCCESS);
    EXPECT_EQ(QueryBasic(file).FileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
    NtClose(file);
    NtName link{u"\\??\\C:\\" + name};
    EXPECT_EQ(NtDeleteFile(&link.attributes), STATUS_SUCCESS);
    ASSERT_EQ(
        Open(u"\\??\\C:\\" + name, &file, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN_REPARSE_POINT),
        STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(StandInFiles, MachineFolderIsSetUpOnFirstUse) {
    HANDLE folder = nullptr;
    ASSERT_EQ(
        Open(u"\\SystemRoot\\Temp", &folder, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
        STATUS_SUCCESS);
    EXPECT_EQ(NtClose(folder), STATUS_SUCCESS);
    EXPECT_TRUE(HostPathExists(C("WINDOWS/system32")));
    EXPECT_TRUE(HostPathExists(C("WINDOWS/Temp")));
    EXPECT_EQ(StandInRootPath(), root_.path());
}

TEST_F(StandInFiles, WriteReadAndEndOfFile) {
    HANDLE file = nullptr;
    ULONG_PTR information = 99;
    ASSERT_EQ(Create(u"\\??\\C:\\sample.bin", &file, GENERIC_READ | GENERIC_WRITE, 0, FILE_CREATE,
                     FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL,
                     &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, FILE_CREATED);
    const uintptr_t value = reinterpret_cast<uintptr_t>(file);
    EXPECT_EQ(value % 4, 0u);
    EXPECT_LT(value, uintptr_t{1} << 31);

    IO_STATUS_BLOCK io{};
    const char data[] = "MZ0123456789";
    ASSERT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, &io, data, 12, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 12u);

    char buffer[32] = {};
    LARGE_INTEGER at{};
    at.QuadPart = 2;
    ASSERT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 32, &at, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(io.Information, 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    // The position follows the last transfer of a synchronous handle.
    ASSERT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 32, nullptr, nullptr),
              STATUS_END_OF_FILE);
    EXPECT_EQ(io.Information, 0u);
    at.QuadPart = 1000;
    EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 1, &at, nullptr),
              STATUS_END_OF_FILE);
    at.QuadPart = -5;
    EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 1, &at, nullptr),
              STATUS_INVALID_PARAMETER);

    FILE_POSITION_INFORMATION position{};
    ASSERT_EQ(
        NtQueryInformationFile(file, &io, &position, sizeof(position), FilePositionInformation),
        STATUS_SUCCESS);
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 12);
    position.CurrentByteOffset.QuadPart = 4;
    ASSERT_EQ(NtSetInformationFile(file, &io, &position, sizeof(position), FilePositionInformation),
              STATUS_SUCCESS);
    ASSERT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 2, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(buffer, 2), "23");

    FILE_END_OF_FILE_INFORMATION end{};
    end.EndOfFile.QuadPart = 4;
    ASSERT_EQ(NtSetInformationFile(file, &io, &end, sizeof(end), FileEndOfFileInformation),
              STATUS_SUCCESS);
    const FILE_STANDARD_INFORMATION standard = QueryStandard(file);
    EXPECT_EQ(standard.EndOfFile.QuadPart, 4);
    EXPECT_EQ(standard.NumberOfLinks, 1u);
    EXPECT_EQ(standard.Directory, FALSE_B);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ReadHostFile(C("sample.bin")), "MZ01");
}

TEST_F(StandInFiles, EveryDisposition) {
    struct Case {
        ULONG disposition;
        bool exists;
        NTSTATUS status;
        ULONG_PTR information;
        const char* content_after;  // null: no file
    };
    const Case cases[] = {
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, nullptr},
        {FILE_OPEN, true, STATUS_SUCCESS, FILE_OPENED, "old"},
        {FILE_CREATE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, FILE_EXISTS, "old"},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OPEN_IF, true, STATUS_SUCCESS, FILE_OPENED, "old"},
        {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, FILE_DOES_NOT_EXIST, nullptr},
        {FILE_OVERWRITE, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
        {FILE_SUPERSEDE, false, STATUS_SUCCESS, FILE_CREATED, ""},
        {FILE_SUPERSEDE, true, STATUS_SUCCESS, FILE_SUPERSEDED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "disposition " << c.disposition << " exists " << c.exists);
        unlink(C("d.txt").c_str());
        if (c.exists) {
            WriteHostFile(C("d.txt"), "old");
        }
        HANDLE file = nullptr;
        ULONG_PTR information = 99;
        EXPECT_EQ(Create(u"\\??\\C:\\d.txt", &file, GENERIC_READ | GENERIC_WRITE, 0, c.disposition,
                         FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, &information),
                  c.status);
        EXPECT_EQ(information, c.information);
        if (NT_SUCCESS(c.status)) {
            NtClose(file);
        } else {
            EXPECT_EQ(file, nullptr);
        }
        EXPECT_EQ(HostPathExists(C("d.txt")), c.content_after != nullptr);
        if (c.content_after != nullptr) {
            EXPECT_EQ(ReadHostFile(C("d.txt")), c.content_after);
        }
    }
}

TEST_F(StandInFiles, BadArgumentsAreRefused) {
    HANDLE file = nullptr;
    EXPECT_EQ(Create(u"\\??\\C:\\x", &file, GENERIC_READ, 0, 6), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Create(u"\\??\\C:\\x", &file, GENERIC_READ, 0, FILE_OPEN_IF,
                     FILE_DIRECTORY_FILE | FILE_NON_DIRECTORY_FILE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(
        Create(u"\\??\\C:\\x", &file, GENERIC_READ, 0, FILE_OVERWRITE_IF, FILE_DIRECTORY_FILE),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Create(u"\\??\\C:\\x", &file, GENERIC_READ, 0, FILE_OPEN_IF, FILE_DELETE_ON_CLOSE),
              STATUS_INVALID_PARAMETER);
    NtName name{u"\\??\\C:\\x"};
    IO_STATUS_BLOCK io{};
    // Synchronous I/O needs SYNCHRONIZE.
    EXPECT_EQ(NtCreateFile(&file, GENERIC_READ, &name.attributes, &io, nullptr, 0, 0, FILE_OPEN_IF,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    name.attributes.Length = 0;
    EXPECT_EQ(NtCreateFile(&file, GENERIC_READ, &name.attributes, &io, nullptr, 0, 0, FILE_OPEN_IF,
                           0, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    name.attributes.Length = sizeof(OBJECT_ATTRIBUTES);
    name.string.Length = 3;
    EXPECT_EQ(NtCreateFile(&file, GENERIC_READ, &name.attributes, &io, nullptr, 0, 0, FILE_OPEN_IF,
                           0, nullptr, 0),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(Create(u"C:\\relative", &file, GENERIC_READ, 0, FILE_OPEN_IF),
              STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(Open(u"\\??\\Q:\\x", &file, GENERIC_READ), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Open(u"\\Nowhere", &file, GENERIC_READ), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(u"\\??\\UNC\\server\\share\\x", &file, GENERIC_READ), STATUS_BAD_NETWORK_PATH);
    EXPECT_EQ(NtClose(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(NtClose(reinterpret_cast<HANDLE>(6)), STATUS_INVALID_HANDLE);
}

TEST_F(StandInFiles, NamesMatchIgnoringCaseButExactNamesWin) {
    WriteHostFile(C("Readme.TXT"), "one");
    WriteHostFile(C("twin.txt"), "lower");
    WriteHostFile(C("TWIN.TXT"), "upper");
    mkdir(C("Folder").c_str(), 0755);
    WriteHostFile(C("Folder/Inner.bin"), "inner");
    std::string content;
    EXPECT_EQ(ReadAll(u"\\??\\c:\\README.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "one");
    EXPECT_EQ(ReadAll(u"\\??\\C:\\twin.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "lower");
    EXPECT_EQ(ReadAll(u"\\??\\C:\\TWIN.TXT", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "upper");
    // Neither spelling: the first in byte order.
    EXPECT_EQ(ReadAll(u"\\??\\C:\\Twin.Txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "upper");
    EXPECT_EQ(ReadAll(u"\\GLOBAL??\\C:\\folder\\INNER.BIN", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "inner");
    EXPECT_EQ(ReadAll(u"\\DosDevices\\C:\\FOLDER\\inner.bin", &content), STATUS_SUCCESS);

    // Creating under another spelling opens the file that is there.
    HANDLE file = nullptr;
    ULONG_PTR information = 0;
    ASSERT_EQ(Create(u"\\??\\C:\\README.TXT", &file, GENERIC_READ, kShareAll, FILE_OPEN_IF,
                     FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_NORMAL, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, FILE_OPENED);
    NtClose(file);
    EXPECT_FALSE(HostPathExists(C("README.TXT")));
}

// Entries that match a name only when case is ignored, of two accounts
// (root's and uid 4321's): the name is refused as ambiguous, by a walk
// from a drive and below a folder's handle, on the way and last, so that
// neither account's entry stands in for the other's; an exact name is
// that entry, and twins of one account are the first in byte order.
TEST_F(StandInFiles, ANameMatchingEntriesOfTwoOwnersByCaseIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "another account's files need root to be made";
    }
    constexpr uid_t kOther = 4321;
    for (const char* folder : {"Data", "DATA", "Same", "SAME"}) {
        ASSERT_EQ(mkdir(C(folder).c_str(), 0755), 0);
        WriteHostFile(C(std::string(folder) + "/cfg.txt"), folder);
    }
    WriteHostFile(C("twin.txt"), "root");
    WriteHostFile(C("TWIN.TXT"), "user");
    for (const char* name :
         {"DATA", "DATA/cfg.txt", "TWIN.TXT", "SAME", "SAME/cfg.txt", "Same", "Same/cfg.txt"}) {
        ASSERT_EQ(chown(C(name).c_str(), kOther, kOther), 0);
    }
    HANDLE drive = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\", &drive, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    const struct Case {
        const char16_t* name;
        NTSTATUS status;
        const char* content;
    } cases[] = {
        {u"twin.txt", STATUS_SUCCESS, "root"},
        {u"TWIN.TXT", STATUS_SUCCESS, "user"},
        {u"Twin.txt", STATUS_CASE_DIFFERING_NAMES_IN_DIR, ""},
        {u"Data\\cfg.txt", STATUS_SUCCESS, "Data"},
        {u"DATA\\cfg.txt", STATUS_SUCCESS, "DATA"},
        {u"data\\cfg.txt", STATUS_CASE_DIFFERING_NAMES_IN_DIR, ""},
        {u"data\\CFG.TXT", STATUS_CASE_DIFFERING_NAMES_IN_DIR, ""},
        {u"data", STATUS_CASE_DIFFERING_NAMES_IN_DIR, ""},
        // One account's twins: the first in byte order.
        {u"same\\cfg.txt", STATUS_SUCCESS, "SAME"},
        {u"Same\\CFG.txt", STATUS_SUCCESS, "Same"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        if (std::u16string_view(c.name) != u"data") {
            std::string content;
            EXPECT_EQ(ReadAll(u"\\??\\C:\\" + std::u16string(c.name), &content), c.status);
            EXPECT_EQ(content, c.content);
        }
        NtName below(c.name, drive);
        HANDLE file = nullptr;
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(NtOpenFile(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &below.attributes, &io,
                             kShareAll, FILE_SYNCHRONOUS_IO_NONALERT),
                  c.status);
        if (file != nullptr) {
            NtClose(file);
        }
    }
    // Nothing is made or deleted by way of an ambiguous name.
    HANDLE file = nullptr;
    EXPECT_EQ(Create(u"\\??\\C:\\data\\new.txt", &file, GENERIC_WRITE, 0, FILE_CREATE),
              STATUS_CASE_DIFFERING_NAMES_IN_DIR);
    NtName twin{u"\\??\\C:\\Twin.Txt"};
    EXPECT_EQ(NtDeleteFile(&twin.attributes), STATUS_CASE_DIFFERING_NAMES_IN_DIR);
    EXPECT_EQ(ReadHostFile(C("twin.txt")), "root");
    EXPECT_EQ(ReadHostFile(C("TWIN.TXT")), "user");
    EXPECT_FALSE(HostPathExists(C("Data/new.txt")));
    EXPECT_FALSE(HostPathExists(C("DATA/new.txt")));
    // A listing by the name gives both, for the messages to name them.
    UNICODE_STRING mask{16, 16, const_cast<char16_t*>(u"twin.TXT")};
    alignas(8) uint8_t buffer[1024];
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(NtQueryDirectoryFile(drive, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                   FileDirectoryInformation, FALSE_B, &mask, TRUE_B),
              STATUS_SUCCESS);
    std::u16string names;
    for (size_t at = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer + at);
        names.append(entry->FileName, entry->FileNameLength / 2).append(u" ");
        if (entry->NextEntryOffset == 0) {
            break;
        }
        at += entry->NextEntryOffset;
    }
    EXPECT_EQ(Narrow(names), "TWIN.TXT twin.txt ");
    NtClose(drive);
}

TEST_F(StandInFiles, FoldersAndFilesAreTold) {
    HANDLE folder = nullptr;
    ULONG_PTR information = 0;
    ASSERT_EQ(Create(u"\\??\\C:\\new\\", &folder, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                     kShareAll, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
                     FILE_ATTRIBUTE_NORMAL, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(information, FILE_CREATED);
    EXPECT_EQ(QueryStandard(folder).Directory, TRUE_B);
    EXPECT_EQ(QueryBasic(folder).FileAttributes, FILE_ATTRIBUTE_DIRECTORY);
    NtClose(folder);
    EXPECT_TRUE(HostPathExists(C("new")));

    WriteHostFile(C("file.txt"), "x");
    HANDLE file = nullptr;
    EXPECT_EQ(Open(u"\\??\\C:\\file.txt", &file, GENERIC_READ, kShareAll, FILE_DIRECTORY_FILE),
              STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(Open(u"\\??\\C:\\new", &file, GENERIC_READ, kShareAll, FILE_NON_DIRECTORY_FILE),
              STATUS_FILE_IS_A_DIRECTORY);
    EXPECT_EQ(Open(u"\\??\\C:\\file.txt\\", &file, GENERIC_READ), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(Open(u"\\??\\C:\\file.txt\\below", &file, GENERIC_READ),
              STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Open(u"\\??\\C:\\missing\\below", &file, GENERIC_READ), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Create(u"\\??\\C:\\missing\\below", &file, GENERIC_WRITE, 0, FILE_CREATE),
              STATUS_OBJECT_PATH_NOT_FOUND);

    ASSERT_EQ(Open(u"\\??\\C:\\new", &folder, GENERIC_READ, kShareAll), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    char byte = 0;
    EXPECT_EQ(NtReadFile(folder, nullptr, nullptr, nullptr, &io, &byte, 1, nullptr, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
    // A name relative to an open folder.
    NtName relative{u"inner.txt", folder};
    ASSERT_EQ(NtCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &relative.attributes, &io, nullptr,
                           0, 0, FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    NtClose(file);
    NtClose(folder);
    EXPECT_TRUE(HostPathExists(C("new/inner.txt")));
}

TEST_F(StandInFiles, AccessRightsAreChecked) {
    WriteHostFile(C("f.txt"), "data");
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\f.txt", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    char buffer[4];
    EXPECT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, 4, nullptr, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtWriteFile(file, nullptr, nullptr, nullptr, &io, "x", 1, nullptr, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(SetDisposition(file, true), STATUS_ACCESS_DENIED);
    FILE_BASIC_INFORMATION basic = QueryBasic(file);
    EXPECT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
              STATUS_ACCESS_DENIED);
    NtClose(file);
    ASSERT_EQ(Open(u"\\??\\C:\\f.txt", &file, FILE_READ_DATA), STATUS_SUCCESS);
    EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, 8, FileBasicInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileNameInformation),
              STATUS_INVALID_INFO_CLASS);
    NtClose(file);
}

TEST_F(StandInFiles, AttributesAndTimes) {
    WriteHostFile(C("a.exe"), "MZ");
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\a.exe", &file, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES),
              STATUS_SUCCESS);
    FILE_BASIC_INFORMATION basic = QueryBasic(file);
    EXPECT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    const LONGLONG creation = basic.CreationTime.QuadPart;

    // 2001-09-09 01:46:40 UTC; -1 and 0 leave a time alone.
    basic.LastWriteTime.QuadPart = 126444736000000000LL;
    basic.LastAccessTime.QuadPart = -1;
    basic.CreationTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
              STATUS_SUCCESS);
    const FILE_BASIC_INFORMATION after = QueryBasic(file);
    EXPECT_EQ(after.FileAttributes,
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(after.LastWriteTime.QuadPart, 126444736000000000LL);
    EXPECT_EQ(after.CreationTime.QuadPart, creation);
    NtClose(file);

    struct stat st {};
    ASSERT_EQ(stat(C("a.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    char value[32] = {};
    ASSERT_GT(getxattr(C("a.exe").c_str(), "user.scourex.attributes", value, sizeof(value)), 0);
    EXPECT_EQ(std::strtoul(value, nullptr, 16), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);

    // Read-only keeps writers and deleters out, even though the host lets root in.
    EXPECT_EQ(Open(u"\\??\\C:\\a.exe", &file, GENERIC_WRITE), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Create(u"\\??\\C:\\a.exe", &file, GENERIC_READ, 0, FILE_OVERWRITE_IF),
              STATUS_ACCESS_DENIED);
    ASSERT_EQ(Open(u"\\??\\C:\\a.exe", &file, DELETE), STATUS_SUCCESS);
    EXPECT_EQ(SetDisposition(file, true), STATUS_CANNOT_DELETE);
    NtClose(file);
    ASSERT_EQ(Open(u"\\??\\C:\\a.exe", &file, MAXIMUM_ALLOWED), STATUS_SUCCESS);
    basic = QueryBasic(file);
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(QueryBasic(file).FileAttributes, FILE_ATTRIBUTE_NORMAL);
    NtClose(file);
    EXPECT_EQ(Open(u"\\??\\C:\\a.exe", &file, GENERIC_WRITE), STATUS_SUCCESS);
    NtClose(file);
}

// Outside C: the files are the user's: what the stand-in keeps for them goes
// to the machine folder, and a value that is the file's default, or what the
// file has already, is not stored at all.
TEST_F(StandInFiles, OutsideDriveCAttributesAreKeptInTheMachineFolderOnly) {
    scx_test::TempHostFolder share;
    root_.WriteMachineFile("drives", "D: " + share.path() + "\n");
    std::u16string on_z = u"\\??\\Z:" + Wide(share.path());
    std::replace(on_z.begin(), on_z.end(), u'/', u'\\');
    const struct {
        std::u16string name;
        std::string host;
    } cases[] = {{u"\\??\\D:\\d.exe", share.path() + "/d.exe"},
                 {on_z + u"\\z.exe", share.path() + "/z.exe"}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.host);
        WriteHostFile(each.host, "MZ");
        const auto entry = [&] { return AttributesEntryOf(root_.path(), each.host); };
        const scx_test::HostFileState before = scx_test::ReadHostFileState(each.host);
        HANDLE file = nullptr;
        ASSERT_EQ(Open(each.name, &file, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES),
                  STATUS_SUCCESS);
        // Putting back what the file has, as a refused heal does, stores nothing.
        FILE_BASIC_INFORMATION basic = QueryBasic(file);
        ASSERT_EQ(basic.FileAttributes, FILE_ATTRIBUTE_ARCHIVE);
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
                  STATUS_SUCCESS);
        EXPECT_FALSE(HostPathExists(entry()));
        basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(QueryBasic(file).FileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        EXPECT_TRUE(HostPathExists(entry()));
        EXPECT_EQ(scx_test::ReadHostFileState(each.host).attributes, before.attributes);
        basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
                  STATUS_SUCCESS);
        EXPECT_EQ(QueryBasic(file).FileAttributes, FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_FALSE(HostPathExists(entry()));
        NtClose(file);
        EXPECT_EQ(scx_test::ReadHostFileState(each.host), before);
    }
}

TEST_F(StandInFiles, AttributesGoToTheMachineStoreWithoutExtendedAttributes) {
    root_.WriteMachineFile("settings", "# test\nextended-attributes = off\n");
    HANDLE file = nullptr;
    ASSERT_EQ(Create(u"\\??\\C:\\h.txt", &file, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0,
                     FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, FILE_ATTRIBUTE_HIDDEN),
              STATUS_SUCCESS);
    EXPECT_EQ(QueryBasic(file).FileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    NtClose(file);
    char value[32];
    EXPECT_LT(getxattr(C("h.txt").c_str(), "user.scourex.attributes", value, sizeof(value)), 0);
    const std::string entry = AttributesEntry("h.txt");
    EXPECT_TRUE(HostPathExists(entry));

    // Deleting the file forgets its entry.
    NtName name{u"\\??\\C:\\h.txt"};
    EXPECT_EQ(NtDeleteFile(&name.attributes), STATUS_SUCCESS);
    EXPECT_FALSE(HostPathExists(C("h.txt")));
    EXPECT_FALSE(HostPathExists(entry));
}

// The machine store's files are the stand-in's own: a link planted in their
// place, or in place of their folder, is never written through.
TEST_F(StandInFiles, TheMachineStoreNeverWritesThroughALink) {
    root_.WriteMachineFile("settings", "extended-attributes = off\n");
    WriteHostFile(C("h.txt"), "h");
    const std::string metadata = root_.path() + "/metadata";
    // The file's entry made once, to learn its name, and taken away.
    std::string entry;
    for (const ULONG attributes : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_ARCHIVE}) {
        HANDLE file = nullptr;
        ASSERT_EQ(Open(u"\\??\\C:\\h.txt", &file, FILE_WRITE_ATTRIBUTES), STATUS_SUCCESS);
        FILE_BASIC_INFORMATION basic{};
        basic.FileAttributes = attributes;
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
                  STATUS_SUCCESS);
        NtClose(file);
        if (entry.empty()) {
            entry = AttributesEntry("h.txt");
        }
        ASSERT_EQ(HostPathExists(entry), attributes == FILE_ATTRIBUTE_HIDDEN) << entry;
    }
    const std::string beside = entry + ".new" + std::to_string(getpid());
    struct Case {
        std::string link;  // what is a link to an outside file or folder
        NTSTATUS status;
    };
    const Case cases[] = {
        {metadata, STATUS_REPARSE_POINT_NOT_RESOLVED},  // the folder itself
        {beside, STATUS_SUCCESS},                       // a new value is written beside
        {entry, STATUS_SUCCESS},                        // and renamed over the entry
    };
    for (const Case& c : cases) {
        scx_test::TempHostFolder outside;
        const std::string target = outside.path() + "/target";
        WriteHostFile(target, "outside");
        std::filesystem::remove_all(metadata);
        if (c.link != metadata) {
            ASSERT_EQ(mkdir(metadata.c_str(), 0700), 0);
        }
        ASSERT_EQ(
            symlink(c.link == metadata ? outside.path().c_str() : target.c_str(), c.link.c_str()),
            0);
        HANDLE file = nullptr;
        ASSERT_EQ(Open(u"\\??\\C:\\h.txt", &file, FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES),
                  STATUS_SUCCESS);
        EXPECT_EQ(QueryBasic(file).FileAttributes, FILE_ATTRIBUTE_ARCHIVE) << c.link;
        FILE_BASIC_INFORMATION basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
                  c.status)
            << c.link;
        NtClose(file);
        EXPECT_EQ(ReadHostFile(target), "outside") << c.link;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()),
                                std::filesystem::directory_iterator()),
                  1)
            << c.link;
        std::filesystem::remove_all(metadata);
    }
}

// The files of a host folder by name, with their bytes.
std::map<std::string, std::string> FilesIn(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        files[entry.path().filename().string()] = ReadHostFile(entry.path().string());
    }
    return files;
}

NTSTATUS SetAttributes(std::u16string_view name, ULONG attributes) {
    HANDLE file = nullptr;
    NTSTATUS status = Open(name, &file, FILE_WRITE_ATTRIBUTES);
    if (NT_SUCCESS(status)) {
        FILE_BASIC_INFORMATION basic{};
        basic.FileAttributes = attributes;
        IO_STATUS_BLOCK io{};
        status = NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
        NtClose(file);
    }
    return status;
}

ULONG AttributesOf(std::u16string_view name) {
    HANDLE file = nullptr;
    EXPECT_EQ(Open(name, &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    const ULONG attributes = QueryBasic(file).FileAttributes;
    NtClose(file);
    return attributes;
}

// An entry that the machine store kept by device number and inode, as it
// kept every entry before it named them by disk, is still the file's on a
// block device, whose number lasts; the next write keeps the file's data
// under one name alone.
TEST_F(StandInFiles, AnEntryKeptByDeviceNumberIsStillTheFiles) {
    scx_test::TempHostFolder share;
    root_.WriteMachineFile("drives", "D: " + share.path() + "\n");
    const std::string host = share.path() + "/a.exe";
    WriteHostFile(host, "MZ");
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    if (major(st.st_dev) == 0) {
        GTEST_SKIP() << "the host's temporary folder is on no block device";
    }
    char old[64];
    std::snprintf(old, sizeof(old), "%llx-%llx.attributes",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    const std::string metadata = root_.path() + "/metadata";
    ASSERT_EQ(mkdir(metadata.c_str(), 0700), 0);
    WriteHostFile(metadata + "/" + old, "0\n00000002");
    EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.exe"), FILE_ATTRIBUTE_HIDDEN);
    ASSERT_EQ(SetAttributes(u"\\??\\D:\\a.exe", FILE_ATTRIBUTE_SYSTEM), STATUS_SUCCESS);
    const std::map<std::string, std::string> after = FilesIn(metadata);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->first,
              AttributesEntryOf(root_.path(), host).substr(metadata.size() + 1));
    EXPECT_EQ(after.begin()->second.substr(after.begin()->second.find('\n') + 1), "00000004");
    EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.exe"), FILE_ATTRIBUTE_SYSTEM);
}

// An entry of the machine store is written whole before it takes its name
// in one step. A process killed while it writes one (part written, or all
// of it beside the entry it replaces) leaves the old entry, and at most its
// own name for the new one, which the machine's next set-up removes; killed
// before a file's first entry takes its name, it leaves none. Not killed,
// the write replaces the entry.
TEST_F(StandInFiles, AKillWhileAnEntryIsWrittenLeavesTheOldEntryOrNone) {
    scx_test::TempHostFolder share;
    root_.WriteMachineFile("drives", "D: " + share.path() + "\n");
    WriteHostFile(share.path() + "/a.exe", "MZ");
    WriteHostFile(share.path() + "/b.exe", "MZ");
    ASSERT_EQ(SetAttributes(u"\\??\\D:\\a.exe", FILE_ATTRIBUTE_HIDDEN), STATUS_SUCCESS);
    const std::string metadata = root_.path() + "/metadata";
    const std::map<std::string, std::string> before = FilesIn(metadata);
    ASSERT_EQ(before.size(), 1u);
    const std::string entry = before.begin()->first;

    struct Case {
        std::u16string_view name;
        ULONG step;  // of the write, StandInOp::StoreData's detail
    };
    for (const Case c :
         {Case{u"\\??\\D:\\a.exe", 1}, Case{u"\\??\\D:\\a.exe", 2}, Case{u"\\??\\D:\\b.exe", 1}}) {
        SCOPED_TRACE(Narrow(c.name) + " killed at " + std::to_string(c.step));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ULONG step = c.step;
            StandInSetFaultHook(
                [](void* context, const StandInFaultEvent& event) {
                    if (event.op == StandInOp::StoreData &&
                        event.detail == *static_cast<ULONG*>(context)) {
                        kill(getpid(), SIGKILL);
                    }
                    return STATUS_SUCCESS;
                },
                &step);
            SetAttributes(c.name, FILE_ATTRIBUTE_SYSTEM);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const std::string own = ".new" + std::to_string(child);
        const int unnamed = open(metadata.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        // Written whole beside the entry, the new one has that name; where
        // the host makes unnamed files, nothing else ever has it (elsewhere
        // a new entry is written under such a name from the start).
        for (const auto& [name, bytes] : FilesIn(metadata)) {
            EXPECT_TRUE(name == entry ? bytes == before.at(entry)
                                      : name == entry + own || (unnamed < 0 && name.ends_with(own)))
                << name;
        }
        if (unnamed >= 0 || c.step == 2) {
            EXPECT_EQ(HostPathExists(metadata + "/" + entry + own), c.step == 2);
        }
        if (unnamed >= 0) {
            close(unnamed);
        }
        StandInRestart();
        StandInRootPath();  // the machine set up again
        EXPECT_EQ(FilesIn(metadata), before);
        EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.exe"), FILE_ATTRIBUTE_HIDDEN);
        EXPECT_EQ(AttributesOf(u"\\??\\D:\\b.exe"), FILE_ATTRIBUTE_ARCHIVE);
    }
    ASSERT_EQ(SetAttributes(u"\\??\\D:\\a.exe", FILE_ATTRIBUTE_SYSTEM), STATUS_SUCCESS);
    const std::map<std::string, std::string> after = FilesIn(metadata);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.begin()->first, entry);
    EXPECT_NE(after.begin()->second, before.begin()->second);
    EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.exe"), FILE_ATTRIBUTE_SYSTEM);
}

TEST_F(StandInFiles, SharingModesAreHonoured) {
    WriteHostFile(C("s.txt"), "s");
    struct Case {
        ACCESS_MASK first_access;
        ULONG first_share;
        ACCESS_MASK second_access;
        ULONG second_share;
        NTSTATUS status;
    };
    const Case cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, STATUS_SUCCESS},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, STATUS_SHARING_VIOLATION},
        {GENERIC_READ, 0, GENERIC_READ, kShareAll, STATUS_SHARING_VIOLATION},
        {GENERIC_WRITE, kShareAll, GENERIC_READ, FILE_SHARE_READ, STATUS_SHARING_VIOLATION},
        {GENERIC_READ, FILE_SHARE_READ, DELETE, kShareAll, STATUS_SHARING_VIOLATION},
        {GENERIC_READ, kShareAll, DELETE, kShareAll, STATUS_SUCCESS},
        // Opens without data access take no part.
        {GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
        {FILE_READ_ATTRIBUTES, 0, GENERIC_READ | GENERIC_WRITE, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        HANDLE first = nullptr;
        HANDLE second = nullptr;
        ASSERT_EQ(Open(u"\\??\\C:\\s.txt", &first, c.first_access, c.first_share), STATUS_SUCCESS);
        EXPECT_EQ(Open(u"\\??\\C:\\s.txt", &second, c.second_access, c.second_share), c.status)
            << std::hex << c.first_access << " " << c.first_share << " " << c.second_access << " "
            << c.second_share;
        if (second != nullptr) {
            NtClose(second);
        }
        NtClose(first);
    }
}

// Runs `open` in a child process, which holds what it opened while `then`
// runs here.
void WhileAnotherProcessHolds(const std::function<NTSTATUS()>& open,
                              const std::function<void()>& then) {
    int opened[2];
    int done[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = open() == STATUS_SUCCESS ? 1 : 0;
        _exit(write(opened[1], &byte, 1) == 1 && read(done[0], &byte, 1) == 1 ? 0 : 1);
    }
    char byte = 0;
    EXPECT_EQ(read(opened[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1);
    then();
    EXPECT_EQ(write(done[1], &byte, 1), 1);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    for (const int fd : {opened[0], opened[1], done[0], done[1]}) {
        close(fd);
    }
}

// Another process's open counts too: one that shares nothing keeps out every
// open with data or delete access, and is kept out by any such open; a file
// made unshared is held from its creation.
TEST_F(StandInFiles, SharingReachesOtherProcesses) {
    WriteHostFile(C("p.txt"), "p");
    struct Case {
        ACCESS_MASK first_access;  // in another process
        ULONG first_share;
        ACCESS_MASK second_access;
        ULONG second_share;
        NTSTATUS status;
    };
    const Case cases[] = {
        {GENERIC_READ, 0, GENERIC_READ, kShareAll, STATUS_SHARING_VIOLATION},
        {DELETE, 0, GENERIC_WRITE, kShareAll, STATUS_SHARING_VIOLATION},
        {GENERIC_READ, kShareAll, GENERIC_READ | DELETE, 0, STATUS_SHARING_VIOLATION},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, STATUS_SUCCESS},
        {GENERIC_READ, 0, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS},
        {FILE_READ_ATTRIBUTES, 0, GENERIC_READ, 0, STATUS_SUCCESS},
    };
    const auto second = [](ACCESS_MASK access, ULONG share, NTSTATUS expected) {
        HANDLE file = nullptr;
        EXPECT_EQ(Open(u"\\??\\C:\\p.txt", &file, access, share), expected)
            << std::hex << access << " " << share;
        if (file != nullptr) {
            NtClose(file);
        }
    };
    for (const Case& c : cases) {
        WhileAnotherProcessHolds(
            [&] {
                HANDLE first = nullptr;
                return Open(u"\\??\\C:\\p.txt", &first, c.first_access, c.first_share);
            },
            [&] { second(c.second_access, c.second_share, c.status); });
    }
    ASSERT_TRUE(std::filesystem::remove(C("p.txt")));
    WhileAnotherProcessHolds(
        [] {
            HANDLE made = nullptr;
            return Create(u"\\??\\C:\\p.txt", &made, GENERIC_WRITE, 0, FILE_CREATE);
        },
        [&] { second(GENERIC_READ, kShareAll, STATUS_SHARING_VIOLATION); });
}

TEST_F(StandInFiles, DeletionWaitsForTheLastHandle) {
    WriteHostFile(C("gone.txt"), "bye");
    HANDLE reader = nullptr;
    HANDLE deleter = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\gone.txt", &reader, GENERIC_READ, kShareAll), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\gone.txt", &deleter, DELETE, kShareAll), STATUS_SUCCESS);
    ASSERT_EQ(SetDisposition(deleter, true), STATUS_SUCCESS);
    EXPECT_EQ(QueryStandard(reader).DeletePending, TRUE_B);
    HANDLE late = nullptr;
    EXPECT_EQ(Open(u"\\??\\C:\\gone.txt", &late, GENERIC_READ, kShareAll), STATUS_DELETE_PENDING);
    NtClose(deleter);
    EXPECT_TRUE(HostPathExists(C("gone.txt")));
    NtClose(reader);
    EXPECT_FALSE(HostPathExists(C("gone.txt")));

    // A file of two names loses the one its deletion was asked through,
    // whichever of its handles closes last; the other still opens it.
    WriteHostFile(C("one.txt"), "two names");
    ASSERT_EQ(link(C("one.txt").c_str(), C("two.txt").c_str()), 0);
    ASSERT_EQ(Open(u"\\??\\C:\\one.txt", &deleter, DELETE, kShareAll), STATUS_SUCCESS);
    ASSERT_EQ(SetDisposition(deleter, true), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\two.txt", &reader, GENERIC_READ, kShareAll), STATUS_SUCCESS);
    NtClose(deleter);
    NtClose(reader);
    EXPECT_FALSE(HostPathExists(C("one.txt")));
    EXPECT_EQ(ReadHostFile(C("two.txt")), "two names");

    // Taken back before the last close, the file stays.
    WriteHostFile(C("kept.txt"), "k");
    ASSERT_EQ(Open(u"\\??\\C:\\kept.txt", &deleter, DELETE), STATUS_SUCCESS);
    ASSERT_EQ(SetDisposition(deleter, true), STATUS_SUCCESS);
    ASSERT_EQ(SetDisposition(deleter, false), STATUS_SUCCESS);
    NtClose(deleter);
    EXPECT_TRUE(HostPathExists(C("kept.txt")));

    // Delete on close, and a sharing open that refuses deleting blocks NtDeleteFile.
    HANDLE temporary = nullptr;
    ASSERT_EQ(Create(u"\\??\\C:\\t.tmp", &temporary, GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                     FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE),
              STATUS_SUCCESS);
    EXPECT_TRUE(HostPathExists(C("t.tmp")));
    NtClose(temporary);
    EXPECT_FALSE(HostPathExists(C("t.tmp")));
    // A temporary one loses its name at once, so that no kill leaves it
    // behind; its handle still writes it.
    ASSERT_EQ(
        Create(u"\\??\\C:\\t.tmp", &temporary, GENERIC_WRITE | DELETE | SYNCHRONIZE, 0, FILE_CREATE,
               FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE, FILE_ATTRIBUTE_TEMPORARY),
        STATUS_SUCCESS);
    EXPECT_FALSE(HostPathExists(C("t.tmp")));
    EXPECT_EQ(WriteAll(temporary, "scratch", 0), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\??\\C:\\t.tmp", &late, GENERIC_READ), STATUS_OBJECT_NAME_NOT_FOUND);
    NtClose(temporary);
    EXPECT_FALSE(HostPathExists(C("t.tmp")));
    ASSERT_EQ(Open(u"\\??\\C:\\kept.txt", &reader, GENERIC_READ, FILE_SHARE_READ), STATUS_SUCCESS);
    NtName kept{u"\\??\\C:\\kept.txt"};
    EXPECT_EQ(NtDeleteFile(&kept.attributes), STATUS_SHARING_VIOLATION);
    NtClose(reader);
    EXPECT_EQ(NtDeleteFile(&kept.attributes), STATUS_SUCCESS);
    EXPECT_EQ(NtDeleteFile(&kept.attributes), STATUS_OBJECT_NAME_NOT_FOUND);

    // Folders go only when empty; a volume root never.
    mkdir(C("full").c_str(), 0755);
    WriteHostFile(C("full/x"), "x");
    NtName full{u"\\??\\C:\\full"};
    EXPECT_EQ(NtDeleteFile(&full.attributes), STATUS_DIRECTORY_NOT_EMPTY);
    unlink(C("full/x").c_str());
    EXPECT_EQ(NtDeleteFile(&full.attributes), STATUS_SUCCESS);
    EXPECT_FALSE(HostPathExists(C("full")));
    NtName drive{u"\\??\\C:\\"};
    EXPECT_EQ(NtDeleteFile(&drive.attributes), STATUS_CANNOT_DELETE);
}

TEST_F(StandInFiles, DeleteByFileId) {
    WriteHostFile(C("victim.exe"), "MZ");
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\victim.exe", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(
        NtQueryInformationFile(file, &io, &internal, sizeof(internal), FileInternalInformation),
        STATUS_SUCCESS);
    NtClose(file);
    struct stat st {};
    ASSERT_EQ(stat(C("victim.exe").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(internal.IndexNumber.QuadPart) & 0xFFFFFFFFFFFFULL,
              st.st_ino & 0xFFFFFFFFFFFFULL);

    std::u16string id(4, u'\0');
    std::memcpy(id.data(), &internal.IndexNumber, 8);
    NtName by_id{id};
    ASSERT_EQ(NtOpenFile(&file, DELETE | SYNCHRONIZE, &by_id.attributes, &io, FILE_SHARE_READ,
                         FILE_OPEN_BY_FILE_ID | FILE_SYNCHRONOUS_IO_ALERT),
              STATUS_SUCCESS);
    ASSERT_EQ(SetDisposition(file, true), STATUS_SUCCESS);
    NtClose(file);
    EXPECT_FALSE(HostPathExists(C("victim.exe")));
    EXPECT_EQ(NtOpenFile(&file, DELETE | SYNCHRONIZE, &by_id.attributes, &io, FILE_SHARE_READ,
                         FILE_OPEN_BY_FILE_ID | FILE_SYNCHRONOUS_IO_ALERT),
              STATUS_INVALID_PARAMETER);
    std::u16string unknown(4, u'\x1234');
    NtName bad{unknown};
    EXPECT_EQ(NtOpenFile(&file, DELETE, &bad.attributes, &io, 0, FILE_OPEN_BY_FILE_ID),
              STATUS_INVALID_PARAMETER);
}

TEST_F(StandInFiles, OddHostNamesStayReachable) {
    WriteHostFile(C("bad\xFFname.exe"), "undecodable");
    WriteHostFile(C("back\\slash.exe"), "backslash");
    std::string content;
    const std::u16string undecodable =
        u"\\??\\C:\\bad" + std::u16string(1, char16_t(0xDCFF)) + u"name.exe";
    EXPECT_EQ(ReadAll(undecodable, &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "undecodable");
    const std::u16string backslash =
        u"\\??\\C:\\back" + std::u16string(1, char16_t(0xDC5C)) + u"slash.exe";
    EXPECT_EQ(ReadAll(backslash, &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "backslash");
    // Names a host file cannot carry, and names that would climb out.
    HANDLE file = nullptr;
    EXPECT_EQ(Create(u"\\??\\C:\\a/b", &file, GENERIC_WRITE, 0, FILE_CREATE),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(Open(u"\\??\\C:\\WINDOWS\\..\\..\\settings", &file, GENERIC_READ),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(Open(u"\\??\\C:\\.", &file, GENERIC_READ), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(
        Create(u"\\??\\C:\\" + std::u16string(256, u'n'), &file, GENERIC_WRITE, 0, FILE_CREATE),
        STATUS_OBJECT_NAME_INVALID);
    // Legal on Linux, invalid on Windows: still a file of the machine.
    EXPECT_EQ(Create(u"\\??\\C:\\what?*<>|.txt", &file, GENERIC_WRITE, 0, FILE_CREATE),
              STATUS_SUCCESS);
    NtClose(file);
    EXPECT_TRUE(HostPathExists(C("what?*<>|.txt")));
}

TEST_F(StandInFiles, PathsLongerThanTheHostLimit) {
    // 30 folders of 200 characters: beyond PATH_MAX, within the NT limit.
    std::u16string path = u"\\??\\C:";
    const std::u16string part(200, u'd');
    for (int depth = 0; depth < 30; ++depth) {
        path += u"\\" + part;
        HANDLE folder = nullptr;
        ASSERT_EQ(Create(path, &folder, FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN_IF,
                         FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
                  STATUS_SUCCESS)
            << depth;
        NtClose(folder);
    }
    HANDLE file = nullptr;
    ASSERT_EQ(Create(path + u"\\deep.txt", &file, GENERIC_WRITE, 0, FILE_CREATE), STATUS_SUCCESS);
    EXPECT_EQ(WriteAll(file, "deep", 0), STATUS_SUCCESS);
    NtClose(file);
    std::string content;
    EXPECT_EQ(ReadAll(path + u"\\DEEP.TXT", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "deep");
}

TEST_F(StandInFiles, SpecialFilesAndLinkLoopsNeverBlockOrLoop) {
    ASSERT_EQ(mkfifo(C("pipe").c_str(), 0644), 0);
    HANDLE file = nullptr;
    EXPECT_EQ(Open(u"\\??\\C:\\pipe", &file, GENERIC_READ), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Create(u"\\??\\C:\\pipe", &file, GENERIC_WRITE, 0, FILE_OVERWRITE_IF),
              STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(symlink("pipe", C("to-pipe").c_str()), 0);
    EXPECT_EQ(Open(u"\\??\\C:\\to-pipe", &file, GENERIC_READ), STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(symlink("loop", C("loop").c_str()), 0);
    EXPECT_EQ(Open(u"\\??\\C:\\loop", &file, GENERIC_READ), STATUS_REPARSE_POINT_NOT_RESOLVED);
    EXPECT_EQ(Open(u"\\??\\C:\\loop\\x", &file, GENERIC_READ), STATUS_REPARSE_POINT_NOT_RESOLVED);
    ASSERT_EQ(symlink("missing", C("dangling").c_str()), 0);
    EXPECT_EQ(Create(u"\\??\\C:\\dangling", &file, GENERIC_WRITE, 0, FILE_OPEN_IF),
              STATUS_REPARSE_POINT_NOT_RESOLVED);
    EXPECT_FALSE(HostPathExists(C("missing")));

    // A link is opened as itself on request, and deleting it keeps its target.
    WriteHostFile(C("target.txt"), "t");
    ASSERT_EQ(symlink("target.txt", C("link.txt").c_str()), 0);
    std::string content;
    EXPECT_EQ(ReadAll(u"\\??\\C:\\link.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "t");
    OpenAndDeleteLinkItself(u"link.txt");
    EXPECT_TRUE(HostPathExists(C("target.txt")));
}

TEST_F(StandInFiles, HiddenHostPlacesStayHidden) {
    scx_test::TempHostFolder outside;
    WriteHostFile(outside.path() + "/host.txt", "host");
    std::string content;
    EXPECT_EQ(ReadAll(u"\\??\\Z:" + Wide(outside.path()) + u"/host.txt", &content),
              STATUS_OBJECT_NAME_NOT_FOUND);  // '/' is no separator of NT names
    std::u16string host_path = Wide(outside.path());
    std::replace(host_path.begin(), host_path.end(), u'/', u'\\');
    EXPECT_EQ(ReadAll(u"\\??\\Z:" + host_path + u"\\HOST.TXT", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "host");

    HANDLE file = nullptr;
    EXPECT_EQ(Open(u"\\??\\Z:\\proc\\self\\status", &file, GENERIC_READ),
              STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Open(u"\\??\\Z:\\dev\\null", &file, GENERIC_READ), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(Open(u"\\??\\Z:\\sys", &file, GENERIC_READ), STATUS_OBJECT_NAME_NOT_FOUND);
    std::u16string machine = Wide(root_.path());
    std::replace(machine.begin(), machine.end(), u'/', u'\\');
    EXPECT_EQ(Open(u"\\??\\Z:" + machine + u"\\drive_c\\WINDOWS", &file, GENERIC_READ),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // Links do not lead there either.
    ASSERT_EQ(symlink("/proc/self/status", C("status").c_str()), 0);
    EXPECT_EQ(Open(u"\\??\\C:\\status", &file, GENERIC_READ), STATUS_REPARSE_POINT_NOT_RESOLVED);
    ASSERT_EQ(symlink(root_.path().c_str(), C("machine").c_str()), 0);
    EXPECT_EQ(Open(u"\\??\\C:\\machine\\settings", &file, GENERIC_READ),
              STATUS_REPARSE_POINT_NOT_RESOLVED);
    // Nor through Z:, where the host's folders are reachable.
    ASSERT_EQ(symlink(root_.path().c_str(), (outside.path() + "/machine").c_str()), 0);
    EXPECT_EQ(Open(u"\\??\\Z:" + host_path + u"\\machine\\settings", &file, GENERIC_READ),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // Nor below a handle.
    HANDLE root = nullptr;
    ASSERT_EQ(Open(u"\\??\\Z:\\", &root, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    const std::u16string below = machine.substr(1) + u"\\drive_c";
    const std::pair<std::u16string, NTSTATUS> hidden[] = {
        {u"proc\\self\\status", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"sys", STATUS_OBJECT_NAME_NOT_FOUND},
        {below, STATUS_OBJECT_PATH_NOT_FOUND}};
    for (const auto& [name, status] : hidden) {
        NtName relative{name, root};
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(NtOpenFile(&file, GENERIC_READ | SYNCHRONIZE, &relative.attributes, &io,
                             kShareAll, FILE_SYNCHRONOUS_IO_NONALERT),
                  status)
            << Narrow(name);
    }
    NtClose(root);
}

// Where a host link may lead from each drive: the drive's own folder only
// (Z: is the host's "/"), by a relative or an absolute text, however many
// links and ".." it takes on the way.
TEST_F(StandInFiles, HostLinksResolveInsideTheirDrive) {
    scx_test::TempHostFolder outside;
    scx_test::TempHostFolder share;
    WriteHostFile(outside.path() + "/host.txt", "host");
    WriteHostFile(share.path() + "/d.txt", "d");
    ASSERT_EQ(mkdir(C("in").c_str(), 0755), 0);
    WriteHostFile(C("in/in.txt"), "in");
    WriteHostFile(C("top.txt"), "top");
    ASSERT_EQ(mkdir((share.path() + "/sub").c_str(), 0755), 0);
    root_.WriteMachineFile("drives", "D: " + share.path() + "\n");
    std::u16string z_outside = Wide(outside.path());
    std::replace(z_outside.begin(), z_outside.end(), u'/', u'\\');
    const std::string drive_c = root_.DriveC();

    struct Case {
        std::string link;  // host path of the link
        std::string text;  // what it points at
        std::u16string open;
        NTSTATUS status;
        std::string content;
    };
    const Case cases[] = {
        {C("rel"), "in/in.txt", u"\\??\\C:\\rel", STATUS_SUCCESS, "in"},
        {C("in/up"), "../top.txt", u"\\??\\C:\\in\\up", STATUS_SUCCESS, "top"},
        {C("in/round"), "../in/./../in/in.txt", u"\\??\\C:\\in\\round", STATUS_SUCCESS, "in"},
        {C("abs"), drive_c + "/in/in.txt", u"\\??\\C:\\abs", STATUS_SUCCESS, "in"},
        {C("chain"), "rel", u"\\??\\C:\\chain", STATUS_SUCCESS, "in"},
        {C("folder"), "in", u"\\??\\C:\\folder\\in.txt", STATUS_SUCCESS, "in"},
        {C("WINDOWS/sys"), "../in/in.txt", u"\\SystemRoot\\sys", STATUS_SUCCESS, "in"},
        {share.path() + "/sub/up", "../d.txt", u"\\??\\D:\\sub\\up", STATUS_SUCCESS, "d"},
        {share.path() + "/abs", share.path() + "/d.txt", u"\\??\\D:\\abs", STATUS_SUCCESS, "d"},
        {outside.path() + "/abs", outside.path() + "/host.txt", u"\\??\\Z:" + z_outside + u"\\abs",
         STATUS_SUCCESS, "host"},
        // ".." of the host's "/" is "/".
        {outside.path() + "/top",
         "../../../../../../../../../../../../.." + outside.path() + "/host.txt",
         u"\\??\\Z:" + z_outside + u"\\top", STATUS_SUCCESS, "host"},
        // Out of the drive: to the host, the machine folder, another drive.
        {C("out"), outside.path() + "/host.txt", u"\\??\\C:\\out",
         STATUS_REPARSE_POINT_NOT_RESOLVED},
        {C("outdir"), outside.path(), u"\\??\\C:\\outdir\\host.txt",
         STATUS_REPARSE_POINT_NOT_RESOLVED},
        {C("climb"), "../drives", u"\\??\\C:\\climb", STATUS_REPARSE_POINT_NOT_RESOLVED},
        {C("in/climb"), "../../drive_c/top.txt", u"\\??\\C:\\in\\climb",
         STATUS_REPARSE_POINT_NOT_RESOLVED},
        {C("to-d"), share.path() + "/d.txt", u"\\??\\C:\\to-d", STATUS_REPARSE_POINT_NOT_RESOLVED},
        {C("via"), "out", u"\\??\\C:\\via", STATUS_REPARSE_POINT_NOT_RESOLVED},
        {C("WINDOWS/out"), outside.path(), u"\\SystemRoot\\out\\host.txt",
         STATUS_REPARSE_POINT_NOT_RESOLVED},
        {share.path() + "/up",
         "../" + std::string(outside.path()).substr(outside.path().rfind('/') + 1) + "/host.txt",
         u"\\??\\D:\\up", STATUS_REPARSE_POINT_NOT_RESOLVED},
        {share.path() + "/c", drive_c + "/top.txt", u"\\??\\D:\\c",
         STATUS_REPARSE_POINT_NOT_RESOLVED},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(symlink(c.text.c_str(), c.link.c_str()), 0) << c.link;
    }
    for (const Case& c : cases) {
        std::string content;
        EXPECT_EQ(ReadAll(c.open, &content), c.status) << c.link << " -> " << c.text;
        EXPECT_EQ(content, c.content) << c.link;
    }

    // Nothing is created, written or listed through a link that leaves.
    HANDLE file = nullptr;
    ASSERT_EQ(symlink((outside.path() + "/new.txt").c_str(), C("new").c_str()), 0);
    for (const ULONG disposition : {FILE_OPEN_IF, FILE_OVERWRITE_IF, FILE_SUPERSEDE}) {
        EXPECT_EQ(Create(u"\\??\\C:\\new", &file, GENERIC_WRITE, 0, disposition),
                  STATUS_REPARSE_POINT_NOT_RESOLVED);
        EXPECT_EQ(Create(u"\\??\\C:\\out", &file, GENERIC_WRITE, 0, disposition),
                  STATUS_REPARSE_POINT_NOT_RESOLVED);
        EXPECT_EQ(Create(u"\\??\\C:\\outdir\\made.txt", &file, GENERIC_WRITE, 0, disposition),
                  STATUS_REPARSE_POINT_NOT_RESOLVED);
    }
    EXPECT_EQ(Create(u"\\??\\C:\\outdir\\sub", &file, GENERIC_READ | SYNCHRONIZE, 0, FILE_CREATE,
                     FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_REPARSE_POINT_NOT_RESOLVED);
    EXPECT_EQ(Open(u"\\??\\C:\\outdir", &file, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_REPARSE_POINT_NOT_RESOLVED);
    EXPECT_FALSE(HostPathExists(outside.path() + "/new.txt"));
    EXPECT_FALSE(HostPathExists(outside.path() + "/made.txt"));
    EXPECT_FALSE(HostPathExists(outside.path() + "/sub"));
    EXPECT_EQ(ReadHostFile(outside.path() + "/host.txt"), "host");

    // The link itself can still be opened and deleted; its target stays.
    OpenAndDeleteLinkItself(u"out");
    EXPECT_EQ(ReadHostFile(outside.path() + "/host.txt"), "host");
}

// A folder of the path exchanged for a link out of the drive while a call
// runs (between its look-up and its open): the call acts on what it looked
// up, inside, and the next call meets the link and refuses it.
struct SwapPlan {
    std::string folder;  // exchanged with `link` at the first matching event
    std::string link;
    StandInOp op;
    std::u16string suffix;
    bool swapped = false;
};

NTSTATUS SwapFolder(void* context, const StandInFaultEvent& event) {
    auto* plan = static_cast<SwapPlan*>(context);
    const std::u16string_view path = event.path;
    if (!plan->swapped && event.op == plan->op && path.size() >= plan->suffix.size() &&
        path.substr(path.size() - plan->suffix.size()) == plan->suffix) {
        plan->swapped = renameat2(AT_FDCWD, plan->folder.c_str(), AT_FDCWD, plan->link.c_str(),
                                  RENAME_EXCHANGE) == 0;
    }
    return STATUS_SUCCESS;
}

TEST_F(StandInFiles, AFolderSwappedForALinkMidCallStaysInside) {
    scx_test::TempHostFolder outside;
    struct Case {
        StandInOp op;
        std::u16string name;
        ULONG disposition;
        ACCESS_MASK access;
    };
    const Case cases[] = {
        {StandInOp::Open, u"\\f.txt", FILE_OPEN, GENERIC_WRITE},
        {StandInOp::Open, u"\\f.txt", FILE_OVERWRITE, GENERIC_WRITE},
        {StandInOp::Create, u"\\g.txt", FILE_CREATE, GENERIC_WRITE},
        {StandInOp::Open, u"\\f.txt", FILE_OPEN, DELETE},
    };
    for (const Case& c : cases) {
        const std::string box = C("box");
        const std::string swap = C("swap");
        ASSERT_EQ(mkdir(box.c_str(), 0755), 0);
        WriteHostFile(box + "/f.txt", "inside");
        WriteHostFile(outside.path() + "/f.txt", "outside");
        ASSERT_EQ(symlink(outside.path().c_str(), swap.c_str()), 0);
        SwapPlan plan{box, swap, c.op, c.name};
        StandInSetFaultHook(SwapFolder, &plan);
        HANDLE file = nullptr;
        ASSERT_EQ(Create(u"\\??\\C:\\box" + c.name, &file, c.access, kShareAll, c.disposition),
                  STATUS_SUCCESS);
        StandInSetFaultHook(nullptr, nullptr);
        ASSERT_TRUE(plan.swapped);
        if ((c.access & GENERIC_WRITE) != 0) {
            EXPECT_EQ(WriteAll(file, "healed", 0), STATUS_SUCCESS);
        } else {
            FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
            IO_STATUS_BLOCK io{};
            EXPECT_EQ(NtSetInformationFile(file, &io, &disposition, sizeof(disposition),
                                           FileDispositionInformation),
                      STATUS_SUCCESS);
        }
        NtClose(file);
        // The folder the call looked up now stands at "swap"; the link at "box".
        const std::string written = swap + "/" + Narrow(c.name.substr(1));
        if ((c.access & GENERIC_WRITE) != 0) {
            EXPECT_EQ(ReadHostFile(written), "healed");
        } else {
            EXPECT_FALSE(HostPathExists(written));
        }
        EXPECT_EQ(ReadHostFile(outside.path() + "/f.txt"), "outside");
        EXPECT_FALSE(HostPathExists(outside.path() + "/g.txt"));
        EXPECT_EQ(Open(u"\\??\\C:\\box\\f.txt", &file, GENERIC_READ),
                  STATUS_REPARSE_POINT_NOT_RESOLVED);
        std::filesystem::remove_all(box);  // the link: its target stays
        std::filesystem::remove_all(swap);
    }
}

// Drive letters of `drives`: a line whose folder is a link (also when named
// with a trailing slash, which would follow it), and every other line that
// is no comment and maps nothing, says why with its number, naming the
// folder as the stand-in shows a host name.
TEST_F(StandInFiles, DriveLinksAndMappedDrives) {
    scx_test::TempHostFolder share;
    scx_test::TempHostFolder disk;
    WriteHostFile(share.path() + "/on-d.txt", "d");
    const std::string linked = disk.path() + "/win";
    ASSERT_EQ(symlink(share.path().c_str(), linked.c_str()), 0);
    // Its name shown as the stand-in shows a host name: no escape reaches
    // the terminal.
    ASSERT_EQ(symlink(share.path().c_str(), (disk.path() + "/w\x1b[2Jin").c_str()), 0);
    std::string said;
    {
        scx_test::StdioPipe errors(2);
        root_.WriteMachineFile("drives",
                               "# letter and folder\nd: " + share.path() +
                                   "\nC: /ignored\nZ: /ignored\nQ relative\nE: " + linked +
                                   "\nF: " + linked + "/\nG: " + disk.path() + "/w\x1b[2Jin\n");
        said = errors.Read();
    }
    EXPECT_EQ(said,
              "scourex: drive C: is not mapped (drives line 3): /ignored: C: is the machine's own "
              "drive, in its folder\n"
              "scourex: drive Z: is not mapped (drives line 4): /ignored: Z: is the host's /, "
              "which no line maps\n"
              "scourex: drives line 5 maps no drive: Q relative: it does not start with a drive "
              "letter and a colon\n"
              "scourex: drive E: is not mapped (drives line 6): " +
                  linked +
                  ": it is a symbolic link, which is not followed\n"
                  "scourex: drive F: is not mapped (drives line 7): " +
                  linked +
                  ": it is a symbolic link, which is not followed\n"
                  "scourex: drive G: is not mapped (drives line 8): " +
                  disk.path() + "/w?[2Jin: it is a symbolic link, which is not followed\n");
    std::string letters;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        NtName name{std::u16string(u"\\??\\") + letter + u":"};
        HANDLE link = nullptr;
        if (NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &name.attributes) ==
            STATUS_SUCCESS) {
            letters.push_back(static_cast<char>(letter));
            NtClose(link);
        }
    }
    EXPECT_EQ(letters, "CD");

    NtName c_link{u"\\??\\C:"};
    HANDLE link = nullptr;
    ASSERT_EQ(NtOpenSymbolicLinkObject(&link, SYMBOLIC_LINK_QUERY, &c_link.attributes),
              STATUS_SUCCESS);
    WCHAR buffer[64];
    UNICODE_STRING target{0, 8, buffer};
    ULONG needed = 0;
    EXPECT_EQ(NtQuerySymbolicLinkObject(link, &target, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, sizeof(u"\\Device\\HarddiskVolume1"));
    target.MaximumLength = sizeof(buffer);
    ASSERT_EQ(NtQuerySymbolicLinkObject(link, &target, &needed), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(target.Buffer, target.Length / 2), u"\\Device\\HarddiskVolume1");
    NtClose(link);

    std::string content;
    EXPECT_EQ(ReadAll(u"\\??\\D:\\ON-D.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "d");
    EXPECT_EQ(ReadAll(u"\\Device\\HarddiskVolume2\\on-d.txt", &content), STATUS_SUCCESS);

    // A link of our own, gone with its last handle.
    NtName own{u"\\??\\REGISTRY_REMOVER"};
    UNICODE_STRING points_to;
    RtlInitUnicodeString(&points_to, u"\\??\\D:");
    ASSERT_EQ(
        NtCreateSymbolicLinkObject(&link, SYMBOLIC_LINK_ALL_ACCESS, &own.attributes, &points_to),
        STATUS_SUCCESS);
    HANDLE second = nullptr;
    EXPECT_EQ(
        NtCreateSymbolicLinkObject(&second, SYMBOLIC_LINK_ALL_ACCESS, &own.attributes, &points_to),
        STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(ReadAll(u"\\??\\registry_remover\\on-d.txt", &content), STATUS_SUCCESS);
    NtClose(link);
    EXPECT_EQ(ReadAll(u"\\??\\REGISTRY_REMOVER\\on-d.txt", &content), STATUS_OBJECT_PATH_NOT_FOUND);
}

// The machine folder and each drive's folder are opened once, when the
// machine is set up: renamed, with a link to an outside folder put at their
// names, they are still what C: and D: are, and the outside stays as it was.
TEST_F(StandInFiles, TheMachineAndItsDrivesAreTheFoldersOpenedAtSetUp) {
    scx_test::TempHostFolder share;
    scx_test::TempHostFolder outside;
    WriteHostFile(share.path() + "/d.txt", "d");
    root_.WriteMachineFile("drives", "D: " + share.path() + "\n");
    WriteHostFile(C("c.txt"), "c");
    ASSERT_EQ(mkdir((outside.path() + "/drive_c").c_str(), 0755), 0);
    for (const std::string& folder : {outside.path(), outside.path() + "/drive_c"}) {
        WriteHostFile(folder + "/c.txt", "outside");
        WriteHostFile(folder + "/d.txt", "outside");
    }
    std::string content;
    ASSERT_EQ(ReadAll(u"\\??\\C:\\c.txt", &content), STATUS_SUCCESS);
    for (const std::string& folder : {root_.path(), share.path()}) {
        ASSERT_EQ(rename(folder.c_str(), (folder + ".moved").c_str()), 0);
        ASSERT_EQ(symlink(outside.path().c_str(), folder.c_str()), 0);
    }
    EXPECT_EQ(ReadAll(u"\\??\\C:\\c.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "c");
    EXPECT_EQ(ReadAll(u"\\??\\D:\\d.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "d");
    HANDLE file = nullptr;
    ASSERT_EQ(Create(u"\\??\\C:\\new.txt", &file, GENERIC_WRITE, 0, FILE_CREATE), STATUS_SUCCESS);
    NtClose(file);
    ASSERT_EQ(Create(u"\\??\\D:\\new.txt", &file, GENERIC_WRITE, 0, FILE_CREATE), STATUS_SUCCESS);
    NtClose(file);
    EXPECT_TRUE(HostPathExists(root_.path() + ".moved/drive_c/new.txt"));
    EXPECT_TRUE(HostPathExists(share.path() + ".moved/new.txt"));
    EXPECT_EQ(ReadHostFile(outside.path() + "/c.txt"), "outside");
    EXPECT_EQ(ReadHostFile(outside.path() + "/drive_c/c.txt"), "outside");
    EXPECT_EQ(ReadHostFile(outside.path() + "/d.txt"), "outside");
    EXPECT_FALSE(HostPathExists(outside.path() + "/new.txt"));
    EXPECT_FALSE(HostPathExists(outside.path() + "/drive_c/new.txt"));
    for (const std::string& folder : {root_.path(), share.path()}) {
        ASSERT_EQ(unlink(folder.c_str()), 0);
        ASSERT_EQ(rename((folder + ".moved").c_str(), folder.c_str()), 0);
    }

    // Named by a link, the machine folder is not used: the machine has no C:.
    const std::string linked = outside.path() + "/machine";
    ASSERT_EQ(symlink(root_.path().c_str(), linked.c_str()), 0);
    setenv("SCOUREX_ROOT", linked.c_str(), 1);
    {
        scx_test::StdioPipe errors(2);
        EXPECT_EQ(StandInRestart(), 0u);
        EXPECT_EQ(ReadAll(u"\\??\\C:\\c.txt", &content), STATUS_OBJECT_PATH_NOT_FOUND);
        EXPECT_EQ(errors.Read(), "scourex: the machine folder is not used: " + linked +
                                     ": it is a symbolic link, which is not followed\n");
    }
    setenv("SCOUREX_ROOT", root_.path().c_str(), 1);
    EXPECT_EQ(StandInRestart(), 0u);
    EXPECT_EQ(ReadAll(u"\\??\\C:\\c.txt", &content), STATUS_SUCCESS);
}

// The machine folder is used only where it is the account's: a missing one
// is made (the folders on its way 0755, it 0700) beneath a sticky folder
// anyone may write, as /tmp; one others may write gives the machine no
// folder, no C: and no registry, and says why, on stderr or, to a program
// that asks first, to it alone.
TEST_F(StandInFiles, TheMachineFolderIsUsedOnlyWhereItIsTheAccounts) {
    scx_test::TempHostFolder scratch;
    const std::string sticky = scratch.path() + "/sticky";
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    const std::string machine = sticky + "/made/machine";
    setenv("SCOUREX_ROOT", (sticky + "/./other/../made//machine/").c_str(), 1);
    EXPECT_EQ(StandInRestart(), 0u);
    EXPECT_EQ(StandInMachineFolderRefusal(), "");
    EXPECT_EQ(StandInRootPath(), machine);
    struct stat st {};
    ASSERT_EQ(stat((sticky + "/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(machine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(HostPathExists(machine + "/drive_c/WINDOWS"));
    EXPECT_FALSE(HostPathExists(sticky + "/other"));

    ASSERT_EQ(chmod(machine.c_str(), 0777), 0);
    const std::string refusal = machine + ": others may write it";
    EXPECT_EQ(StandInRestart(), 0u);
    {
        scx_test::StdioPipe errors(2);
        EXPECT_EQ(StandInMachineFolderRefusal(), refusal);
        EXPECT_EQ(errors.Read(), "");
    }
    EXPECT_EQ(StandInRestart(), 0u);
    std::string content;
    HANDLE key = nullptr;
    {
        scx_test::StdioPipe errors(2);
        EXPECT_EQ(ReadAll(u"\\??\\C:\\WINDOWS", &content), STATUS_OBJECT_PATH_NOT_FOUND);
        EXPECT_EQ(scx_test::OpenKey(u"\\Registry\\Machine", &key), STATUS_REGISTRY_CORRUPT);
        EXPECT_NE(StandInRegistryError().find(refusal), std::string::npos);
        EXPECT_EQ(errors.Read(), "scourex: the machine folder is not used: " + refusal +
                                     "\nscourex: the registry is not read: the machine folder "
                                     "is not used: " +
                                     refusal + "; registry calls fail until it is mended\n");
    }
    EXPECT_EQ(StandInRootPath(), "");
    setenv("SCOUREX_ROOT", root_.path().c_str(), 1);
    EXPECT_EQ(StandInRestart(), 0u);
}

struct FaultPlan {
    StandInOp op;
    std::u16string suffix;
    NTSTATUS status;
    int calls = 0;
};

NTSTATUS InjectFault(void* context, const StandInFaultEvent& event) {
    auto* plan = static_cast<FaultPlan*>(context);
    const std::u16string_view path = event.path;
    if (event.op == plan->op && path.size() >= plan->suffix.size() &&
        path.substr(path.size() - plan->suffix.size()) == plan->suffix) {
        ++plan->calls;
        return plan->status;
    }
    return STATUS_SUCCESS;
}

TEST_F(StandInFiles, FaultHookInjectsFailures) {
    WriteHostFile(C("locked.exe"), "MZ");
    FaultPlan plan{StandInOp::Open, u"\\locked.exe", STATUS_ACCESS_DENIED};
    StandInSetFaultHook(InjectFault, &plan);
    HANDLE file = nullptr;
    EXPECT_EQ(Open(u"\\??\\C:\\LOCKED.EXE", &file, GENERIC_READ), STATUS_ACCESS_DENIED);
    EXPECT_EQ(plan.calls, 1);

    plan = {StandInOp::Write, u"\\full.bin", STATUS_DISK_FULL};
    ASSERT_EQ(Create(u"\\??\\C:\\full.bin", &file, GENERIC_WRITE, 0, FILE_CREATE), STATUS_SUCCESS);
    EXPECT_EQ(WriteAll(file, "data", 0), STATUS_DISK_FULL);
    NtClose(file);
    plan = {StandInOp::Delete, u"\\full.bin", STATUS_ACCESS_DENIED};
    NtName full{u"\\??\\C:\\full.bin"};
    EXPECT_EQ(NtDeleteFile(&full.attributes), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(HostPathExists(C("full.bin")));
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(NtDeleteFile(&full.attributes), STATUS_SUCCESS);
}

NTSTATUS Rename(HANDLE file, std::u16string_view name, bool replace, HANDLE root = nullptr) {
    std::string block(offsetof(FILE_RENAME_INFORMATION, FileName) + name.size() * 2, '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(block.data());
    rename->ReplaceIfExists = replace ? TRUE_B : FALSE_B;
    rename->RootDirectory = root;
    rename->FileNameLength = static_cast<ULONG>(name.size() * 2);
    std::memcpy(rename->FileName, name.data(), name.size() * 2);
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, rename, static_cast<ULONG>(block.size()),
                                FileRenameInformation);
}

// Renames as Windows answers them: a bare name stays in the file's folder, a
// full name or one below a root folder moves it; a target is replaced only
// when asked, and never when it is a folder, read-only or open. The same
// where renameat2's flags are refused (a link, then the old name unlinked).
TEST_F(StandInFiles, RenamesAndReplaces) {
    struct Case {
        const char* name;  // what the target is, for the messages
        std::u16string target;
        bool replace;
        NTSTATUS status;
        const char* lands;  // the host file that holds "new" afterwards, or null
    };
    const Case cases[] = {
        {"a new name", u"moved.txt", false, STATUS_SUCCESS, "moved.txt"},
        {"a taken name", u"taken.txt", false, STATUS_OBJECT_NAME_COLLISION, nullptr},
        {"a taken name replaced", u"TAKEN.TXT", true, STATUS_SUCCESS, "taken.txt"},
        {"a read-only file", u"readonly.txt", true, STATUS_ACCESS_DENIED, nullptr},
        {"an open file", u"open.txt", true, STATUS_ACCESS_DENIED, nullptr},
        {"a folder", u"folder", true, STATUS_ACCESS_DENIED, nullptr},
        {"a full name", u"\\??\\C:\\folder\\deeper.txt", false, STATUS_SUCCESS,
         "folder/deeper.txt"},
        {"another volume", u"\\??\\Z:\\tmp\\x.txt", true, STATUS_NOT_SAME_DEVICE, nullptr},
        {"a missing folder", u"\\??\\C:\\none\\x.txt", true, STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
        {"a path without a root", u"folder\\x.txt", true, STATUS_OBJECT_NAME_INVALID, nullptr},
        {"a dot", u"..", true, STATUS_OBJECT_NAME_INVALID, nullptr},
        {"nothing", u"", true, STATUS_OBJECT_NAME_INVALID, nullptr},
    };
    for (const bool flags : {true, false}) {
        root_.WriteMachineFile("settings", flags ? "" : "rename-flags = refused\n");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(flags ? "with renameat2's flags" : "without renameat2's flags");
            // C:'s own folder stays: the machine holds it open.
            for (const auto& entry : std::filesystem::directory_iterator(root_.DriveC())) {
                std::filesystem::remove_all(entry.path());
            }
            std::filesystem::create_directories(C("folder"));
            WriteHostFile(C("new.txt"), "new");
            WriteHostFile(C("taken.txt"), "old");
            WriteHostFile(C("readonly.txt"), "old");
            chmod(C("readonly.txt").c_str(), 0444);
            WriteHostFile(C("open.txt"), "old");
            HANDLE open = nullptr;
            ASSERT_EQ(Open(u"\\??\\C:\\open.txt", &open, GENERIC_READ, FILE_SHARE_READ),
                      STATUS_SUCCESS);
            HANDLE file = nullptr;
            ASSERT_EQ(Open(u"\\??\\C:\\new.txt", &file, DELETE | GENERIC_WRITE), STATUS_SUCCESS);
            EXPECT_EQ(Rename(file, c.target, c.replace), c.status);
            if (c.lands != nullptr) {
                EXPECT_EQ(ReadHostFile(C(c.lands)), "new");
                EXPECT_FALSE(HostPathExists(C("new.txt")));
                // The handle follows its file.
                EXPECT_EQ(WriteAll(file, "NEW", 0), STATUS_SUCCESS);
                EXPECT_EQ(ReadHostFile(C(c.lands)), "NEW");
            } else {
                EXPECT_EQ(ReadHostFile(C("new.txt")), "new");
            }
            for (const char* kept : {"readonly.txt", "open.txt"}) {
                EXPECT_EQ(ReadHostFile(C(kept)), "old");
            }
            NtClose(file);
            NtClose(open);
        }
        // A deletion asked for before the file moved goes with the name it
        // takes, in its new folder.
        WriteHostFile(C("doomed.txt"), "d");
        HANDLE doomed = nullptr;
        ASSERT_EQ(Open(u"\\??\\C:\\doomed.txt", &doomed, DELETE), STATUS_SUCCESS);
        ASSERT_EQ(SetDisposition(doomed, true), STATUS_SUCCESS);
        EXPECT_EQ(Rename(doomed, u"\\??\\C:\\folder\\doomed.txt", false), STATUS_SUCCESS);
        NtClose(doomed);
        EXPECT_FALSE(HostPathExists(C("doomed.txt")));
        EXPECT_FALSE(HostPathExists(C("folder/doomed.txt")));
    }

    // The right to delete: the handle's, and the target's or its folder's.
    WriteHostFile(C("new.txt"), "new");
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\new.txt", &file, GENERIC_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(Rename(file, u"other.txt", false), STATUS_ACCESS_DENIED);
    NtClose(file);
    // Relative to a root folder, and its own name again.
    HANDLE folder = nullptr;
    ASSERT_EQ(
        Open(u"\\??\\C:\\folder", &folder, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
        STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\new.txt", &file, DELETE), STATUS_SUCCESS);
    EXPECT_EQ(Rename(file, u"\\rooted.txt", false, folder), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Rename(file, u"rooted.txt", false, folder), STATUS_SUCCESS);
    EXPECT_EQ(ReadHostFile(C("folder/rooted.txt")), "new");
    EXPECT_EQ(Rename(file, u"rooted.txt", false), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    FILE_RENAME_INFORMATION query{};
    EXPECT_EQ(NtQueryInformationFile(file, &io, &query, sizeof(query), FileRenameInformation),
              STATUS_INVALID_INFO_CLASS);
    // A name longer than the block holds.
    auto* rename = static_cast<FILE_RENAME_INFORMATION*>(std::calloc(1, sizeof(query)));
    rename->FileNameLength = 64;
    EXPECT_EQ(NtSetInformationFile(file, &io, rename, sizeof(query), FileRenameInformation),
              STATUS_INVALID_PARAMETER);
    std::free(rename);
    NtClose(file);
    NtClose(folder);
}

NTSTATUS Exchange(HANDLE file, std::u16string_view name, ULONG flags, HANDLE root = nullptr) {
    std::vector<uint8_t> block(offsetof(FILE_RENAME_INFORMATION_EX, FileName) + name.size() * 2);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION_EX*>(block.data());
    rename->Flags = flags;
    rename->RootDirectory = root;
    rename->FileNameLength = static_cast<ULONG>(name.size() * 2);
    std::memcpy(rename->FileName, name.data(), name.size() * 2);
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, rename, static_cast<ULONG>(block.size()),
                                FileRenameInformationEx);
}

// Two files exchange names in one step where the host's file system can,
// and every handle of either then names its new place; never with a
// folder, a link or a name that holds nothing, and not at all where the
// file system refuses the exchange. The flags of Windows act as
// FileRenameInformation's ReplaceIfExists.
TEST_F(StandInFiles, TwoFilesExchangeNamesInOneStep) {
    struct Case {
        const char* name;
        std::u16string target;
        ULONG flags;
        bool refused;  // rename-flags = refused
        NTSTATUS status;
        bool exchanged;
    };
    const Case cases[] = {
        {"a file", u"b.txt", FILE_RENAME_EXCHANGE_STANDIN, false, STATUS_SUCCESS, true},
        {"below a root", u"b.txt", FILE_RENAME_EXCHANGE_STANDIN, false, STATUS_SUCCESS, true},
        {"refused", u"b.txt", FILE_RENAME_EXCHANGE_STANDIN, true, STATUS_NOT_SUPPORTED, false},
        {"a folder", u"folder", FILE_RENAME_EXCHANGE_STANDIN, false, STATUS_INVALID_PARAMETER,
         false},
        {"a link", u"link", FILE_RENAME_EXCHANGE_STANDIN, false, STATUS_INVALID_PARAMETER, false},
        {"nothing there", u"none.txt", FILE_RENAME_EXCHANGE_STANDIN, false,
         STATUS_OBJECT_NAME_NOT_FOUND, false},
        {"its own name", u"a.txt", FILE_RENAME_EXCHANGE_STANDIN, false, STATUS_INVALID_PARAMETER,
         false},
        {"no flags", u"b.txt", 0, false, STATUS_OBJECT_NAME_COLLISION, false},
        {"unknown flags", u"b.txt", 0x40, false, STATUS_INVALID_PARAMETER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root_.WriteMachineFile("settings", c.refused ? "rename-flags = refused\n" : "");
        for (const auto& entry : std::filesystem::directory_iterator(root_.DriveC())) {
            std::filesystem::remove_all(entry.path());
        }
        std::filesystem::create_directories(C("folder"));
        WriteHostFile(C("a.txt"), "a");
        WriteHostFile(C("b.txt"), "b");
        ASSERT_EQ(symlink("b.txt", C("link").c_str()), 0);
        HANDLE root = nullptr;
        ASSERT_EQ(Open(u"\\??\\C:\\", &root, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        HANDLE a = nullptr;
        HANDLE b = nullptr;
        ASSERT_EQ(Open(u"\\??\\C:\\a.txt", &a, DELETE | GENERIC_WRITE), STATUS_SUCCESS);
        ASSERT_EQ(Open(u"\\??\\C:\\b.txt", &b, DELETE | GENERIC_WRITE), STATUS_SUCCESS);
        const bool rooted = std::string(c.name) == "below a root";
        EXPECT_EQ(Exchange(a, c.target, c.flags, rooted ? root : nullptr), c.status);
        EXPECT_EQ(ReadHostFile(C("a.txt")), c.exchanged ? "b" : "a");
        EXPECT_EQ(ReadHostFile(C("b.txt")), c.exchanged ? "a" : "b");
        if (c.exchanged) {
            // Each handle follows its file: a's moves and deletes the file at b.txt.
            EXPECT_EQ(Rename(a, u"moved.txt", false), STATUS_SUCCESS);
            EXPECT_EQ(ReadHostFile(C("moved.txt")), "a");
            FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
            IO_STATUS_BLOCK io{};
            EXPECT_EQ(NtSetInformationFile(b, &io, &disposition, sizeof disposition,
                                           FileDispositionInformation),
                      STATUS_SUCCESS);
        }
        NtClose(a);
        NtClose(b);
        NtClose(root);
        if (c.exchanged) {
            EXPECT_FALSE(HostPathExists(C("a.txt")));
            EXPECT_FALSE(HostPathExists(C("b.txt")));
            EXPECT_EQ(ReadHostFile(C("moved.txt")), "a");
        }
    }
}

// What a folder holds on the host: each file's content, "->" and a link's
// text, "/" for a folder.
std::map<std::string, std::string> HostEntries(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        entries[name] = entry.is_symlink() ? "->" + std::filesystem::read_symlink(entry).string()
                        : entry.is_directory() ? "/"
                                               : ReadHostFile(entry.path().string());
    }
    return entries;
}

// The file id of what a handle opened `name` relative to `root` (or by its
// full name) finds; 0 when it finds nothing.
LONGLONG IdOf(std::u16string name, HANDLE root = nullptr) {
    NtName object{std::move(name), root};
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    if (NtOpenFile(&file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &object.attributes, &io, kShareAll,
                   FILE_SYNCHRONOUS_IO_NONALERT) != STATUS_SUCCESS) {
        return 0;
    }
    FILE_INTERNAL_INFORMATION internal{};
    EXPECT_EQ(
        NtQueryInformationFile(file, &io, &internal, sizeof(internal), FileInternalInformation),
        STATUS_SUCCESS);
    NtClose(file);
    return internal.IndexNumber.QuadPart;
}

// A handle is the folder it was opened on: moved away, and another folder
// or a link to another folder put at its path, it is still where a create,
// an open, a query, a deletion and a rename relative to it act, and what now
// stands at its path is neither read nor changed.
TEST_F(StandInFiles, AHandleIsTheFolderItWasOpenedOn) {
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to another folder at its path" : "another folder at its path");
        for (const auto& entry : std::filesystem::directory_iterator(root_.DriveC())) {
            std::filesystem::remove_all(entry.path());
        }
        std::filesystem::create_directories(C("held"));
        std::filesystem::create_directories(C("other"));
        for (const char* name : {"/old.txt", "/gone.txt"}) {
            WriteHostFile(C("held") + name, "held");
            WriteHostFile(C("other") + name, "other");
        }
        WriteHostFile(C("outside.txt"), "outside");
        HANDLE folder = nullptr;
        ASSERT_EQ(Open(u"\\??\\C:\\held", &folder, FILE_LIST_DIRECTORY | FILE_ADD_FILE, kShareAll,
                       FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        ASSERT_EQ(std::rename(C("held").c_str(), C("moved").c_str()), 0);
        if (link) {
            ASSERT_EQ(symlink("other", C("held").c_str()), 0);
        } else {
            ASSERT_EQ(std::rename(C("other").c_str(), C("held").c_str()), 0);
        }
        const std::string other = link ? C("other") : C("held");
        const auto before = HostEntries(other);

        HANDLE file = nullptr;
        IO_STATUS_BLOCK io{};
        NtName made{u"made.txt", folder};
        ASSERT_EQ(NtCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &made.attributes, &io, nullptr,
                               0, 0, FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_EQ(WriteAll(file, "made", 0), STATUS_SUCCESS);
        NtClose(file);

        NtName old{u"OLD.TXT", folder};
        ASSERT_EQ(NtOpenFile(&file, GENERIC_READ | DELETE | SYNCHRONIZE, &old.attributes, &io,
                             kShareAll, FILE_SYNCHRONOUS_IO_NONALERT),
                  STATUS_SUCCESS);
        char bytes[16] = {};
        LARGE_INTEGER at{};
        ASSERT_EQ(
            NtReadFile(file, nullptr, nullptr, nullptr, &io, bytes, sizeof(bytes), &at, nullptr),
            STATUS_SUCCESS);
        EXPECT_EQ(std::string(bytes, io.Information), "held");
        // Into the folder below the handle, then a bare name in the file's own.
        EXPECT_EQ(Rename(file, u"renamed.txt", false, folder), STATUS_SUCCESS);
        EXPECT_EQ(Rename(file, u"again.txt", false), STATUS_SUCCESS);
        NtClose(file);
        ASSERT_EQ(Open(u"\\??\\C:\\outside.txt", &file, DELETE), STATUS_SUCCESS);
        EXPECT_EQ(Rename(file, u"inside.txt", false, folder), STATUS_SUCCESS);
        NtClose(file);

        EXPECT_EQ(IdOf(u"gone.txt", folder), IdOf(u"\\??\\C:\\moved\\gone.txt"));
        EXPECT_EQ(IdOf(u"", folder), IdOf(u"\\??\\C:\\moved"));
        NtName gone{u"gone.txt", folder};
        EXPECT_EQ(NtDeleteFile(&gone.attributes), STATUS_SUCCESS);
        NtClose(folder);

        const std::map<std::string, std::string> moved = {
            {"made.txt", "made"}, {"again.txt", "held"}, {"inside.txt", "outside"}};
        EXPECT_EQ(HostEntries(C("moved")), moved);
        EXPECT_EQ(HostEntries(other), before);
    }
}

// Below a folder a handle holds no host link is followed: one on the way
// answers as a link that leads out of the drive, one named last is found
// only as itself. By its full name the same link is followed inside C:.
TEST_F(StandInFiles, NoLinkIsFollowedBelowAHandle) {
    std::filesystem::create_directories(C("base"));
    std::filesystem::create_directories(C("target"));
    WriteHostFile(C("target/x.txt"), "target");
    ASSERT_EQ(symlink("../target", C("base/sub").c_str()), 0);
    WriteHostFile(C("base/file.txt"), "file");
    HANDLE folder = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\base", &folder, FILE_LIST_DIRECTORY | FILE_ADD_FILE, kShareAll,
                   FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    struct Case {
        std::u16string name;
        ULONG disposition;
        ULONG options;
        NTSTATUS status;
    };
    const Case cases[] = {
        {u"sub\\x.txt", FILE_OPEN, 0, STATUS_REPARSE_POINT_NOT_RESOLVED},
        {u"sub\\x.txt", FILE_OPEN, FILE_OPEN_REPARSE_POINT, STATUS_REPARSE_POINT_NOT_RESOLVED},
        {u"SUB\\new.txt", FILE_CREATE, 0, STATUS_REPARSE_POINT_NOT_RESOLVED},
        {u"sub\\x.txt", FILE_OVERWRITE_IF, 0, STATUS_REPARSE_POINT_NOT_RESOLVED},
        {u"sub", FILE_OPEN, 0, STATUS_REPARSE_POINT_NOT_RESOLVED},
        {u"sub", FILE_OPEN_IF, FILE_DIRECTORY_FILE, STATUS_REPARSE_POINT_NOT_RESOLVED},
        {u"sub", FILE_OPEN, FILE_OPEN_REPARSE_POINT, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name) + " " + std::to_string(c.disposition));
        NtName name{c.name, folder};
        HANDLE file = nullptr;
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = NtCreateFile(
            &file, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &name.attributes, &io, nullptr, 0,
            kShareAll, c.disposition, c.options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        EXPECT_EQ(status, c.status);
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(QueryBasic(file).FileAttributes, FILE_ATTRIBUTE_REPARSE_POINT);
            NtClose(file);
        }
    }
    NtName through{u"sub\\x.txt", folder};
    EXPECT_EQ(NtDeleteFile(&through.attributes), STATUS_REPARSE_POINT_NOT_RESOLVED);
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\base\\file.txt", &file, DELETE), STATUS_SUCCESS);
    EXPECT_EQ(Rename(file, u"sub\\moved.txt", false, folder), STATUS_REPARSE_POINT_NOT_RESOLVED);
    NtClose(file);
    NtClose(folder);

    const std::map<std::string, std::string> target = {{"x.txt", "target"}};
    EXPECT_EQ(HostEntries(C("target")), target);
    EXPECT_EQ(ReadHostFile(C("base/file.txt")), "file");
    std::string content;
    EXPECT_EQ(ReadAll(u"\\??\\C:\\base\\sub\\x.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "target");
}

// The attributes and times of a file held for its name alone (a user who
// may not read it opens it to set them) are set on that file, never on
// what its name leads to by then: here a link to a file of the same user
// put in its place.
TEST_F(StandInFiles, AFileHeldForItsNameIsSetThroughItsHandle) {
    constexpr uid_t kNobody = 65534;
    std::filesystem::create_directories(C("dir"));
    for (const std::string& folder : {root_.path(), root_.DriveC()}) {
        ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
    }
    ASSERT_EQ(chmod(C("dir").c_str(), 0777), 0);
    for (const char* name : {"dir/f.txt", "victim.txt"}) {
        WriteHostFile(C(name), "data");
        ASSERT_EQ(chown(C(name).c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(C("dir/f.txt").c_str(), 0200), 0);
    struct stat victim {};
    ASSERT_EQ(stat(C("victim.txt").c_str(), &victim), 0);
    HANDLE warm = nullptr;  // the machine is set up before the fork
    ASSERT_EQ(Open(u"\\??\\C:\\victim.txt", &warm, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    NtClose(warm);

    constexpr LONGLONG kWritten = 126444736000000000LL;  // 2001-09-09 01:46:40 UTC
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct Swap {
            std::string dir;
            static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
                const auto* self = static_cast<Swap*>(context);
                if (event.op == StandInOp::SetInformation) {
                    std::rename((self->dir + "/f.txt").c_str(), (self->dir + "/g.txt").c_str());
                    symlink("../victim.txt", (self->dir + "/f.txt").c_str());
                }
                return STATUS_SUCCESS;
            }
        } swap{C("dir")};
        HANDLE file = nullptr;
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0 ||
            Open(u"\\??\\C:\\dir\\f.txt", &file, FILE_WRITE_ATTRIBUTES) != STATUS_SUCCESS) {
            _exit(2);
        }
        StandInSetFaultHook(Swap::Hook, &swap);
        FILE_BASIC_INFORMATION basic{};
        basic.LastWriteTime.QuadPart = kWritten;
        basic.FileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE;
        IO_STATUS_BLOCK io{};
        _exit(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation) ==
                      STATUS_SUCCESS
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat after {};
    ASSERT_EQ(stat(C("victim.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, victim.st_mode & 07777);
    EXPECT_EQ(after.st_mtim.tv_sec, victim.st_mtim.tv_sec);
    struct stat held {};
    ASSERT_EQ(stat(C("dir/g.txt").c_str(), &held), 0);
    EXPECT_EQ(held.st_mode & 07777, 0u);
    EXPECT_EQ(held.st_mtim.tv_sec, (kWritten - 116444736000000000LL) / 10000000);
}

TEST_F(StandInFiles, FlushingNeedsAWritableFile) {
    WriteHostFile(C("data.bin"), "data");
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\data.bin", &reader, GENERIC_READ), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\data.bin", &writer, GENERIC_WRITE), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtFlushBuffersFile(writer, &io), STATUS_SUCCESS);
    EXPECT_EQ(NtFlushBuffersFile(reader, &io), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtFlushBuffersFile(nullptr, &io), STATUS_INVALID_HANDLE);
    NtClose(reader);
    NtClose(writer);
}

// Opens the file a handle holds again through that handle, an empty name
// below it, as ReOpenFile does.
NTSTATUS Reopen(HANDLE file, HANDLE* again, ACCESS_MASK access, ULONG share = kShareAll) {
    UNICODE_STRING none{};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &none, OBJ_CASE_INSENSITIVE, file, nullptr);
    IO_STATUS_BLOCK io{};
    return NtCreateFile(again, access | SYNCHRONIZE, &attributes, &io, nullptr,
                        FILE_ATTRIBUTE_NORMAL, share, FILE_OPEN,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

// A file is opened again through a handle of it with an empty name, whatever
// its name is by then, as its rights and sharing allow now: so a flush
// gets a handle that may write the file without its name being looked up.
TEST_F(StandInFiles, AFileIsOpenedAgainThroughItsOwnHandle) {
    WriteHostFile(C("a.txt"), "data");
    HANDLE looks = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\a.txt", &looks, FILE_READ_ATTRIBUTES | DELETE), STATUS_SUCCESS);
    ASSERT_EQ(std::rename(C("a.txt").c_str(), C("b.txt").c_str()), 0);
    WriteHostFile(C("a.txt"), "another");
    HANDLE again = nullptr;
    ASSERT_EQ(Reopen(looks, &again, FILE_WRITE_DATA | FILE_READ_DATA), STATUS_SUCCESS);
    char bytes[8] = {};
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER start{};
    ASSERT_EQ(NtReadFile(again, nullptr, nullptr, nullptr, &io, bytes, sizeof bytes, &start,
                         nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(bytes, io.Information), "data");
    EXPECT_EQ(NtFlushBuffersFile(again, &io), STATUS_SUCCESS);
    // Sharing as any open: one that shares nothing keeps another out.
    HANDLE alone = nullptr;
    EXPECT_EQ(Reopen(looks, &alone, FILE_READ_DATA, 0), STATUS_SHARING_VIOLATION);
    NtClose(again);
    // Only the file itself lies below a file.
    NtName below(u"x", looks);
    EXPECT_EQ(NtCreateFile(&again, FILE_READ_DATA | SYNCHRONIZE, &below.attributes, &io, nullptr,
                           FILE_ATTRIBUTE_NORMAL, kShareAll, FILE_OPEN,
                           FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // A read-only file refuses a handle that may write it, as any open of it.
    FILE_BASIC_INFORMATION basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
    HANDLE attributes = nullptr;
    ASSERT_EQ(Reopen(looks, &attributes, FILE_WRITE_ATTRIBUTES), STATUS_SUCCESS);
    ASSERT_EQ(NtSetInformationFile(attributes, &io, &basic, sizeof basic, FileBasicInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(Reopen(looks, &again, FILE_WRITE_DATA), STATUS_ACCESS_DENIED);
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ASSERT_EQ(NtSetInformationFile(attributes, &io, &basic, sizeof basic, FileBasicInformation),
              STATUS_SUCCESS);
    NtClose(attributes);
    // A file whose deletion is asked is not opened again.
    FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
    ASSERT_EQ(NtSetInformationFile(looks, &io, &disposition, sizeof disposition,
                                   FileDispositionInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(Reopen(looks, &again, FILE_READ_ATTRIBUTES), STATUS_DELETE_PENDING);
    NtClose(looks);
    EXPECT_EQ(ReadHostFile(C("a.txt")), "another");
}

// What the stand-in keeps of a file in the machine folder's store is
// written through with it: a flush of the file flushes the store's folder
// too (which the fault hook sees as "\metadata"), and fails when that
// fails. A file of C:, whose data goes with it, needs no more than itself.
TEST_F(StandInFiles, AFlushWritesThroughWhatTheStoreKeepsOfTheFile) {
    scx_test::TempHostFolder share;
    root_.WriteMachineFile("drives", "D: " + share.path() + "\n");
    WriteHostFile(share.path() + "/d.exe", "MZ");
    WriteHostFile(C("c.exe"), "MZ");
    struct Seen {
        std::vector<std::u16string> flushes;
        NTSTATUS answer = STATUS_SUCCESS;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            auto* self = static_cast<Seen*>(context);
            if (event.op != StandInOp::Flush) {
                return STATUS_SUCCESS;
            }
            self->flushes.emplace_back(event.path);
            return event.path == u"\\metadata" ? self->answer : STATUS_SUCCESS;
        }
    };
    const struct {
        std::u16string name;
        std::vector<std::u16string> flushed;
    } cases[] = {{u"\\??\\D:\\d.exe", {u"\\Device\\HarddiskVolume2\\d.exe", u"\\metadata"}},
                 {u"\\??\\C:\\c.exe", {u"\\Device\\HarddiskVolume1\\c.exe"}}};
    for (const auto& each : cases) {
        SCOPED_TRACE(Narrow(each.name));
        HANDLE file = nullptr;
        ASSERT_EQ(Open(each.name, &file, GENERIC_WRITE | FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
        FILE_BASIC_INFORMATION basic = QueryBasic(file);
        basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation),
                  STATUS_SUCCESS);
        Seen seen;
        StandInSetFaultHook(Seen::Hook, &seen);
        EXPECT_EQ(NtFlushBuffersFile(file, &io), STATUS_SUCCESS);
        EXPECT_EQ(seen.flushes, each.flushed);
        seen.answer = STATUS_IO_DEVICE_ERROR;
        EXPECT_EQ(NtFlushBuffersFile(file, &io),
                  each.flushed.size() > 1 ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS);
        StandInSetFaultHook(nullptr, nullptr);
        NtClose(file);
    }
}

// A temporary file that goes when closed never has a name on the host, not
// even for the moment between its creation and its first use: the process
// holds no descriptor of a name that was removed.
TEST_F(StandInFiles, TemporaryFilesAreBornWithoutAName) {
    HANDLE temporary = nullptr;
    ASSERT_EQ(Create(u"\\??\\C:\\born.tmp", &temporary, GENERIC_WRITE | DELETE | SYNCHRONIZE, 0,
                     FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT | FILE_DELETE_ON_CLOSE,
                     FILE_ATTRIBUTE_TEMPORARY),
              STATUS_SUCCESS);
    int held = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        held += target.find("born.tmp") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(held, 0);
    EXPECT_EQ(WriteAll(temporary, "scratch", 0), STATUS_SUCCESS);
    NtClose(temporary);
}

TEST_F(StandInFiles, LocallyUniqueIdsDiffer) {
    LUID first{};
    LUID second{};
    ASSERT_EQ(NtAllocateLocallyUniqueId(&first), STATUS_SUCCESS);
    ASSERT_EQ(NtAllocateLocallyUniqueId(&second), STATUS_SUCCESS);
    EXPECT_TRUE(first.LowPart != second.LowPart || first.HighPart != second.HighPart);
    EXPECT_EQ(NtAllocateLocallyUniqueId(nullptr), STATUS_ACCESS_VIOLATION);
}

}  // namespace
