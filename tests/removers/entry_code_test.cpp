// PEPatch.X, Gaelicum and Expiro: samples made from kit and mingw hosts by
// adding what each family adds, emulated up to their entry point and healed
// back to their hosts; the checks that keep a heal from pointing a program
// into what it cuts; clean programs left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "removers/config.h"
#include "removers/removers.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/fixture.h"
#include "tests/removers/heal_stream.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::AddSection;
using scx_test::AlignUp;
using scx_test::Bytes;
using scx_test::Engine;
using scx_test::EntryRva;
using scx_test::Get16;
using scx_test::HealStream;
using scx_test::ImageBaseOf;
using scx_test::kOptionalEntryPoint;
using scx_test::kOptionalSectionAlignment;
using scx_test::kOptionalSizeOfImage;
using scx_test::kSectionCharacteristics;
using scx_test::kSectionRawPointer;
using scx_test::kSectionRawSize;
using scx_test::kSectionVirtualAddress;
using scx_test::kSectionVirtualSize;
using scx_test::LastSectionCutBack;
using scx_test::LastSectionEndAddress;
using scx_test::OptionalField;
using scx_test::Put16;
using scx_test::PutBytes;
using scx_test::RemoverRun;
using scx_test::SectionCount;
using scx_test::SectionField;
using scx_test::SetOptionalField;
using scx_test::SetSectionField;

Bytes Dword(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// A kit program whose headers have room for three more sections.
Bytes KitHost(uint8_t seed) {
    Bytes code(0x400);
    for (size_t i = 0; i < code.size(); ++i) {
        code[i] = uint8_t(i * 7 + seed);
    }
    code.back() = 0xC3;
    scx_test::PeImage image = scx_test::Pe32Program(code);
    image.lfanew = 0x40;
    return scx_test::BuildPe(image);
}

Bytes MingwHost() {
    return scx_test::MingwHost("host.exe");
}

// What python3-pefile reads of a healed file.
std::string PefileSummary(const Bytes& pe) {
    return scx_test::Pefile(pe, R"(o = pe.OPTIONAL_HEADER
print("entry %x sections %d image %x" % (o.AddressOfEntryPoint, len(pe.sections), o.SizeOfImage))
for w in pe.get_warnings():
    print("warning " + w)
)");
}

std::string PefileExpected(const Bytes& pe) {
    char text[96];
    std::snprintf(text, sizeof text, "entry %x sections %u image %x\n", EntryRva(pe),
                  SectionCount(pe), OptionalField(pe, kOptionalSizeOfImage));
    return text;
}

// ---------------------------------------------------------------- PEPatch.X

constexpr uint32_t kPePatchXRaw = 510;
constexpr uint32_t kPePatchXCharacteristics = 0xE00000E0;
constexpr uint32_t kPePatchXEntry = 128;

struct PePatchXMarks {
    uint32_t rawSize = kPePatchXRaw;
    uint32_t characteristics = kPePatchXCharacteristics;
    std::optional<uint32_t> hostEntry;  // an address; unset: the host's
    bool patternChanged = false;
};

// The host's entry address at the section's start, the downloader's pattern
// at +96, and the entry code at +128: PUSH the host's entry; RET.
Bytes PePatchX(const Bytes& host, const PePatchXMarks& marks = {}) {
    Bytes pe = host;
    const uint32_t hostEntry = marks.hostEntry.value_or(ImageBaseOf(host) + EntryRva(host));
    Bytes section(kPePatchXRaw);
    PutBytes(section, 0, Dword(hostEntry));
    PutBytes(section, 96,
             Bytes(RemoverConfig::kPePatchXPattern, RemoverConfig::kPePatchXPattern + 32));
    if (marks.patternChanged) {
        section[96 + 31] ^= 1;
    }
    PutBytes(section, kPePatchXEntry, {0x68});
    PutBytes(section, kPePatchXEntry + 1, Dword(ImageBaseOf(host) + EntryRva(host)));
    PutBytes(section, kPePatchXEntry + 5, {0xC3});
    section.resize(marks.rawSize);
    const uint32_t rva =
        AddSection(pe, ".added", section, marks.characteristics, kPePatchXRaw, marks.rawSize)
            .address -
        ImageBaseOf(pe);
    SetOptionalField(pe, kOptionalEntryPoint, rva + kPePatchXEntry);
    return pe;
}

// The downloader itself: its entry point inside the headers.
Bytes Downloader(uint32_t entryPoint = 340, uint32_t sizeOfImage = 0x10000) {
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x200, 0xC3));
    image.entryPoint = entryPoint;
    image.sizeOfImage = sizeOfImage;
    return scx_test::BuildPe(image);
}

