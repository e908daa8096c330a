// Dundun: the stand-in virus in its two appended sections calls
// LoadLibraryA("user32.dll"), which returns to code whose tail pushes the
// host entry; the heal drops both sections.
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

struct DundunStub {
    uint32_t bodySize = 0x1300;
    const char* library = "user32.dll";
    int32_t entryShift = 0;  // added to the host entry the tail pushes
};

Bytes DundunSample(const Bytes& host, const DundunStub& stub = {}) {
    Bytes sample = host;
    const uint32_t body = scx_test::NextSectionAddress(sample);
    const std::string source =
        "bits 32\norg " + std::to_string(body) +
        "\n"
        "push library\n"
        "call [" +
        std::to_string(scx_test::ImportSlot(sample, "LoadLibraryA")) +
        "]\n"
        "after:\n"
        "times 378 - ($ - after) db 0x90\n"
        "db 0xE8,0x66,0x04,0,0,0x8D,0x5D,0xDF,0x53,0x6A,0x06,0xFF,0x75,0xA9,0xE8,0xB0,0x04,0,0,"
        "0x83,0xC4,0x74,0x33,0xC0,0x64,0x8F,0x00,0x83,0xC4,0x04,0x61,0x68\n"
        "dd " +
        std::to_string(scx_test::EntryAddress(host) + stub.entryShift) +
        "\n"
        "ret\n"
        "library: db '" +
        stub.library + "', 0\n";
    const Bytes code = scx_test::Assemble(source);
    scx_test::AddSection(sample, ".dun", code, 0xE0000020, stub.bodySize);
    scx_test::AddSection(sample, ".dun2", Bytes(0x100, 0x5A), 0xE0000040, 0);
    scx_test::SetOptionalField(sample, scx_test::kOptionalEntryPoint,
                               body - scx_test::ImageBaseOf(sample));
    return sample;
}

Bytes KitHost() {
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x400, 0xC3));
    image.imports = {{"kernel32.dll", {"LoadLibraryA", "ExitProcess"}}};
    // Room in the headers for two more section headers.
    image.lfanew = 0x40;
    return scx_test::BuildPe(image);
}

TEST_F(RemoverRun, DundunDropsBothSections) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const Bytes kitHost = KitHost();
    Put("files/a.exe", DundunSample(host));
    Put("files/b_kit.exe", DundunSample(kitHost, {.bodySize = 0x1400}));
    Put("files/c_clean.exe", host);
    Put("files/d_kit.exe", kitHost);
    EXPECT_EQ(RunRemover(u"rmdundun", {u"C:\\files"}),
              "Log from Scourex (Win32/Dundun)\n\n"
              "C:\\files\\a.exe\tCleaned\n"
              "C:\\files\\b_kit.exe\tCleaned\n"
              "C:\\files\\c_clean.exe\tOK\n"
              "C:\\files\\d_kit.exe\tOK\n"
              "\n");
    EXPECT_EQ(scx_test::Differences(Get("files/a.exe"), host), "");
    EXPECT_EQ(scx_test::Differences(Get("files/b_kit.exe"), kitHost), "");
    EXPECT_EQ(scx_test::Differences(Get("files/c_clean.exe"), host), "");
    EXPECT_EQ(scx_test::Differences(Get("files/d_kit.exe"), kitHost), "");
    scx_test::PefileReads(Get("files/a.exe"));
}

TEST(Dundun, WhatGivesAVerdict) {
    const Bytes host = scx_test::MingwHost("host.exe");
    const struct {
        const char* name;
        DundunStub stub;
        int32_t status;
    } cases[] = {
        {"a body of 0x12FF bytes", {.bodySize = 0x12FF}, TaskStatusOk},
        {"a body of 0x1300 bytes", {.bodySize = 0x1300}, TaskStatusInfected},
        {"a body of 0x1400 bytes", {.bodySize = 0x1400}, TaskStatusInfected},
        {"a body of 0x1401 bytes", {.bodySize = 0x1401}, TaskStatusOk},
        {"USER32.DLL", {.library = "USER32.DLL"}, TaskStatusOk},
        // Once both sections are gone an entry there would lead nowhere.
        {"a host entry in the body", {.entryShift = 0xA000}, TaskStatusCantClean},
        {"a host entry in the last section", {.entryShift = 0xC000}, TaskStatusCantClean},
        {"a host entry before the image", {.entryShift = -0x2000}, TaskStatusCantClean},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sample = DundunSample(host, c.stub);
        Engine engine(u"rmdundun");
        engine.Scan(sample);
        EXPECT_EQ(engine.status(), c.status);
        if (c.status == TaskStatusInfected) {
            EXPECT_EQ(engine.Heal(), kResultSuccess);
            EXPECT_EQ(scx_test::Differences(engine.healed, host), "");
            const Bytes healed = engine.healed;
            engine.Scan(healed);
            EXPECT_EQ(engine.status(), TaskStatusOk);
        }
    }
}

}  // namespace
