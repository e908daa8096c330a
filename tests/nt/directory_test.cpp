// Directory listings of the stand-in: order, filters, restart, record
// layouts, and the host objects a walk must not meet.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "nt/file.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::NtName;
using scx_test::Open;
using scx_test::Wide;
using scx_test::WriteHostFile;

constexpr ULONG kShareAll = FILE_SHARE_VALID_FLAGS;

struct Listed {
    std::u16string name;
    ULONG attributes;
    ULONG tag;
    int64_t size;
    int64_t id;
};

class StandInListing : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string c = root_.DriveC();
        mkdir((c + "/scan").c_str(), 0755);
        WriteHostFile(c + "/scan/b.exe", "bbbb");
        WriteHostFile(c + "/scan/A.EXE", "a");
        WriteHostFile(c + "/scan/c.dll", "cc");
        mkdir((c + "/scan/Sub").c_str(), 0755);
    }

    HANDLE OpenFolder(std::u16string_view path) {
        HANDLE folder = nullptr;
        EXPECT_EQ(Open(path, &folder, FILE_LIST_DIRECTORY, FILE_SHARE_READ, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        return folder;
    }

    std::string C(const std::string& relative) const { return root_.DriveC() + "/" + relative; }
    scx_test::TempStandInRoot root_;
};

// One entry per call, as the platform layer walks folders.
NTSTATUS Next(HANDLE folder, Listed* entry, const char16_t* pattern = nullptr, bool restart = false,
              FILE_INFORMATION_CLASS information_class = FileIdBothDirectoryInformation) {
    alignas(8) uint8_t buffer[1152];
    IO_STATUS_BLOCK io{};
    UNICODE_STRING filter{};
    if (pattern != nullptr) {
        RtlInitUnicodeString(&filter, pattern);
    }
    const NTSTATUS status = NtQueryDirectoryFile(
        folder, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer), information_class, TRUE_B,
        pattern != nullptr ? &filter : nullptr, restart ? TRUE_B : FALSE_B);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (information_class == FileIdBothDirectoryInformation) {
        const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer);
        EXPECT_EQ(record->NextEntryOffset, 0u);
        EXPECT_EQ(io.Information,
                  offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) + record->FileNameLength);
        entry->name.assign(record->FileName, record->FileNameLength / 2);
        entry->attributes = record->FileAttributes;
        entry->tag = record->EaSize;
        entry->size = record->EndOfFile.QuadPart;
        entry->id = record->FileId.QuadPart;
    } else {
        const auto* record = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer);
        entry->name.assign(record->FileName, record->FileNameLength / 2);
        entry->attributes = record->FileAttributes;
        entry->tag = 0;
        entry->size = record->EndOfFile.QuadPart;
        entry->id = 0;
    }
    return status;
}

std::vector<std::u16string> Names(HANDLE folder, const char16_t* pattern = nullptr) {
    std::vector<std::u16string> names;
    Listed entry;
    NTSTATUS status = Next(folder, &entry, pattern, true);
    while (status == STATUS_SUCCESS) {
        names.push_back(entry.name);
        status = Next(folder, &entry);
    }
    EXPECT_TRUE(status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE)
        << std::hex << status;
    return names;
}

TEST_F(StandInListing, SortedWithDotsRestartAndEnd) {
    HANDLE folder = OpenFolder(u"\\??\\C:\\scan");
    const std::vector<std::u16string> expected = {u".",     u"..",    u"A.EXE",
                                                  u"b.exe", u"c.dll", u"Sub"};
    EXPECT_EQ(Names(folder), expected);
    Listed entry;
    EXPECT_EQ(Next(folder, &entry), STATUS_NO_MORE_FILES);
    ASSERT_EQ(Next(folder, &entry, nullptr, true), STATUS_SUCCESS);
    EXPECT_EQ(entry.name, u".");
    EXPECT_EQ(entry.attributes, FILE_ATTRIBUTE_DIRECTORY);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Next(folder, &entry), STATUS_SUCCESS);
    }
    EXPECT_EQ(entry.name, u"b.exe");
    EXPECT_EQ(entry.size, 4);
    EXPECT_EQ(entry.attributes, FILE_ATTRIBUTE_ARCHIVE);
    NtClose(folder);

    // The root of a volume has no dot entries, whatever name it was opened by.
    ASSERT_EQ(symlink(".", C("root").c_str()), 0);
    for (const char16_t* name : {u"\\??\\C:\\", u"\\??\\C:\\root"}) {
        folder = OpenFolder(name);
        EXPECT_EQ(Names(folder), (std::vector<std::u16string>{u"root", u"scan", u"WINDOWS"}));
        NtClose(folder);
    }
}

