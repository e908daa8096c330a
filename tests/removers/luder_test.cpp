// Luder: the worm, known by its code 38 bytes past the entry point, is
// deleted (and reported inside RAR archives); programs whose entry it patched
// get their entry point back without emulation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <utility>
#include <vector>

#include "removers/removers.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/fixture.h"
#include "tests/removers/heal_stream.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/rar_kit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::EntryRva;
using scx_test::FileHeaderAt;
using scx_test::ImageBaseOf;
using scx_test::kFileTimeDateStamp;
using scx_test::kOptionalEntryPoint;
using scx_test::kSectionRawPointer;
using scx_test::kSectionVirtualAddress;
using scx_test::kSectionVirtualSize;
using scx_test::Pefile;
using scx_test::Put32;
using scx_test::RemoverRun;
using scx_test::SectionField;
using scx_test::SetOptionalField;

constexpr const char* kMovEaxSignatures[] = {
    "044180BE45DE058A1E46EB9906D60BD080FB2D7506834D145116CDC2052BFC55",
    "E5B2107B90F818FB99109140673DA3929E1995F47ECBB7F5EF94CF73581A9CA4",
    "DD608A0441007D8BBC058A1E46EBD0330DAC1780FB2D7506834D14A32C9A8505",
    "2DF20E34B05E00058A1E46EBD080FB2D7506834D14B26816CE052BAFD2BD8E82",
    "AA93661D860053ABAC0846F8610F8CB04907907A0F8FA659D69E089F77971232",
    "8DEB30D46E005345309A34F8610F8C3A805C657A0F8FA6F644804D9F77973909",
};
constexpr char kPushEbpSignature[] =
    "FF15----400033D28AD48915----41008BC881E1FF000000890D----4100C1E1";

// A kit host whose code section ends 0x100 bytes short of its raw size: room
// for the patch.
Bytes KitHost(uint32_t seed) {
    return scx_test::CleanProgram(seed, 0x500);
}

// The worm's patch in the slack of the first section: PUSHAD, MOV EAX,
// FS:[0], filler, PUSH the host's entry, RET; the entry point moved to it and
// the time stamp set to the worm's mark.
Bytes Patched(Bytes host, uint32_t stamp = 1638, uint8_t last = 0xC3, uint32_t hostEntry = 0) {
    const uint32_t virtualSize = SectionField(host, 0, kSectionVirtualSize);
    const uint32_t offset = SectionField(host, 0, kSectionRawPointer) + virtualSize;
    Bytes patch(155, 0x90);
    const uint8_t start[] = {0x60, 0x64, 0x67, 0xA1, 0x00, 0x00};
    std::copy(std::begin(start), std::end(start), patch.begin());
    patch[149] = 0x68;
    patch[154] = last;
    std::copy(patch.begin(), patch.end(), host.begin() + offset);
    Put32(host, offset + 150, hostEntry != 0 ? hostEntry : ImageBaseOf(host) + EntryRva(host));
    Put32(host, FileHeaderAt(host) + kFileTimeDateStamp, stamp);
    SetOptionalField(host, kOptionalEntryPoint,
                     SectionField(host, 0, kSectionVirtualAddress) + virtualSize);
    return host;
}

// The worm's marks at the host's entry: its first byte (B8 with an
// immediate, or 55) and the 32 bytes at entry + 38.
Bytes Worm(Bytes host, uint8_t first, const Bytes& signature) {
    const uint32_t entry = scx_test::EntryFileOffset(host);
    host[entry] = first;
    if (first == 0xB8) {
        Put32(host, entry + 1, 0x00401000);
    }
    std::copy(signature.begin(), signature.end(), host.begin() + entry + 38);
    return host;
}
Bytes Worm(const Bytes& host, int signature) {
    return Worm(host, 0xB8, scx_test::SignatureBytes(kMovEaxSignatures[signature]));
}

Bytes Padded(Bytes file, size_t size) {
    file.resize(size, 0);
    return file;
}

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Stored members: a text, the worm one byte too long, and (unless left out)
// the worm of exactly 0x6C00 bytes.
std::string Archive(bool withWorm) {
    const Bytes worm = Worm(KitHost(21), 2);
    std::string archive = scx_test::kRarStart + scx_test::RarFile("readme.txt", "Hello.\r\n") +
                          scx_test::RarFile("long.exe", Text(Padded(worm, 0x6C01)));
    if (withWorm) {
        archive += scx_test::RarFile("setup.exe", Text(Padded(worm, 0x6C00)));
    }
    return archive + scx_test::kRarEnd;
}

