// Alman: the stand-in virus allocates memory, opens linkinfo.dll and copies
// the host's entry bytes home with REP MOVSB; the heal writes them back and
// drops the body. Its driver and linkinfo.dll are deleted by size and code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

constexpr uint16_t kDosIpMark = 0x1234;
constexpr uint16_t kDosCsMark = 0xF00D;

struct AlmanStub {
    uint32_t variant = RemoverAlman::kVariantOwnSection;  // 0: neither variant's code
    uint32_t count = 16;
    uint32_t protection = 0x40;
    const char* path = "C:\\Windows\\linkinfo.dll";
    int32_t bodyShift = 0;  // variant 66: added to the body RVA its code names
    // The path ends the body's last page, after which nothing is mapped.
    bool pathAtPageEnd = false;
};

int EntrySection(const Bytes& pe) {
    const uint32_t rva = scx_test::EntryAddress(pe) - scx_test::ImageBaseOf(pe);
    for (int i = 0; i < static_cast<int>(scx_test::SectionCount(pe)); ++i) {
        const uint32_t start = scx_test::SectionField(pe, i, scx_test::kSectionVirtualAddress);
        if (rva - start < scx_test::SectionField(pe, i, scx_test::kSectionVirtualSize)) {
            return i;
        }
    }
    ADD_FAILURE() << "entry outside every section";
    return 0;
}

// The host as the heal leaves it: only its entry section's write bit differs.
Bytes Writable(const Bytes& host) {
    Bytes pe = host;
    const int index = EntrySection(pe);
    scx_test::SetSectionField(
        pe, index, scx_test::kSectionCharacteristics,
        scx_test::SectionField(pe, index, scx_test::kSectionCharacteristics) | 0x80000000);
    return pe;
}

Bytes AlmanSample(const Bytes& host, const AlmanStub& stub = {}) {
    Bytes sample = Writable(host);
    scx_test::Put16(sample, 0x14, kDosIpMark);
    scx_test::Put16(sample, 0x16, kDosCsMark);
    const uint32_t entry = scx_test::EntryAddress(sample);
    const uint32_t entryOffset = scx_test::FileOffsetOf(sample, entry);
    Bytes saved(host.begin() + entryOffset,
                host.begin() + std::min<size_t>(host.size(), entryOffset + stub.count));
    saved.resize(stub.count, 0);
    const bool appended = stub.variant == RemoverAlman::kVariantAppended;
    const uint32_t body =
        appended ? scx_test::LastSectionEndAddress(sample) : scx_test::NextSectionAddress(sample);
    std::string variantCode = "nop\nnop\nnop\nnop\n";
    if (stub.variant == RemoverAlman::kVariantOwnSection) {
        variantCode =
            "db 0x89,0x45,0xF8,0xFC,0xBE,0x11,0x10,0x40,0x00,0x03,0xF3,0xB9,0x03,0,0,0,"
            "0x8B,0xF8,0xF3,0xA4\n";
    } else if (appended) {
        // The call lands on a RET 0x205 bytes on; the body's RVA follows.
        variantCode =
            "db 0x85,0xC0,0x0F,0x84,0x4E,0x01,0,0,0x89,0x45,0xC0,0xE8,0x05,0x02,0,0,"
            "0x89,0x45,0xB0\n"
            "mov eax, " +
            std::to_string(body - scx_test::ImageBaseOf(sample) + stub.bodyShift) +
            "\n"
            "jmp near rest\n"
            "times after + 16 + 0x205 - $ db 0xCC\n"
            "ret\n"
            "rest:\n";
    }
    const std::string source =
        "bits 32\norg " + std::to_string(body) +
        "\n"
        "push ebp\nmov ebp, esp\nsub esp, 0x80\nxor ebx, ebx\n"
        "push " +
        std::to_string(stub.protection) +
        "\npush 0x1000\npush 0x1000\npush 0\n"
        "call [" +
        std::to_string(scx_test::ImportSlot(sample, "VirtualAlloc")) +
        "]\n"
        "after:\n" +
        variantCode +
        "push 0\npush 0x80\npush 3\npush 0\npush 0\npush 0x80000000\npush path\n"
        "call [" +
        std::to_string(scx_test::ImportSlot(sample, "CreateFileA")) +
        "]\n"
        "push " +
        std::to_string(entry) + "\nmov esi, saved\nmov edi, " + std::to_string(entry) +
        "\nmov ecx, " + std::to_string(stub.count) +
        "\ncld\nrep movsb\nret\n"
        "saved: " +
        scx_test::DataBytes(saved) + "nop\n" +
        (stub.pathAtPageEnd
             ? "times 0x1000 - " + std::to_string(std::strlen(stub.path) + 1) + " - ($ - $$) db 0\n"
             : std::string()) +
        "path: db '" + stub.path + "', 0\n";
    const Bytes code = scx_test::Assemble(source);
    // The entry's first bytes jump to the body, with some filler after it.
    Bytes jump(std::clamp<uint32_t>(stub.count, 5, 16), 0xCC);
    jump[0] = 0xE9;
    scx_test::Put32(jump, 1, body - (entry + 5));
    std::copy(jump.begin(), jump.end(), sample.begin() + entryOffset);
    if (appended) {
        scx_test::AppendToLastSection(sample, code);
    } else {
        scx_test::AddSection(sample, ".alman", code, 0xE0000020,
                             static_cast<uint32_t>(code.size()));
    }
    return sample;
}

