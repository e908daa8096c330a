// The removers' memory checks over an in-memory running system: what each
// probes, what it removes, terminates or rewrites, and what it answers.
#include <gtest/gtest.h>

#include <functional>

#include "native/crt.h"
#include "remover/engine.h"
#include "removers/removers.h"
#include "tests/win32/fake_live.h"

namespace {

using Effects = std::vector<std::string>;
constexpr uint32_t kActive = kRemoverActiveInMemory;

// The bytes a signature stands for, any byte as 0.
std::string Bytes(const char* signature) {
    std::string bytes;
    for (const char* at = signature; at[0] != 0 && at[1] != 0; at += 2) {
        const auto digit = [](char c) {
            return c == '-' ? 0 : c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        };
        bytes += static_cast<char>(digit(at[0]) * 16 + digit(at[1]));
    }
    return bytes;
}

std::string Le32(uint32_t value) {
    return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                       static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// A function at `address` whose first instruction (E8 or E9) reaches code
// matching `signature` 0x400 bytes further on.
void Patch(FakeLive::Memory* memory, uint64_t address, const char* signature,
           char opcode = '\xE9') {
    (*memory)[address] = opcode + Le32(0x400 - 5) + std::string(11, '\x90');
    (*memory)[address + 0x400] = Bytes(signature) + std::string(80, '\xCC');
}

// A file of `size` bytes carrying `signature` at `offset`.
std::string Sized(size_t size, size_t offset, const char* signature) {
    std::string file(size, 0);
    const std::string code = Bytes(signature);
    file.replace(offset, code.size(), code);
    return file;
}

// A program image in memory whose entry code matches `signature`.
FakeLive::Memory Program(uint64_t base, const char* signature) {
    std::string headers(0x400, 0);
    headers[0] = 'M';
    headers[1] = 'Z';
    headers.replace(0x3C, 4, Le32(0x80));
    headers.replace(0x80, 4, std::string("PE\0\0", 4));
    headers.replace(0x80 + 0x28, 4, Le32(0x1000));
    return {{base, headers}, {base + 0x1000, Bytes(signature) + std::string(128, '\xCC')}};
}

constexpr char kDndupCode[] = "558BECA1--------85C0743D56FF751883C004FF7514";
constexpr char kLuderCode[] = "FF15----400033D28AD48915----41008BC881E1FF000000890D----4100C1E1";
constexpr char kRun[] = "HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Run|";

struct Case {
    const char* name;
    uint32_t (*check)(TRemover*);
    std::function<void(FakeLive&)> setUp;
    uint32_t result;
    Effects effects;
    uint32_t word = 0;  // the engine's run-wide word afterwards
};

void RunCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLive fake;
        c.setUp(fake);
        const LiveSystem live = fake.Bind();
        TRemover engine;
        engine.liveSystem = &live;
        EXPECT_EQ(c.check(&engine), c.result);
        EXPECT_EQ(fake.effects, c.effects);
        EXPECT_EQ(engine.memoryCheckWord, c.word);
    }
}

TEST(MemoryChecks, NamedObjects) {
    RunCases({
        {"gaelicum",
         W32MemoryCheck::Gaelicum,
         [](FakeLive& f) { f.mutexes = {u"gaelicum"}; },
         kActive,
         {}},
        {"no gaelicum",
         W32MemoryCheck::Gaelicum,
         [](FakeLive& f) { f.events = {u"gaelicum"}; },
         0,
         {}},
        {"hezhi", W32MemoryCheck::Hezhi, [](FakeLive& f) { f.events = {u"DELPHI"}; }, kActive, {}},
        {"expiro 98",
         W32MemoryCheck::Expiro,
         [](FakeLive& f) { f.mutexes = {u"kkq-vx_mtx98"}; },
         kActive,
         {}},
        {"expiro 99",
         W32MemoryCheck::Expiro,
         [](FakeLive& f) { f.mutexes = {u"kkq-vx_mtx99"}; },
         0,
         {}},
        {"virut event",
         W32MemoryCheck::Virut,
         [](FakeLive& f) { f.events = {u"VevTT"}; },
         kActive,
         {}},
        {"virut patched",
         W32MemoryCheck::Virut,
         [](FakeLive& f) {
             f.exports["ntdll.dll!NtCreateFile"] = 0x7000;
             Patch(&f.own, 0x7000, "B82500000060918B4424308B500866813A06027344");
         },
         kActive,
         {}},
        {"virut clean",
         W32MemoryCheck::Virut,
         [](FakeLive& f) {
             f.exports["ntdll.dll!NtCreateFile"] = 0x7000;
             f.own[0x7000] = std::string(16, '\x90');
         },
         0,
         {}},
    });
}

