// Elkern in the emulator: the virus's exception-frame set-up faults on the
// cleared FS, the thread goes on at the virus's return code, and the heal
// sets the host's entry (and its 5 bytes) back and zeroes the virus.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Engine;
using scx_test::RemoverRun;

constexpr const char* kSetUps[] = {
    "64FF31648921BB0000007781C3000001",
    "64FF316489218B5C243481E3000000FF",
    "64FF3164892181C300000100742B6681",
    "64FF3164892181EB0000010081C30000",
};
constexpr uint32_t kWritableCode = 0xE0000020;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

std::string Db(const scx_test::Bytes& bytes) {
    std::string text = "    db ";
    for (size_t i = 0; i < bytes.size(); ++i) {
        text += (i == 0 ? "" : ", ") + Hex(bytes[i]);
    }
    return text + "\n";
}

// CALL over a handler (which so is pushed), then the set-up that faults on
// its first FS access.
std::string SetUp(int signature) {
    return "    call .setup\n"
           ".handler:\n"
           "    xor eax, eax\n"
           "    ret\n"
           ".setup:\n"
           "    xor ecx, ecx\n" +
           Db(scx_test::SignatureBytes(kSetUps[signature])) + "    ret\n";
}

// The virus's delta: EBP = 0x1000 after CALL $+5; POP EBP; SUB EBP.
std::string Delta() {
    return "    call .delta\n"
           ".delta:\n"
           "    pop ebp\n"
           "    sub ebp, strict dword .delta - 0x1000\n";
}

std::string Pad(uint32_t offset) {
    return "    times " + std::to_string(offset) + " - ($ - start) db 0xCC\n";
}

std::string Start(uint32_t at) {
    return "bits 32\norg " + Hex(at) + "\nstart:\n";
}

// Variant 65: the return code CALL $+5; POP EAX; SUB EAX; JMP EAX at
// `returnAt`.
scx_test::Bytes Variant65(uint32_t at, uint32_t host, uint32_t returnAt = 0x100) {
    return scx_test::Assemble(Start(at) + SetUp(0) + Pad(returnAt) +
                              "    call .here\n"
                              ".here:\n"
                              "    pop eax\n"
                              "    sub eax, strict dword .here - " +
                              Hex(host) +
                              "\n"
                              "    jmp eax\n");
}

// Variant 67: the return code SUB EBP; ADD EBP; PUSH EBP; RET at
// `returnAt`.
scx_test::Bytes Variant67(uint32_t at, uint32_t host, uint32_t returnAt = 576 + 0x20) {
    return scx_test::Assemble(Start(at) + Delta() + SetUp(1) + Pad(returnAt) +
                              "    sub ebp, strict dword 0x1000\n"
                              "    add ebp, strict dword " +
                              Hex(host) +
                              "\n"
                              "    push ebp\n"
                              "    ret\n");
}

// Variant 66: reached by a JMP in place of the host's first 5 bytes, which
// its return code puts back (MOVSD; MOVSB) unless `putBack` is false.
scx_test::Bytes Variant66(uint32_t at, uint32_t host, const scx_test::Bytes& saved, bool putBack,
                          int signature) {
    return scx_test::Assemble(Start(at) + Delta() + SetUp(signature) + Pad(64) +
                              "    sub ebp, strict dword 0x1000\n"
                              "    add ebp, strict dword " +
                              Hex(host) +
                              "\n"
                              "    mov esi, saved\n"
                              "    mov edi, ebp\n"
                              "    mov eax, ebp\n" +
                              (putBack ? "    movsd\n    movsb\n" : "    nop\n    nop\n") +
                              "    jmp eax\n"
                              "saved:\n" +
                              Db(saved));
}

struct Sample {
    scx_test::Bytes infected;
    scx_test::Bytes healed;  // the infected file as the heal must leave it
};

enum class Kind { Variant65, Variant67, Variant66, Variant66NotPutBack, Variant66Other };

Sample Infect(const scx_test::Bytes& host, Kind kind, uint32_t returnAt = 0) {
    Sample sample{host, {}};
    const uint32_t hostEntry = scx_test::EntryRva(host);
    const uint32_t base = scx_test::ImageBaseOf(host);
    const uint32_t at = scx_test::NextSectionAddress(host);
    const uint32_t entryOffset = scx_test::EntryFileOffset(host);
    scx_test::Bytes stub;
    switch (kind) {
        case Kind::Variant65:
            stub = returnAt != 0 ? Variant65(at, base + hostEntry, returnAt)
                                 : Variant65(at, base + hostEntry);
            break;
        case Kind::Variant67:
            stub = returnAt != 0 ? Variant67(at, base + hostEntry, returnAt)
                                 : Variant67(at, base + hostEntry);
            break;
        default: {
            const scx_test::Bytes saved(host.begin() + entryOffset, host.begin() + entryOffset + 5);
            stub = Variant66(at, base + hostEntry, saved, kind != Kind::Variant66NotPutBack,
                             kind == Kind::Variant66Other ? 3 : 2);
            break;
        }
    }
    const scx_test::AddedSection added =
        scx_test::AddSection(sample.infected, ".stub", stub, 0x60000020, uint32_t(stub.size()));
    if (kind == Kind::Variant65 || kind == Kind::Variant67) {
        scx_test::SetOptionalField(sample.infected, scx_test::kOptionalEntryPoint, at - base);
    } else {
        // The host's code section takes the virus's writes back.
        scx_test::SetSectionField(sample.infected, 0, scx_test::kSectionCharacteristics,
                                  kWritableCode);
        sample.infected[entryOffset] = 0xE9;
        scx_test::Put32(sample.infected, entryOffset + 1, at - (base + hostEntry + 5));
    }
    sample.healed = sample.infected;
    scx_test::SetOptionalField(sample.healed, scx_test::kOptionalEntryPoint, hostEntry);
    std::copy(host.begin() + entryOffset, host.begin() + entryOffset + 5,
              sample.healed.begin() + entryOffset);
    std::fill(sample.healed.begin() + added.rawPointer,
              sample.healed.begin() + added.rawPointer + added.rawSize, 0);
    return sample;
}