// What the heal keeps of an appended body: the last section's VirtualSize and
// the SizeOfImage that follows from it.
Bytes ExpectedAfterAppended(const Bytes& host, const Bytes& sample) {
    Bytes expected = Writable(host);
    scx_test::SetSectionField(expected, -1, scx_test::kSectionVirtualSize,
                              scx_test::SectionField(sample, -1, scx_test::kSectionVirtualSize));
    scx_test::SetOptionalField(expected, scx_test::kOptionalSizeOfImage,
                               scx_test::OptionalField(sample, scx_test::kOptionalSizeOfImage));
    return expected;
}

// A kit program whose code section ends 0x600 bytes after the entry point.
Bytes KitHost() {
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x600, 0x90));
    image.imports = {{"kernel32.dll", {"VirtualAlloc", "CreateFileA", "ExitProcess"}}};
    return scx_test::BuildPe(image);
}

Bytes Sized(scx_test::PeImage image, uint32_t size, uint32_t at, const char* signature) {
    Bytes file = scx_test::BuildPe(image);
    file.resize(size, 0);
    const Bytes code = scx_test::SignatureBytes(signature);
    std::copy(code.begin(), code.end(), file.begin() + at);
    return file;
}

Bytes SizedDriver(uint32_t size, const char* signature) {
    return Sized(scx_test::Pe32Driver(Bytes(0x1000, 0xCC)), size, 1152, signature);
}

Bytes SizedDll(uint32_t size, const char* signature) {
    return Sized(scx_test::Pe32Dll(Bytes(0x1000, 0xCC)), size, 1024, signature);
}

constexpr char kDriver4200[] = "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D102C010089";
constexpr char kDriver4300[] = "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D902B010089";

TEST_F(RemoverRun, AlmanHealsBothVariantsAndDeletesItsFiles) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const Bytes own = AlmanSample(host);
    const Bytes appended = AlmanSample(host, {.variant = RemoverAlman::kVariantAppended});
    const Bytes kit = KitHost();
    Put("files/a_own.exe", own);
    Put("files/b_appended.exe", appended);
    Put("files/c_clean.exe", host);
    Put("files/d_kit.exe", kit);
    Put("files/e_driver.sys", SizedDriver(0x4300, kDriver4300));
    EXPECT_EQ(RunRemover(u"rmalman", {u"C:\\files"}),
              "Log from Scourex (Win32/Alman)\n\n"
              "C:\\files\\a_own.exe\tCleaned\n"
              "C:\\files\\b_appended.exe\tCleaned\n"
              "C:\\files\\c_clean.exe\tOK\n"
              "C:\\files\\d_kit.exe\tOK\n"
              "C:\\files\\e_driver.sys\tDeleted\n"
              "\n");
    EXPECT_EQ(scx_test::Differences(Get("files/a_own.exe"), Writable(host)), "");
    EXPECT_EQ(
        scx_test::Differences(Get("files/b_appended.exe"), ExpectedAfterAppended(host, appended)),
        "");
    EXPECT_EQ(scx_test::Differences(Get("files/c_clean.exe"), host), "");
    EXPECT_EQ(scx_test::Differences(Get("files/d_kit.exe"), kit), "");
    EXPECT_FALSE(Exists("files/e_driver.sys"));
    scx_test::PefileReads(Get("files/a_own.exe"));
    scx_test::PefileReads(Get("files/b_appended.exe"));
}

