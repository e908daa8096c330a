// What the stand-in keeps in the host's own terms: a creator's descriptor
// taken as the creator's alone, the POSIX owner, group and mode read and set,
// the host's extended attributes and named streams, the ranges of a file
// that hold data, the sizes and identity of its volume, and folders flushed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nt/file.h"
#include "nt/posix/disk_identity.h"
#include "nt/security.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Create;
using scx_test::NtName;
using scx_test::Open;
using scx_test::WriteHostFile;

constexpr ULONG kShareAll = FILE_SHARE_VALID_FLAGS;
// Numbers no account of the host needs to have.
constexpr uid_t kOtherUser = 4321;
constexpr gid_t kOtherGroup = 4322;

class StandInHost : public ::testing::Test {
protected:
    std::string C(const std::string& relative) const { return root_.DriveC() + "/" + relative; }
    struct stat Stat(const std::string& relative) const {
        struct stat st {};
        EXPECT_EQ(lstat(C(relative).c_str(), &st), 0) << relative;
        return st;
    }
    scx_test::TempStandInRoot root_;
};

// A protected DACL allowing `sids` everything, as an absolute descriptor.
struct DaclOf {
    explicit DaclOf(const std::vector<PSID>& sids) {
        auto* list = reinterpret_cast<ACL*>(acl);
        EXPECT_EQ(RtlCreateAcl(list, sizeof acl, ACL_REVISION), STATUS_SUCCESS);
        for (PSID sid : sids) {
            EXPECT_EQ(RtlAddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid),
                      STATUS_SUCCESS);
        }
        RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        RtlSetDaclSecurityDescriptor(&sd, TRUE_B, list, FALSE_B);
        sd.Control |= SE_DACL_PROTECTED;
    }
    alignas(8) uint8_t acl[256] = {};
    SECURITY_DESCRIPTOR sd{};
};

struct SidWords {
    SidWords(SID_IDENTIFIER_AUTHORITY authority, std::initializer_list<ULONG> subs) {
        RtlInitializeSid(words, &authority, static_cast<UCHAR>(subs.size()));
        ULONG i = 0;
        for (const ULONG sub : subs) {
            *RtlSubAuthoritySid(words, i++) = sub;
        }
    }
    ULONG words[8] = {};
};

NTSTATUS CreateWith(const std::u16string& name, void* descriptor, bool folder, HANDLE* file) {
    NtName object(name);
    object.attributes.SecurityDescriptor = descriptor;
    IO_STATUS_BLOCK io{};
    return NtCreateFile(
        file, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &object.attributes, &io, nullptr, 0,
        kShareAll, FILE_CREATE,
        (folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) | FILE_SYNCHRONOUS_IO_NONALERT,
        nullptr, 0);
}

bool StoresSecurity(const std::string& path) {
    char value[8];
    return getxattr(path.c_str(), "user.scourex.security", value, sizeof value) >= 0 ||
           errno == ERANGE;
}

bool HasAcl(const std::string& path, const char* kind) {
    char value[8];
    return getxattr(path.c_str(), kind, value, sizeof value) >= 0 || errno == ERANGE;
}

void SetAcl(const std::string& options, const std::string& path) {
    std::string said;
    ASSERT_EQ(scx_test::RunHostCommand("setfacl " + options + " '" + path + "' 2>&1", &said), 0)
        << said;
}