TEST(MemoryChecks, PatchedSystemFunctions) {
    constexpr char kCreateProcess[] =
        "558BEC81C404F0FFFF5083C4E8535657E8CBE4FFFF8BF88D85EBEFFFFF33C9BA00100000";
    constexpr char kOpenKey[] = "558BEC81C404F0FFFF5083C4FC53568B7510BB--------8B46080FB708";
    RunCases({
        // Agent only remembers what it saw.
        {"agent CreateProcessW",
         W32MemoryCheck::Agent,
         [&](FakeLive& f) {
             f.exports["kernel32.dll!CreateProcessW"] = 0x5000;
             Patch(&f.own, 0x5000, kCreateProcess, '\xE8');
         },
         0,
         {},
         1},
        {"agent NtOpenKey",
         W32MemoryCheck::Agent,
         [&](FakeLive& f) {
             f.exports["kernel32.dll!CreateProcessW"] = 0x5000;
             f.own[0x5000] = std::string(16, '\x90');
             f.exports["ntdll.dll!NtOpenKey"] = 0x6000;
             Patch(&f.own, 0x6000, kOpenKey);
         },
         0,
         {},
         1},
        {"agent target unreadable",
         W32MemoryCheck::Agent,
         [&](FakeLive& f) {
             f.exports["kernel32.dll!CreateProcessW"] = 0x5000;
             Patch(&f.own, 0x5000, kCreateProcess);
             f.own.erase(0x5400);
         },
         0,
         {},
         0},
        {"downadup",
         W32MemoryCheck::Downadup,
         [](FakeLive& f) {
             f.exports["ntdll.dll!NtQueryInformationProcess"] = 0x9000;
             FakeLive::Process clean{4, u"a.exe", 0, {{0x9000, std::string(16, '\x90')}}};
             FakeLive::Process worm{5, u"svchost.exe", 0, {}};
             Patch(&worm.memory, 0x9000, kDndupCode, '\xE8');
             f.processes = {clean, worm};
         },
         kActive,
         {}},
        {"downadup short target",
         W32MemoryCheck::Downadup,
         [](FakeLive& f) {
             f.exports["ntdll.dll!NtQueryInformationProcess"] = 0x9000;
             FakeLive::Process worm{5, u"svchost.exe", 0, {}};
             Patch(&worm.memory, 0x9000, kDndupCode);
             worm.memory[0x9400].resize(79);
             f.processes = {worm};
         },
         0,
         {}},
    });
}

TEST(MemoryChecks, Processes) {
    RunCases({
        {"luder ended",
         W32MemoryCheck::Luder,
         [](FakeLive& f) {
             f.processes = {{3, u"x.exe", 0x400000, Program(0x400000, "C3")},
                            {9, u"luder.exe", 0x400000, Program(0x400000, kLuderCode)}};
         },
         0,
         {"terminate 9 3"},
         9},
        {"luder holds on",
         W32MemoryCheck::Luder,
         [](FakeLive& f) {
             f.processes = {{9, u"luder.exe", 0x400000, Program(0x400000, kLuderCode)}};
             f.processes[0].terminateError = 5;
         },
         kActive,
         {"terminate 9 3"},
         9},
        {"dundun",
         W32MemoryCheck::Dundun,
         [](FakeLive& f) {
             f.windows[u"Progman|Program Manager"] = 12;
             f.processes = {{12, u"explorer.exe", 0, {{0x10000, "\xEA"}}}};
         },
         kActive,
         {}},
        {"dundun without a shell", W32MemoryCheck::Dundun, [](FakeLive&) {}, 0, {}},
        {"mabezat",
         W32MemoryCheck::Mabezat,
         [](FakeLive& f) {
             f.processes = {{21, u"C:\\x\\TAZEBAMA.DL_", 0, {}}};
             f.files[u"C:\\Documents and Settings\\tazebama.dll"] = Sized(
                 0x8000, 4096, "C3558BEC81EC34030000535657E81809000033DBC745E4C8AF0000891DD45600");
         },
         0,
         {"terminate 21 3", "delete C:\\Documents and Settings\\tazebama.dll"}},
        // Without a process walk nothing is known to have ended.
        {"mabezat without a walk",
         W32MemoryCheck::Mabezat,
         [](FakeLive& f) { f.canWalk = false; },
         kActive,
         {}},
    });
}