TEST(Alman, WhatGivesAVerdictAndWhatTheHealChecks) {
    const Bytes host = scx_test::MingwHost("host.exe");
    using Variant = uint32_t;
    const Variant own = RemoverAlman::kVariantOwnSection;
    const Variant appended = RemoverAlman::kVariantAppended;
    const struct {
        const char* name;
        Bytes host;
        AlmanStub stub;
        int32_t status;
        uint32_t heal;  // 0: expected to equal the host as the heal leaves it
    } cases[] = {
        {"the path in other letter case",
         host,
         {.path = "c:\\WINDOWS\\LinkInfo.DLL"},
         TaskStatusInfected,
         0},
        {"the path with a doubled backslash",
         host,
         {.path = "C:\\Windows\\\\linkinfo.dll"},
         TaskStatusInfected,
         0},
        {"another path", host, {.path = "C:\\Windows\\linkinfo.dl"}, TaskStatusOk, 0},
        {"the path at the end of the image", host, {.pathAtPageEnd = true}, TaskStatusInfected, 0},
        {"16 bytes", host, {.count = 16}, TaskStatusInfected, 0},
        {"2048 bytes", host, {.variant = appended, .count = 2048}, TaskStatusInfected, 0},
        {"2049 bytes", host, {.count = 2049}, TaskStatusOk, 0},
        {"no bytes", host, {.count = 0}, TaskStatusOk, 0},
        {"VirtualAlloc without execute rights", host, {.protection = 0x04}, TaskStatusOk, 0},
        {"no variant's code after VirtualAlloc", host, {.variant = 0}, TaskStatusOk, 0},
        {"saved bytes past the entry section",
         KitHost(),
         {.variant = own, .count = 2048},
         TaskStatusInfected,
         kResultRepairDataNotFound},
        {"a body past the last section",
         host,
         {.variant = appended, .bodyShift = 0x10000},
         TaskStatusInfected,
         kResultRepairDataNotFound},
        {"a body before the last section",
         host,
         {.variant = appended, .bodyShift = -0x2000},
         TaskStatusInfected,
         kResultRepairDataNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sample = AlmanSample(c.host, c.stub);
        Engine engine(u"rmalman");
        engine.Scan(sample);
        EXPECT_EQ(engine.status(), c.status);
        if (c.status != TaskStatusInfected) {
            continue;
        }
        if (c.heal != 0) {
            EXPECT_EQ(engine.Heal(), c.heal);
            EXPECT_EQ(scx_test::Differences(engine.healed, sample), "");
        } else {
            EXPECT_EQ(engine.Heal(), kRemoverCleanedScanAgain);
            EXPECT_EQ(
                scx_test::Differences(engine.healed, c.stub.variant == appended
                                                         ? ExpectedAfterAppended(c.host, sample)
                                                         : Writable(c.host)),
                "");
        }
    }
}

TEST(Alman, DriversAndLinkinfosByTheirSizeAndCode) {
    const struct {
        const char* name;
        Bytes file;
        uint32_t action;
    } cases[] = {
        {"driver of 0x4200", SizedDriver(0x4200, kDriver4200), RemoverActionDelete},
        {"driver of 0x4200 with the 0x4300 code", SizedDriver(0x4200, kDriver4300),
         RemoverActionNothing},
        {"driver of 0x4300", SizedDriver(0x4300, kDriver4300), RemoverActionDelete},
        {"linkinfo of 0x9200", SizedDll(0x9200, "558BEC83EC1C8D45FC5068FF010F00FF"),
         RemoverActionDelete},
        {"linkinfo of 0xB600", SizedDll(0xB600, "FF7424086800BF0010FF74240CE85643"),
         RemoverActionDelete},
        {"linkinfo of 0xB600 with the other code",
         SizedDll(0xB600, "558BEC83EC1C8D45FC5068FF010F00FF"), RemoverActionNothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmalman");
        engine.Scan(c.file);
        EXPECT_EQ(engine.action(), c.action);
    }
}

}  // namespace