TEST(Luder, WormsAreKnownByTheirCodePastTheEntry) {
    struct Case {
        std::string name;
        Bytes file;
        int32_t status;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 6; ++i) {
        cases.push_back(
            {"B8, signature " + std::to_string(i), Worm(KitHost(i), i), TaskStatusInfected});
    }
    for (const uint8_t fill : {0x00, 0xA7}) {
        cases.push_back({"55, wildcards " + std::to_string(fill),
                         Worm(KitHost(7), 0x55, scx_test::SignatureBytes(kPushEbpSignature, fill)),
                         TaskStatusInfected});
    }
    cases.push_back(
        {"mingw host, B8", Worm(scx_test::MingwHost("host.exe"), 3), TaskStatusInfected});
    cases.push_back({"55 carrying a B8 signature",
                     Worm(KitHost(8), 0x55, scx_test::SignatureBytes(kMovEaxSignatures[0])),
                     TaskStatusOk});
    cases.push_back({"B8 carrying the 55 signature",
                     Worm(KitHost(9), 0xB8, scx_test::SignatureBytes(kPushEbpSignature)),
                     TaskStatusOk});
    cases.push_back({"signature at entry + 39",
                     [] {
                         Bytes file = Worm(KitHost(10), 1);
                         const uint32_t entry = scx_test::EntryFileOffset(file);
                         file.insert(file.begin() + entry + 38, 0x90);
                         file.pop_back();
                         return file;
                     }(),
                     TaskStatusOk});
    cases.push_back({"clean kit program", KitHost(11), TaskStatusOk});
    cases.push_back({"clean mingw program", scx_test::MingwHost("host.exe"), TaskStatusOk});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmluder");
        engine.Scan(c.file);
        EXPECT_TRUE(engine.run().entryReached);
        EXPECT_EQ(engine.status(), c.status);
        if (c.status == TaskStatusInfected) {
            EXPECT_EQ(engine.Heal(), kRemoverDeleteFile);
        }
    }
}

// What looks almost like the patch is emulated like any other program and
// never healed; a patch that jumps outside the image is no patch either.
TEST(Luder, OnlyATruePatchIsHealedWithoutEmulation) {
    const Bytes host = KitHost(12);
    const uint32_t base = ImageBaseOf(host);
    const struct {
        const char* name;
        Bytes file;
        uint32_t action;
    } cases[] = {
        {"the patch", Patched(host), RemoverActionHeal},
        {"time stamp 1637", Patched(host, 1637), RemoverActionEmulate},
        {"byte 154 not C3", Patched(host, 1638, 0xC2), RemoverActionEmulate},
        {"entry below the image base", Patched(host, 1638, 0xC3, base - 0x1000),
         RemoverActionEmulate},
        {"entry past the image", Patched(host, 1638, 0xC3, base + 0x100000), RemoverActionEmulate},
        {"entry in the headers", Patched(host, 1638, 0xC3, base + 0x10), RemoverActionEmulate},
        {"patch cut short by the file's end",
         [&] {
             Bytes file = Patched(host);
             file.resize(SectionField(file, 0, kSectionRawPointer) +
                         SectionField(file, 0, kSectionVirtualSize) + 159);
             return file;
         }(),
         RemoverActionEmulate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmluder");
        engine.Scan(c.file);
        EXPECT_EQ(engine.action(), c.action);
        EXPECT_EQ(engine.status(),
                  c.action == RemoverActionHeal ? TaskStatusInfected : TaskStatusOk);
        EXPECT_EQ(engine.run().entryReached, c.action == RemoverActionEmulate);
    }
}

TEST(Luder, OnlyMembersOfTheWormsSizeAreScanned) {
    Engine engine(u"rmluder");
    const RemoverFilterArchiveMember filter = engine.run().Descriptor()->FilterArchiveMember;
    ASSERT_NE(filter, nullptr);
    EXPECT_TRUE(filter(&engine.run(), u"setup.exe", 0x6C00));
    EXPECT_FALSE(filter(&engine.run(), u"setup.exe", 0x6C01));
    EXPECT_FALSE(filter(&engine.run(), u"setup.exe", 0x6BFF));
}

// The heal writes the file header, the optional header and the zeros over
// the patch, and stops at the first write that fails.
TEST(Luder, AFailedWriteIsTheHealsResult) {
    const Bytes sample = Patched(KitHost(13));
    Engine engine(u"rmluder");
    engine.Scan(sample);
    ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
    for (const uint32_t failAt : {1u, 2u, 3u}) {
        SCOPED_TRACE(failAt);
        scx_test::HealStream file(sample);
        file.refusedWrite = failAt;
        EXPECT_EQ(engine.run().Descriptor()->Heal(&engine.run(), &file), kResultAccessDenied);
        EXPECT_EQ(file.writes, failAt - 1);
        if (failAt == 1) {
            EXPECT_EQ(scx_test::StreamBytes(file), sample);
        }
    }
}

// What bsdtar reads in the kit's archives: every member's name and size.
TEST(Luder, AnOutsideReaderListsTheKitsArchives) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("scx_luder_" + std::to_string(getpid()) + ".rar"))
                                 .string();
    const struct {
        std::string archive;
        const char* listing;
    } cases[] = {
        {Archive(true), "readme.txt 8\nlong.exe 27649\nsetup.exe 27648\n"},
        {Archive(false), "readme.txt 8\nlong.exe 27649\n"},
    };
    for (const auto& c : cases) {
        scx_test::WriteHostFile(path, c.archive);
        std::string listing;
        EXPECT_EQ(
            scx_test::RunHostCommand("bsdtar -tvf " + path + " | awk '{print $NF, $5}'", &listing),
            0);
        EXPECT_EQ(listing, c.listing);
    }
    std::filesystem::remove(path);
}

