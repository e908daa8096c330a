// Hezhi: the stand-in virus at the end of the last section faults through FS
// and at a bad jump, its handler moves on, it opens the "DELPHI" event and
// writes the host's 512 entry bytes back into its own process.
#include <gtest/gtest.h>

#include <string>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

struct HezhiStub {
    uint32_t count = 512;
    uint32_t entryShift = 0;  // K: the infected entry point lies this far past H
    const char* event = "DELPHI";
    bool writeNowhere = false;  // the written address lies outside every section
    bool sectionAfter = false;  // another section follows the one the virus is in
};

constexpr uint32_t kVirusSize = 0x3000;

Bytes HezhiSample(const Bytes& host, const HezhiStub& stub = {}) {
    Bytes sample = host;
    const uint32_t entry = scx_test::EntryAddress(host);
    const uint32_t entryOffset = scx_test::FileOffsetOf(host, entry);
    const Bytes saved(host.begin() + entryOffset, host.begin() + entryOffset + stub.count);
    const uint32_t virus = scx_test::LastSectionEndAddress(sample);
    const uint32_t written = stub.writeNowhere ? 0xFFFFFFFF : entry;
    const std::string source =
        "bits 32\norg " + std::to_string(virus) +
        "\n"
        "push handler\n"
        // PUSH FS:[0]; MOV FS:[0],ESP; MOV EAX,-1; JMP EAX; JMP EAX; MOV EAX,FS:[0]
        "db 0x64,0x67,0xFF,0x36,0,0,0x64,0x67,0x89,0x26,0,0,0xB8,0xFF,0xFF,0xFF,0xFF,"
        "0xFF,0xE0,0xFF,0xE0,0x64,0x67,0xA1,0,0\n"
        "handler:\n"
        "mov eax, [esp + 12]\n"
        "mov dword [eax + 0xB8], resume\n"
        "xor eax, eax\n"
        "ret\n"
        "resume:\n"
        "push event\npush 0\npush 0x1F0003\n"
        "call [" +
        std::to_string(scx_test::ImportSlot(sample, "OpenEventA")) +
        "]\n"
        "push 0\npush " +
        std::to_string(stub.count) + "\npush saved\npush " + std::to_string(written) +
        "\npush -1\n"
        "call [" +
        std::to_string(scx_test::ImportSlot(sample, "WriteProcessMemory")) +
        "]\n"
        "ret\n"
        "event: db '" +
        stub.event +
        "', 0\n"
        "saved: " +
        scx_test::DataBytes(saved) + "times " + std::to_string(kVirusSize) + " - ($ - $$) db 0\n";
    const Bytes code = scx_test::Assemble(source);
    // The virus's own code over the host's 512 bytes, its jump at H + K.
    Bytes jump(512, 0xCC);
    jump[stub.entryShift] = 0xE9;
    scx_test::Put32(jump, stub.entryShift + 1, virus - (entry + stub.entryShift + 5));
    std::copy(jump.begin(), jump.end(), sample.begin() + entryOffset);
    scx_test::SetOptionalField(sample, scx_test::kOptionalEntryPoint,
                               entry + stub.entryShift - scx_test::ImageBaseOf(sample));
    scx_test::AppendToLastSection(sample, code);
    scx_test::SetSectionField(
        sample, -1, scx_test::kSectionCharacteristics,
        scx_test::SectionField(sample, -1, scx_test::kSectionCharacteristics) | 0xC0000040);
    if (stub.sectionAfter) {
        scx_test::AddSection(sample, ".more", Bytes(kVirusSize + 0x200, 0x11), 0xC0000040,
                             kVirusSize + 0x200);
    }
    return sample;
}

// What the heal keeps: the last section cut to equal sizes, with the
// characteristics the infection gave it.
Bytes Healed(const Bytes& host, const Bytes& sample) {
    Bytes expected = host;
    scx_test::SetSectionField(expected, -1, scx_test::kSectionVirtualSize,
                              scx_test::SectionField(host, -1, scx_test::kSectionRawSize));
    scx_test::SetSectionField(
        expected, -1, scx_test::kSectionCharacteristics,
        scx_test::SectionField(sample, -1, scx_test::kSectionCharacteristics));
    return expected;
}

