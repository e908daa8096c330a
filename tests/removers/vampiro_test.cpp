// Vampiro: the stand-in virus at a FileAlignment step of the writable last
// section names its 5 saved entry bytes and the host entry in the code after
// its exception-handler set-up; the heal writes them back, undoes the image
// version mark and cuts the virus off.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

struct VampiroStub {
    // MajorImageVersion of the sample; unset: the host's plus 16.
    std::optional<uint16_t> version;
    bool zeroOperand = false;  // the host entry's operand is 0
    uint32_t hostEntry = 0;    // the host entry the virus keeps; 0: the host's
};

constexpr uint32_t kVirusSize = 0x1000;

// The host with its last section renamed, so that the name decides the write bit.
Bytes Renamed(const Bytes& host, const char* name) {
    Bytes renamed = host;
    const uint32_t header = scx_test::SectionHeaderAt(renamed, -1);
    std::memset(renamed.data() + header, 0, 8);
    std::memcpy(renamed.data() + header, name, std::strlen(name));
    return renamed;
}

Bytes VampiroSample(const Bytes& host, const VampiroStub& stub = {}) {
    Bytes sample = host;
    const uint32_t entry = scx_test::EntryAddress(host);
    const uint32_t entryOffset = scx_test::FileOffsetOf(host, entry);
    const uint32_t virus = scx_test::LastSectionEndAddress(sample);
    const Bytes saved(host.begin() + entryOffset, host.begin() + entryOffset + 5);
    const std::string source =
        "bits 32\norg " + std::to_string(virus) +
        "\n"
        "pushfd\npushad\n"
        "call next\nnext: pop ebp\nsub ebp, next - $$\n"
        // PUSH FS:[EAX]; MOV FS:[EAX],ESP; LEA EAX,[EBP+...]; MOV [EBP+...],EAX
        "db 0x64,0xFF,0x30,0x64,0x89,0x20,0x8D,0x85,0x02,0x20,0x40,0x00,0x89,0x85,0xAE,0x24,0,0\n"
        // PUSH 0; PUSH 5; LEA EAX,[EBP+saved]; PUSH EAX; PUSH [EBP+entry]
        "db 0x6A,0x00,0x6A,0x05,0x8D,0x85\ndd saved - $$\ndb 0x50,0xFF,0xB5\n" +
        (stub.zeroOperand ? std::string("dd 0\n") : std::string("dd host - $$\n")) +
        "popad\npopfd\nret\n"
        "saved: " +
        scx_test::DataBytes(saved) + "host: dd " +
        std::to_string((stub.hostEntry != 0 ? stub.hostEntry : entry) -
                       scx_test::ImageBaseOf(host)) +
        "\n"
        "times " +
        std::to_string(kVirusSize) + " - ($ - $$) db 0\n";
    const Bytes code = scx_test::Assemble(source);
    Bytes jump(5, 0xE9);
    scx_test::Put32(jump, 1, virus - (entry + 5));
    std::copy(jump.begin(), jump.end(), sample.begin() + entryOffset);
    scx_test::AppendToLastSection(sample, code);
    scx_test::SetSectionField(
        sample, -1, scx_test::kSectionCharacteristics,
        scx_test::SectionField(sample, -1, scx_test::kSectionCharacteristics) | 0xC0000000);
    const uint32_t versions = scx_test::OptionalField(sample, scx_test::kOptionalMajorImageVersion);
    const uint16_t version = stub.version.value_or(static_cast<uint16_t>(versions) + 16);
    scx_test::SetOptionalField(sample, scx_test::kOptionalMajorImageVersion,
                               (versions & 0xFFFF0000) | version);
    return sample;
}

// What the heal keeps: the last section cut to equal sizes with the
// characteristics the infection gave it, less the write bit for ".rsrc" and
// ".text"; the image version as given, or the host's when unset.
Bytes Healed(const Bytes& host, const Bytes& sample, bool losesWrite,
             std::optional<uint16_t> version = {}) {
    Bytes expected = host;
    scx_test::SetSectionField(expected, -1, scx_test::kSectionVirtualSize,
                              scx_test::SectionField(host, -1, scx_test::kSectionRawSize));
    const uint32_t characteristics =
        scx_test::SectionField(sample, -1, scx_test::kSectionCharacteristics);
    scx_test::SetSectionField(expected, -1, scx_test::kSectionCharacteristics,
                              losesWrite ? characteristics & ~0x80000000u : characteristics);
    if (version.has_value()) {
        const uint32_t versions =
            scx_test::OptionalField(host, scx_test::kOptionalMajorImageVersion);
        scx_test::SetOptionalField(expected, scx_test::kOptionalMajorImageVersion,
                                   (versions & 0xFFFF0000) | *version);
    }
    return expected;
}

