// Magistr on the real machine: a host whose last section the virus body grew
// and whose first 512 entry bytes a JMP to it replaced, healed back to the
// host but for what the heal keeps; clean programs left alone.
#include <gtest/gtest.h>

#include <string>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::AlignUp;
using scx_test::Assemble;
using scx_test::Bytes;
using scx_test::Engine;
using scx_test::EntryAddress;
using scx_test::FileOffsetOf;
using scx_test::ImageBaseOf;
using scx_test::kOptionalFileAlignment;
using scx_test::kOptionalSectionAlignment;
using scx_test::kOptionalSizeOfImage;
using scx_test::kSectionCharacteristics;
using scx_test::kSectionRawPointer;
using scx_test::kSectionRawSize;
using scx_test::kSectionVirtualAddress;
using scx_test::kSectionVirtualSize;
using scx_test::OptionalField;
using scx_test::Put32;
using scx_test::RemoverRun;
using scx_test::SectionField;
using scx_test::SetOptionalField;
using scx_test::SetSectionField;

// What the infection adds to the last section's characteristics.
constexpr uint32_t kAddedCharacteristics = 0xE0000000;
constexpr uint32_t kKey = 0x1234ABCD;
constexpr uint32_t kMask = 0x0F0F0F0F;
constexpr uint32_t kCallOffset = 7;  // the decryption call's offset in the body

enum class Variant { A, ASeh, BMasked, BPlainKey };

// The body, assembled at `origin`: NOPs, the decryption call, then the
// variant's code at the return, its data and its routine at their distances.
// The routine of A decrypts the saved bytes (inside its own fs:[0] frame,
// reading address 0, for ASeh); B's only returns, its bytes decrypted with
// the MOV EDX key (XORed with the mask unless the flag byte is 1).
std::string BodySource(uint32_t origin, Variant variant) {
    std::string source = "bits 32\norg " + std::to_string(origin) + "\nvirus:\n times " +
                         std::to_string(kCallOffset) + " nop\n call decrypt\nback:\n";
    if (variant == Variant::A || variant == Variant::ASeh) {
        source += scx_test::DataBytes(
                      scx_test::SignatureBytes("0F31E800000000FC588BE881ED0710400085ED7408")) +
                  " times back + 21640 - $ db 0\nsaved:\n times 512 db 0\n"
                  " times back + 0x612C - $ db 0\ndecrypt:\n";
        if (variant == Variant::ASeh) {
            source +=
                " push handler\n push dword [fs:0]\n mov [fs:0], esp\n mov eax, [dword 0]\n"
                "resume:\n pop dword [fs:0]\n add esp, 4\n";
        }
        source += " mov esi, saved\n mov ecx, 128\n.next:\n xor dword [esi], " +
                  std::to_string(kKey) + "\n add esi, 4\n dec ecx\n jnz .next\n ret\n";
        if (variant == Variant::ASeh) {
            source += "handler:\n mov esp, [esp + 8]\n jmp resume\n";
        }
    } else {
        source += scx_test::DataBytes(
                      scx_test::SignatureBytes("E838550000E8B353000085C07408909090908B642408")) +
                  " times back + 5066 - $ db 0\n db " +
                  std::to_string(variant == Variant::BPlainKey ? 1 : 0) +
                  "\n times back + 6434 - $ db 0\n mov edx, " + std::to_string(kKey) +
                  "\n times back + 9346 - $ db 0\n dd " + std::to_string(kMask) +
                  "\n times back + 25718 - $ db 0\nsaved:\n times 512 db 0\n"
                  " times back + 0x7204 - $ db 0\ndecrypt:\n ret\n";
    }
    return source;
}

uint32_t SavedOffset(Variant variant) {
    const bool a = variant == Variant::A || variant == Variant::ASeh;
    return kCallOffset + 5 + (a ? 21640 : 25718);
}