// A kit program whose entry begins with a JMP to a RET.
scx_test::Bytes JumpingHost() {
    scx_test::Bytes host = scx_test::CleanProgram(37);
    const uint32_t entry = scx_test::EntryFileOffset(host);
    const uint8_t code[] = {0xE9, 0x00, 0x00, 0x00, 0x00, 0xC3};
    std::copy(std::begin(code), std::end(code), host.begin() + entry);
    return host;
}

TEST_F(RemoverRun, ElkernHealsItsThreeVariants) {
    const scx_test::Bytes mingw = scx_test::MingwHost("host.exe");
    const Sample samples[] = {
        Infect(scx_test::CleanProgram(31), Kind::Variant65),
        Infect(mingw, Kind::Variant67),
        Infect(mingw, Kind::Variant66),
        Infect(scx_test::CleanProgram(32), Kind::Variant66Other),
        Infect(JumpingHost(), Kind::Variant67),
    };
    const Sample corrupt = Infect(scx_test::CleanProgram(33), Kind::Variant66NotPutBack);
    const scx_test::Bytes clean = scx_test::CleanProgram(34);
    const scx_test::Bytes cleanDll = scx_test::MingwHost("host_dll.dll");
    for (size_t i = 0; i < std::size(samples); ++i) {
        Put("files/" + std::to_string(i) + ".exe", samples[i].infected);
    }
    Put("files/corrupt.exe", corrupt.infected);
    Put("files/kit.exe", clean);
    Put("files/mingw.exe", mingw);
    Put("files/mingw.dll", cleanDll);
    const scx_test::Bytes kitDll = scx_test::CleanDll(38);
    Put("files/kit.dll", kitDll);
    EXPECT_EQ(RunRemover(u"rmelkern", {u"C:\\files"}),
              "Log from Scourex (Win32/Elkern)\n\n"
              "C:\\files\\0.exe\tCleaned\n"
              "C:\\files\\1.exe\tCleaned\n"
              "C:\\files\\2.exe\tCleaned\n"
              "C:\\files\\3.exe\tCleaned\n"
              "C:\\files\\4.exe\tCleaned\n"
              "C:\\files\\corrupt.exe\tCorrupt\n"
              "C:\\files\\kit.exe\tOK\n"
              "C:\\files\\mingw.exe\tOK\n"
              "\n");
    for (size_t i = 0; i < std::size(samples); ++i) {
        SCOPED_TRACE(i);
        const scx_test::Bytes healed = Get("files/" + std::to_string(i) + ".exe");
        EXPECT_EQ(healed, samples[i].healed);
        scx_test::PefileReads(healed);
    }
    EXPECT_EQ(Get("files/corrupt.exe"), corrupt.infected);
    EXPECT_EQ(Get("files/kit.exe"), clean);
    EXPECT_EQ(Get("files/mingw.exe"), mingw);
    EXPECT_EQ(Get("files/mingw.dll"), cleanDll);
    EXPECT_EQ(Get("files/kit.dll"), kitDll);
}

TEST(Elkern, EdgeCases) {
    const scx_test::Bytes host = scx_test::CleanProgram(35);
    const struct {
        const char* name;
        scx_test::Bytes file;
        int32_t status;
        uint32_t heal;  // what the heal answers when the file is infected
    } cases[] = {
        {"variant 67's return code at entry + 576", Infect(host, Kind::Variant67, 576).infected,
         TaskStatusInfected, kResultSuccess},
        {"variant 67's return code at entry + 575", Infect(host, Kind::Variant67, 575).infected,
         TaskStatusOk, 0},
        {"variant 65's return code at offset 759", Infect(host, Kind::Variant65, 759).infected,
         TaskStatusInfected, kResultSuccess},
        {"variant 65's return code at offset 760", Infect(host, Kind::Variant65, 760).infected,
         TaskStatusOk, 0},
        {"a host entry beginning E9", Infect(JumpingHost(), Kind::Variant65).infected,
         TaskStatusInfected, kRemoverCleanedScanAgain},
        {"an entry beginning with NOP", scx_test::BuildPe(scx_test::Pe32Program({0x90, 0xC3})),
         TaskStatusOk, 0},
    };
    Engine engine(u"rmelkern");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.Scan(c.file);
        EXPECT_EQ(engine.status(), c.status);
        if (c.status == TaskStatusInfected) {
            EXPECT_EQ(engine.Heal(), c.heal);
        }
    }
}

}  // namespace