// Whatever the umask, a set-group-id folder and the folder's default ACL
// would give, a file or folder made with a descriptor is its creator's alone
// on the host: 0600 or 0700, in the creator's own group, with no ACL. A
// descriptor that lets in only the creator (and Local System and
// Administrators) says no more than that and is not stored; any other is
// stored as before. Without a descriptor the host's rules hold.
TEST_F(StandInHost, ACreatorsDescriptorKeepsTheObjectToItsCreator) {
    ASSERT_EQ(mkdir(C("shared").c_str(), 0777), 0);
    ASSERT_EQ(chown(C("shared").c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(chmod(C("shared").c_str(), 02777), 0);
    SetAcl("-d -m u:" + std::to_string(kOtherUser) + ":rwx", C("shared"));
    const mode_t saved = umask(0);
    SidWords system(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
    SidWords everyone(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID});
    DaclOf alone({system.words});
    DaclOf open({system.words, everyone.words});
    struct Case {
        const char16_t* name;
        void* descriptor;
        bool folder;
        mode_t mode;
        bool ownGroup;
        bool stored;
    };
    const Case cases[] = {
        {u"alone.bin", &alone.sd, false, 0600, true, false},
        {u"alone", &alone.sd, true, 0700, true, false},
        {u"open.bin", &open.sd, false, 0600, true, true},
        {u"plain.bin", nullptr, false, 0666, false, false},
        {u"plain", nullptr, true, 02777, false, false},
    };
    for (const Case& c : cases) {
        const std::string name = scx_test::Narrow(c.name);
        SCOPED_TRACE(name);
        HANDLE file = nullptr;
        ASSERT_EQ(CreateWith(u"\\??\\C:\\shared\\" + std::u16string(c.name), c.descriptor, c.folder,
                             &file),
                  STATUS_SUCCESS);
        const struct stat st = Stat("shared/" + name);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_gid, c.ownGroup ? getegid() : kOtherGroup);
        EXPECT_EQ(StoresSecurity(C("shared/" + name)), c.stored);
        const bool guarded = c.descriptor != nullptr;
        EXPECT_EQ(HasAcl(C("shared/" + name), "system.posix_acl_access"), !guarded);
        EXPECT_EQ(HasAcl(C("shared/" + name), "system.posix_acl_default"), c.folder && !guarded);
        EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    }
    umask(saved);
}

FILE_STAT_LX_INFORMATION QueryLx(HANDLE file) {
    FILE_STAT_LX_INFORMATION lx{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryInformationFile(file, &io, &lx, sizeof lx, FileStatLxInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(io.Information, sizeof lx);
    return lx;
}

// Extended attributes "$LXUID", "$LXGID" and "$LXMOD" in one list.
std::vector<uint8_t> LxList(const std::vector<std::pair<const char*, uint32_t>>& values) {
    std::vector<uint8_t> list;
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t at = list.size();
        const size_t name = std::strlen(values[i].first);
        const size_t size = (offsetof(FILE_FULL_EA_INFORMATION, EaName) + name + 1 + 4 + 3) & ~3u;
        list.resize(at + size);
        FILE_FULL_EA_INFORMATION entry{};
        entry.NextEntryOffset = i + 1 < values.size() ? static_cast<ULONG>(size) : 0;
        entry.EaNameLength = static_cast<UCHAR>(name);
        entry.EaValueLength = 4;
        std::memcpy(list.data() + at, &entry, offsetof(FILE_FULL_EA_INFORMATION, EaName));
        std::memcpy(list.data() + at + 8, values[i].first, name + 1);
        std::memcpy(list.data() + at + 8 + name + 1, &values[i].second, 4);
    }
    return list;
}

NTSTATUS SetLx(HANDLE file, std::vector<uint8_t> list) {
    IO_STATUS_BLOCK io{};
    return NtSetEaFile(file, &io, list.data(), static_cast<ULONG>(list.size()));
}

// The host's owner, group and mode, which no descriptor holds whole, are
// read through FileStatLxInformation and set through the extended
// attributes of the same names: owner and group first, so that the mode
// keeps its set-id bits. Other extended attributes are not kept.
TEST_F(StandInHost, ThePosixOwnerGroupAndModeAreReadAndSet) {
    WriteHostFile(C("a.exe"), "MZ");
    ASSERT_EQ(chown(C("a.exe").c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(chmod(C("a.exe").c_str(), 06751), 0);
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\a.exe", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    const FILE_STAT_LX_INFORMATION lx = QueryLx(file);
    EXPECT_EQ(lx.LxFlags,
              LX_FILE_METADATA_HAS_UID | LX_FILE_METADATA_HAS_GID | LX_FILE_METADATA_HAS_MODE);
    EXPECT_EQ(lx.LxUid, kOtherUser);
    EXPECT_EQ(lx.LxGid, kOtherGroup);
    EXPECT_EQ(lx.LxMode, S_IFREG | 06751u);
    EXPECT_EQ(lx.EndOfFile.QuadPart, 2);
    EXPECT_EQ(lx.EffectiveAccess & FILE_READ_ATTRIBUTES, FILE_READ_ATTRIBUTES);
    EXPECT_EQ(SetLx(file, LxList({{"$LXMOD", 0600}})), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\a.exe", &file, READ_CONTROL), STATUS_SUCCESS);
    FILE_STAT_LX_INFORMATION none{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryInformationFile(file, &io, &none, sizeof none, FileStatLxInformation),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);

    WriteHostFile(C("b.exe"), "MZ");
    ASSERT_EQ(chmod(C("b.exe").c_str(), 0600), 0);
    ASSERT_EQ(Open(u"\\??\\C:\\b.exe", &file, FILE_WRITE_EA | FILE_READ_ATTRIBUTES),
              STATUS_SUCCESS);
    EXPECT_EQ(
        SetLx(file, LxList({{"$LXUID", lx.LxUid}, {"$lxgid", lx.LxGid}, {"$LXMOD", lx.LxMode}})),
        STATUS_SUCCESS);
    const struct stat st = Stat("b.exe");
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_gid, kOtherGroup);
    EXPECT_EQ(st.st_mode, S_IFREG | 06751u);
    EXPECT_EQ(SetLx(file, LxList({{"$LXMOD", S_IFDIR | 0755}})), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetLx(file, LxList({{"$KERNEL.PURGE", 1}})), STATUS_NOT_SUPPORTED);
    std::vector<uint8_t> cut = LxList({{"$LXMOD", 0644}});
    cut.resize(cut.size() - 4);
    EXPECT_EQ(SetLx(file, cut), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Stat("b.exe").st_mode, S_IFREG | 06751u);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

// A list of NtSetEaFile entries with values of any length.
std::vector<uint8_t> EaList(const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<uint8_t> list;
    size_t last = 0;
    for (const auto& [name, value] : values) {
        last = list.size();
        list.resize((last + 8 + name.size() + 1 + value.size() + 3) & ~size_t{3});
        const FILE_FULL_EA_INFORMATION entry{static_cast<ULONG>(list.size() - last),
                                             0,
                                             static_cast<UCHAR>(name.size()),
                                             static_cast<USHORT>(value.size()),
                                             {}};
        std::memcpy(list.data() + last, &entry, 8);
        std::memcpy(list.data() + last + 8, name.c_str(), name.size() + 1);
        std::memcpy(list.data() + last + 8 + name.size() + 1, value.data(), value.size());
    }
    std::memset(list.data() + last, 0, 4);
    return list;
}

// The FILE_FULL_EA_INFORMATION entries in the first `length` bytes.
void EntriesOf(const std::vector<uint8_t>& buffer, size_t length,
               std::vector<std::pair<std::string, std::string>>* answered) {
    answered->clear();
    for (size_t at = 0; length != 0;) {
        FILE_FULL_EA_INFORMATION entry{};
        std::memcpy(&entry, buffer.data() + at, 8);
        const char* name = reinterpret_cast<const char*>(buffer.data() + at + 8);
        answered->emplace_back(std::string(name, entry.EaNameLength),
                               std::string(name + entry.EaNameLength + 1, entry.EaValueLength));
        EXPECT_LE(at + 8 + entry.EaNameLength + 1 + entry.EaValueLength, length);
        if (entry.NextEntryOffset == 0) {
            break;
        }
        at += entry.NextEntryOffset;
    }
}

// The names asked for and what NtQueryEaFile answered: each name with its
// value, in order.
NTSTATUS QueryEas(HANDLE file, const std::vector<std::string>& names, ULONG room,
                  std::vector<std::pair<std::string, std::string>>* answered) {
    std::vector<uint8_t> asked;
    size_t last = 0;
    for (const std::string& name : names) {
        last = asked.size();
        asked.resize((last + 5 + name.size() + 1 + 3) & ~size_t{3});
        const auto next = static_cast<ULONG>(asked.size() - last);
        std::memcpy(asked.data() + last, &next, 4);
        asked[last + 4] = static_cast<uint8_t>(name.size());
        std::memcpy(asked.data() + last + 5, name.c_str(), name.size() + 1);
    }
    std::memset(asked.data() + last, 0, 4);
    std::vector<uint8_t> buffer(room + 1, 0xCC);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryEaFile(file, &io, buffer.data(), room, FALSE_B, asked.data(),
                                          static_cast<ULONG>(asked.size()), nullptr, TRUE_B);
    EXPECT_EQ(buffer[room], 0xCC);
    EntriesOf(buffer, io.Information, answered);
    return status;
}

// What NtQueryEaFile answers without a list: the file's attributes from the
// first, as many as `room` holds.
NTSTATUS ListEas(HANDLE file, ULONG room,
                 std::vector<std::pair<std::string, std::string>>* answered) {
    std::vector<uint8_t> buffer(room + 1, 0xCC);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryEaFile(file, &io, buffer.data(), room, FALSE_B, nullptr, 0, nullptr, TRUE_B);
    EXPECT_EQ(buffer[room], 0xCC);
    EntriesOf(buffer, io.Information, answered);
    return status;
}

// The access ACL is read whole through NtQueryEaFile as "$LXACL", in the
// kernel's own form, with the owner, group and mode beside it; set through
// NtSetEaFile it is the file's, and its mask the mode's group bits; set
// with no value, the file has none. A name the stand-in does not keep has
// no value, as on a file without it.
TEST_F(StandInHost, TheAccessAclIsReadAndSetWhole) {
    WriteHostFile(C("a.exe"), "MZ");
    ASSERT_EQ(chown(C("a.exe").c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(chmod(C("a.exe").c_str(), 0640), 0);
    SetAcl("-m g::---,u:1:r--,m::r--", C("a.exe"));
    std::string acl(1024, '\0');
    const ssize_t length =
        getxattr(C("a.exe").c_str(), "system.posix_acl_access", acl.data(), acl.size());
    ASSERT_GT(length, 0);
    acl.resize(static_cast<size_t>(length));
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\a.exe", &file, FILE_READ_EA), STATUS_SUCCESS);
    std::vector<std::pair<std::string, std::string>> answered;
    ASSERT_EQ(QueryEas(file, {"$LXACL", "$lxuid", "$KERNEL.PURGE"}, 512, &answered),
              STATUS_SUCCESS);
    const uint32_t uid = kOtherUser;
    const std::vector<std::pair<std::string, std::string>> whole = {
        {"$LXACL", acl},
        {"$lxuid", std::string(reinterpret_cast<const char*>(&uid), 4)},
        {"$KERNEL.PURGE", ""}};
    EXPECT_EQ(answered, whole);
    const ULONG first = static_cast<ULONG>(8 + 7 + acl.size());
    EXPECT_EQ(QueryEas(file, {"$LXACL", "$LXUID"}, first, &answered), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(answered, decltype(answered)(whole.begin(), whole.begin() + 1));
    EXPECT_EQ(QueryEas(file, {"$LXACL"}, first - 1, &answered), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\a.exe", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    EXPECT_EQ(QueryEas(file, {"$LXACL"}, 512, &answered), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);

    WriteHostFile(C("b.exe"), "MZ");
    ASSERT_EQ(chmod(C("b.exe").c_str(), 0600), 0);
    ASSERT_EQ(Open(u"\\??\\C:\\b.exe", &file, FILE_WRITE_EA | FILE_READ_EA), STATUS_SUCCESS);
    ASSERT_EQ(SetLx(file, EaList({{"$LXACL", acl}})), STATUS_SUCCESS);
    EXPECT_TRUE(HasAcl(C("b.exe"), "system.posix_acl_access"));
    EXPECT_EQ(QueryEas(file, {"$LXACL"}, 512, &answered), STATUS_SUCCESS);
    EXPECT_EQ(answered, decltype(answered)(whole.begin(), whole.begin() + 1));
    EXPECT_EQ(Stat("b.exe").st_mode & 07777, 0640u);   // the mask r--
    const std::string cut("\x02\0\0\0\x01\0\x06", 7);  // an entry cut short
    EXPECT_EQ(SetLx(file, EaList({{"$LXACL", cut}})), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(SetLx(file, EaList({{"$LXACL", ""}})), STATUS_SUCCESS);
    EXPECT_FALSE(HasAcl(C("b.exe"), "system.posix_acl_access"));
    EXPECT_EQ(QueryEas(file, {"$LXACL"}, 512, &answered), STATUS_SUCCESS);
    EXPECT_EQ(answered, decltype(answered)({{"$LXACL", ""}}));
    EXPECT_EQ(SetLx(file, EaList({{"$LXACL", ""}})), STATUS_SUCCESS);  // none to remove
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

std::vector<FILE_ALLOCATED_RANGE_BUFFER> Ranges(HANDLE file, int64_t start, int64_t length,
                                                ULONG room, NTSTATUS expected) {
    FILE_ALLOCATED_RANGE_BUFFER asked{};
    asked.FileOffset.QuadPart = start;
    asked.Length.QuadPart = length;
    std::vector<FILE_ALLOCATED_RANGE_BUFFER> out(room);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtFsControlFile(file, nullptr, nullptr, nullptr, &io, FSCTL_QUERY_ALLOCATED_RANGES,
                              &asked, sizeof asked, out.data(),
                              static_cast<ULONG>(room * sizeof(FILE_ALLOCATED_RANGE_BUFFER))),
              expected);
    out.resize(io.Information / sizeof(FILE_ALLOCATED_RANGE_BUFFER));
    return out;
}

// Holes are not data: the ranges are where the host's SEEK_DATA and
// SEEK_HOLE find data, cut to the range asked about, as many as the buffer
// holds.
TEST_F(StandInHost, TheRangesThatHoldDataLeaveHolesOut) {
    constexpr int64_t kMiB = 1 << 20;
    {
        const int fd = open(C("sparse.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "middle", 6, 3 * kMiB), 6);
        ASSERT_EQ(ftruncate(fd, 8 * kMiB), 0);
        close(fd);
    }
    struct stat st = Stat("sparse.bin");
    if (st.st_blocks * 512 >= 8 * kMiB) {
        GTEST_SKIP() << "the host's file system keeps no holes";
    }
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\sparse.bin", &file, GENERIC_READ), STATUS_SUCCESS);
    const auto all = Ranges(file, 0, 8 * kMiB, 8, STATUS_SUCCESS);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].FileOffset.QuadPart, 0);
    EXPECT_GT(all[0].Length.QuadPart, 0);
    EXPECT_LT(all[0].Length.QuadPart, kMiB);
    EXPECT_LE(all[1].FileOffset.QuadPart, 3 * kMiB);
    EXPECT_GE(all[1].FileOffset.QuadPart + all[1].Length.QuadPart, 3 * kMiB + 6);
    EXPECT_LT(all[1].FileOffset.QuadPart + all[1].Length.QuadPart, 4 * kMiB);
    const auto first = Ranges(file, 0, 8 * kMiB, 1, STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].Length.QuadPart, all[0].Length.QuadPart);
    const auto cut = Ranges(file, 2, 1, 8, STATUS_SUCCESS);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].FileOffset.QuadPart, 2);
    EXPECT_EQ(cut[0].Length.QuadPart, 1);
    EXPECT_TRUE(Ranges(file, 5 * kMiB, 3 * kMiB, 8, STATUS_SUCCESS).empty());
    EXPECT_TRUE(Ranges(file, 8 * kMiB, kMiB, 8, STATUS_SUCCESS).empty());
    Ranges(file, -1, 1, 8, STATUS_INVALID_PARAMETER);
    Ranges(file, 0, 1, 0, STATUS_BUFFER_TOO_SMALL);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(
        NtFsControlFile(file, nullptr, nullptr, nullptr, &io, 0x90000, nullptr, 0, nullptr, 0),
        STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\sparse.bin", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    Ranges(file, 0, 1, 8, STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

FILE_FS_SIZE_INFORMATION QuerySize(HANDLE file) {
    FILE_FS_SIZE_INFORMATION size{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryVolumeInformationFile(file, &io, &size, sizeof size, FileFsSizeInformation),
              STATUS_SUCCESS);
    return size;
}

// The volume's sizes are the host file system's; the setting `free-space`
// lowers what is free, so tests can fill a disk without filling one.
TEST_F(StandInHost, AVolumeTellsItsSizeAndWhatIsFree) {
    WriteHostFile(C("a.txt"), "a");
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\a.txt", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    FILE_FS_SIZE_INFORMATION size = QuerySize(file);
    const uint64_t unit = uint64_t{size.SectorsPerAllocationUnit} * size.BytesPerSector;
    EXPECT_GE(unit, 512u);
    EXPECT_GT(size.TotalAllocationUnits.QuadPart, 0);
    EXPECT_GE(size.TotalAllocationUnits.QuadPart, size.AvailableAllocationUnits.QuadPart);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(
        NtQueryVolumeInformationFile(file, &io, &size, sizeof size - 1, FileFsSizeInformation),
        STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(NtQueryVolumeInformationFile(file, &io, &size, sizeof size,
                                           static_cast<FS_INFORMATION_CLASS>(2)),
              STATUS_INVALID_INFO_CLASS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    root_.WriteMachineFile("settings", "free-space = 1048576\n");
    ASSERT_EQ(Open(u"\\??\\C:\\a.txt", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    size = QuerySize(file);
    EXPECT_EQ(uint64_t(size.AvailableAllocationUnits.QuadPart) * unit, 1048576u);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

// A folder's handle that may add files writes its entries through; one that
// may only list refuses, as a file opened for reading does.
TEST_F(StandInHost, AFolderIsFlushedWithTheRightToAddFiles) {
    ASSERT_EQ(mkdir(C("folder").c_str(), 0755), 0);
    HANDLE folder = nullptr;
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(Open(u"\\??\\C:\\folder", &folder, FILE_ADD_FILE | SYNCHRONIZE, kShareAll,
                   FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    EXPECT_EQ(NtFlushBuffersFile(folder, &io), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(folder), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\folder", &folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                   FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    EXPECT_EQ(NtFlushBuffersFile(folder, &io), STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(folder), STATUS_SUCCESS);
}

// A kind of disk image that the host's own tools make and mount.
struct DiskKind {
    const char* name;
    const char* tools;   // what the host needs
    const char* driver;  // the FUSE driver that serves it; null: the kernel
    // Shell commands: {image}, {dir} and {id} stand for the image, the mount
    // point and the serial or UUID a fresh disk is made with, {options} for
    // the driver's options, {source} for the name it is mounted by (the
    // image unless told), {held} for what the mount printed.
    const char* make;
    const char* mount;
    const char* release;  // once unmounted
    const char* ids[2];
};

const DiskKind kNtfs = {
    "NTFS",
    "mkntfs ntfs-3g ntfslabel blkid",
    "ntfs-3g",
    "truncate -s 16M {image} && mkntfs -F -Q -q {image} && ntfslabel --new-serial={id} {image}",
    "ntfs-3g {options} {image} {dir}",
    "",
    {"1a2b3c4d5e6f7081", "9f8e7d6c5b4a3928"}};
// fusefat names its image as the mount's source only when told to.
const DiskKind kFat32 = {"FAT32",
                         "mkfs.fat fusefat blkid",
                         "fusefat",
                         "mkfs.fat -F 32 -i {id} -C {image} 65536",
                         "fusefat -s -o rw+,fsname={source} {image} {dir}",
                         "",
                         {"89abcdef", "13572468"}};
// exfat-fuse, run as root, mounts a block device only: its source is one.
const DiskKind kExfat = {"exFAT",
                         "mkfs.exfat tune.exfat mount.exfat-fuse losetup blkid",
                         "mount.exfat-fuse",
                         "truncate -s 16M {image} && mkfs.exfat {image} >/dev/null && "
                         "tune.exfat -I 0x{id} {image} >/dev/null",
                         "mount.exfat-fuse {source} {dir}",
                         "",
                         {"2468ace0", "13579bdf"}};
// Each mount takes a loop device of its own until it is released.
const DiskKind kExt4 = {
    "ext4",
    "mkfs.ext4 losetup blkid dumpe2fs",
    nullptr,
    "truncate -s 16M {image} && mkfs.ext4 -q -F -L scx -U {id} {image}",
    "L=$(losetup -f --show {image}) && mount \"$L\" {dir} && echo \"$L\"",
    "losetup -d {held}",
    {"01234567-89ab-cdef-0011-223344556677", "76543210-ba98-fedc-1100-ffeeddccbbaa"}};

// `text` with each {word} replaced by its value.
std::string Filled(const std::string& text, const std::map<std::string, std::string>& words) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t open = text.find('{', at);
        const size_t close = open == std::string::npos ? open : text.find('}', open);
        const auto word = close == std::string::npos
                              ? words.end()
                              : words.find(text.substr(open + 1, close - open - 1));
        if (word == words.end()) {
            out += text.substr(at, open == std::string::npos ? open : open + 1 - at);
            at = open == std::string::npos ? text.size() : open + 1;
            continue;
        }
        out += text.substr(at, open - at) + word->second;
        at = close + 1;
    }
    return out;
}

// A disk image of one kind mounted as D: of the machine; what a failing
// test leaves mounted or attached is let go of with it.
class HostDisk {
public:
    HostDisk(scx_test::TempStandInRoot& root, const DiskKind& kind, std::string dir)
        : root_(root), kind_(kind), dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
    }
    ~HostDisk() {
        if (mounted_) {
            root_.WriteMachineFile("drives", "");
            std::string output;
            scx_test::RunShell("umount " + scx_test::ShellQuoted(dir_) + " || umount -l " +
                                   scx_test::ShellQuoted(dir_),
                               &output);
        }
        Release();
    }
    HostDisk(const HostDisk&) = delete;
    HostDisk& operator=(const HostDisk&) = delete;

    // Why this kind cannot be made here; empty when it can.
    static std::string Missing(const DiskKind& kind) {
        std::string output;
        if (geteuid() != 0) {
            return "needs root";
        }
        if (kind.driver != nullptr && access("/dev/fuse", R_OK | W_OK) != 0) {
            return "needs /dev/fuse";
        }
        if (scx_test::RunShell(std::string("command -v ") + kind.tools, &output) != 0) {
            return std::string("needs ") + kind.tools;
        }
        return "";
    }

    const std::string& Dir() const { return dir_; }
    // A fresh disk with the kind's `which`th serial.
    void Make(const std::string& image, int which) {
        std::string output;
        ASSERT_EQ(
            scx_test::RunShell("(" +
                                   Filled(kind_.make, {{"image", scx_test::ShellQuoted(image)},
                                                       {"id", kind_.ids[which]}}) +
                                   ")",
                               &output),
            0)
            << output;
    }
    void Mount(const std::string& image, const std::string& options = "",
               const std::string& source = "") {
        std::string output;
        const std::string command = Filled(
            kind_.mount, {{"image", scx_test::ShellQuoted(image)},
                          {"dir", scx_test::ShellQuoted(dir_)},
                          {"options", options},
                          {"source", scx_test::ShellQuoted(source.empty() ? image : source)}});
        ASSERT_EQ(scx_test::RunHostCommand(command, &output), 0) << command;
        if (!output.empty() && output.back() == '\n') {
            output.pop_back();
        }
        if (!output.empty() && kind_.release[0] != '\0') {
            held_.push_back(output);
        }
        mounted_ = true;
        image_ = source.empty() ? image : source;
        root_.WriteMachineFile("drives", "D: " + dir_ + "\n");
    }
    // The machine lets go of D: first; returns once the driver has let go
    // of the image.
    void Unmount() {
        root_.WriteMachineFile("drives", "");
        std::string output;
        ASSERT_EQ(scx_test::RunShell("umount " + scx_test::ShellQuoted(dir_), &output), 0)
            << output;
        mounted_ = false;
        for (int wait = 0; kind_.driver != nullptr &&
                           scx_test::ProcessWith(kind_.driver, image_) != 0 && wait < 2000;
             ++wait) {
            usleep(5000);
        }
        ASSERT_TRUE(kind_.driver == nullptr || scx_test::ProcessWith(kind_.driver, image_) == 0)
            << kind_.driver << " still runs 10 s after the unmount";
    }
    // Whatever the mounts took (loop devices) goes back.
    void Release() {
        for (const std::string& held : held_) {
            std::string output;
            EXPECT_EQ(scx_test::RunShell(Filled(kind_.release, {{"held", held}}), &output), 0)
                << output;
        }
        held_.clear();
    }

private:
    scx_test::TempStandInRoot& root_;
    const DiskKind& kind_;
    std::string dir_;
    std::string image_;
    bool mounted_ = false;
    std::vector<std::string> held_;
};

constexpr size_t kVolumeFixed = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);

// What FileFsVolumeInformation answers in `length` bytes.
struct VolumeAnswer {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG_PTR written = 0;
    FILE_FS_VOLUME_INFORMATION fixed{};
    std::u16string label;  // as much as was given
};

VolumeAnswer QueryVolume(HANDLE file, ULONG length) {
    std::vector<uint8_t> buffer(length + 1, 0xCC);
    IO_STATUS_BLOCK io{};
    VolumeAnswer answer;
    answer.status =
        NtQueryVolumeInformationFile(file, &io, buffer.data(), length, FileFsVolumeInformation);
    EXPECT_EQ(buffer[length], 0xCC);
    answer.written = io.Information;
    if (answer.written >= kVolumeFixed) {
        std::memcpy(&answer.fixed, buffer.data(), kVolumeFixed);
        answer.label.resize((answer.written - kVolumeFixed) / 2);
        std::memcpy(answer.label.data(), buffer.data() + kVolumeFixed, answer.label.size() * 2);
    }
    return answer;
}

uint32_t Fold32(uint64_t value) {
    return static_cast<uint32_t>(value) ^ static_cast<uint32_t>(value >> 32);
}

// The serial blkid reads of an image: NTFS's 64-bit serial's low half as
// Windows shows it, FAT's volume id, and a UUID folded as the kernel folds
// an ext4 UUID into its fsid (its two little-endian halves xored), in 32
// bits.
uint32_t SerialByBlkid(const std::string& image) {
    std::string output;
    EXPECT_EQ(scx_test::RunHostCommand("blkid -p -o value -s UUID " + scx_test::ShellQuoted(image),
                                       &output),
              0);
    std::string hex;
    for (const char c : output) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            hex += c;
        }
    }
    if (hex.size() != 32) {
        return static_cast<uint32_t>(std::stoull(hex.empty() ? "0" : hex, nullptr, 16));
    }
    uint64_t halves[2] = {};
    for (size_t i = 0; i < 16; ++i) {
        const auto byte = std::stoull(hex.substr(2 * i, 2), nullptr, 16);
        halves[i / 8] |= byte << (8 * (i % 8));
    }
    return Fold32(halves[0] ^ halves[1]);
}

// The kernel's fsid of a mounted file system, as `stat -f` shows it, in 32
// bits.
uint32_t SerialByFsid(const std::string& dir) {
    std::string output;
    EXPECT_EQ(scx_test::RunHostCommand("stat -f -c %i " + scx_test::ShellQuoted(dir), &output), 0);
    return Fold32(std::stoull(output, nullptr, 16));
}

// When dumpe2fs says an ext4 image was made, as an NT time.
int64_t ExtCreated(const std::string& image) {
    std::string output;
    EXPECT_EQ(scx_test::RunHostCommand(
                  "TZ=UTC dumpe2fs -h " + scx_test::ShellQuoted(image) + " 2>/dev/null", &output),
              0);
    const size_t at = output.find("Filesystem created:");
    std::tm made{};
    if (at == std::string::npos ||
        strptime(output.c_str() + at + 19, " %a %b %d %H:%M:%S %Y", &made) == nullptr) {
        ADD_FAILURE() << output;
        return 0;
    }
    return (static_cast<int64_t>(timegm(&made)) + 11644473600LL) * 10000000LL;
}

std::string HeadOf(const std::string& image) {
    std::ifstream file(image, std::ios::binary);
    std::string head(4096, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(file.gcount()));
    return head;
}

// A disk is known by what it says of itself. The serial an NTFS, a FAT32
// and an ext4 disk give on a file's handle and on its folder's is theirs as
// blkid reads it (ext4's also as the kernel's own fsid, with its creation
// time and label as dumpe2fs gives them). Moved to another path and mounted
// from there (ext4 from another loop device), a disk keeps its serial and
// its files their ids; a fresh disk made at the same path and mounted at
// the same place has another serial, and its file another id. The first
// bytes of a disk, cut short anywhere, say nothing or the same.
TEST_F(StandInHost, ADiskIsKnownByItsOwnIdentity) {
    int made = 0;
    for (const DiskKind* kind : {&kNtfs, &kFat32, &kExt4}) {
        SCOPED_TRACE(kind->name);
        if (const std::string missing = HostDisk::Missing(*kind); !missing.empty()) {
            std::printf("%s is not tried: %s\n", kind->name, missing.c_str());
            continue;
        }
        ++made;
        const bool ext = kind == &kExt4;
        scx_test::TempHostFolder host;
        const std::string image = host.path() + "/disk.img";
        const std::string moved = host.path() + "/moved/disk.img";
        std::filesystem::create_directory(host.path() + "/moved");
        HostDisk disk(root_, *kind, host.path() + "/mnt");
        struct Seen {
            VolumeAnswer file;
            VolumeAnswer folder;
            uint64_t id = 0;
            struct stat st {};
        };
        const auto look = [&] {
            Seen seen;
            HANDLE file = nullptr;
            EXPECT_EQ(Open(u"\\??\\D:\\a.txt", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
            seen.file = QueryVolume(file, 256);
            IO_STATUS_BLOCK io{};
            EXPECT_EQ(NtQueryInformationFile(file, &io, &seen.id, sizeof seen.id,
                                             FileInternalInformation),
                      STATUS_SUCCESS);
            EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
            EXPECT_EQ(
                Open(u"\\??\\D:\\", &file, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
                STATUS_SUCCESS);
            seen.folder = QueryVolume(file, 256);
            EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
            EXPECT_EQ(seen.file.status, STATUS_SUCCESS);
            EXPECT_EQ(seen.folder.fixed.VolumeSerialNumber, seen.file.fixed.VolumeSerialNumber);
            EXPECT_EQ(stat((disk.Dir() + "/a.txt").c_str(), &seen.st), 0);
            return seen;
        };

        ASSERT_NO_FATAL_FAILURE(disk.Make(image, 0));
        const std::string head = HeadOf(image);
        ASSERT_NO_FATAL_FAILURE(disk.Mount(image));
        WriteHostFile(disk.Dir() + "/a.txt", "a");
        const Seen first = look();
        const FILE_FS_VOLUME_INFORMATION& volume = first.file.fixed;
        EXPECT_EQ(volume.VolumeSerialNumber, SerialByBlkid(image));
        EXPECT_EQ(volume.SupportsObjects, FALSE_B);
        EXPECT_EQ(volume.VolumeCreationTime.QuadPart, ext ? ExtCreated(image) : 0);
        EXPECT_EQ(first.file.label, ext ? u"scx" : u"");
        EXPECT_EQ(volume.VolumeLabelLength, first.file.label.size() * 2);
        if (ext) {
            EXPECT_EQ(volume.VolumeSerialNumber, SerialByFsid(disk.Dir()));
        }
        for (size_t cut = 0; cut <= head.size(); ++cut) {
            const std::vector<uint8_t> part(head.begin(),
                                            head.begin() + static_cast<std::ptrdiff_t>(cut));
            standin::VolumeIdentity parsed;
            if (standin::ParseDiskHead(part.data(), part.size(), &parsed)) {
                EXPECT_EQ(parsed.serial, volume.VolumeSerialNumber) << cut;
            } else {
                EXPECT_LT(cut, head.size());
            }
        }
        // The fixed part alone; the label cut to what fits.
        HANDLE file = nullptr;
        ASSERT_EQ(Open(u"\\??\\D:\\a.txt", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
        EXPECT_EQ(QueryVolume(file, kVolumeFixed - 1).status, STATUS_INFO_LENGTH_MISMATCH);
        const VolumeAnswer cut = QueryVolume(file, kVolumeFixed + 3);
        EXPECT_EQ(cut.status, ext ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS);
        EXPECT_EQ(cut.written, kVolumeFixed + (ext ? 2 : 0));
        EXPECT_EQ(cut.label, ext ? u"s" : u"");
        EXPECT_EQ(cut.fixed.VolumeLabelLength, volume.VolumeLabelLength);
        EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(disk.Unmount());

        ASSERT_EQ(rename(image.c_str(), moved.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(disk.Mount(moved));
        const Seen again = look();
        EXPECT_EQ(again.file.fixed.VolumeSerialNumber, volume.VolumeSerialNumber);
        EXPECT_EQ(again.id, first.id);
        if (ext) {
            EXPECT_NE(again.st.st_dev, first.st.st_dev);  // the first loop device is still held
        }
        ASSERT_NO_FATAL_FAILURE(disk.Unmount());
        disk.Release();

        ASSERT_NO_FATAL_FAILURE(disk.Make(image, 1));
        ASSERT_NO_FATAL_FAILURE(disk.Mount(image));
        WriteHostFile(disk.Dir() + "/a.txt", "a");
        const Seen fresh = look();
        EXPECT_NE(fresh.file.fixed.VolumeSerialNumber, volume.VolumeSerialNumber);
        EXPECT_EQ(fresh.file.fixed.VolumeSerialNumber, SerialByBlkid(image));
        EXPECT_NE(fresh.id, first.id);
        if (fresh.st.st_ino == first.st.st_ino) {
            // The same inode on another disk: only the disk's part differs.
            EXPECT_EQ(fresh.id & 0xFFFFFFFFFFFFULL, first.id & 0xFFFFFFFFFFFFULL);
        }
        ASSERT_NO_FATAL_FAILURE(disk.Unmount());
    }
    if (made == 0) {
        GTEST_SKIP() << "no kind of disk can be made here";
    }
}

// A loop device of an image while it lives.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image) {
        EXPECT_EQ(
            scx_test::RunHostCommand("losetup -f --show " + scx_test::ShellQuoted(image), &device_),
            0);
        device_ = device_.substr(0, device_.find('\n'));
    }
    ~LoopDevice() {
        std::string output;
        EXPECT_EQ(scx_test::RunHostCommand("losetup -d " + scx_test::ShellQuoted(device_), &output),
                  0);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& device() const { return device_; }

private:
    std::string device_;
};

// A disk mounted through a symbolic link is known by what it says of itself
// where it has a device number of its own, as /dev/disk/by-* and
// /dev/mapper names are links: exFAT through a link to its loop device
// gives the serial blkid reads, from the device the kernel names by that
// number, even once the link leads to a FIFO. A link is never followed: FAT32 whose driver (no
// device number of its own) names a link as its source, to its image, its loop device, a character
// device or a FIFO, has nothing read through it, and neither of the last two is opened; named by
// its image itself, it is read.
TEST_F(StandInHost, ADiskMountedThroughALinkIsKnownByItsSerial) {
    enum class Target { kNone, kImage, kLoop, kCharacterDevice, kFifo };
    const struct {
        const char* what;
        const DiskKind* kind;
        Target target;
        bool read;
        bool repointed = false;  // the link made to lead to a FIFO once mounted
    } cases[] = {
        {"exFAT through a link to its loop device", &kExfat, Target::kLoop, true},
        {"exFAT through a link led elsewhere since", &kExfat, Target::kLoop, true, true},
        {"FAT32 named by its image", &kFat32, Target::kNone, true},
        {"FAT32 named by a link to its image", &kFat32, Target::kImage, false},
        {"FAT32 named by a link to its loop device", &kFat32, Target::kLoop, false},
        {"FAT32 named by a link to a character device", &kFat32, Target::kCharacterDevice, false},
        {"FAT32 named by a link to a FIFO", &kFat32, Target::kFifo, false},
    };
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (const std::string missing = HostDisk::Missing(*c.kind); !missing.empty()) {
            std::printf("%s is not tried: %s\n", c.what, missing.c_str());
            continue;
        }
        ++tried;
        scx_test::TempHostFolder host;
        const std::string image = host.path() + "/disk.img";
        const std::string link = c.target == Target::kNone ? image : host.path() + "/by-id";
        std::optional<LoopDevice> loop;  // outlives the mount
        HostDisk disk(root_, *c.kind, host.path() + "/mnt");
        ASSERT_NO_FATAL_FAILURE(disk.Make(image, 0));
        std::string target = image;
        if (c.target == Target::kLoop) {
            target = loop.emplace(image).device();
        } else if (c.target == Target::kCharacterDevice) {
            target = host.path() + "/null";
            ASSERT_EQ(mknod(target.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        } else if (c.target == Target::kFifo) {
            target = host.path() + "/fifo";
            ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
        }
        if (c.target != Target::kNone) {
            ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        }
        const scx_test::OpenWatch watch(target);
        ASSERT_NO_FATAL_FAILURE(disk.Mount(c.kind == &kExfat ? target : image, "", link));
        if (c.repointed) {
            const std::string fifo = host.path() + "/fifo";
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            ASSERT_EQ(unlink(link.c_str()), 0);
            ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
        }
        HANDLE file = nullptr;
        ASSERT_EQ(Open(u"\\??\\D:\\", &file, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        const VolumeAnswer answer = QueryVolume(file, 256);
        EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
        EXPECT_EQ(answer.status, STATUS_SUCCESS);
        EXPECT_EQ(answer.fixed.VolumeSerialNumber == SerialByBlkid(image), c.read)
            << std::hex << answer.fixed.VolumeSerialNumber;
        if (c.target == Target::kCharacterDevice || c.target == Target::kFifo) {
            EXPECT_FALSE(watch.Opened());
        }
        ASSERT_NO_FATAL_FAILURE(disk.Unmount());
    }
    if (tried == 0) {
        GTEST_SKIP() << "no disk can be mounted here";
    }
}

// A value larger than an attribute holds (65,535 bytes) is said to be too
// large, never that the file system keeps none: a "user." attribute of
// 65,536 bytes (the most the kernel holds) on tmpfs, and a named stream of
// 70,000 bytes on NTFS in either of ntfs-3g's stream interfaces, answer
// STATUS_EA_TOO_LARGE, listed and asked for by name, where one of 65,535
// bytes is read whole.
TEST_F(StandInHost, AValueTooLargeForAnAttributeIsSaidToBeSo) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount";
    }
    const std::string whole(65535, 'w');
    const auto expect = [&](const char* where) {
        SCOPED_TRACE(where);
        std::vector<std::pair<std::string, std::string>> answered;
        HANDLE file = nullptr;
        ASSERT_EQ(Open(u"\\??\\D:\\big.txt", &file, FILE_READ_EA), STATUS_SUCCESS);
        EXPECT_EQ(ListEas(file, 0x20000, &answered), STATUS_EA_TOO_LARGE);
        EXPECT_EQ(QueryEas(file, {"user.big"}, 0x20000, &answered), STATUS_EA_TOO_LARGE);
        EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
        ASSERT_EQ(Open(u"\\??\\D:\\whole.txt", &file, FILE_READ_EA), STATUS_SUCCESS);
        const std::vector<std::pair<std::string, std::string>> expected = {{"user.whole", whole}};
        EXPECT_EQ(ListEas(file, 0x20000, &answered), STATUS_SUCCESS);
        EXPECT_EQ(answered, expected);
        EXPECT_EQ(QueryEas(file, {"user.whole"}, 0x20000, &answered), STATUS_SUCCESS);
        EXPECT_EQ(answered, expected);
        EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    };

    scx_test::TempHostFolder host;
    std::string output;
    const std::string plain = host.path() + "/plain";
    std::filesystem::create_directory(plain);
    ASSERT_EQ(scx_test::RunShell("mount -t tmpfs tmpfs " + scx_test::ShellQuoted(plain), &output),
              0)
        << output;
    WriteHostFile(plain + "/big.txt", "b");
    WriteHostFile(plain + "/whole.txt", "w");
    const std::string big(65536, 'b');
    const bool set =
        setxattr((plain + "/big.txt").c_str(), "user.big", big.data(), big.size(), 0) == 0 &&
        setxattr((plain + "/whole.txt").c_str(), "user.whole", whole.data(), whole.size(), 0) == 0;
    if (set) {
        root_.WriteMachineFile("drives", "D: " + plain + "\n");
        expect("tmpfs");
    } else {
        std::printf("tmpfs keeps no such user attributes here\n");
    }
    root_.WriteMachineFile("drives", "");
    EXPECT_EQ(scx_test::RunShell("umount " + scx_test::ShellQuoted(plain), &output), 0) << output;

    if (const std::string missing = HostDisk::Missing(kNtfs); !missing.empty()) {
        if (!set) {
            GTEST_SKIP() << "no file system here keeps such values: " << missing;
        }
        std::printf("NTFS is not tried: %s\n", missing.c_str());
        return;
    }
    HostDisk disk(root_, kNtfs, host.path() + "/mnt");
    const std::string image = host.path() + "/ntfs.img";
    ASSERT_NO_FATAL_FAILURE(disk.Make(image, 0));
    for (const char* options : {"-o streams_interface=windows", ""}) {
        ASSERT_NO_FATAL_FAILURE(disk.Mount(image, options));
        if (options[0] != '\0') {
            WriteHostFile(disk.Dir() + "/big.txt", "b");
            WriteHostFile(disk.Dir() + "/big.txt:big", std::string(70000, 'b'));
            WriteHostFile(disk.Dir() + "/whole.txt", "w");
            WriteHostFile(disk.Dir() + "/whole.txt:whole", whole);
        }
        expect(options[0] != '\0' ? "NTFS, streams as file:stream" : "NTFS, streams as xattrs");
        ASSERT_NO_FATAL_FAILURE(disk.Unmount());
    }
}

// A named stream set through NtSetEaFile replaces the stream of the
// handle's own file, whole, and of no other: once the file's name stands
// for another file, that file's stream is left as it was. (The disk is
// mounted afresh first, so that no name of a stream is known to the kernel
// from before.)
TEST_F(StandInHost, AStreamIsWrittenToItsOwnFileOnly) {
    if (const std::string missing = HostDisk::Missing(kNtfs); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scx_test::TempHostFolder host;
    HostDisk disk(root_, kNtfs, host.path() + "/mnt");
    const std::string image = host.path() + "/ntfs.img";
    const std::string a = disk.Dir() + "/a.exe";
    const std::string c = disk.Dir() + "/c.exe";
    ASSERT_NO_FATAL_FAILURE(disk.Make(image, 0));
    ASSERT_NO_FATAL_FAILURE(disk.Mount(image, "-o streams_interface=windows"));
    WriteHostFile(a, "MZ");
    WriteHostFile(a + ":notes", "its own note");
    WriteHostFile(c, "MZ");
    WriteHostFile(c + ":notes", "a first note, longer");
    ASSERT_NO_FATAL_FAILURE(disk.Unmount());
    ASSERT_NO_FATAL_FAILURE(disk.Mount(image, "-o streams_interface=windows"));

    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\D:\\c.exe", &file, FILE_WRITE_EA), STATUS_SUCCESS);
    EXPECT_EQ(SetLx(file, EaList({{"user.notes", "short"}})), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    EXPECT_EQ(scx_test::ReadHostFile(c + ":notes"), "short");

    ASSERT_EQ(Open(u"\\??\\D:\\a.exe", &file, FILE_WRITE_EA), STATUS_SUCCESS);
    ASSERT_EQ(rename(a.c_str(), (disk.Dir() + "/b.exe").c_str()), 0);
    WriteHostFile(a, "MZ other");
    WriteHostFile(a + ":notes", "the other file's note");
    EXPECT_EQ(SetLx(file, EaList({{"user.notes", "mine"}})), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    EXPECT_EQ(scx_test::ReadHostFile(a + ":notes"), "the other file's note");
    EXPECT_EQ(scx_test::ReadHostFile(disk.Dir() + "/b.exe:notes"), "its own note");
    ASSERT_NO_FATAL_FAILURE(disk.Unmount());
}

ULONG AttributesOf(std::u16string_view name) {
    HANDLE file = nullptr;
    FILE_BASIC_INFORMATION basic{};
    EXPECT_EQ(Open(name, &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation),
              STATUS_SUCCESS);
    NtClose(file);
    return basic.FileAttributes;
}

void SetAttributes(std::u16string_view name, ULONG attributes) {
    HANDLE file = nullptr;
    ASSERT_EQ(Open(name, &file, FILE_WRITE_ATTRIBUTES), STATUS_SUCCESS);
    FILE_BASIC_INFORMATION basic{};
    basic.FileAttributes = attributes;
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtSetInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

// The names in the machine's metadata store.
std::vector<std::string> StoreEntries(const std::string& machine) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(machine + "/metadata", error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the machine stores of a file is its disk's: a file hidden on one
// ext4 disk (kept in the machine folder, as for every file of a mapped
// drive) is not hidden on a fresh disk made at the same path and mounted
// at the same place from the same loop device, where its file has the same
// inode; the first disk mounted again from elsewhere (another loop device)
// has it hidden still.
TEST_F(StandInHost, StoredDataGoesWithItsDisk) {
    if (const std::string missing = HostDisk::Missing(kExt4); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scx_test::TempHostFolder host;
    HostDisk disk(root_, kExt4, host.path() + "/mnt");
    const std::string image = host.path() + "/disk.img";
    const std::string moved = host.path() + "/moved.img";
    const std::string a = disk.Dir() + "/a.txt";
    ASSERT_NO_FATAL_FAILURE(disk.Make(image, 0));
    ASSERT_NO_FATAL_FAILURE(disk.Mount(image));
    WriteHostFile(a, "a");
    SetAttributes(u"\\??\\D:\\a.txt", FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.txt"), FILE_ATTRIBUTE_HIDDEN);
    EXPECT_FALSE(StoreEntries(root_.path()).empty());
    struct stat first {};
    ASSERT_EQ(stat(a.c_str(), &first), 0);
    ASSERT_NO_FATAL_FAILURE(disk.Unmount());
    disk.Release();

    ASSERT_EQ(rename(image.c_str(), moved.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(disk.Make(image, 1));
    ASSERT_NO_FATAL_FAILURE(disk.Mount(image));
    WriteHostFile(a, "a");
    struct stat fresh {};
    ASSERT_EQ(stat(a.c_str(), &fresh), 0);
    if (fresh.st_ino != first.st_ino) {
        // The case rests on the same inode for the file.
        GTEST_SKIP() << "the fresh disk's file has another inode";
    }
    if (fresh.st_dev != first.st_dev) {
        std::printf("another mount took the loop device of the first disk\n");
    }
    EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.txt"), FILE_ATTRIBUTE_ARCHIVE);
    ASSERT_NO_FATAL_FAILURE(disk.Unmount());

    ASSERT_NO_FATAL_FAILURE(disk.Mount(moved));
    EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.txt"), FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NO_FATAL_FAILURE(disk.Unmount());
}

// Runs `step` in a child process that ends at once, as a kill would end it,
// where the stand-in is about to do `detail` of StoreData (0: once `step`
// has done all it should); whether it ended there.
bool KilledAt(ULONG detail, const std::function<bool()>& step) {
    const pid_t child = fork();
    if (child == 0) {
        StandInSetFaultHook(
            [](void* context, const StandInFaultEvent& event) {
                if (event.op == StandInOp::StoreData &&
                    event.detail == *static_cast<const ULONG*>(context)) {
                    _exit(0);
                }
                return STATUS_SUCCESS;
            },
            &detail);
        _exit(step() && detail == 0 ? 0 : 3);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Has the kernel let go of every file nothing holds, as one short of memory
// does: a FUSE driver numbers a file it meets again anew.
void ForgetUnheldFiles() {
    const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "2", 1), 1);
    close(fd);
}

// A disk whose id is null is no disk's own: every disk of that family made
// so would share it. The same head with an id is known.
TEST(DiskHeads, ANullIdIsNoIdentity) {
    const struct {
        const char* what;
        size_t idAt;  // where a byte of the id lies
        std::vector<std::pair<size_t, uint8_t>> bytes;
    } cases[] = {
        {"ext4, its UUID null", 1024 + 0x68, {{1024 + 0x38, 0x53}, {1024 + 0x39, 0xEF}}},
        {"NTFS, its serial 0",
         0x48,
         {{3, 'N'}, {4, 'T'}, {5, 'F'}, {6, 'S'}, {7, ' '}, {8, ' '}, {9, ' '}, {10, ' '}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> head(4096, 0);
        for (const auto& [at, byte] : c.bytes) {
            head[at] = byte;
        }
        standin::VolumeIdentity parsed;
        EXPECT_FALSE(standin::ParseDiskHead(head.data(), head.size(), &parsed));
        head[c.idAt] = 0x5A;
        EXPECT_TRUE(standin::ParseDiskHead(head.data(), head.size(), &parsed));
        EXPECT_NE(parsed.id, 0u);
    }
}

// The machine, set up, may hold as many files open as the host lets it:
// what it keeps of each file of a FAT disk holds that file.
TEST_F(StandInHost, TheMachineMayHoldAsManyFilesAsTheHostLets) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 64) {
        GTEST_SKIP() << "the host lets a process hold 64 files or fewer";
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit low = limit;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        StandInRestart();
        AttributesOf(u"\\??\\C:\\");
        rlimit now{};
        _exit(getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur == limit.rlim_max ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A disk whose driver numbers a file anew once the kernel has let it go
// (FAT32 through fusefat, exFAT through exfat-fuse) has nothing of its
// files kept in the machine's metadata store, where an entry keyed by an
// inode number would reach the file numbered so next: a hidden file stays
// hidden while the machine is up, also once the kernel has let go of every
// file, and no entry is left when the run is killed; the next run knows
// nothing of it, also with the disk mounted again, when another file takes
// its number. Entries that earlier releases kept of such a disk (by its
// serial, or by device number where it said nothing of itself) go when the
// machine is set up.
TEST_F(StandInHost, NothingOfADiskThatNumbersItsFilesAnewIsKeptOnDisk) {
    int tried = 0;
    for (const DiskKind* kind : {&kFat32, &kExfat}) {
        SCOPED_TRACE(kind->name);
        if (const std::string missing = HostDisk::Missing(*kind); !missing.empty()) {
            std::printf("%s is not tried: %s\n", kind->name, missing.c_str());
            continue;
        }
        ++tried;
        scx_test::TempHostFolder host;
        const std::string image = host.path() + "/disk.img";
        std::optional<LoopDevice> loop;  // outlives the mount
        HostDisk disk(root_, *kind, host.path() + "/mnt");
        ASSERT_NO_FATAL_FAILURE(disk.Make(image, 0));
        // exfat-fuse mounts the loop device; fusefat names its image.
        const std::string source = kind == &kExfat ? loop.emplace(image).device() : image;
        ASSERT_NO_FATAL_FAILURE(disk.Mount(image, "", source));
        const std::string a = disk.Dir() + "/a.txt";
        WriteHostFile(a, "a");
        WriteHostFile(disk.Dir() + "/b.txt", "b");

        SetAttributes(u"\\??\\D:\\a.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        struct stat before {};
        ASSERT_EQ(stat(a.c_str(), &before), 0);
        ForgetUnheldFiles();
        struct stat after {};
        ASSERT_EQ(stat(a.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "held while something is kept of it";
        EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        EXPECT_EQ(AttributesOf(u"\\??\\D:\\b.txt"), FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_TRUE(KilledAt(0, [] {
            SetAttributes(u"\\??\\D:\\b.txt", FILE_ATTRIBUTE_HIDDEN);
            return AttributesOf(u"\\??\\D:\\b.txt") == FILE_ATTRIBUTE_HIDDEN;
        }));
        EXPECT_EQ(StoreEntries(root_.path()), std::vector<std::string>{});
        EXPECT_EQ(StandInRestart(), 0u);
        EXPECT_EQ(AttributesOf(u"\\??\\D:\\b.txt"), FILE_ATTRIBUTE_ARCHIVE);

        ASSERT_NO_FATAL_FAILURE(disk.Unmount());
        ASSERT_NO_FATAL_FAILURE(disk.Mount(image, "", source));
        struct stat st {};
        ASSERT_EQ(stat((disk.Dir() + "/b.txt").c_str(), &st), 0);
        const std::string serial = (kind == &kFat32 ? "fat-" : "exfat-") +
                                   std::string(kind->ids[0]) + "-" +
                                   (std::ostringstream() << std::hex << st.st_ino).str();
        const std::string by_device =
            (std::ostringstream() << std::hex << st.st_dev << "-" << st.st_ino).str();
        std::filesystem::create_directories(root_.path() + "/metadata");
        ASSERT_EQ(chmod((root_.path() + "/metadata").c_str(), 0700), 0);
        for (const std::string& entry : {serial, by_device}) {
            WriteHostFile(root_.path() + "/metadata/" + entry + ".attributes", "0\n00000002");
        }
        EXPECT_EQ(StandInRestart(), 0u);
        EXPECT_EQ(AttributesOf(u"\\??\\D:\\b.txt"), FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_EQ(AttributesOf(u"\\??\\D:\\a.txt"), FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_EQ(StoreEntries(root_.path()), std::vector<std::string>{});
        ASSERT_NO_FATAL_FAILURE(disk.Unmount());
    }
    if (tried == 0) {
        GTEST_SKIP() << "no such disk can be mounted here";
    }
}

// On a disk whose inode numbers last (ext4, a plain folder mapped as a
// drive) a file's entries in the metadata store go with its last name, and
// a run killed between the two leaves nothing the next one keeps: killed
// once the name went (a deletion, a file replaced by a rename, a folder
// deleted), the next run removes the gone file's entry; killed before, the
// file keeps its own. Another file's entry stays throughout.
TEST_F(StandInHost, NoEntryOfTheMetadataStoreOutlivesItsFile) {
    scx_test::TempHostFolder disk;
    root_.WriteMachineFile("drives", "D: " + disk.path() + "\n");
    const auto remove = [](const char16_t* name, bool folder) {
        HANDLE file = nullptr;
        if (Open(name, &file, DELETE, kShareAll, folder ? FILE_DIRECTORY_FILE : 0) !=
            STATUS_SUCCESS) {
            return false;
        }
        FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
        IO_STATUS_BLOCK io{};
        const bool marked = NtSetInformationFile(file, &io, &disposition, sizeof disposition,
                                                 FileDispositionInformation) == STATUS_SUCCESS;
        return NtClose(file) == STATUS_SUCCESS && marked;
    };
    const auto replace = [] {
        HANDLE file = nullptr;
        if (Open(u"\\??\\D:\\other.txt", &file, DELETE) != STATUS_SUCCESS) {
            return false;
        }
        const std::u16string to = u"\\??\\D:\\gone";
        std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFORMATION) + to.size() * 2);
        auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
        rename->ReplaceIfExists = TRUE_B;
        rename->FileNameLength = static_cast<ULONG>(to.size() * 2);
        std::memcpy(rename->FileName, to.data(), to.size() * 2);
        IO_STATUS_BLOCK io{};
        const bool renamed = NtSetInformationFile(file, &io, rename, buffer.size(),
                                                  FileRenameInformation) == STATUS_SUCCESS;
        return NtClose(file) == STATUS_SUCCESS && renamed;
    };
    const struct {
        const char* what;
        bool folder;
        bool replaced;
        ULONG killAt;  // 3: before the name goes, 4: once it went
    } cases[] = {
        {"a file deleted, killed before its name goes", false, false, 3},
        {"a file deleted, killed once its name went", false, false, 4},
        {"a file replaced by a rename, killed once its name went", false, true, 4},
        {"a folder deleted, killed once its name went", true, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string gone = disk.path() + "/gone";
        std::filesystem::remove_all(gone);
        if (c.folder) {
            ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
        } else {
            WriteHostFile(gone, "gone");
        }
        WriteHostFile(disk.path() + "/other.txt", "other");
        WriteHostFile(disk.path() + "/kept.txt", "kept");
        SetAttributes(u"\\??\\D:\\gone", FILE_ATTRIBUTE_HIDDEN);
        SetAttributes(u"\\??\\D:\\other.txt", FILE_ATTRIBUTE_SYSTEM);
        SetAttributes(u"\\??\\D:\\kept.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        struct stat st {};
        ASSERT_EQ(stat(gone.c_str(), &st), 0);
        const std::string inode =
            (std::ostringstream() << "-" << std::hex << st.st_ino << ".").str();
        const auto entries_of_gone = [&] {
            size_t found = 0;
            for (const std::string& name : StoreEntries(root_.path())) {
                found += name.find(inode) != std::string::npos ? 1 : 0;
            }
            return found;
        };
        ASSERT_EQ(entries_of_gone(), 1u);

        EXPECT_TRUE(KilledAt(c.killAt, [&] {
            return c.replaced ? replace() : remove(u"\\??\\D:\\gone", c.folder);
        }));
        EXPECT_EQ(scx_test::HostPathExists(gone), c.killAt == 3 || c.replaced);
        // The next run: its set-up settles what the killed one left.
        EXPECT_EQ(StandInRestart(), 0u);
        EXPECT_EQ(AttributesOf(u"\\??\\D:\\kept.txt"),
                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
        if (c.killAt == 3) {
            EXPECT_EQ(entries_of_gone(), 1u);
            EXPECT_EQ(AttributesOf(u"\\??\\D:\\gone"), FILE_ATTRIBUTE_HIDDEN);
        } else {
            EXPECT_EQ(entries_of_gone(), 0u);
        }
        if (c.replaced) {
            EXPECT_EQ(AttributesOf(u"\\??\\D:\\gone"), FILE_ATTRIBUTE_SYSTEM);
        }
        for (const std::string& name : StoreEntries(root_.path())) {
            EXPECT_EQ(name.find("last-name"), std::string::npos) << name;
        }
    }
}

// A file whose creation fails once its descriptor is kept beside it (its
// attributes cannot be written) goes, and its entry with it.
TEST_F(StandInHost, AFileWhoseCreationFailsLeavesNoEntry) {
    scx_test::TempHostFolder disk;
    root_.WriteMachineFile("drives", "D: " + disk.path() + "\n");
    SidWords everyone(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID});
    DaclOf shared({everyone.words});
    bool failed = false;
    StandInSetFaultHook(
        [](void* context, const StandInFaultEvent& event) {
            if (event.op != StandInOp::StoreData || !event.path.ends_with(u".attributes")) {
                return STATUS_SUCCESS;
            }
            *static_cast<bool*>(context) = true;
            return STATUS_DISK_FULL;
        },
        &failed);
    NtName object(u"\\??\\D:\\new.txt");
    object.attributes.SecurityDescriptor = &shared.sd;
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &object.attributes, &io, nullptr,
                           FILE_ATTRIBUTE_HIDDEN, kShareAll, FILE_CREATE,
                           FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_DISK_FULL);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(scx_test::HostPathExists(disk.path() + "/new.txt"));
    EXPECT_EQ(StoreEntries(root_.path()), std::vector<std::string>{});
}

}  // namespace
