// The run-time layer's file functions over the stand-in machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "native/crt.h"
#include "nt/file.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::HostPathExists;
using scx_test::ReadHostFile;
using scx_test::WriteHostFile;

class CrtFiles : public ::testing::Test {
protected:
    std::string C(const std::string& relative) const { return root_.DriveC() + "/" + relative; }
    scx_test::TempStandInRoot root_;
};

TEST_F(CrtFiles, OpenFlags) {
    struct Case {
        int flags;
        bool exists;
        int errno_value;            // 0: opens
        const char* content_after;  // null: no file
    };
    const Case cases[] = {
        {kCrtOpenReadOnly, false, kCrtEnoent, nullptr},
        {kCrtOpenReadOnly, true, 0, "old"},
        {kCrtOpenWriteOnly | kCrtOpenCreate, false, 0, ""},
        {kCrtOpenWriteOnly | kCrtOpenCreate, true, 0, "old"},
        {kCrtOpenWriteOnly | kCrtOpenTruncate, true, 0, ""},
        {kCrtOpenWriteOnly | kCrtOpenTruncate, false, kCrtEnoent, nullptr},
        {kCrtOpenWriteOnly | kCrtOpenCreate | kCrtOpenTruncate, true, 0, ""},
        {kCrtOpenWriteOnly | kCrtOpenCreate | kCrtOpenTruncate, false, 0, ""},
        {kCrtOpenReadWrite | kCrtOpenExclusive, true, 0, "old"},
        {kCrtOpenReadWrite | kCrtOpenCreate | kCrtOpenExclusive, true, kCrtEexist, "old"},
        {kCrtOpenReadWrite | kCrtOpenCreate | kCrtOpenExclusive, false, 0, ""},
        {kCrtOpenReadWrite | kCrtOpenTruncate | kCrtOpenExclusive, true, 0, ""},
        {kCrtOpenReadWrite | kCrtOpenCreate | kCrtOpenTruncate | kCrtOpenExclusive, true,
         kCrtEexist, "old"},
        {3, true, kCrtEinval, "old"},
        // Truncating needs write access.
        {kCrtOpenReadOnly | kCrtOpenTruncate, true, kCrtEacces, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "flags " << std::hex << c.flags << " exists " << c.exists);
        unlink(C("f.bin").c_str());
        if (c.exists) {
            WriteHostFile(C("f.bin"), "old");
        }
        CrtSetErrno(0);
        const int fd = CrtOpenW(u"C:\\f.bin", c.flags, kCrtModeWrite);
        if (c.errno_value == 0) {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fd % 4, 0);
            EXPECT_EQ(CrtClose(fd), 0);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(CrtGetErrno(), c.errno_value);
        }
        EXPECT_EQ(HostPathExists(C("f.bin")), c.content_after != nullptr);
        if (c.content_after != nullptr) {
            EXPECT_EQ(ReadHostFile(C("f.bin")), c.content_after);
        }
    }
}