// The mingw host's ".bss": it has no raw data.
uint32_t BssStart(const Bytes& host) {
    EXPECT_EQ(scx_test::SectionField(host, 4, scx_test::kSectionRawSize), 0u);
    return scx_test::ImageBaseOf(host) +
           scx_test::SectionField(host, 4, scx_test::kSectionVirtualAddress);
}

Bytes KitHost() {
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x2000, 0xC3));
    image.imports = {{"kernel32.dll", {"ExitProcess"}}};
    return Renamed(scx_test::BuildPe(image), ".rsrc");
}

TEST_F(RemoverRun, VampiroRestoresTheEntryAndCutsTheVirus) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const Bytes kitHost = KitHost();
    const Bytes sample = VampiroSample(host);
    const Bytes kitSample = VampiroSample(kitHost);
    Put("files/a.exe", sample);
    Put("files/b_kit.exe", kitSample);
    Put("files/c_clean.exe", host);
    Put("files/d_kit.exe", kitHost);
    EXPECT_EQ(RunRemover(u"rmvampir", {u"C:\\files"}),
              "Log from Scourex (Win32/Vampiro)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b_kit.exe\tCleaned\n"
              "C:\\files\\d_kit.exe\tOK\n"
              "\n");
    EXPECT_EQ(scx_test::Differences(Get("files/a.exe"), Healed(host, sample, false)), "");
    EXPECT_EQ(scx_test::Differences(Get("files/b_kit.exe"), Healed(kitHost, kitSample, true)), "");
    EXPECT_EQ(scx_test::Differences(Get("files/c_clean.exe"), host), "");
    EXPECT_EQ(scx_test::Differences(Get("files/d_kit.exe"), kitHost), "");
    scx_test::PefileReads(Get("files/a.exe"));
    scx_test::PefileReads(Get("files/b_kit.exe"));
}

TEST(Vampiro, TheVersionMarkTheNameAndWhatTheCodeMustName) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const struct {
        const char* name;
        Bytes host;
        VampiroStub stub;
        int32_t status;
        bool losesWrite;
        std::optional<uint16_t> version;
    } cases[] = {
        {"version 15 stays", host, {.version = 15}, TaskStatusInfected, false, 15},
        {"a last section named .data", Renamed(host, ".data"), {}, TaskStatusInfected, false, {}},
        {"a last section named .text", Renamed(host, ".text"), {}, TaskStatusInfected, true, {}},
        {"a host entry operand of 0", host, {.zeroOperand = true}, TaskStatusCorrupt, false, {}},
        // Its file offset would be that of the DOS header.
        {"a host entry in a section without raw data",
         host,
         {.hostEntry = BssStart(host)},
         TaskStatusCorrupt,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sample = VampiroSample(c.host, c.stub);
        Engine engine(u"rmvampir");
        engine.Scan(sample);
        EXPECT_EQ(engine.status(), c.status);
        if (c.status == TaskStatusInfected) {
            EXPECT_EQ(engine.Heal(), kResultSuccess);
            EXPECT_EQ(scx_test::Differences(engine.healed,
                                            Healed(c.host, sample, c.losesWrite, c.version)),
                      "");
            const Bytes healed = engine.healed;
            engine.Scan(healed);
            EXPECT_EQ(engine.status(), TaskStatusOk);
        }
    }
}

TEST(Vampiro, SmallFilesAndReadOnlyLastSectionsAreNotEmulated) {
    Engine engine(u"rmvampir");
    Bytes small = scx_test::BuildPe(scx_test::Pe32Program(Bytes(0x200, 0xC3)));
    ASSERT_LT(small.size(), 8192u);
    engine.Scan(small);
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));
    engine.Scan(scx_test::MingwHost("host.exe"));
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));
}

}  // namespace
