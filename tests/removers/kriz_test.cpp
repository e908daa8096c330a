// Kriz in the emulator: programs whose decryptor returns to the host get
// their entry point back and the virus zeroed, variant 66 is reported and
// left alone, DLLs whose decrypted entry code holds a marker are deleted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "removers/config.h"
#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/removers/pe_edit.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

constexpr uint8_t kKey = 0x5A;
// The decryptor's loop ends this far into the stub; the body follows.
constexpr uint32_t kBodyOffset = 20;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The virus's way back: EBP holds the host entry; EAX takes it into the
// return address that POPAD; POPFD; RET use.
std::string Tail(uint32_t host) {
    return "    mov ebp, " + Hex(host) +
           "\n"
           "    call .ret\n"
           "    db 0x8B, 0xC5  ; mov eax, ebp\n"
           "    mov [esp+24h], eax\n"
           "    jmp short .leave\n"
           ".ret:\n"
           "    ret\n"
           ".leave:\n"
           "    popad\n"
           "    popfd\n"
           "    ret\n";
}

// Variant 65: a forward XOR decryptor over the tail. `detour` puts a jump of
// more than 16 bytes before the decryptor.
Bytes Variant65Stub(uint32_t at, uint32_t host, bool detour = false) {
    std::string source = "bits 32\norg " + Hex(at) +
                         "\n"
                         "start:\n"
                         "    nop\n"
                         "    pushfd\n"
                         "    pushad\n";
    if (detour) {
        source += "    jmp short .far\n    times 17 nop\n.far:\n";
    }
    source +=
        "    mov esi, body\n"
        "    mov ecx, body_end - body\n"
        ".loop:\n"
        "    xor byte [esi], " +
        Hex(kKey) +
        "\n"
        "    inc esi\n"
        "    dec ecx\n"
        "    jnz .loop\n"
        "body:\n" +
        Tail(host) + "body_end:\n";
    Bytes stub = scx_test::Assemble(source);
    const uint32_t body = kBodyOffset + (detour ? 19 : 0);
    for (size_t i = body; i < stub.size(); ++i) {
        stub[i] ^= kKey;
    }
    return stub;
}

// Variant 66: a CALL over the text, a CALL to three thunks (the API call the
// remover skips), then the tail in clear.
Bytes Variant66Stub(uint32_t at, uint32_t host) {
    return scx_test::Assemble("bits 32\norg " + Hex(at) +
                              "\n"
                              "start:\n"
                              "    nop\n"
                              "    pushfd\n"
                              "    pushad\n"
                              "    call .over\n"
                              "    db 'C:\\VIRUS', 0\n"
                              ".over:\n"
                              "    call thunks\n" +
                              Tail(host) +
                              "thunks:\n"
                              "    jmp [slots]\n"
                              "    jmp [slots + 4]\n"
                              "    jmp [slots + 8]\n"
                              "slots:\n"
                              "    dd 0, 0, 0\n");
}

// A DLL entry that decrypts a marker at `markerAt` and returns TRUE.
Bytes DllStub(uint32_t at, uint32_t markerAt, std::string_view marker, uint32_t size) {
    Bytes stub = scx_test::Assemble("bits 32\norg " + Hex(at) +
                                    "\n"
                                    "start:\n"
                                    "    call decrypt\n"
                                    "    mov eax, 1\n"
                                    "    ret 12\n"
                                    "decrypt:\n"
                                    "    mov esi, start + " +
                                    std::to_string(markerAt) +
                                    "\n"
                                    "    mov ecx, " +
                                    std::to_string(marker.size()) +
                                    "\n"
                                    ".loop:\n"
                                    "    xor byte [esi], " +
                                    Hex(kKey) +
                                    "\n"
                                    "    inc esi\n"
                                    "    dec ecx\n"
                                    "    jnz .loop\n"
                                    "    ret\n");
    stub.resize(size, 0);
    for (size_t i = 0; i < marker.size(); ++i) {
        stub[markerAt + i] = static_cast<uint8_t>(marker[i]) ^ kKey;
    }
    return stub;
}

struct Sample {
    Bytes infected;
    Bytes healed;  // the infected file as the heal must leave it
};

enum class Stub { Variant65, Variant66, Detour };

// The host with the stub in a new last section at the entry point.
Sample Infect(const Bytes& host, Stub kind) {
    Sample sample{host, {}};
    const uint32_t hostEntry = scx_test::EntryRva(host);
    const uint32_t hostAddress = scx_test::ImageBaseOf(host) + hostEntry;
    const uint32_t at = scx_test::NextSectionAddress(host);
    const Bytes stub = kind == Stub::Variant66
                           ? Variant66Stub(at, hostAddress)
                           : Variant65Stub(at, hostAddress, kind == Stub::Detour);
    const scx_test::AddedSection added =
        scx_test::AddSection(sample.infected, ".stub", stub, 0xE0000020, uint32_t(stub.size()));
    scx_test::SetOptionalField(sample.infected, scx_test::kOptionalEntryPoint,
                               at - scx_test::ImageBaseOf(host));
    sample.healed = sample.infected;
    scx_test::SetOptionalField(sample.healed, scx_test::kOptionalEntryPoint, hostEntry);
    std::fill(sample.healed.begin() + added.rawPointer,
              sample.healed.begin() + added.rawPointer + added.rawSize, 0);
    return sample;
}