TEST(MemoryChecks, DroppedFiles) {
    constexpr char kDriver4200[] =
        "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D102C010089";
    constexpr char kDriver4300[] =
        "558BEC518365FC00837D1000763D8B450C53568B75082BC6578B3D902B010089";
    RunCases({
        {"alman driver",
         W32MemoryCheck::Alman,
         [&](FakeLive& f) {
             f.files[u"C:\\WINDOWS\\system32\\drivers\\IsDrv118.sys"] =
                 Sized(0x4200, 1152, kDriver4200);
         },
         kActive,
         {"remove service IsDrv118", "delete C:\\WINDOWS\\system32\\drivers\\IsDrv118.sys"}},
        {"alman other size's code",
         W32MemoryCheck::Alman,
         [&](FakeLive& f) {
             f.files[u"C:\\WINDOWS\\system32\\drivers\\nvmini.sys"] =
                 Sized(0x4200, 1152, kDriver4300);
         },
         0,
         {}},
        {"alman mutex and a linkinfo in use",
         W32MemoryCheck::Alman,
         [](FakeLive& f) {
             f.mutexes = {u"PNP#DMUTEX#1#DL5"};
             f.files[u"C:\\WINDOWS\\linkinfo.dll"] =
                 Sized(0xB600, 1024, "FF7424086800BF0010FF74240CE85643");
             f.deleteErrors[u"C:\\WINDOWS\\linkinfo.dll"] = 32;
         },
         kActive,
         {"delete failed C:\\WINDOWS\\linkinfo.dll"}},
        {"sality",
         W32MemoryCheck::Sality,
         [](FakeLive& f) {
             f.files[u"C:\\WINDOWS\\system32\\olemdb32.dll"] = Sized(
                 81920, 0xB000, "80DE00104D5A90000300000004000000FFFF0000B80000000000000040000000");
         },
         0,
         {"remove service MCIDRV_2600_6_0", "delete C:\\WINDOWS\\system32\\olemdb32.dll"}},
        {"sality mutex",
         W32MemoryCheck::Sality,
         [](FakeLive& f) { f.mutexes = {u"Op1mutx9"}; },
         kActive,
         {"remove service MCIDRV_2600_6_0"}},
        {"slugin nothing", W32MemoryCheck::Slugin, [](FakeLive&) {}, 0, {}},
        {"slugin deletes",
         W32MemoryCheck::Slugin,
         [](FakeLive& f) { f.files[u"C:\\WINDOWS\\ws2help.dll"] = "x"; },
         0,
         {"delete C:\\WINDOWS\\ws2help.dll"}},
        {"slugin in use",
         W32MemoryCheck::Slugin,
         [](FakeLive& f) { f.deleteErrors[u"C:\\WINDOWS\\explorer.exe.local"] = 32; },
         kActive,
         {"delete failed C:\\WINDOWS\\explorer.exe.local"}},
        {"kriz clean",
         W32MemoryCheck::Kriz,
         [](FakeLive& f) { f.files[u"C:\\WINDOWS\\system32\\KRIZED6.DLL"] = "x"; },
         0,
         {"delete C:\\WINDOWS\\system32\\KRIZED6.DLL"}},
        {"kriz infected kernel32",
         W32MemoryCheck::Kriz,
         [](FakeLive& f) {
             f.libraryExports["C:\\WINDOWS\\system32\\Kernel32.dll!CopyFileA"] =
                 Bytes("B000EB3AB001EB36B002EB32B003EB2E");
         },
         kActive,
         {}},
        {"prepender",
         W32MemoryCheck::Prepender,
         [](FakeLive& f) {
             f.files[u"C:\\WINDOWS\\rundl132.exe"] = "MZ";
             f.values[u"HKCU|Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows|Load"] =
                 u"c:\\windows\\RUNDL132.EXE";
             f.values[u"HKLM|Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows|Load"] =
                 u"C:\\other.exe";
             f.files[u"C:\\WINDOWS\\system32\\jkkjk.dll"] = Sized(
                 31576, 2224, "5E2A54B2DC3C5432D62A5027D42A5437DA2850A3542AD477D8285472D63A5472");
         },
         0,
         {"set HKCU|Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows|Load=",
          "delete C:\\WINDOWS\\system32\\jkkjk.dll"}},
        {"prepender xcdeb",
         W32MemoryCheck::Prepender,
         [](FakeLive& f) { f.keys = {u"HKCR|xcdeb"}; },
         kActive,
         {}},
    });
}

