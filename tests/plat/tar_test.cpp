// Tar archives: the ustar header byte by byte, the records, and GNU tar
// reading back what was written, new and continued.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "native/plat.h"
#include "native/shared.h"
#include "nt/posix/standin.h"
#include "tests/plat/fixture.h"
#include "tests/support/gnu_tar.h"
#include "tests/support/standin_root.h"

namespace {

using plat_test::PlatTest;
using V = std::vector<std::string>;

class Tar : public PlatTest {
protected:
    void TearDown() override { PlatTarFreeList(&list_); }
    void SetTime(std::u16string_view dos, time_t seconds) {
        utimbuf times{seconds, seconds};
        ASSERT_EQ(utime(Host(dos).c_str(), &times), 0);
    }
    TarListNode* list_ = nullptr;
};

std::string Octal(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
    return std::string(text, static_cast<size_t>(digits)) + '\0';
}

TEST_F(Tar, AThousandByteFileIsAHeaderTwoDataRecordsAndTheEndRecord) {
    std::string content;
    for (int i = 0; i < 1000; ++i) {
        content += static_cast<char>(i * 7 + 1);
    }
    WriteFile(u"C:\\thousand.bin", content);
    SetTime(u"C:\\thousand.bin", 1700000000);
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\thousand.bin", 0), kResultSuccess);
    ASSERT_EQ(PlatTarWriteArchive(list_, u"C:\\out.tar", true), kResultSuccess);

    const std::string archive = ReadFile(u"C:\\out.tar");
    ASSERT_EQ(archive.size(), 4u * 512);
    const std::string header = archive.substr(0, 512);
    EXPECT_EQ(header.substr(0, 100), "thousand.bin" + std::string(88, '\0'));
    EXPECT_EQ(header.substr(100, 8), std::string("000644 ") + '\0');
    EXPECT_EQ(header.substr(108, 16), std::string(16, '\0'));
    EXPECT_EQ(header.substr(124, 12), Octal(1000, 11));
    EXPECT_EQ(header.substr(136, 12), Octal(1700000000, 11));
    EXPECT_EQ(header[156], '0');
    EXPECT_EQ(header.substr(157, 100), std::string(100, '\0'));
    EXPECT_EQ(header.substr(257, 8), std::string("ustar  ") + '\0');
    EXPECT_EQ(header.substr(265), std::string(247, '\0'));
    // Signed bytes, the checksum field counted as eight blanks.
    int sum = 0;
    for (size_t i = 0; i < 512; ++i) {
        sum += i >= 148 && i < 156 ? ' ' : static_cast<signed char>(header[i]);
    }
    EXPECT_EQ(header.substr(148, 8), Octal(static_cast<uint64_t>(sum), 7));
    EXPECT_EQ(archive.substr(512, 1000), content);
    EXPECT_EQ(archive.substr(1512), std::string(24 + 512, '\0'));

    EXPECT_EQ(scx_test::TarListing(Host(u"C:\\out.tar")),
              (V{"-rw-r--r-- 0/0            1000 2023-11-14 22:13 thousand.bin"}));
    EXPECT_EQ(scx_test::TarExtract(Host(u"C:\\out.tar")),
              (std::map<std::string, std::string>{{"thousand.bin", content}}));
    // Without the flag the file stays.
    EXPECT_TRUE(Exists(u"C:\\thousand.bin"));
}

TEST_F(Tar, TheListKeepsOneFilePerBaseName) {
    EXPECT_EQ(PlatTarAddFile(nullptr, u"C:\\a", 0), kResultInvalidArgument);
    EXPECT_EQ(PlatTarAddFile(&list_, u"", 0), kResultInvalidArgument);
    EXPECT_EQ(PlatTarAddFile(&list_, nullptr, 0), kResultInvalidArgument);
    EXPECT_EQ(PlatTarWriteArchive(nullptr, u"C:\\out.tar", true), kResultInvalidArgument);
    EXPECT_EQ(PlatTarAddFile(&list_, u"C:\\one\\Same.txt", kPlatTarDeleteAfter), kResultSuccess);
    EXPECT_EQ(PlatTarAddFile(&list_, u"C:\\two\\same.TXT", 0), kResultSuccess);
    EXPECT_EQ(PlatTarAddFile(&list_, u"C:\\two\\other.txt", 0), kResultSuccess);
    V names;
    for (const TarListNode* node = list_; node != nullptr; node = node->next) {
        names.push_back(scx_test::Narrow(node->path) + "|" + scx_test::Narrow(node->base_name));
    }
    EXPECT_EQ(names, (V{"C:\\one\\Same.txt|Same.txt", "C:\\two\\other.txt|other.txt"}));
    EXPECT_EQ(PlatTarWriteArchive(list_, nullptr, true), kResultInvalidArgument);
}

TEST_F(Tar, ANewArchiveRefusesAnOldOneAndAContinuedOneGoesOnOverItsEnd) {
    WriteFile(u"C:\\a.txt", "first file");
    WriteFile(u"C:\\b.txt", std::string(512, 'b'));
    WriteFile(u"C:\\c.txt", "");
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\a.txt", kPlatTarDeleteAfter), kResultSuccess);
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\b.txt", 0), kResultSuccess);
    // A continued archive that does not exist yet is made.
    ASSERT_EQ(PlatTarWriteArchive(list_, u"C:\\out.tar", false), kResultSuccess);
    EXPECT_FALSE(Exists(u"C:\\a.txt"));
    EXPECT_TRUE(Exists(u"C:\\b.txt"));
    const std::string before = ReadFile(u"C:\\out.tar");

    PlatTarFreeList(&list_);
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\c.txt", 0), kResultSuccess);
    EXPECT_EQ(PlatTarWriteArchive(list_, u"C:\\out.tar", true), kResultFailed);
    EXPECT_EQ(ReadFile(u"C:\\out.tar"), before);
    ASSERT_EQ(PlatTarWriteArchive(list_, u"C:\\out.tar", false), kResultSuccess);
    EXPECT_EQ(ReadFile(u"C:\\out.tar").size(), before.size() + 512);
    EXPECT_EQ(scx_test::TarNames(Host(u"C:\\out.tar")), (V{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(scx_test::TarExtract(Host(u"C:\\out.tar")),
              (std::map<std::string, std::string>{
                  {"a.txt", "first file"}, {"b.txt", std::string(512, 'b')}, {"c.txt", ""}}));
}

// What is not an archive ending in its zero record is not written over.
TEST_F(Tar, AContinuedArchiveMustEndInAZeroRecord) {
    WriteFile(u"C:\\a.txt", "data");
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\a.txt", 0), kResultSuccess);
    for (const std::string& old : {std::string(1024, 'x'), std::string(100, '\0')}) {
        WriteFile(u"C:\\old.tar", old);
        EXPECT_EQ(PlatTarWriteArchive(list_, u"C:\\old.tar", false), kResultFailed);
        EXPECT_EQ(ReadFile(u"C:\\old.tar"), old);
    }
}

// A link at the archive's name is never written through: a continued archive
// says so, a new one finds the name taken.
TEST_F(Tar, ALinkAtTheArchiveIsRefused) {
    WriteFile(u"C:\\a.txt", "data");
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\a.txt", kPlatTarDeleteAfter), kResultSuccess);
    ASSERT_EQ(PlatTarWriteArchive(list_, u"C:\\real.tar", true), kResultSuccess);
    const std::string archive = ReadFile(u"C:\\real.tar");
    WriteFile(u"C:\\a.txt", "data");
    ASSERT_EQ(symlink("real.tar", Host(u"C:\\link.tar").c_str()), 0);
    EXPECT_EQ(PlatTarWriteArchive(list_, u"C:\\link.tar", false), kResultIsLink);
    EXPECT_EQ(PlatTarWriteArchive(list_, u"C:\\link.tar", true), kResultFailed);
    EXPECT_EQ(ReadFile(u"C:\\real.tar"), archive);
    EXPECT_EQ(ReadFile(u"C:\\a.txt"), "data");
}

// An entry that fails ends the walk; the archive still ends after the last
// whole entry and the files after it are not deleted.
TEST_F(Tar, AFailedEntryLeavesAReadableArchive) {
    WriteFile(u"C:\\a.txt", "kept in the archive");
    WriteFile(u"C:\\c.txt", "never archived");
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\a.txt", kPlatTarDeleteAfter), kResultSuccess);
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\missing.txt", kPlatTarDeleteAfter), kResultSuccess);
    ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\c.txt", kPlatTarDeleteAfter), kResultSuccess);
    EXPECT_EQ(PlatTarWriteArchive(list_, u"C:\\out.tar", true), kResultFailed);
    EXPECT_FALSE(Exists(u"C:\\a.txt"));
    EXPECT_EQ(ReadFile(u"C:\\c.txt"), "never archived");
    EXPECT_EQ(scx_test::TarExtract(Host(u"C:\\out.tar")),
              (std::map<std::string, std::string>{{"a.txt", "kept in the archive"}}));
}

// What the stand-in is asked to flush and delete, in order; a flush of the
// archive fails when `failFlush` says so.
struct Steps {
    std::vector<std::string> seen;
    bool failFlush = false;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Steps*>(context);
        if (event.op != StandInOp::Flush && event.op != StandInOp::Delete) {
            return STATUS_SUCCESS;
        }
        const std::u16string_view path = event.path;
        const std::string name = scx_test::Narrow(path.substr(path.rfind(u'\\') + 1));
        self->seen.push_back((event.op == StandInOp::Flush ? "flush " : "delete ") + name);
        return event.op == StandInOp::Flush && self->failFlush ? STATUS_IO_DEVICE_ERROR
                                                               : STATUS_SUCCESS;
    }
};

// A file the archive holds goes only once the archive is on the disk, its
// name through its folder too; where its disk fails that, every file stays
// and the archive is said to fail.
TEST_F(Tar, AFileGoesOnlyOnceTheArchiveHoldingItIsOnTheDisk) {
    std::filesystem::create_directories(Host(u"C:\\kept"));
    for (const bool failFlush : {false, true}) {
        SCOPED_TRACE(failFlush ? "the flush fails" : "the flush is taken");
        WriteFile(u"C:\\kept\\a.txt", "first");
        WriteFile(u"C:\\kept\\b.txt", "second");
        PlatTarFreeList(&list_);
        ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\kept\\a.txt", kPlatTarDeleteAfter), kResultSuccess);
        ASSERT_EQ(PlatTarAddFile(&list_, u"C:\\kept\\b.txt", kPlatTarDeleteAfter), kResultSuccess);
        Steps steps;
        steps.failFlush = failFlush;
        StandInSetFaultHook(Steps::Hook, &steps);
        const uint32_t result = PlatTarWriteArchive(list_, u"C:\\kept\\out.tar", false);
        StandInSetFaultHook(nullptr, nullptr);
        if (failFlush) {
            EXPECT_EQ(result, kResultFailed);
            EXPECT_EQ(steps.seen, V{"flush out.tar"});
            EXPECT_EQ(ReadFile(u"C:\\kept\\a.txt"), "first");
            EXPECT_EQ(ReadFile(u"C:\\kept\\b.txt"), "second");
        } else {
            EXPECT_EQ(result, kResultSuccess);
            ASSERT_GE(steps.seen.size(), 3u);
            EXPECT_EQ(V(steps.seen.begin(), steps.seen.begin() + 3),
                      (V{"flush out.tar", "flush kept", "delete a.txt"}));
            EXPECT_FALSE(Exists(u"C:\\kept\\a.txt"));
            EXPECT_FALSE(Exists(u"C:\\kept\\b.txt"));
        }
    }
}

// A name of many bytes above 0x7F would take the signed sum below zero.
TEST_F(Tar, ANameThatMakesTheSignedSumNegativeStillChecks) {
    const std::u16string name(100, u'\u0180');  // low byte 0x80
    std::string utf8;
    for (int i = 0; i < 100; ++i) {
        utf8 += "\xC6\x80";
    }
    scx_test::WriteHostFile(root_.DriveC() + "/" + utf8, "odd name");
    ASSERT_EQ(PlatTarAddFile(&list_, (u"C:\\" + name).c_str(), 0), kResultSuccess);
    ASSERT_EQ(PlatTarWriteArchive(list_, u"C:\\out.tar", true), kResultSuccess);
    EXPECT_EQ(ReadFile(u"C:\\out.tar").substr(0, 100), std::string(100, '\x80'));
    EXPECT_EQ(scx_test::TarExtract(Host(u"C:\\out.tar")),
              (std::map<std::string, std::string>{{std::string(100, '\x80'), "odd name"}}));
}

}  // namespace