TEST(PePatchX, HealedProgramsEqualTheirHosts) {
    for (const Bytes& host : {KitHost(1), MingwHost()}) {
        Engine engine(u"rmpatchx");
        engine.Scan(PePatchX(host));
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, host);
    }
}

TEST(PePatchX, WhatTheSampleMustHold) {
    const Bytes host = KitHost(2);
    const uint32_t base = ImageBaseOf(host);
    const uint32_t end = base + OptionalField(host, kOptionalSizeOfImage);
    const struct {
        const char* name;
        PePatchXMarks marks;
        int32_t status;
    } cases[] = {
        {"everything in place", {}, TaskStatusInfected},
        {"raw size 509", {.rawSize = 509}, TaskStatusOk},
        {"raw size 511", {.rawSize = 511}, TaskStatusOk},
        {"another last pattern byte", {.patternChanged = true}, TaskStatusOk},
        // The heal would point the program into the section it removes, or
        // outside every section.
        {"host entry in the added section", {.hostEntry = end + kPePatchXEntry}, TaskStatusCorrupt},
        {"host entry where the host's image ended", {.hostEntry = end}, TaskStatusCorrupt},
        {"host entry at the end of the image", {.hostEntry = end + 0x1000}, TaskStatusCorrupt},
        {"host entry in the headers", {.hostEntry = base + 0x100}, TaskStatusCorrupt},
        {"host entry at the image base", {.hostEntry = base}, TaskStatusCorrupt},
        {"host entry below the image", {.hostEntry = base - 0x1000}, TaskStatusCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmpatchx");
        engine.Scan(PePatchX(host, c.marks));
        EXPECT_EQ(engine.status(), c.status);
        EXPECT_EQ(engine.action() == RemoverActionHeal, c.status == TaskStatusInfected);
    }
}

TEST(PePatchX, OnlyTheExactCharacteristicsAreEmulated) {
    const Bytes host = KitHost(3);
    Engine engine(u"rmpatchx");
    for (uint32_t bit = 0; bit < 32; ++bit) {
        SCOPED_TRACE(bit);
        engine.Scan(PePatchX(host, {.characteristics = kPePatchXCharacteristics ^ (1u << bit)}));
        EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));
        EXPECT_EQ(engine.status(), TaskStatusOk);
    }
}

