// Parite on the real machine: a host given the virus's decrypting section,
// its record and its two saved blocks, healed back to the host byte for byte;
// the virus's DLL deleted; clean programs left alone.
#include <gtest/gtest.h>

#include <string>

#include "removers/removers.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/fixture.h"
#include "tests/removers/heal_stream.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::AddSection;
using scx_test::AlignUp;
using scx_test::Bytes;
using scx_test::DataBytes;
using scx_test::Engine;
using scx_test::EntryRva;
using scx_test::FileOffsetOfRva;
using scx_test::HealStream;
using scx_test::ImageBaseOf;
using scx_test::kOptionalEntryPoint;
using scx_test::kOptionalFileAlignment;
using scx_test::NextSectionAddress;
using scx_test::OptionalField;
using scx_test::Pefile;
using scx_test::Put32;
using scx_test::RemoverRun;
using scx_test::SectionCount;
using scx_test::SetOptionalField;

constexpr uint32_t kVirusCharacteristics = 0xE0000020;
constexpr uint8_t kKey = 0x5A;
// Where the decrypted body starts: after MOV ESI, MOV ECX, XOR, INC, DEC, JNZ.
constexpr size_t kBodyOffset = 17;
constexpr uint32_t kBlock2Distance = 0x40;

// The host infected: a new last section at the entry point whose forward XOR
// loop decrypts a CALL over the 76-byte host record to the body's first
// bytes; the 16 host bytes the record keeps are overwritten. `masked` stores
// the host entry masked with the blocks.
Bytes PariteProgram(const Bytes& host, bool masked = false) {
    Bytes sample = host;
    const uint32_t base = ImageBaseOf(host);
    const uint32_t entry = EntryRva(host);
    const uint32_t va = NextSectionAddress(host) - base;
    const uint32_t block1 = FileOffsetOfRva(host, entry);
    const uint32_t block2 = block1 + kBlock2Distance;

    Bytes record(RemoverParite::kHostRecordSize, 0);
    Put32(record, 8, base);
    Put32(record, 12, entry);
    Put32(record, 16, static_cast<uint32_t>(host.size()));
    Put32(record, 44, block1);
    Put32(record, 56, block2);
    std::copy(host.begin() + block1, host.begin() + block1 + 8, record.begin() + 48);
    std::copy(host.begin() + block2, host.begin() + block2 + 8, record.begin() + 60);
    if (masked) {
        Bytes mask = record;
        Put32(mask, 12, 0);
        RemoverParite::UnmaskHostRecord(mask.data());
        Put32(record, 12, entry ^ scx_test::Get32(mask, 12));
        record[27] = 8;
        // Masked, the entry lies past the image: only unmasked does it pass.
        EXPECT_GT(scx_test::Get32(record, 12), va);
    }
    const std::string source =
        "bits 32\norg " + std::to_string(base + va) +
        "\nstart:\n mov esi, body\n mov ecx, body_end - body\n.loop:\n xor byte [esi], " +
        std::to_string(kKey) + "\n inc esi\n dec ecx\n jnz .loop\nbody:\n call over\n" +
        DataBytes(Bytes(record.begin() + 5, record.end())) +
        // PUSH EBP; MOV EBP, ESP in the 8B form nasm does not choose.
        "over:\n db 0x55, 0x8B, 0xEC\n sub esp, 0x200\n leave\n ret\nbody_end:\n";
    Bytes code = scx_test::Assemble(source);
    EXPECT_EQ(code.at(kBodyOffset), 0xE8);
    const uint32_t rawSize =
        AlignUp(static_cast<uint32_t>(code.size()), OptionalField(host, kOptionalFileAlignment));
    // The infected size, known only now, goes into the record in place.
    Put32(code, kBodyOffset + 20, static_cast<uint32_t>(host.size()) + rawSize);
    const uint32_t virtualSize = static_cast<uint32_t>(code.size());
    for (size_t i = kBodyOffset; i < code.size(); ++i) {
        code[i] ^= kKey;
    }

    for (const uint32_t block : {block1, block2}) {
        std::fill(sample.begin() + block, sample.begin() + block + 8, 0xCC);
    }
    EXPECT_EQ(
        AlignUp(static_cast<uint32_t>(host.size()), OptionalField(host, kOptionalFileAlignment)),
        host.size());
    AddSection(sample, ".parite", code, kVirusCharacteristics, virtualSize);
    SetOptionalField(sample, kOptionalEntryPoint, va);
    return sample;
}