TEST(MemoryChecks, RegistryValues) {
    std::string patchx(0x200, 0);
    patchx.replace(0, 2, "MZ");
    patchx.replace(0x3C, 4, Le32(12));
    patchx.replace(12 + 0x28, 4, Le32(0x154));
    RunCases({
        {"parite",
         W32MemoryCheck::Parite,
         [](FakeLive& f) {
             f.values[u"HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Explorer|PINF"] =
                 u"01C:\\p.exe";
             f.files[u"C:\\p.exe"] = "x";
         },
         0,
         {"remove value HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Explorer|PINF",
          "delete C:\\p.exe"}},
        // A value of two characters names no file.
        {"parite short",
         W32MemoryCheck::Parite,
         [](FakeLive& f) {
             f.values[u"HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Explorer|PINF"] = u"01";
         },
         0,
         {"remove value HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Explorer|PINF"}},
        {"parite in use",
         W32MemoryCheck::Parite,
         [](FakeLive& f) {
             f.values[u"HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Explorer|PINF"] =
                 u"01C:\\p.exe";
             f.deleteErrors[u"C:\\p.exe"] = 5;
         },
         kActive,
         {"remove value HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Explorer|PINF",
          "delete failed C:\\p.exe"}},
        {"patchx",
         W32MemoryCheck::PePatchX,
         [&](FakeLive& f) {
             f.keys = {u"HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Run"};
             f.values[u"HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Run|a"] = u"C:\\a.exe";
             f.values[u"HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Run|b"] = u"C:\\b.exe";
             f.values[u"HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Run|c"] = u"C:\\c.exe";
             f.files[u"C:\\a.exe"] = patchx;
             f.files[u"C:\\b.exe"] = patchx;
             f.files[u"C:\\c.exe"] = "MZ";
         },
         kActive,
         {"delete at restart C:\\a.exe", std::string("remove value ") + kRun + "a",
          "delete at restart C:\\b.exe", std::string("remove value ") + kRun + "b"}},
        {"vampiro",
         W32MemoryCheck::Vampiro,
         [](FakeLive& f) {
             f.values[u"HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Run|Vampiro"] =
                 u"\"C:\\v dir\\v.exe\" -hidden";
             f.processes = {{30, u"V.EXE", 0, {}}};
             f.files[u"C:\\v dir\\v.exe"] = "x";
         },
         0,
         {std::string("remove value ") + kRun + "Vampiro", "terminate 30 3", "delay 500",
          "delete C:\\v dir\\v.exe"}},
        {"vampiro gone",
         W32MemoryCheck::Vampiro,
         [](FakeLive& f) {
             f.values[u"HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Run|Vampiro"] =
                 u"C:\\v.exe";
         },
         0,
         {std::string("remove value ") + kRun + "Vampiro", "delay 500"}},
        {"vampiro without a walk",
         W32MemoryCheck::Vampiro,
         [](FakeLive& f) {
             f.values[u"HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Run|Vampiro"] =
                 u"C:\\v.exe";
             f.canWalk = false;
         },
         50,
         {std::string("remove value ") + kRun + "Vampiro", "delay 500"}},
        {"vampiro absent", W32MemoryCheck::Vampiro, [](FakeLive&) {}, 0, {}},
    });
}