// The host infected: its last section grown by the body (the JMP's target)
// and made writable, the first 512 bytes at the entry point a JMP there and
// filler, and those bytes kept encrypted in the body.
Bytes MagistrProgram(const Bytes& host, Variant variant) {
    Bytes sample = host;
    const uint32_t va = SectionField(host, -1, kSectionVirtualAddress);
    const uint32_t hostRaw = SectionField(host, -1, kSectionRawSize);
    EXPECT_EQ(SectionField(host, -1, kSectionRawPointer) + hostRaw, host.size());
    const uint32_t virus = ImageBaseOf(host) + va + hostRaw;
    Bytes body = Assemble(BodySource(virus, variant));

    const uint32_t entry = FileOffsetOf(host, EntryAddress(host));
    const uint32_t key = variant == Variant::BMasked ? kKey ^ kMask : kKey;
    for (uint32_t i = 0; i < RemoverMagistr::kHostEntryCodeSize; i += 4) {
        Put32(body, SavedOffset(variant) + i, scx_test::Get32(host, entry + i) ^ key);
    }
    std::fill(sample.begin() + entry, sample.begin() + entry + 512, 0xCC);
    sample[entry] = 0xE9;
    Put32(sample, entry + 1, virus - (EntryAddress(host) + 5));

    const uint32_t virtualSize = hostRaw + static_cast<uint32_t>(body.size());
    const uint32_t rawSize = AlignUp(virtualSize, OptionalField(host, kOptionalFileAlignment));
    body.resize(rawSize - hostRaw, 0);
    SetSectionField(sample, -1, kSectionVirtualSize, virtualSize);
    SetSectionField(sample, -1, kSectionRawSize, rawSize);
    SetSectionField(sample, -1, kSectionCharacteristics,
                    SectionField(host, -1, kSectionCharacteristics) | kAddedCharacteristics);
    SetOptionalField(sample, kOptionalSizeOfImage,
                     AlignUp(va + virtualSize, OptionalField(host, kOptionalSectionAlignment)));
    sample.insert(sample.end(), body.begin(), body.end());
    return sample;
}

// The host as the heal leaves it: the last section cut back, keeping the
// characteristics the virus added.
Bytes Healed(const Bytes& host) {
    return scx_test::LastSectionCutBack(host, kAddedCharacteristics);
}

std::string PefileEntry(const Bytes& file) {
    return scx_test::Pefile(file, "print(pe.OPTIONAL_HEADER.AddressOfEntryPoint)\n");
}

TEST(Magistr, HealedProgramsEqualTheirHosts) {
    const Bytes mingw = scx_test::MingwHost("host.exe");
    const Bytes kit = scx_test::CleanProgram(31);
    const struct {
        const char* name;
        Bytes host;
        Variant variant;
    } cases[] = {
        {"A, mingw", mingw, Variant::A},
        {"A with its own fault, mingw", mingw, Variant::ASeh},
        {"A, kit", kit, Variant::A},
        {"B, key and mask, mingw", mingw, Variant::BMasked},
        {"B, the plain key, kit", kit, Variant::BPlainKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sample = MagistrProgram(c.host, c.variant);
        Engine engine(u"rmmagist");
        engine.Scan(sample);
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        const auto* record =
            reinterpret_cast<const RemoverMagistr::Record*>(engine.run().Descriptor());
        Bytes host = c.host;
        EXPECT_EQ(record->data.virusCode, scx_test::LastSectionEndAddress(host));
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, Healed(c.host));
        EXPECT_EQ(PefileEntry(engine.healed), std::to_string(scx_test::EntryRva(host)) + "\n");
    }
}

TEST(Magistr, CleanFilesAreLeftAlone) {
    Engine engine(u"rmmagist");
    for (const Bytes& clean : {scx_test::CleanProgram(32), scx_test::MingwHost("host.exe"),
                               scx_test::MingwHost("host_dll.dll")}) {
        engine.Scan(clean);
        EXPECT_EQ(engine.status(), TaskStatusOk);
    }
}

TEST_F(RemoverRun, MagistrCleansItsPrograms) {
    const Bytes mingw = scx_test::MingwHost("host.exe");
    const Bytes kit = scx_test::CleanProgram(33);
    Put("files/a.exe", MagistrProgram(mingw, Variant::ASeh));
    Put("files/b.exe", MagistrProgram(kit, Variant::BMasked));
    Put("files/clean.exe", mingw);
    Put("files/clean2.exe", kit);
    // Every program is emulated, so the clean ones get a line too.
    EXPECT_EQ(RunRemover(u"rmmagist", {u"C:\\files"}),
              "Log from Scourex (Win32/Magistr)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b.exe\tCleaned\n"
              "C:\\files\\clean.exe\tOK\n"
              "C:\\files\\clean2.exe\tOK\n"
              "\n");
    EXPECT_EQ(Get("files/a.exe"), Healed(mingw));
    EXPECT_EQ(Get("files/b.exe"), Healed(kit));
    EXPECT_EQ(Get("files/clean.exe"), mingw);
    EXPECT_EQ(Get("files/clean2.exe"), kit);
}

}  // namespace