// A DLL whose entry code is the virus's.
Bytes PariteDll(const Bytes& host) {
    Bytes sample = host;
    const Bytes code = scx_test::SignatureBytes(
        "807C2408010F858601000060BE2E--44008DBED200000000000000000000000000");
    std::copy(code.begin(), code.end(), sample.begin() + scx_test::EntryFileOffset(sample));
    return sample;
}

// pefile reads the file: its section count.
std::string PefileSections(const Bytes& file) {
    return Pefile(file, "print(pe.FILE_HEADER.NumberOfSections)\n");
}

TEST(Parite, HealedProgramsEqualTheirHosts) {
    const Bytes mingw = scx_test::MingwHost("host.exe");
    const Bytes kit = scx_test::CleanProgram(21);
    const struct {
        const char* name;
        Bytes host;
        bool masked;
    } cases[] = {
        {"mingw", mingw, false},
        {"mingw, masked entry", mingw, true},
        {"kit, masked entry", kit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sample = PariteProgram(c.host, c.masked);
        EXPECT_EQ(PefileSections(sample), std::to_string(SectionCount(sample)) + "\n");
        Engine engine(u"rmparite");
        engine.Scan(sample);
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, c.host);
        Bytes healed = engine.healed;
        EXPECT_EQ(PefileSections(healed), std::to_string(SectionCount(healed)) + "\n");
    }
}

TEST(Parite, AFailedBlockWriteEndsTheHeal) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const Bytes sample = PariteProgram(host);
    Engine engine(u"rmparite");
    engine.Scan(sample);
    ASSERT_EQ(engine.status(), TaskStatusInfected);
    // Block 1 refused, block 2 would be written: nothing may change.
    HealStream file(sample, scx_test::EntryFileOffset(host));
    RemoverDescriptor* descriptor = engine.run().Descriptor();
    EXPECT_EQ(descriptor->Heal(&engine.run(), &file), kResultAccessDenied);
    EXPECT_EQ(file.Contents(), sample);
}

TEST(Parite, CleanFilesAreLeftAlone) {
    Engine engine(u"rmparite");
    for (const Bytes& clean :
         {scx_test::CleanProgram(22), scx_test::CleanDll(23), scx_test::MingwHost("host.exe"),
          scx_test::MingwHost("host_dll.dll")}) {
        engine.Scan(clean);
        EXPECT_EQ(engine.status(), TaskStatusOk);
    }
}

TEST_F(RemoverRun, PariteCleansProgramsAndDeletesItsDll) {
    const Bytes mingw = scx_test::MingwHost("host.exe");
    const Bytes kit = scx_test::CleanProgram(24);
    const Bytes cleanDll = scx_test::MingwHost("host_dll.dll");
    Put("files/a.exe", PariteProgram(mingw));
    Put("files/b.exe", PariteProgram(kit, true));
    Put("files/c.dll", PariteDll(cleanDll));
    Put("files/clean.exe", mingw);
    Put("files/clean2.exe", kit);
    Put("files/clean.dll", cleanDll);
    // Every program is emulated, so the clean ones get a line too.
    EXPECT_EQ(RunRemover(u"rmparite", {u"C:\\files"}),
              "Log from Scourex (Win32/Parite)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b.exe\tCleaned\n"
              "C:\\files\\c.dll\tDeleted\n"
              "C:\\files\\clean.exe\tOK\n"
              "C:\\files\\clean2.exe\tOK\n"
              "\n");
    EXPECT_EQ(Get("files/a.exe"), mingw);
    EXPECT_EQ(Get("files/b.exe"), kit);
    EXPECT_FALSE(Exists("files/c.dll"));
    EXPECT_EQ(Get("files/clean.exe"), mingw);
    EXPECT_EQ(Get("files/clean2.exe"), kit);
    EXPECT_EQ(Get("files/clean.dll"), cleanDll);
}

}  // namespace