TEST(MemoryChecks, Bdg3SvxReadsEveryPartGuarded) {
    constexpr uint64_t kBase = 0x2B8D0000;
    constexpr char kCode[] = "5589E5FF2541B78E2BE80731010084C00F854EFAFFFFE959FEFFFF83F8020F85";
    std::string headers(64, 0);
    headers.replace(0x3C, 4, Le32(0x80));
    RunCases({
        {"loaded",
         W32MemoryCheck::Bdg3Svx,
         [&](FakeLive& f) {
             f.own[kBase] = headers;
             f.own[kBase + 0x80] = std::string(0x28, 0) + Le32(0x2000);
             f.own[kBase + 0x2000] = Bytes(kCode);
         },
         kActive,
         {},
         1},
        {"header unreadable",
         W32MemoryCheck::Bdg3Svx,
         [&](FakeLive& f) { f.own[kBase] = headers; },
         0,
         {},
         0},
        {"entry short",
         W32MemoryCheck::Bdg3Svx,
         [&](FakeLive& f) {
             f.own[kBase] = headers;
             f.own[kBase + 0x80] = std::string(0x28, 0) + Le32(0x2000);
             f.own[kBase + 0x2000] = Bytes(kCode).substr(0, 31);
         },
         0,
         {},
         0},
    });
}

TEST(MemoryChecks, NothingWithoutALiveSystem) {
    for (auto check : {W32MemoryCheck::Agent, W32MemoryCheck::Alman, W32MemoryCheck::Downadup,
                       W32MemoryCheck::Dundun, W32MemoryCheck::Expiro, W32MemoryCheck::Gaelicum,
                       W32MemoryCheck::Hezhi, W32MemoryCheck::Kriz, W32MemoryCheck::Luder,
                       W32MemoryCheck::Mabezat, W32MemoryCheck::Parite, W32MemoryCheck::PePatchX,
                       W32MemoryCheck::Prepender, W32MemoryCheck::Bdg3Svx, W32MemoryCheck::Sality,
                       W32MemoryCheck::Slugin, W32MemoryCheck::Vampiro, W32MemoryCheck::Virut}) {
        TRemover engine;
        EXPECT_EQ(check(&engine), 0u);
    }
}

TEST(ProcessTermination, AnswersWhetherTheProcessWasEnded) {
    FakeLive fake;
    const LiveSystem live = fake.Bind();
    EXPECT_EQ(W32TerminateProcessByName(live, u"C:\\gone.exe"), 0u);
    fake.processes = {{8, u"C:\\dir\\Held.exe", 0, {}}};
    fake.processes[0].terminateError = 5;
    EXPECT_EQ(W32TerminateProcessByName(live, u"held.exe"), 5u);
    fake.canWalk = false;
    EXPECT_EQ(W32TerminateProcessByName(live, u"held.exe"), 50u);
    EXPECT_EQ(fake.effects, (Effects{"terminate 8 3"}));
}

TEST(BootScript, TheDialogFormAsksTheNextLogonToEmptyAppInitDlls) {
    FakeLive fake;
    const LiveSystem live = fake.Bind();
    TRemover engine;
    engine.liveSystem = &live;
    EXPECT_STREQ(GetBootScriptW32(&engine), "[ScanFiles]\nVirusName=%VirusName%\n<windir>\n");
    EXPECT_EQ(fake.effects,
              (Effects{"set HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce|"
                       "RemoverPostRebootAction=reg ADD \"HKLM\\SOFTWARE\\Microsoft\\Windows "
                       "NT\\CurrentVersion\\Windows\" /v AppInit_DLLs /t REG_SZ /d \"\" /f"}));
}

}  // namespace

namespace {

TEST(MemoryChecks, AgentsFindingMakesItsDrivers32RepairImmediate) {
    TRemover engine;
    const uint32_t later = RemoverAgent::CheckDrivers32Value(&engine, u"midi1", u"evil.drv");
    engine.memoryCheckWord = 1;
    const uint32_t now = RemoverAgent::CheckDrivers32Value(&engine, u"midi1", u"evil.drv");
    engine.memoryCheckWord = 0;
    engine.postLogon = true;
    EXPECT_EQ(now, RemoverAgent::CheckDrivers32Value(&engine, u"midi1", u"evil.drv"));
    EXPECT_NE(now, later);
    // The slot the dialog program needs the engine for.
    const RemoverGetBootScript slot = GetBootScriptW32;
    EXPECT_NE(slot, nullptr);
}

}  // namespace