TEST(PePatchX, TheDownloaderIsKnownByTwoHeaderValues) {
    const struct {
        const char* name;
        Bytes file;
        uint32_t action;
    } cases[] = {
        {"entry 340, image 0x10000", Downloader(), RemoverActionDelete},
        {"entry 341", Downloader(341), RemoverActionNothing},
        {"image 0x10001", Downloader(340, 0x10001), RemoverActionNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmpatchx");
        engine.Scan(c.file);
        EXPECT_EQ(engine.action(), c.action);
        EXPECT_EQ(engine.status(),
                  c.action == RemoverActionDelete ? TaskStatusInfected : TaskStatusOk);
    }
}

TEST_F(RemoverRun, PePatchXCleansProgramsAndDeletesTheDownloader) {
    const Bytes mingw = MingwHost();
    const Bytes kit = KitHost(4);
    Put("files/a.exe", PePatchX(mingw));
    Put("files/b.exe", PePatchX(kit));
    Put("files/c.exe", Downloader());
    Put("files/d.exe", mingw);
    Put("files/e.exe", kit);
    Put("files/f.dll", scx_test::MingwHost("host_dll.dll"));
    EXPECT_EQ(RunRemover(u"rmpatchx", {u"C:\\files"}),
              "Log from Scourex (Win32/PEPatch.X)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b.exe\tCleaned\n"
              "C:\\files\\c.exe\tDeleted\n"
              "\n");
    EXPECT_EQ(Get("files/a.exe"), mingw);
    EXPECT_EQ(Get("files/b.exe"), kit);
    EXPECT_FALSE(Exists("files/c.exe"));
    EXPECT_EQ(Get("files/d.exe"), mingw);
    EXPECT_EQ(Get("files/e.exe"), kit);
    EXPECT_EQ(Get("files/f.dll"), scx_test::MingwHost("host_dll.dll"));
    EXPECT_EQ(PefileSummary(Get("files/a.exe")), PefileExpected(mingw));
    EXPECT_EQ(PefileSummary(Get("files/b.exe")), PefileExpected(kit));
}

// ---------------------------------------------------------------- Gaelicum

constexpr uint32_t kGaelicumBody = 0x200;
constexpr uint32_t kGaelicumAdded = 0xE0000000;
constexpr uint32_t kGaelicumMark = 0x32;

// The body appended to the last section's raw data: the family's entry code
// (its MOV ECX operand the host's entry RVA; it finds the image's MZ, puts
// the host's entry over the pushed EDX), then POPAD; RET to the host.
Bytes Gaelicum(const Bytes& host, std::optional<uint32_t> hostEntryRva = {}) {
    Bytes pe = host;
    const uint32_t raw = SectionField(pe, -1, kSectionRawSize);
    const uint32_t virusRva = SectionField(pe, -1, kSectionVirtualAddress) + raw;
    Bytes body = {0x52, 0x60, 0xB9};
    PutBytes(body, 3, Dword(hostEntryRva.value_or(EntryRva(host))));
    PutBytes(body, 7,
             {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5F, 0x4F, 0x66, 0x31, 0xFF, 0x66, 0x81, 0x3F, 0x4D,
              0x5A, 0x75, 0xF5, 0x01, 0xF9, 0x89, 0xE5, 0x89, 0x4D, 0x20, 0xFC, 0x61, 0xC3});
    body.resize(kGaelicumBody);
    EXPECT_EQ(uint32_t(pe.size()), SectionField(pe, -1, kSectionRawPointer) + raw);
    PutBytes(pe, pe.size(), body);
    SetSectionField(pe, -1, kSectionVirtualSize, raw + kGaelicumBody);
    SetSectionField(pe, -1, kSectionRawSize, raw + kGaelicumBody);
    SetSectionField(pe, -1, kSectionCharacteristics,
                    SectionField(pe, -1, kSectionCharacteristics) | kGaelicumAdded);
    SetOptionalField(
        pe, kOptionalSizeOfImage,
        AlignUp(virusRva + kGaelicumBody, OptionalField(pe, kOptionalSectionAlignment)));
    SetOptionalField(pe, kOptionalEntryPoint, virusRva);
    Put16(pe, kGaelicumMark, 0x4147);
    return pe;
}

// The host as the heal leaves it: the last section cut back, keeping the
// characteristics the virus added.
Bytes GaelicumHealed(const Bytes& host) {
    return LastSectionCutBack(host, kGaelicumAdded);
}

TEST(Gaelicum, HealedProgramsEqualTheirHosts) {
    for (const Bytes& host : {KitHost(5), MingwHost()}) {
        ASSERT_EQ(Get16(host, kGaelicumMark), 0);
        Engine engine(u"rmgael");
        engine.Scan(Gaelicum(host));
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, GaelicumHealed(host));
    }
}