// Every program it emulates gets a line; an archive whose members are all
// skipped gets none.
TEST_F(RemoverRun, LuderHealsPatchesDeletesWormsAndReportsArchives) {
    const Bytes kitHost = KitHost(14);
    Bytes mingwHost = scx_test::MingwHost("host.exe");
    Put32(mingwHost, FileHeaderAt(mingwHost) + kFileTimeDateStamp, 0x5F5E1000);
    Bytes mingwHealed = mingwHost;
    Put32(mingwHealed, FileHeaderAt(mingwHealed) + kFileTimeDateStamp, 0);
    const Bytes notPatched = Patched(KitHost(15), 1638, 0xC2);
    const Bytes cleanMingw = scx_test::MingwHost("host.exe");
    Put("luder/a_kit.exe", Patched(kitHost));
    Put("luder/b_mingw.exe", Patched(mingwHost));
    Put("luder/c_worm.exe", Worm(KitHost(16), 5));
    Put("luder/d_worm.exe", Worm(scx_test::MingwHost("host.exe"), 0x55,
                                 scx_test::SignatureBytes(kPushEbpSignature, 0x3C)));
    const std::string mail = Archive(true);
    const std::string longMember = Archive(false);
    Put("luder/e_mail.rar", Bytes(mail.begin(), mail.end()));
    Put("luder/f_long.rar", Bytes(longMember.begin(), longMember.end()));
    Put("luder/g_almost.exe", notPatched);
    Put("luder/h_clean.exe", cleanMingw);
    EXPECT_EQ(RunRemover(u"rmluder", {u"C:\\luder"}),
              "Log from Scourex (I-Worm/Luder)\n\n"
              "C:\\luder\\a_kit.exe\tCleaned\n"
              "C:\\luder\\b_mingw.exe\tCleaned\n"
              "C:\\luder\\c_worm.exe\tDeleted\n"
              "C:\\luder\\d_worm.exe\tDeleted\n"
              "C:\\luder\\e_mail.rar\tInfected (Can't clean)\n"
              "C:\\luder\\g_almost.exe\tOK\n"
              "C:\\luder\\h_clean.exe\tOK\n"
              "\n");
    EXPECT_EQ(Get("luder/a_kit.exe"), kitHost);
    EXPECT_EQ(Get("luder/b_mingw.exe"), mingwHealed);
    EXPECT_FALSE(Exists("luder/c_worm.exe"));
    EXPECT_FALSE(Exists("luder/d_worm.exe"));
    EXPECT_EQ(Text(Get("luder/e_mail.rar")), Archive(true));
    EXPECT_EQ(Text(Get("luder/f_long.rar")), Archive(false));
    EXPECT_EQ(Get("luder/g_almost.exe"), notPatched);
    EXPECT_EQ(Get("luder/h_clean.exe"), cleanMingw);
    // An outside reader sees the host's entry point and no time stamp.
    const std::string script =
        R"(print("%x %d" % (pe.OPTIONAL_HEADER.AddressOfEntryPoint, pe.FILE_HEADER.TimeDateStamp))
)";
    const std::pair<const char*, const Bytes*> healed[] = {{"luder/a_kit.exe", &kitHost},
                                                           {"luder/b_mingw.exe", &mingwHost}};
    for (const auto& [path, host] : healed) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%x 0\n", EntryRva(*host));
        EXPECT_EQ(Pefile(Get(path), script), expected);
    }
}

}  // namespace