TEST_F(CrtFiles, ReadWriteSeekAndStat) {
    const int fd = CrtOpenW(u"\\??\\C:\\data.bin",
                            kCrtOpenReadWrite | kCrtOpenCreate | kCrtOpenExclusive, kCrtModeWrite);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(CrtWrite(fd, "0123456789", 10), 10);
    EXPECT_EQ(CrtTell(fd), 10);
    char buffer[16] = {};
    EXPECT_EQ(CrtRead(fd, buffer, 16), 0);  // at the end
    EXPECT_EQ(CrtLseek(fd, 2, 0), 2);
    EXPECT_EQ(CrtRead(fd, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "234");
    EXPECT_EQ(CrtLseek(fd, 1, 1), 6);
    EXPECT_EQ(CrtRead(fd, buffer, 16), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(CrtLseek(fd, -4, 2), 6);
    EXPECT_EQ(CrtLseek(fd, 0, 3), -1);
    EXPECT_EQ(CrtGetErrno(), kCrtEinval);
    EXPECT_EQ(CrtLseek(fd, -20, 1), -1);
    EXPECT_EQ(CrtGetErrno(), kCrtEinval);
    EXPECT_EQ(CrtTell(fd), 6);

    CrtStatRecord record;
    CrtMemSet(&record, 0xAB, sizeof(record));
    ASSERT_EQ(CrtFstat(fd, &record), 0);
    struct stat host {};
    ASSERT_EQ(stat(C("data.bin").c_str(), &host), 0);
    EXPECT_EQ(record.size, 10);
    EXPECT_EQ(record.mode, 0666u);
    EXPECT_EQ(record.links, 1u);
    EXPECT_EQ(record.device, 0u);
    EXPECT_EQ(record.inode, 0u);
    EXPECT_EQ(record.modification_time, host.st_mtime);
    EXPECT_EQ(record.access_time, host.st_atime);
    EXPECT_EQ(CrtClose(fd), 0);
    EXPECT_EQ(CrtClose(fd), -1);
    EXPECT_EQ(CrtGetErrno(), kCrtEbadf);
    EXPECT_EQ(CrtRead(fd, buffer, 1), -1);
}

TEST_F(CrtFiles, ModesAndTemporaryFiles) {
    const int read_only = CrtOpenW(u"C:\\ro.txt", kCrtOpenWriteOnly | kCrtOpenCreate, 0x100);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(CrtWrite(read_only, "x", 1), 1);  // the creating descriptor still writes
    EXPECT_EQ(CrtClose(read_only), 0);
    const int again = CrtOpenW(u"C:\\ro.txt", kCrtOpenReadOnly, 0);
    CrtStatRecord record;
    ASSERT_EQ(CrtFstat(again, &record), 0);
    EXPECT_EQ(record.mode, 0444u);
    CrtClose(again);
    EXPECT_EQ(CrtOpenW(u"C:\\ro.txt", kCrtOpenWriteOnly, 0), -1);
    EXPECT_EQ(CrtGetErrno(), kCrtEacces);

    const int temporary = CrtOpenW(
        u"C:\\scratch.tmp",
        kCrtOpenReadWrite | kCrtOpenCreate | kCrtOpenTemporary | kCrtOpenShortLived, kCrtModeWrite);
    ASSERT_GE(temporary, 0);
    // The stand-in unlinks a new temporary delete-on-close file at once, so a
    // killed run leaves nothing; the descriptor keeps the file.
    EXPECT_FALSE(HostPathExists(C("scratch.tmp")));
    char back[3] = {};
    EXPECT_EQ(CrtWrite(temporary, "abc", 3), 3);
    EXPECT_EQ(CrtLseek(temporary, 0, 0), 0);
    EXPECT_EQ(CrtRead(temporary, back, 3), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    EXPECT_EQ(CrtClose(temporary), 0);
    EXPECT_FALSE(HostPathExists(C("scratch.tmp")));
}

NTSTATUS DiskFull(void*, const StandInFaultEvent& event) {
    return event.op == StandInOp::Write ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

TEST_F(CrtFiles, FullDiskReportsWhatWasWritten) {
    const int fd = CrtOpenW(u"C:\\full.bin", kCrtOpenWriteOnly | kCrtOpenCreate, kCrtModeWrite);
    ASSERT_GE(fd, 0);
    StandInSetFaultHook(DiskFull, nullptr);
    CrtSetErrno(0);
    EXPECT_EQ(CrtWrite(fd, "abc", 3), 0);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(CrtClose(fd), 0);
}

TEST_F(CrtFiles, NtPathsFromNarrowAndWideTexts) {
    UNICODE_STRING dos_name;
    RtlInitUnicodeString(&dos_name, u"C:\\WINDOWS");
    ASSERT_EQ(RtlSetCurrentDirectory_U(&dos_name), STATUS_SUCCESS);
    struct Case {
        const void* path;
        bool wide;
        const char16_t* nt;
    };
    const Case cases[] = {
        {u"C:\\x.tar", true, u"\\??\\C:\\x.tar"},
        {"c:\\x.tar", false, u"\\??\\C:\\x.tar"},
        {u"\\??\\C:\\x", true, u"\\??\\C:\\x"},
        {"\\SystemRoot\\x", false, u"\\SystemRoot\\x"},
        {u"rel.txt", true, u"\\??\\C:\\WINDOWS\\rel.txt"},
        {"\\\\server\\share\\f", false, u"\\??\\UNC\\server\\share\\f"},
    };
    for (const Case& c : cases) {
        UNICODE_STRING out{};
        ASSERT_TRUE(CrtMakeNtPath(&out, c.path, c.wide));
        EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), c.nt);
        EXPECT_EQ(out.Buffer[out.Length / 2], 0);
        RtlFreeUnicodeString(&out);
    }
    UNICODE_STRING out{};
    EXPECT_FALSE(CrtMakeNtPath(&out, "", false));
}

TEST(CrtErrno, FromStatus) {
    struct Case {
        NTSTATUS status;
        int result;
        int errno_value;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 0, 0},
        {STATUS_INVALID_HANDLE, -1, kCrtEbadf},
        {STATUS_OBJECT_TYPE_MISMATCH, -1, kCrtEbadf},
        {STATUS_NO_MEMORY, -1, kCrtEnomem},
        {STATUS_INSUFFICIENT_RESOURCES, -1, kCrtEnomem},
        {STATUS_ACCESS_DENIED, -1, kCrtEacces},
        {STATUS_OBJECT_NAME_NOT_FOUND, -1, kCrtEnoent},
        {STATUS_OBJECT_PATH_NOT_FOUND, -1, kCrtEnoent},
        {STATUS_OBJECT_NAME_COLLISION, -1, kCrtEexist},
        {STATUS_NOT_SAME_DEVICE, -1, kCrtExdev},
        {STATUS_SHARING_VIOLATION, -1, kCrtEinval},
        {STATUS_DISK_FULL, -1, kCrtEinval},
    };
    for (const Case& c : cases) {
        CrtSetErrno(99);
        EXPECT_EQ(CrtErrnoFromStatus(c.status), c.result);
        EXPECT_EQ(CrtGetErrno(), c.errno_value) << std::hex << c.status;
    }
}

}  // namespace