TEST(Gaelicum, TheHostEntryMustLieBelowTheBody) {
    const Bytes host = KitHost(6);
    const uint32_t virusRva = LastSectionEndAddress(host) - ImageBaseOf(host);
    const struct {
        const char* name;
        Bytes sample;
        int32_t status;
    } cases[] = {
        {"host entry in the first section", Gaelicum(host), TaskStatusInfected},
        {"host entry in the last section, below the body", Gaelicum(host, virusRva - 1),
         TaskStatusInfected},
        {"host entry at the body", Gaelicum(host, virusRva), TaskStatusCorrupt},
        {"host entry in the body", Gaelicum(host, virusRva + 0x20), TaskStatusCorrupt},
        {"host entry outside every section", Gaelicum(host, 0x200000), TaskStatusCorrupt},
        {"host entry 0", Gaelicum(host, 0), TaskStatusCorrupt},
        {"host entry in the headers", Gaelicum(host, 0x100), TaskStatusCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmgael");
        engine.Scan(c.sample);
        EXPECT_EQ(engine.status(), c.status);
    }
    // The cut would not fall where the body starts.
    Bytes moved = Gaelicum(host);
    AddSection(moved, ".added", {0}, scx_test::kSectionData, 0x1000);
    Engine engine(u"rmgael");
    engine.Scan(moved);
    EXPECT_EQ(engine.status(), TaskStatusCorrupt);
    Bytes other = Gaelicum(host);
    other[SectionField(host, -1, kSectionRawPointer) + SectionField(host, -1, kSectionRawSize) +
          20] ^= 1;
    engine.Scan(other);
    EXPECT_EQ(engine.status(), TaskStatusOk);
}

TEST(Gaelicum, TheDosHeaderGoesToOffsetZeroAndItsWriteCounts) {
    const Bytes host = KitHost(7);
    const Bytes sample = Gaelicum(host);
    Engine engine(u"rmgael");
    engine.Scan(sample);
    ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
    for (const uint32_t failAt : {0u, 1u}) {
        SCOPED_TRACE(failAt);
        // The file's position is not at its start.
        HealStream file(sample);
        ASSERT_EQ(file.Seek(0x300, 0), kResultSuccess);
        file.refusedWrite = failAt;
        const uint32_t result = engine.run().Descriptor()->Heal(&engine.run(), &file);
        if (failAt == 0) {
            EXPECT_EQ(result, kResultSuccess);
            EXPECT_EQ(scx_test::StreamBytes(file), GaelicumHealed(host));
        } else {
            // The mark is not gone: nothing else may be written.
            EXPECT_EQ(result, kResultAccessDenied);
            EXPECT_EQ(file.writes, 0u);
            EXPECT_EQ(scx_test::StreamBytes(file), sample);
        }
    }
}

TEST_F(RemoverRun, GaelicumCleansPrograms) {
    const Bytes mingw = MingwHost();
    const Bytes kit = KitHost(8);
    Put("files/a.exe", Gaelicum(mingw));
    Put("files/b.exe", Gaelicum(kit));
    Put("files/c.exe", Gaelicum(kit, 0x200000));
    Put("files/d.exe", mingw);
    Put("files/e.exe", kit);
    EXPECT_EQ(RunRemover(u"rmgael", {u"C:\\files"}),
              "Log from Scourex (Win32/Gaelicum)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b.exe\tCleaned\n"
              "C:\\files\\c.exe\tCorrupt\n"
              "C:\\files\\d.exe\tOK\n"
              "C:\\files\\e.exe\tOK\n"
              "\n");
    EXPECT_EQ(Get("files/a.exe"), GaelicumHealed(mingw));
    EXPECT_EQ(Get("files/b.exe"), GaelicumHealed(kit));
    EXPECT_EQ(Get("files/c.exe"), Gaelicum(kit, 0x200000));
    EXPECT_EQ(Get("files/d.exe"), mingw);
    EXPECT_EQ(Get("files/e.exe"), kit);
    // The heal keeps the section's added rights, which pefile remarks on.
    EXPECT_EQ(PefileSummary(Get("files/a.exe")),
              PefileExpected(GaelicumHealed(mingw)) +
                  "warning Suspicious flags set for section 8. Both IMAGE_SCN_MEM_WRITE and "
                  "IMAGE_SCN_MEM_EXECUTE are set. This might indicate a packed executable.\n");
    EXPECT_EQ(PefileSummary(Get("files/b.exe")),
              PefileExpected(GaelicumHealed(kit)) +
                  "warning Suspicious flags set for section 1. Both IMAGE_SCN_MEM_WRITE and "
                  "IMAGE_SCN_MEM_EXECUTE are set. This might indicate a packed executable.\n");
}

// ---------------------------------------------------------------- Expiro

// Three sections: the entry code, a large one, the body. The CALL reaches
// the body 0x2xxxx bytes on, as the family's does.
constexpr uint32_t kExpiroFirst = 0x1000;
constexpr uint32_t kExpiroMiddle = 0x21000;

struct ExpiroMarks {
    bool entryInMiddle = false;  // the second-to-last section
    std::optional<uint32_t> hostEntryRva;
    bool bodyChanged = false;
};

// The entry code: PUSHAD; CALL the body; POPAD; JMP to the host. The body
// starts with the family's 30-byte prologue and returns.
Bytes Expiro(const Bytes& host, const ExpiroMarks& marks = {}) {
    Bytes pe = host;
    const uint32_t first = OptionalField(pe, kOptionalSizeOfImage);
    const uint32_t entry = marks.entryInMiddle ? first + kExpiroFirst : first;
    const uint32_t body = first + kExpiroFirst + kExpiroMiddle;
    const uint32_t hostEntry = marks.hostEntryRva.value_or(EntryRva(host));
    Bytes code = {0x60, 0xE8};
    PutBytes(code, 2, Dword(body - (entry + 6)));
    PutBytes(code, 6, {0x61, 0xE9});
    PutBytes(code, 8, Dword(hostEntry - (entry + 12)));
    const Bytes data = Dword(ImageBaseOf(host) + body + 0x100);
    Bytes prologue = {0x55, 0x89, 0xE5, 0x81, 0xEC, 0x00, 0x01,
                      0x00, 0x00, 0x53, 0x56, 0x57, 0x8D, 0x05};
    PutBytes(prologue, prologue.size(), data);
    PutBytes(prologue, prologue.size(), {0x89, 0x45, 0xEC, 0x8D, 0x15});
    PutBytes(prologue, prologue.size(), data);
    PutBytes(prologue, prologue.size(), {0x0F, 0xBF, 0x0D});
    PutBytes(prologue, prologue.size(), data);
    PutBytes(prologue, prologue.size(), {0x5F, 0x5E, 0x5B, 0xC9, 0xC3});
    if (marks.bodyChanged) {
        prologue[29] ^= 1;
    }
    AddSection(pe, ".added", marks.entryInMiddle ? Bytes{0xC3} : code, scx_test::kSectionCode,
               kExpiroFirst);
    AddSection(pe, ".added", marks.entryInMiddle ? code : Bytes{0xC3}, scx_test::kSectionCode,
               kExpiroMiddle);
    EXPECT_EQ(AddSection(pe, ".added", prologue, scx_test::kSectionCode, 0x1000).address,
              ImageBaseOf(pe) + body);
    SetOptionalField(pe, kOptionalEntryPoint, entry);
    return pe;
}

TEST(Expiro, HealedProgramsEqualTheirHosts) {
    for (const Bytes& host : {KitHost(9), MingwHost()}) {
        Engine engine(u"rmexpiro");
        engine.Scan(Expiro(host));
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, host);
    }
}

