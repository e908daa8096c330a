// Slugin: the entry code, the trailer's checks, the saved bytes copied back
// and the file cut, and the virus's own DLL.
#include <gtest/gtest.h>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/support/samples.h"

namespace {

using scx_test::Bytes;
using scx_test::Engine;
using scx_test::RemoverRun;

TEST(Slugin, HealedFilesEqualTheirHosts) {
    const Bytes program = scx_test::CleanProgram(5);
    const Bytes dll = scx_test::CleanDll(6);
    const struct {
        const char* name;
        Bytes host;
        Bytes sample;
    } cases[] = {
        {"program", program, scx_test::SluginProgram(program)},
        {"dll", dll, scx_test::SluginInfectedDll(dll)},
        {"program, 4096 saved bytes", scx_test::CleanProgram(7, 0x1800),
         scx_test::SluginProgram(scx_test::CleanProgram(7, 0x1800), 4096)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(u"rmslugin");
        engine.Scan(c.sample);
        EXPECT_EQ(engine.status(), TaskStatusInfected);
        ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
        EXPECT_EQ(engine.Heal(), kResultSuccess);
        EXPECT_EQ(engine.healed, c.host);
    }
}

TEST(Slugin, WhatTheTrailerMustHold) {
    const Bytes host = scx_test::CleanProgram(8, 0x1800);
    const struct {
        const char* name;
        uint32_t savedCount;
        void (*change)(Bytes& sample, size_t hostSize);
        uint32_t action;
    } cases[] = {
        {"4097 saved bytes", 4097, nullptr, RemoverActionNothing},
        {"another image base",
         64,
         [](Bytes& s, size_t) { scx_test::Put32(s, s.size() - 128 + 0, 0x500000); },
         RemoverActionNothing},
        {"another entry point",
         64,
         [](Bytes& s, size_t) {
             scx_test::Put32(s, s.size() - 128 + 4, scx_test::Get32(s, s.size() - 124) + 1);
         },
         RemoverActionNothing},
        {"no MZ where the host ended",
         64,
         [](Bytes& s, size_t end) { scx_test::Put16(s, end, 0x5A4E); },
         RemoverActionNothing},
        {"saved bytes past the end",
         64,
         [](Bytes& s, size_t) {
             scx_test::Put32(s, s.size() - 104, static_cast<uint32_t>(s.size() - 63));
         },
         RemoverActionNothing},
        {"a saved bytes offset that wraps",
         64,
         [](Bytes& s, size_t) { scx_test::Put32(s, s.size() - 104, 0xFFFFFFF0); },
         RemoverActionNothing},
        {"no entry code",
         64,
         [](Bytes& s, size_t) { s[scx_test::EntryFileOffset(s)] = 0x90; },
         RemoverActionNothing},
        {"everything in place", 64, nullptr, RemoverActionHeal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sample = scx_test::SluginProgram(host, c.savedCount);
        if (c.change != nullptr) {
            c.change(sample, host.size());
        }
        Engine engine(u"rmslugin");
        engine.Scan(sample);
        EXPECT_EQ(engine.action(), c.action);
    }
}

TEST(Slugin, TheVirusDllIsDeletedByItsSizeAndPattern) {
    const Bytes dll = scx_test::SluginDroppedDll();
    Engine engine(u"rmslugin");
    engine.Scan(dll);
    EXPECT_EQ(engine.status(), TaskStatusInfected);
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionDelete));

    Bytes longer = dll;
    longer.push_back(0);
    engine.Scan(longer);
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));
    Bytes changed = dll;
    changed[86384 + 63] ^= 1;
    engine.Scan(changed);
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));
}

TEST(Slugin, CleanFilesAreLeftAlone) {
    Engine engine(u"rmslugin");
    for (const Bytes& clean : {scx_test::CleanProgram(9), scx_test::CleanDll(10),
                               scx_test::MingwHost("host.exe"), scx_test::MingwHost("host_dll.dll"),
                               scx_test::CleanDocument(), Bytes{'M', 'Z'}}) {
        engine.Scan(clean);
        EXPECT_EQ(engine.status(), TaskStatusOk);
        EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));
    }
}

TEST_F(RemoverRun, SluginCleansProgramsAndDeletesItsDll) {
    const Bytes host = scx_test::CleanProgram(11);
    const Bytes clean = scx_test::CleanProgram(12);
    Put("files/host.exe", scx_test::SluginProgram(host));
    Put("files/clean.exe", clean);
    Put("files/sub/plugin.dll", scx_test::SluginDroppedDll());
    EXPECT_EQ(RunRemover(u"rmslugin", {u"C:\\files"}),
              "Log from Scourex (Win32/Slugin)\n\n"
              "C:\\files\\host.exe\tCleaned\n"
              "C:\\files\\sub\\plugin.dll\tDeleted\n"
              "\n");
    EXPECT_EQ(Get("files/host.exe"), host);
    EXPECT_EQ(Get("files/clean.exe"), clean);
    EXPECT_FALSE(Exists("files/sub/plugin.dll"));
}

}  // namespace