Bytes InfectDll(const Bytes& host, uint32_t markerAt, std::string_view marker,
                uint32_t size = 0x1000) {
    Bytes dll = host;
    const uint32_t at = scx_test::NextSectionAddress(host);
    const Bytes stub = DllStub(at, markerAt, marker, size);
    scx_test::AddSection(dll, ".stub", stub, 0xE0000020, uint32_t(stub.size()));
    scx_test::SetOptionalField(dll, scx_test::kOptionalEntryPoint,
                               at - scx_test::ImageBaseOf(host));
    return dll;
}

// Pads with an overlay of zeros to exactly `size` bytes.
Bytes Sized(Bytes file, size_t size) {
    EXPECT_LE(file.size(), size);
    file.resize(size, 0);
    return file;
}

TEST_F(RemoverRun, KrizHealsDeletesAndReports) {
    const Sample kit = Infect(scx_test::CleanProgram(21, 0x1000), Stub::Variant65);
    const Sample mingw = Infect(scx_test::MingwHost("host.exe"), Stub::Variant65);
    const Sample reported = Infect(scx_test::CleanProgram(22, 0x1000), Stub::Variant66);
    const Bytes clean = scx_test::MingwHost("host.exe");
    const Bytes cleanDll = scx_test::MingwHost("host_dll.dll");
    const Bytes kitClean = scx_test::CleanProgram(23, 0x1000);
    Put("files/a.exe", kit.infected);
    Put("files/b.exe", mingw.infected);
    Put("files/c.exe", reported.infected);
    Put("files/d.dll", InfectDll(scx_test::MingwHost("host_dll.dll"), 160,
                                 RemoverKrizConfig::kMarkerTexts[0], 0x50000));
    Put("files/e.dll",
        InfectDll(scx_test::CleanDll(24), 208, RemoverKrizConfig::kMarkerTexts[4], 0x50000));
    Put("files/clean.exe", clean);
    Put("files/clean.dll", Sized(cleanDll, 0x50000));
    Put("files/kit.exe", kitClean);
    const Bytes kitDll = Sized(scx_test::CleanDll(25), 0x50000);
    Put("files/kit.dll", kitDll);
    EXPECT_EQ(RunRemover(u"rmkriz", {u"C:\\files"}),
              "Log from Scourex (Win32/Kriz)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b.exe\tCleaned\n"
              "C:\\files\\c.exe\tCan't clean\n"
              "C:\\files\\clean.dll\tOK\n"
              "C:\\files\\clean.exe\tOK\n"
              "C:\\files\\d.dll\tDeleted\n"
              "C:\\files\\e.dll\tDeleted\n"
              "C:\\files\\kit.dll\tOK\n"
              "C:\\files\\kit.exe\tOK\n"
              "\n");
    EXPECT_EQ(Get("files/a.exe"), kit.healed);
    EXPECT_EQ(Get("files/b.exe"), mingw.healed);
    EXPECT_EQ(Get("files/c.exe"), reported.infected);
    EXPECT_FALSE(Exists("files/d.dll"));
    EXPECT_FALSE(Exists("files/e.dll"));
    EXPECT_EQ(Get("files/clean.exe"), clean);
    EXPECT_EQ(Get("files/clean.dll"), Sized(cleanDll, 0x50000));
    EXPECT_EQ(Get("files/kit.exe"), kitClean);
    EXPECT_EQ(Get("files/kit.dll"), kitDll);
    for (const Sample* healed : {&kit, &mingw}) {
        scx_test::PefileReads(healed->healed);
    }
}

TEST(Kriz, EdgeCases) {
    const Bytes program = scx_test::CleanProgram(25, 0x200);
    const Bytes dll = scx_test::CleanDll(26, 0x200);
    const Bytes small = Infect(program, Stub::Variant65).infected;
    const Bytes smallDll = InfectDll(dll, 160, RemoverKrizConfig::kMarkerTexts[2]);
    const struct {
        const char* name;
        Bytes file;
        int32_t status;
        uint32_t action;
    } cases[] = {
        {"a program of 4095 bytes", Sized(small, 4095), TaskStatusOk, RemoverActionNothing},
        {"a program of 4096 bytes", Sized(small, 4096), TaskStatusInfected, RemoverActionHeal},
        {"a DLL of 0x4FFFF bytes", Sized(smallDll, 0x4FFFF), TaskStatusOk, RemoverActionNothing},
        {"a DLL of 0x50000 bytes", Sized(smallDll, 0x50000), TaskStatusInfected,
         RemoverActionDelete},
        {"a marker at 209", Sized(InfectDll(dll, 209, RemoverKrizConfig::kMarkerTexts[1]), 0x50000),
         TaskStatusOk, RemoverActionEmulate},
        {"a marker at 159", Sized(InfectDll(dll, 159, RemoverKrizConfig::kMarkerTexts[3]), 0x50000),
         TaskStatusOk, RemoverActionEmulate},
        {"a jump of more than 16 bytes", Sized(Infect(program, Stub::Detour).infected, 4096),
         TaskStatusOk, RemoverActionEmulate},
        {"a clean kit program", Sized(program, 4096), TaskStatusOk, RemoverActionEmulate},
    };
    Engine engine(u"rmkriz");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.Scan(c.file);
        EXPECT_EQ(engine.status(), c.status);
        EXPECT_EQ(engine.action(), c.action);
    }
}

}  // namespace