TEST(Expiro, WhatTheSampleMustHold) {
    const Bytes host = KitHost(10);
    const uint32_t first = OptionalField(host, kOptionalSizeOfImage);
    const struct {
        const char* name;
        ExpiroMarks marks;
        int32_t status;
    } cases[] = {
        {"everything in place", {}, TaskStatusInfected},
        {"entry in the second-to-last section", {.entryInMiddle = true}, TaskStatusOk},
        {"another body", {.bodyChanged = true}, TaskStatusOk},
        // The heal would point the program into what it removes, or outside
        // every section.
        {"host entry in the first added section", {.hostEntryRva = first}, TaskStatusCorrupt},
        {"host entry in the body", {.hostEntryRva = first + 0x22010}, TaskStatusCorrupt},
        {"host entry outside every section", {.hostEntryRva = 0x800000}, TaskStatusCorrupt},
        {"host entry in the headers", {.hostEntryRva = 0x80}, TaskStatusCorrupt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmexpiro");
        engine.Scan(Expiro(host, c.marks));
        EXPECT_EQ(engine.status(), c.status);
    }
}

TEST_F(RemoverRun, ExpiroCleansPrograms) {
    const Bytes mingw = MingwHost();
    const Bytes kit = KitHost(11);
    Put("files/a.exe", Expiro(mingw));
    Put("files/b.exe", Expiro(kit));
    Put("files/c.exe", mingw);
    Put("files/d.exe", kit);
    EXPECT_EQ(RunRemover(u"rmexpiro", {u"C:\\files"}),
              "Log from Scourex (Win32/Expiro)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b.exe\tCleaned\n"
              "C:\\files\\c.exe\tOK\n"
              "C:\\files\\d.exe\tOK\n"
              "\n");
    EXPECT_EQ(Get("files/a.exe"), mingw);
    EXPECT_EQ(Get("files/b.exe"), kit);
    EXPECT_EQ(Get("files/c.exe"), mingw);
    EXPECT_EQ(Get("files/d.exe"), kit);
    EXPECT_EQ(PefileSummary(Get("files/a.exe")), PefileExpected(mingw));
    EXPECT_EQ(PefileSummary(Get("files/b.exe")), PefileExpected(kit));
}

// Each of the three leaves clean programs and DLLs, kit and mingw, as they are.
TEST(EntryCodeRemovers, CleanFilesAreLeftAlone) {
    for (const char16_t* id : {u"rmpatchx", u"rmgael", u"rmexpiro"}) {
        Engine engine(id);
        for (const Bytes& clean : {KitHost(12), MingwHost(), scx_test::MingwHost("host_dll.dll"),
                                   scx_test::BuildPe(scx_test::Pe32Dll())}) {
            engine.Scan(clean);
            EXPECT_EQ(engine.status(), TaskStatusOk);
            EXPECT_NE(engine.action(), uint32_t(RemoverActionHeal));
            EXPECT_NE(engine.action(), uint32_t(RemoverActionDelete));
        }
    }
}

}  // namespace
