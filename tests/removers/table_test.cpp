// The table of removers: every row's names, the settings of the rows built so
// far, and the reset of a remover's record between two files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "removers/removers.h"
#include "tests/removers/fixture.h"
#include "tests/support/samples.h"
#include "win32/live.h"

namespace {

using scx_test::Narrow;

struct Names {
    const char* virusName;
    const char* shortId;
    const char* className;
};

constexpr Names kRows[] = {
    {"Win32/Parite", "rmparite", "RemoverParite"},
    {"Win32/Sality", "rmslt", "RemoverSality"},
    {"Win32/Vampiro", "rmvampir", "RemoverVampiro"},
    {"Win32/Elkern", "rmelkern", "RemoverElkern"},
    {"Win32/Kriz", "rmkriz", "RemoverKriz"},
    {"Win32/Magistr", "rmmagist", "RemoverMagistr"},
    {"Backdoor.Generic3.SVX", "rmbg3svx", "RemoverBDG3SVX"},
    {"I-Worm/Luder", "rmluder", "RemoverLuder"},
    {"Win32/Virut", "rmvirut", "RemoverVirut"},
    {"Win32/PEPatch.X", "rmpatchx", "RemoverPEPatchX"},
    {"Win32/Hezhi", "rmhezhi", "RemoverHezhi"},
    {"Win32/Alman", "rmalman", "RemoverAlman"},
    {"Win32/Prepender", "rmprepnd", "RemoverPrepender"},
    {"Win32/Tanatos", "rmtanat", "RemoverTanatos"},
    {"Win32/Mabezat", "rmmabez", "RemoverMabezat"},
    {"Win32/Gaelicum", "rmgael", "RemoverGaelicum"},
    {"Win32/Slugin", "rmslugin", "RemoverSlugin"},
    {"Win32/Downadup", "rmdndup", "RemoverDownadup"},
    {"Win95/Beast", "rmbeast", "RemoverBeast"},
    {"Win32/Expiro", "rmexpiro", "RemoverExpiro"},
    {"Win32/Dundun", "rmdundun", "RemoverDundun"},
    {"Win32/Agent", "rmagent", "RemoverAgent"},
    {"Packed.Protector.C", "rmprtctr", "RemoverProtector"},
};

TEST(RemoverTable, NamesOfEveryRowInOrder) {
    size_t count = 0;
    for (const RemoverTableRow* row = kRemoverTable; row->virusName != nullptr; ++row, ++count) {
        ASSERT_LT(count, std::size(kRows));
        EXPECT_EQ(Narrow(row->virusName), kRows[count].virusName);
        EXPECT_EQ(Narrow(row->shortId), kRows[count].shortId);
        EXPECT_STREQ(row->className, kRows[count].className);
        EXPECT_NE(row->entry, nullptr);
    }
    EXPECT_EQ(count, std::size(kRows));
    EXPECT_STREQ(GetDefaultRemover()->className, "RemoverProtector");
}

// The slots a descriptor has filled, by name; "stub" for the memory check
// that answers 0, "live" for the dialog program's check of the running system.
std::vector<std::string> Filled(const RemoverDescriptor& d) {
    using Check = uint32_t (*)(TRemover*);
    const Check live[] = {
        W32MemoryCheck::Agent,    W32MemoryCheck::Alman,    W32MemoryCheck::Downadup,
        W32MemoryCheck::Dundun,   W32MemoryCheck::Expiro,   W32MemoryCheck::Gaelicum,
        W32MemoryCheck::Hezhi,    W32MemoryCheck::Kriz,     W32MemoryCheck::Luder,
        W32MemoryCheck::Mabezat,  W32MemoryCheck::Parite,   W32MemoryCheck::PePatchX,
        W32MemoryCheck::Prepender, W32MemoryCheck::Bdg3Svx, W32MemoryCheck::Sality,
        W32MemoryCheck::Slugin,   W32MemoryCheck::Vampiro,  W32MemoryCheck::Virut,
    };
    std::vector<std::string> names;
    if (d.CheckMemory != nullptr) {
        names.push_back(d.CheckMemory == StubReturnZero<uint32_t, TRemover*> ? "stub"
                        : std::find(std::begin(live), std::end(live), d.CheckMemory) !=
                                std::end(live)
                            ? "live"
                            : "CheckMemory");
    }
    const std::pair<bool, const char*> slots[] = {
        {d.OnEntryReached != nullptr, "OnEntryReached"},
        {d.SetUpEmulator != nullptr, "SetUpEmulator"},
        {d.OnFileClassified != nullptr, "OnFileClassified"},
        {d.FilterArchiveMember != nullptr, "FilterArchiveMember"},
        {d.CheckEntryCode != nullptr, "CheckEntryCode"},
        {d.OnCpuEvent != nullptr, "OnCpuEvent"},
        {d.OnBreakpoint != nullptr, "OnBreakpoint"},
        {d.OnFault != nullptr, "OnFault"},
        {d.OnGuestStopped != nullptr, "OnGuestStopped"},
        {d.OnEmulationEnd != nullptr, "OnEmulationEnd"},
        {d.Heal != nullptr, "Heal"},
        {d.GetBootScript != nullptr, "GetBootScript"},
        {d.CheckDrivers32Value != nullptr, "CheckDrivers32Value"},
    };
    for (const auto& [filled, name] : slots) {
        if (filled) {
            names.push_back(name);
        }
    }
    return names;
}

struct Settings {
    const char16_t* shortId;
    uint32_t flags;
    uint32_t stepBudget;
    std::vector<std::string> slots;
    uint32_t size;
};

TEST(RemoverTable, SettingsOfTheBuiltRows) {
    using V = std::vector<std::string>;
    const Settings rows[] = {
        {u"rmslugin", 0, 0x800000, V{"live", "OnFileClassified", "Heal"},
         sizeof(RemoverSlugin::Record)},
        {u"rmdndup", 0x100000, 1, V{"live", "OnFileClassified", "Heal"}, sizeof(RemoverDescriptor)},
        {u"rmbeast", 0, 0x800000, V{"OnFileClassified", "Heal"}, sizeof(RemoverBeast::Record)},
        {u"rmagent", 0x80000, 0x800000, V{"live", "CheckDrivers32Value"},
         sizeof(RemoverDescriptor)},
        {u"rmpatchx", 0x1, 10, V{"live", "OnFileClassified", "CheckEntryCode", "Heal"},
         sizeof(RemoverPEPatchX::Record)},
        {u"rmgael", 0, 0x800000, V{"live", "OnFileClassified", "CheckEntryCode", "Heal"},
         sizeof(RemoverGaelicum::Record)},
        {u"rmexpiro", 0, 0x800000, V{"live", "OnFileClassified", "CheckEntryCode", "Heal"},
         sizeof(RemoverExpiro::Record)},
        {u"rmparite", 0x1, 0x800000, V{"live", "OnFileClassified", "CheckEntryCode", "Heal"},
         sizeof(RemoverParite::Record)},
        {u"rmmagist", 0x1, 0x1000,
         V{"stub", "OnFileClassified", "CheckEntryCode", "OnCpuEvent", "OnFault", "Heal"},
         sizeof(RemoverMagistr::Record)},
        {u"rmprepnd", 0x2, 0x80000000,
         V{"live", "SetUpEmulator", "OnFileClassified", "CheckEntryCode", "Heal"},
         sizeof(RemoverPrepender::Record)},
        {u"rmmabez", 0x1, 0x4000,
         V{"live", "OnFileClassified", "CheckEntryCode", "OnCpuEvent", "Heal"},
         sizeof(RemoverMabezat::Record)},
        {u"rmprtctr", 0, 0x800000, V{"OnFileClassified", "CheckEntryCode", "Heal"},
         sizeof(RemoverProtector::Record)},
        {u"rmslt", 0xF, 0x800000,
         V{"live", "SetUpEmulator", "OnFileClassified", "CheckEntryCode", "OnCpuEvent", "OnFault",
           "Heal"},
         sizeof(RemoverSality::Record)},
        // The Tanatos row installs the same remover.
        {u"rmtanat", 0xF, 0x800000,
         V{"live", "SetUpEmulator", "OnFileClassified", "CheckEntryCode", "OnCpuEvent", "OnFault",
           "Heal"},
         sizeof(RemoverSality::Record)},
        {u"rmkriz", 0x1, 0x800000, V{"live", "OnFileClassified", "Heal"},
         sizeof(RemoverKriz::Record)},
        {u"rmelkern", 0, 0x800000, V{"OnFileClassified", "CheckEntryCode", "OnFault", "Heal"},
         sizeof(RemoverElkern::Record)},
        {u"rmvampir", 0x2, 0x800000, V{"live", "OnFileClassified", "CheckEntryCode", "Heal"},
         sizeof(RemoverVampiro::Record)},
        {u"rmhezhi", 0x2, 0x30000,
         V{"live", "SetUpEmulator", "OnFileClassified", "CheckEntryCode", "OnFault", "Heal"},
         sizeof(RemoverHezhi::Record)},
        {u"rmalman", 0, 0x600000,
         V{"live", "OnEntryReached", "SetUpEmulator", "OnFileClassified", "CheckEntryCode",
           "OnCpuEvent", "Heal"},
         sizeof(RemoverAlman::Record)},
        {u"rmdundun", 0, 0x800000,
         V{"live", "OnEntryReached", "SetUpEmulator", "OnFileClassified", "CheckEntryCode", "Heal"},
         sizeof(RemoverDundun::Record)},
        {u"rmvirut", 0x7, 0x200000,
         V{"live", "SetUpEmulator", "OnFileClassified", "CheckEntryCode", "OnGuestStopped", "Heal"},
         sizeof(RemoverVirut::Record)},
    };
    for (const Settings& row : rows) {
        SCOPED_TRACE(Narrow(row.shortId));
        TRemoverEx run;
        ASSERT_EQ(scx_test::Row(row.shortId).entry(&run), kResultSuccess);
        const RemoverDescriptor& installed = *run.Descriptor();
        EXPECT_EQ(installed.flags, row.flags);
        EXPECT_EQ(installed.stepBudget, row.stepBudget);
        EXPECT_EQ(Filled(installed), row.slots);
        EXPECT_EQ(installed.size, row.size);
        EXPECT_EQ(installed.status, 0);
        EXPECT_EQ(installed.action, 0u);
    }
}

TEST(RemoverTable, TheDefaultRemoverEmulatesProgramsWithTheSharedCallback) {
    TRemoverEx run;
    ASSERT_EQ(GetDefaultRemover()->entry(&run), kResultSuccess);
    EXPECT_EQ(run.Descriptor()->OnFileClassified, RemoverShared::ClassifyPeForEmulation);
}

TEST(RemoverRecord, EveryFileStartsFromWhatInstallGave) {
    scx_test::Engine engine(u"rmslugin");
    const scx_test::Bytes host = scx_test::CleanProgram(3);
    engine.Scan(scx_test::SluginProgram(host));
    ASSERT_EQ(engine.action(), uint32_t(RemoverActionHeal));
    RemoverDescriptor* descriptor = engine.run().Descriptor();
    const auto* record = reinterpret_cast<const RemoverSlugin::Record*>(descriptor);
    EXPECT_NE(record->data.newSize, 0u);
    // A callback may put another function into a slot for the rest of a file.
    descriptor->Heal = nullptr;
    descriptor->OnFileClassified = nullptr;

    engine.Scan(host);
    EXPECT_EQ(engine.action(), uint32_t(RemoverActionNothing));
    const RemoverSlugin::Data zero{};
    EXPECT_EQ(std::memcmp(&record->data, &zero, sizeof zero), 0);
    EXPECT_EQ(descriptor->Heal, RemoverSlugin::Heal);
    EXPECT_EQ(descriptor->OnFileClassified, RemoverSlugin::OnFileClassified);
}

}  // namespace