TEST_F(StandInListing, NameFilters) {
    HANDLE folder = OpenFolder(u"\\??\\C:\\scan");
    struct Case {
        const char16_t* pattern;
        std::vector<std::u16string> names;
    };
    const Case cases[] = {
        {u"*.exe", {u"A.EXE", u"b.exe"}},
        {u"B.EXE", {u"b.exe"}},
        {u"?.dll", {u"c.dll"}},
        {u"s*", {u"Sub"}},
        {u"*", {u".", u"..", u"A.EXE", u"b.exe", u"c.dll", u"Sub"}},
        {u"nothing.*", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Names(folder, c.pattern), c.names) << scx_test::Narrow(c.pattern);
    }
    Listed entry;
    EXPECT_EQ(Next(folder, &entry, u"nothing.*", true), STATUS_NO_SUCH_FILE);
    // Later calls keep the pattern of the first.
    ASSERT_EQ(Next(folder, &entry, u"*.dll", true), STATUS_SUCCESS);
    EXPECT_EQ(Next(folder, &entry, u"*.exe"), STATUS_NO_MORE_FILES);
    NtClose(folder);
}

TEST_F(StandInListing, RecordLayoutsAndBufferSizes) {
    HANDLE folder = OpenFolder(u"\\??\\C:\\scan");
    Listed entry;
    ASSERT_EQ(Next(folder, &entry, u"c.dll", true, FileDirectoryInformation), STATUS_SUCCESS);
    EXPECT_EQ(entry.name, u"c.dll");
    EXPECT_EQ(entry.size, 2);
    IO_STATUS_BLOCK io{};
    alignas(8) uint8_t buffer[4096];
    EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                   FileIdFullDirectoryInformation, FALSE_B, nullptr, TRUE_B),
              STATUS_INVALID_INFO_CLASS);
    EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, 50,
                                   FileIdBothDirectoryInformation, FALSE_B, nullptr, TRUE_B),
              STATUS_INFO_LENGTH_MISMATCH);

    // Many entries per call, each on an 8-byte boundary. A restart without
    // a name keeps the pattern, so a new one is given.
    UNICODE_STRING all;
    RtlInitUnicodeString(&all, u"*");
    ASSERT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                   FileIdBothDirectoryInformation, FALSE_B, &all, TRUE_B),
              STATUS_SUCCESS);
    std::vector<std::u16string> names;
    for (size_t at = 0;;) {
        const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer + at);
        EXPECT_EQ(at % 8, 0u);
        names.emplace_back(record->FileName, record->FileNameLength / 2);
        if (record->NextEntryOffset == 0) {
            EXPECT_EQ(io.Information, at + 104 + record->FileNameLength);
            break;
        }
        at += record->NextEntryOffset;
    }
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(names.back(), u"Sub");

    // A buffer too small for the next name: what fits, and the entry again next time.
    ASSERT_EQ(Next(folder, &entry, u"b.exe", true), STATUS_SUCCESS);
    ASSERT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, 106,
                                   FileIdBothDirectoryInformation, TRUE_B, nullptr, TRUE_B),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(io.Information, 106u);
    EXPECT_EQ(reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer)->FileNameLength, 10u);
    ASSERT_EQ(Next(folder, &entry), STATUS_SUCCESS);
    EXPECT_EQ(entry.name, u"b.exe");

    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\scan\\b.exe", &file, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(NtQueryDirectoryFile(file, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer),
                                   FileDirectoryInformation, FALSE_B, nullptr, TRUE_B),
              STATUS_INVALID_PARAMETER);
    NtClose(file);
    NtClose(folder);
}