Bytes KitHost() {
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x400, 0xC3));
    image.imports = {{"kernel32.dll", {"OpenEventA", "WriteProcessMemory", "ExitProcess"}}};
    image.sections.push_back({.name = ".data", .bytes = Bytes(0x200, 0x22)});
    return scx_test::BuildPe(image);
}

TEST_F(RemoverRun, HezhiWritesTheHostBytesBackAndCutsTheVirus) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const Bytes kitHost = KitHost();
    const Bytes sample = HezhiSample(host);
    const Bytes kitSample = HezhiSample(kitHost, {.entryShift = 0x40});
    const Bytes short511 = HezhiSample(host, {.count = 511});
    Put("files/a.exe", sample);
    Put("files/b_kit.exe", kitSample);
    Put("files/c_511.exe", short511);
    Put("files/d_clean.exe", host);
    EXPECT_EQ(RunRemover(u"rmhezhi", {u"C:\\files"}),
              "Log from Scourex (Win32/Hezhi)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b_kit.exe\tCleaned\n"
              "C:\\files\\c_511.exe\tCan't clean\n"
              "C:\\files\\d_clean.exe\tOK\n"
              "\n");
    EXPECT_EQ(scx_test::Differences(Get("files/a.exe"), Healed(host, sample)), "");
    EXPECT_EQ(scx_test::Differences(Get("files/b_kit.exe"), Healed(kitHost, kitSample)), "");
    EXPECT_EQ(scx_test::Differences(Get("files/c_511.exe"), short511), "");
    EXPECT_EQ(scx_test::Differences(Get("files/d_clean.exe"), host), "");
    scx_test::PefileReads(Get("files/a.exe"));
    scx_test::PefileReads(Get("files/b_kit.exe"));
}

TEST(Hezhi, WhatGivesAVerdictAndWhatTheHealChecks) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const struct {
        const char* name;
        HezhiStub stub;
        int32_t status;
        uint32_t heal;  // 0: expected to equal the host as the heal leaves it
    } cases[] = {
        {"the entry at H", {}, TaskStatusInfected, 0},
        {"the entry at H + 0x100", {.entryShift = 0x100}, TaskStatusInfected, 0},
        {"511 bytes", {.count = 511}, TaskStatusCantClean, 0},
        {"another event", {.event = "DELPHJ"}, TaskStatusCantClean, 0},
        {"bytes written outside every section",
         {.writeNowhere = true},
         TaskStatusInfected,
         kResultRepairDataNotFound},
        {"the virus outside the last section",
         {.sectionAfter = true},
         TaskStatusInfected,
         kResultRepairDataNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sample = HezhiSample(host, c.stub);
        Engine engine(u"rmhezhi");
        engine.Scan(sample);
        EXPECT_EQ(engine.status(), c.status);
        if (c.status != TaskStatusInfected) {
            continue;
        }
        if (c.heal != 0) {
            EXPECT_EQ(engine.Heal(), c.heal);
            EXPECT_EQ(scx_test::Differences(engine.healed, sample), "");
        } else {
            EXPECT_EQ(engine.Heal(), kResultSuccess);
            EXPECT_EQ(scx_test::Differences(engine.healed, Healed(host, sample)), "");
            // The healed file is clean to the remover.
            const Bytes healed = engine.healed;
            engine.Scan(healed);
            EXPECT_EQ(engine.status(), TaskStatusOk);
        }
    }
}

TEST(Hezhi, CleanProgramsAreNotEmulatedPastTheirEntry) {
    Engine engine(u"rmhezhi");
    for (const Bytes& clean : {scx_test::MingwHost("host.exe"), KitHost()}) {
        engine.Scan(clean);
        EXPECT_EQ(engine.status(), TaskStatusOk);
    }
}

}  // namespace