TEST_F(StandInListing, ListedIdsOpenTheFile) {
    HANDLE folder = OpenFolder(u"\\??\\C:\\scan");
    Listed entry;
    ASSERT_EQ(Next(folder, &entry, u"c.dll", true), STATUS_SUCCESS);
    NtClose(folder);
    std::u16string id(4, u'\0');
    std::memcpy(id.data(), &entry.id, 8);
    NtName by_id{id};
    IO_STATUS_BLOCK io{};
    HANDLE file = nullptr;
    ASSERT_EQ(NtOpenFile(&file, GENERIC_READ | SYNCHRONIZE, &by_id.attributes, &io, FILE_SHARE_READ,
                         FILE_OPEN_BY_FILE_ID | FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_SUCCESS);
    char data[8] = {};
    ASSERT_EQ(NtReadFile(file, nullptr, nullptr, nullptr, &io, data, 8, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(data, io.Information), "cc");
    NtClose(file);
}

TEST_F(StandInListing, WalksMeetOnlyFilesAndFoldersAndSeeLinks) {
    ASSERT_EQ(mkfifo(C("scan/pipe").c_str(), 0644), 0);
    // Device nodes need root; without it the walk still meets the FIFO.
    const bool device = mknod(C("scan/device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    EXPECT_TRUE(device || geteuid() != 0);
    ASSERT_EQ(symlink(".", C("scan/loop").c_str()), 0);
    ASSERT_EQ(symlink("c.dll", C("scan/to-file").c_str()), 0);
    HANDLE folder = OpenFolder(u"\\??\\C:\\scan");
    EXPECT_EQ(Names(folder), (std::vector<std::u16string>{u".", u"..", u"A.EXE", u"b.exe", u"c.dll",
                                                          u"loop", u"Sub", u"to-file"}));
    Listed entry;
    ASSERT_EQ(Next(folder, &entry, u"loop", true), STATUS_SUCCESS);
    // The link itself: not a folder, so a walk does not descend into it.
    EXPECT_EQ(entry.attributes, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(entry.tag, IO_REPARSE_TAG_SYMLINK);
    NtClose(folder);

    // Entries that vanish after the listing was taken are left out.
    folder = OpenFolder(u"\\??\\C:\\scan");
    ASSERT_EQ(Next(folder, &entry, nullptr, true), STATUS_SUCCESS);
    unlink(C("scan/b.exe").c_str());
    std::vector<std::u16string> rest;
    while (Next(folder, &entry) == STATUS_SUCCESS) {
        rest.push_back(entry.name);
    }
    EXPECT_EQ(std::count(rest.begin(), rest.end(), u"b.exe"), 0);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), u"c.dll"), 1);
    NtClose(folder);
}

// The look a listing takes at each entry for its record, refused for some
// entries as a FUSE mount that lets no other account in refuses it.
struct RefusedLooks {
    std::vector<std::u16string> endings;  // of the entries refused
    NTSTATUS status;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        const auto* self = static_cast<const RefusedLooks*>(context);
        if (event.op == StandInOp::ListedEntry) {
            for (const std::u16string& ending : self->endings) {
                if (event.path.ends_with(ending)) {
                    return self->status;
                }
            }
        }
        return STATUS_SUCCESS;
    }
};

// An entry whose look is refused is listed as its folder has it (a folder
// or not, with no times, size or id) and the listing goes on past it; one
// whose disk is gone at the look ends the listing there, after the entries
// before it.
TEST_F(StandInListing, AnEntryThatCannotBeLookedAtIsListedAndTheListingGoesOn) {
    RefusedLooks refused{{u"\\scan\\A.EXE", u"\\scan\\Sub"}, STATUS_ACCESS_DENIED};
    StandInSetFaultHook(RefusedLooks::Hook, &refused);
    HANDLE folder = OpenFolder(u"\\??\\C:\\scan");
    std::vector<Listed> listed;
    Listed entry;
    for (NTSTATUS status = Next(folder, &entry, nullptr, true); status == STATUS_SUCCESS;
         status = Next(folder, &entry)) {
        listed.push_back(entry);
    }
    NtClose(folder);
    ASSERT_EQ(listed.size(), 6u);
    EXPECT_EQ(listed[2].name, u"A.EXE");
    EXPECT_EQ(listed[2].attributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(listed[2].size, 0);
    EXPECT_EQ(listed[2].id, 0);
    EXPECT_EQ(listed[3].name, u"b.exe");
    EXPECT_EQ(listed[3].size, 4);
    EXPECT_EQ(listed[5].name, u"Sub");
    EXPECT_EQ(listed[5].attributes, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(listed[5].id, 0);

    refused.status = STATUS_DEVICE_NOT_CONNECTED;
    folder = OpenFolder(u"\\??\\C:\\scan");
    std::vector<std::u16string> names;
    NTSTATUS status = Next(folder, &entry, nullptr, true);
    for (; status == STATUS_SUCCESS; status = Next(folder, &entry)) {
        names.push_back(entry.name);
    }
    NtClose(folder);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u".."}));
}

TEST_F(StandInListing, OddHostNamesAreListedAndOpened) {
    WriteHostFile(C("scan/bad\xFE.exe"), "odd");
    WriteHostFile(C("scan/x\\y.exe"), "slash");
    HANDLE folder = OpenFolder(u"\\??\\C:\\scan");
    std::vector<std::u16string> odd;
    for (const std::u16string& name : Names(folder, u"*.exe")) {
        if (name != u"A.EXE" && name != u"b.exe") {
            odd.push_back(name);
        }
    }
    NtClose(folder);
    ASSERT_EQ(odd.size(), 2u);
    for (const std::u16string& name : odd) {
        std::string content;
        EXPECT_EQ(scx_test::ReadAll(u"\\??\\C:\\scan\\" + name, &content), STATUS_SUCCESS);
        EXPECT_TRUE(content == "odd" || content == "slash");
        EXPECT_EQ(name.find(u'\\'), std::u16string::npos);
    }
}

TEST_F(StandInListing, HostRootHidesSystemFolders) {
    HANDLE folder = OpenFolder(u"\\??\\Z:\\");
    const std::vector<std::u16string> names = Names(folder);
    NtClose(folder);
    for (const char16_t* hidden : {u"proc", u"sys", u"dev"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), hidden), 0);
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), u"tmp"), 1);

    // Nor is the machine's own folder listed where it lives.
    const std::string parent = root_.path().substr(0, root_.path().rfind('/'));
    const std::string leaf = root_.path().substr(root_.path().rfind('/') + 1);
    std::u16string nt = u"\\??\\Z:" + Wide(parent);
    std::replace(nt.begin(), nt.end(), u'/', u'\\');
    folder = OpenFolder(nt);
    const std::vector<std::u16string> beside = Names(folder);
    NtClose(folder);
    EXPECT_EQ(std::count(beside.begin(), beside.end(), Wide(leaf)), 0);
}

}  // namespace
