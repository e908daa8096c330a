// The loader handlers on the harness in every form: a mingw-w64 DLL loaded
// and resolved export by export against pefile's reading of it, the API-name
// guard, GetModuleHandleEx's counts, GetModuleFileName, the native forms, the
// trace and lookup events, and the routines that go on in the images' code.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/api_layout.h"
#include "machine/dispatch.h"
#include "machine/host.h"
#include "machine/loader.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

constexpr char kDllPath[] = "C:\\test\\loader_dll.dll";
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusDllNotFound = 0xC0000135;
constexpr uint32_t kStatusEntrypointNotFound = 0xC0000139;
constexpr uint64_t kZeroFlag = 0x40;

struct Export {
    uint32_t ordinal;
    uint32_t rva;
    std::string name;       // "-" when unnamed
    std::string forwarder;  // "-" when none
};

std::vector<Export> Exports(const std::string& path) {
    std::vector<Export> exports;
    for (const std::string& line : PeTree(path)) {
        std::istringstream in(line);
        std::string kind;
        Export e;
        in >> kind >> std::hex >> e.ordinal >> e.rva >> e.name >> e.forwarder;
        if (kind == "export")
            exports.push_back(e);
    }
    return exports;
}

struct Loader : ::testing::TestWithParam<Form> {
    // The file's bytes outlive the machine that borrows them.
    Bytes dll = ReadHostFile(LoaderFixture(GetParam(), "loader_dll"));
    Harness h{GetParam()};

    void SetUp() override {
        ASSERT_FALSE(dll.empty());
        ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\test", false), STATUS_SUCCESS);
        ASSERT_EQ(EmuVfsAddMemoryFile(h.machine, kDllPath, nullptr, dll.data(), dll.size(),
                                      dll.size(), 0),
                  STATUS_SUCCESS);
    }

    EmuModule& Slot(uint32_t number) { return h.process->modules->slots[number]; }
    uint64_t Kernel32() { return Slot(kApiModuleKernel32).imageBase; }
    uint64_t Ntdll() { return Slot(kApiModuleNtdll).imageBase; }
    uint64_t RowAddress(uint64_t base, ApiId id) {
        const ApiRow* row = ApiRowOf(id);
        return base + (h.Wide() ? row->rva_x64 : row->rva_x86);
    }
    uint64_t Load(const char* name) {
        EXPECT_EQ(h.Call("kernel32.dll", "LoadLibraryA", {h.Text(name)}), 0) << name;
        return h.Rax();
    }
    uint64_t ProcAddress(uint64_t module, uint64_t nameOrOrdinal) {
        EXPECT_EQ(h.Call("kernel32.dll", "GetProcAddress", {module, nameOrOrdinal}), 0);
        EXPECT_EQ((h.Cpu()->rflags & kZeroFlag) != 0, h.Rax() == 0) << "ZF marks a failure";
        return h.Rax();
    }
    EmuModule* Module(uint64_t base) {
        for (EmuModule& module : h.process->modules->slots)
            if (module.loadCount && module.imageBase == base)
                return &module;
        return nullptr;
    }
    // A UNICODE_STRING (ANSI_STRING with `narrow`) in the scratch pages.
    uint64_t CountedString(uint16_t length, uint16_t maximum, uint64_t buffer) {
        const uint64_t at = h.Room(16);
        h.Poke(at, {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                    static_cast<uint8_t>(maximum), static_cast<uint8_t>(maximum >> 8)});
        h.PokePointer(at + (h.Wide() ? 8 : 4), buffer);
        return at;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Loader, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Loader, AMingwDllLoadsAndEveryExportResolvesAsPefileReadsIt) {
    const uint64_t base = Load(kDllPath);
    ASSERT_NE(base, 0u);
    // The DLL's entry is called through ntdll's DLL-entry routine.
    EXPECT_EQ(h.Cpu()->rip, Ntdll() + (h.Wide() ? kApiRvaX64Ntdll_FourthRoutine
                                                : kApiRvaX86Ntdll_FourthRoutine));
    EXPECT_EQ(h.Cpu()->gpr[kCpuRcx], base);
    EXPECT_FALSE(h.Carry());
    EXPECT_NE(Slot(kApiModuleWininet).loadCount, 0u) << "dependencies of a library not built in";
    const uint64_t heapAlloc = ProcAddress(Ntdll(), h.Text("RtlAllocateHeap"));
    const auto exports = Exports(LoaderFixture(GetParam(), "loader_dll"));
    ASSERT_EQ(exports.size(), 5u);
    for (const Export& e : exports) {
        const uint64_t expected = e.forwarder == "-" ? base + e.rva : heapAlloc;
        EXPECT_EQ(ProcAddress(base, e.ordinal), expected) << "ordinal " << e.ordinal;
        EXPECT_EQ(h.Cpu()->gpr[kCpuRcx], expected) << "RCX = RAX after a lookup";
        if (e.name != "-") {
            EXPECT_EQ(ProcAddress(base, h.Text(e.name)), expected) << e.name;
        }
    }
    // A second load counts and calls no entry again.
    EXPECT_EQ(Load("loader_dll"), base);
    EXPECT_EQ(Module(base)->loadCount, 2u);
}

TEST_P(Loader, BuiltinNamesFullPathsAndDataFiles) {
    EXPECT_EQ(Load("KERNEL32"), Kernel32());
    EXPECT_EQ(Load(Slot(kApiModuleKernel32).path), Kernel32());
    // Mapped only: no entry call (RIP right after the stub's trap), no
    // dependencies.
    ASSERT_EQ(h.Call("kernel32.dll", "LoadLibraryExA", {h.Text(kDllPath), 0, 1}), 0);
    const uint64_t base = h.Rax();
    ASSERT_NE(base, 0u);
    EXPECT_EQ(h.Cpu()->rip,
              RowAddress(Kernel32(), kApiKernel32_LoadLibraryExA) + kApiTrapMarkerOffset + 6);
    EXPECT_TRUE(Module(base)->flags & kModuleMapOnly);
    EXPECT_EQ(Slot(kApiModuleWininet).loadCount, 0u);
    // As a data file: an odd handle no module record knows.
    ASSERT_EQ(h.Call("kernel32.dll", "LoadLibraryExA", {h.Text(kDllPath), 0, 2}), 0);
    const uint64_t data = h.Rax();
    EXPECT_EQ(data & 1, 1u);
    EXPECT_EQ(h.Peek(data & ~1ull, 2), (Bytes{'M', 'Z'}));
    EXPECT_EQ(ProcAddress(data, h.Text("first_export")), 0u);
    EXPECT_EQ(h.LastError(), 126u);
    EXPECT_EQ(h.Cpu()->gpr[kCpuRcx], Ntdll()) << "as the call's start set it";
    EXPECT_EQ(ProcAddress(data - 1, h.Text("first_export")), 0u);
}

TEST_P(Loader, AnApiNameRightAfterABuiltinLibraryFails) {
    // Each name is used once: a load that gets a substitute leaves its file.
    EXPECT_NE(Load("ExitThread"), 0u) << "no built-in library remembered yet";
    ASSERT_EQ(Load("kernel32.dll"), Kernel32());
    EXPECT_EQ(Load("GetProcAddress"), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    // A failed call keeps what was remembered.
    EXPECT_EQ(Load("SbieDll.dll"), 0u);
    EXPECT_EQ(Load("CreateFileA"), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    EXPECT_EQ(Load("createfilea"), Load("createfilea.dll")) << "exact and case-sensitive";
    // A library not built in forgets; a library the file system lacks still
    // gets a substitute.
    EXPECT_NE(Load("nosuchlib"), 0u);
    EXPECT_NE(Load("GetTickCount"), 0u);
    ASSERT_EQ(Load("user32.dll"), Slot(kApiModuleUser32).imageBase);
    EXPECT_EQ(Load("MessageBoxA"), 0u);
    EXPECT_NE(Load("Sleep"), 0u) << "compared with user32's rows only";
}

TEST_P(Loader, GetProcAddressEdges) {
    const uint64_t kernel32 = Kernel32();
    EXPECT_EQ(ProcAddress(kernel32, 0), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(h.Cpu()->gpr[kCpuRcx], 0u);
    EXPECT_EQ(ProcAddress(kernel32 + 0x1000, h.Text("Sleep")), 0u);
    EXPECT_EQ(h.LastError(), 126u);
    // A name the built-in library lacks: no stub, 127.
    EXPECT_EQ(ProcAddress(kernel32, h.Text("NoSuchExport")), 0u);
    EXPECT_EQ(h.LastError(), 127u);
    EXPECT_EQ(ProcAddress(kernel32, h.Text("")), 0u);
    EXPECT_EQ(h.LastError(), 127u);
    EXPECT_EQ(ProcAddress(kernel32, 0xFFFF), 0u);
    EXPECT_EQ(h.LastError(), 182u);
    // Ordinal 0x1FF through the column of the image's bitness.
    const DllDescriptor& rows = *ApiModule(kApiModuleKernel32);
    int seen = 0;
    for (uint32_t i = 0; i < rows.row_count; ++i) {
        const ApiRow& row = rows.rows[i];
        if ((h.Wide() ? row.ordinal_x64 : row.ordinal_x86) == 0x1FF) {
            EXPECT_EQ(ProcAddress(kernel32, 0x1FF),
                      kernel32 + (h.Wide() ? row.rva_x64 : row.rva_x86));
            ++seen;
        }
    }
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(ProcAddress(kernel32, h.Text("Sleep")), RowAddress(kernel32, kApiKernel32_Sleep));
    // A substitute library makes a fresh stub for any name, the same one twice.
    const uint64_t substitute = Load("nosuchlib");
    const uint64_t stub = ProcAddress(substitute, h.Text("AnyName"));
    EXPECT_NE(stub, 0u);
    EXPECT_EQ(ProcAddress(substitute, h.Text("AnyName")), stub);
    // The main image by a null handle.
    EXPECT_EQ(ProcAddress(0, h.Text("NoSuchExport")), 0u);
    EXPECT_EQ(h.LastError(), 127u);
}

TEST_P(Loader, LookupsQueueEvent67OnlyWhenAskedAndOnSuccess) {
    h.machine->runMode = kRunReportLookups;
    ProcAddress(Kernel32(), h.Text("NoSuchExport"));
    EXPECT_TRUE(h.EventCodes().empty());
    ProcAddress(Kernel32(), h.Text("Sleep"));
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventProcLookup});
    h.ClearEvents();
    h.machine->runMode = 0;
    ProcAddress(Kernel32(), h.Text("Sleep"));
    EXPECT_TRUE(h.EventCodes().empty());
}

TEST_P(Loader, LoadLibraryTracesItsWordAndTheNameHash) {
    Load("kernel32");
    EXPECT_EQ(h.process->traceCount, 0u);
    h.machine->runMode = kRunTrace;
    ASSERT_EQ(h.Call("kernel32.dll", "LoadLibraryW", {h.WideText(u"Kernel32")}), 0);
    EXPECT_EQ(h.Rax(), Kernel32());
    ASSERT_EQ(h.process->traceCount, 2u);
    EXPECT_EQ(h.process->traceWords[0], kApiTraceKernel32_LoadLibraryA);
    EXPECT_EQ(h.process->traceWords[0], 0x1241);
    EXPECT_EQ(h.process->traceWords[1], EmuTraceHash(reinterpret_cast<const uint8_t*>("Kernel32"), 8));
}

TEST_P(Loader, GetModuleHandleFindsLoadedModulesOnly) {
    EXPECT_EQ(h.Call("kernel32.dll", "GetModuleHandleA", {h.Text("loader_dll.dll")}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 126u);
    const uint64_t base = Load(kDllPath);
    for (const char* name : {"loader_dll", "LOADER_DLL.DLL", kDllPath, "x\\y/loader_dll.dll"}) {
        ASSERT_EQ(h.Call("kernel32.dll", "GetModuleHandleA", {h.Text(name)}), 0);
        EXPECT_EQ(h.Rax(), base) << name;
    }
    ASSERT_EQ(h.Call("kernel32.dll", "GetModuleHandleW", {h.WideText(u"kernel32")}), 0);
    EXPECT_EQ(h.Rax(), Kernel32());
    EXPECT_EQ(Module(base)->loadCount, 1u);
    // A null name reads PEB.ImageBaseAddress, also after the guest moved it.
    const uint64_t field = h.process->peb + (h.Wide() ? 0x10 : 0x08);
    h.PokePointer(field, base);
    ASSERT_EQ(h.Call("kernel32.dll", "GetModuleHandleA", {0}), 0);
    EXPECT_EQ(h.Rax(), base);
}

TEST_P(Loader, GetModuleHandleExCountsPinsAndChecksItsFlags) {
    const uint64_t base = Load(kDllPath);
    EmuModule* module = Module(base);
    const uint64_t out = h.Room(8);
    const uint64_t name = h.Text("loader_dll.dll");
    auto call = [&](uint32_t flags, uint64_t argument) {
        h.PokePointer(out, 0x5A5A5A5A);
        EXPECT_EQ(h.Call("kernel32.dll", "GetModuleHandleExA", {flags, argument, out}), 0);
        return h.Rax();
    };
    EXPECT_EQ(call(3, name), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(h.Peek32(out), 0u);
    EXPECT_EQ(module->loadCount, 1u);
    EXPECT_EQ(call(2, name), 1u);
    EXPECT_EQ(h.Peek32(out), static_cast<uint32_t>(base));
    EXPECT_EQ(module->loadCount, 1u);
    EXPECT_EQ(call(0, name), 1u);
    EXPECT_EQ(module->loadCount, 2u);
    EXPECT_EQ(call(4, base), 1u);
    EXPECT_EQ(module->loadCount, 3u);
    // Only an image's exact base: an address inside it is no module here.
    EXPECT_EQ(call(4 | 2, base + 0x1000), 0u);
    EXPECT_EQ(h.LastError(), 126u);
    EXPECT_EQ(h.Peek32(out), 0u);
    EXPECT_EQ(call(1, name), 1u);
    EXPECT_EQ(module->loadCount, kModulePinnedCount);
    EXPECT_EQ(call(0, name), 1u);
    EXPECT_EQ(module->loadCount, kModulePinnedCount);
    EXPECT_EQ(h.Call("kernel32.dll", "GetModuleHandleExW", {0, h.WideText(u"nosuch"), out}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 126u);
    EXPECT_EQ(h.Call("kernel32.dll", "GetModuleHandleExA", {0, name, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    // The count stops one below pinned.
    EmuModule* user32 = &Slot(kApiModuleUser32);
    Load("user32.dll");
    user32->loadCount = 0xFFFD;
    call(0, h.Text("user32"));
    call(0, h.Text("user32"));
    EXPECT_EQ(user32->loadCount, 0xFFFEu);
}

TEST_P(Loader, GetModuleFileNameTruncatesAndTerminates) {
    const uint64_t base = Load(kDllPath);
    const uint64_t buffer = h.Room(600);
    const std::string path = kDllPath;
    ASSERT_EQ(h.Call("kernel32.dll", "GetModuleFileNameA", {base, buffer, 300}), 0);
    EXPECT_EQ(h.Rax(), path.size());
    EXPECT_EQ(h.Peek(buffer, path.size() + 1), Bytes(path.c_str(), path.c_str() + path.size() + 1));
    ASSERT_EQ(h.Call("kernel32.dll", "GetModuleFileNameW", {base, buffer, 5}), 0);
    EXPECT_EQ(h.Rax(), 5u);
    EXPECT_EQ(h.Peek(buffer, 10), (Bytes{'C', 0, ':', 0, '\\', 0, 't', 0, 0, 0}));
    // The main image by a null handle or by PEB.ImageBaseAddress.
    ASSERT_EQ(h.Call("kernel32.dll", "GetModuleFileNameA", {0, buffer, 5}), 0);
    EXPECT_EQ(h.Rax(), 5u);
    EXPECT_EQ(h.Peek(buffer + 4, 1), Bytes{0});
    ASSERT_EQ(h.Call("kernel32.dll", "GetModuleFileNameA", {0, buffer, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 122u);
    // No module: 0 and no last error.
    ASSERT_EQ(h.Call("kernel32.dll", "SetLastError", {7}), 0);
    ASSERT_EQ(h.Call("kernel32.dll", "GetModuleFileNameA", {base + 0x1000, buffer, 300}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 7u);
}

TEST_P(Loader, NativeLoadAndHandleForms) {
    const uint64_t out = h.Room(8);
    const uint64_t wide = h.WideText(u"C:\\test\\loader_dll.dll");
    const uint16_t length = static_cast<uint16_t>(2 * std::string(kDllPath).size());
    ASSERT_EQ(h.Call("ntdll.dll", "LdrLoadDll", {0, 0, CountedString(length, length + 2, wide), out}),
              0);
    EXPECT_EQ(h.Rax(), 0u);
    const uint64_t base = h.Wide() ? h.Peek64(out) : h.Peek32(out);
    EXPECT_EQ(Module(base)->flags & kModuleMapped, kModuleMapped);
    // No text with room: success, nothing loaded; no room either: the text's
    // read faults at 0.
    ASSERT_EQ(h.Call("ntdll.dll", "LdrLoadDll", {0, 0, CountedString(0, 2, 0), out}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Call("ntdll.dll", "LdrLoadDll", {0, 0, CountedString(0, 0, 0), out}),
              kCpuStatusPageFault);
    EXPECT_EQ(h.Cpu()->cr[2], 0u);
    ASSERT_EQ(h.Call("ntdll.dll", "LdrLoadDll", {0, 0, CountedString(4, 4, 0), out}), 0);
    EXPECT_EQ(h.Rax(), kStatusInvalidParameter);
    ASSERT_EQ(h.Call("ntdll.dll", "LdrLoadDll", {0, 0, 0, out}), 0);
    EXPECT_EQ(h.Rax(), kStatusInvalidParameter);

    ASSERT_EQ(h.Call("ntdll.dll", "LdrGetDllHandle", {0, 0, CountedString(length, length, wide), out}),
              0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Wide() ? h.Peek64(out) : h.Peek32(out), base);
    ASSERT_EQ(h.Call("ntdll.dll", "LdrGetDllHandle", {0, 0, CountedString(0, 2, wide), out}), 0);
    EXPECT_EQ(h.Rax(), kStatusDllNotFound);
    EXPECT_EQ(h.Peek32(out), 0u);

    // LdrGetProcedureAddress: a name wins over an ordinal; failures in RAX
    // and, sign-extended, in RCX.
    const uint64_t first = ProcAddress(base, h.Text("first_export"));
    const uint64_t name = CountedString(12, 13, h.Text("first_export"));
    auto procedure = [&](uint64_t module, uint64_t ansi, uint64_t ordinal) {
        h.PokePointer(out, 0);
        EXPECT_EQ(h.Call("ntdll.dll", "LdrGetProcedureAddress", {module, ansi, ordinal, out}), 0);
        return h.Rax();
    };
    EXPECT_EQ(procedure(base, name, 7), 0u);
    EXPECT_EQ(h.Cpu()->gpr[kCpuRcx], 0u);
    EXPECT_EQ(h.Wide() ? h.Peek64(out) : h.Peek32(out), first);
    EXPECT_EQ(procedure(base, 0, 5), 0u);
    EXPECT_EQ(h.Wide() ? h.Peek64(out) : h.Peek32(out), first);
    EXPECT_EQ(procedure(base, 0, 0), kStatusInvalidParameter);
    EXPECT_EQ(procedure(base, 0, 0x10000), kStatusInvalidParameter);
    EXPECT_EQ(procedure(base + 0x1000, 0, 5), kStatusDllNotFound);
    EXPECT_EQ(procedure(Kernel32(), CountedString(6, 6, h.Text("NoSuch")), 0),
              kStatusEntrypointNotFound);
    EXPECT_EQ(h.Cpu()->gpr[kCpuRcx], 0xFFFFFFFFC0000139ull);
    EXPECT_EQ(procedure(base, 0, 0xFFF0), kStatusEntrypointNotFound);
}

TEST_P(Loader, RoutinesGoOnInTheImagesCode) {
    struct Routine {
        const char* module;
        const char* api;
        uint64_t base;
        ApiId row;
    };
    const Routine routines[] = {
        {"ntdll.dll", "LdrUnloadDll", Ntdll(), kApiNtdll_LdrUnloadDll},
        {"ntdll.dll", "LdrDisableThreadCalloutsForDll", Ntdll(),
         kApiNtdll_LdrDisableThreadCalloutsForDll},
        {"ntdll.dll", "LdrShutdownThread", Ntdll(), kApiNtdll_z2},
        {"msvcrt.dll", "exit", Kernel32(), kApiKernel32_ExitProcess},
        {"msvcrt.dll", "_exit", Kernel32(), kApiKernel32_ExitProcess},
    };
    for (const Routine& r : routines) {
        const uint64_t rax = h.Cpu()->gpr[kCpuRax];
        EXPECT_EQ(h.Call(r.module, r.api, {9}), kCpuStatusRipSet) << r.api;
        EXPECT_EQ(h.Cpu()->rip, RowAddress(r.base, r.row)) << r.api;
        EXPECT_EQ(h.Cpu()->gpr[kCpuRax], rax) << r.api;
    }
}

TEST_P(Loader, ShutdownThreadOfTheOnlyThreadNotesTheProcessToo) {
    // Through its stub: the image's code returns to the caller, so the stack
    // was as the caller left it.
    EXPECT_EQ(h.Invoke("ntdll.dll", "LdrShutdownThread"), kCpuStatusRipSet);
    EXPECT_EQ(h.Cpu()->rip, h.ReturnAddress());
    EXPECT_EQ(h.mainThread->endReason, kEmuEndShutdownThread);
    EXPECT_EQ(h.process->endReason, kEmuEndShutdownThread);
    h.mainThread->endReason = kEmuEndShutdownProcess;
    EXPECT_EQ(h.Call("ntdll.dll", "LdrShutdownThread"), kCpuStatusRipSet);
    EXPECT_EQ(h.mainThread->endReason, kEmuEndShutdownProcess) << "never lowered";
}

TEST_P(Loader, ShutdownThreadBesideAnotherNotesItselfOnly) {
    h.AddThread();
    EXPECT_EQ(h.Call("ntdll.dll", "LdrShutdownThread"), kCpuStatusRipSet);
    EXPECT_EQ(h.mainThread->endReason, kEmuEndShutdownThread);
    EXPECT_EQ(h.process->endReason, 0u);
}

// A mingw program's exit(9) goes on in kernel32's ExitProcess: the process
// ends with code 9 and end reason 4.
struct CrtExit : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, CrtExit, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(CrtExit, EndsTheProcessThroughExitProcess) {
    const ScenarioRun run = RunScenario("crt_exit", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 9) << run.output;
    bool ended = false;
    for (const std::string& line : run.lines) {
        if (line.rfind("60 ", 0) == 0) {
            ended = true;
            EXPECT_EQ(LineValue(line, "reason"), 4u) << line;
        }
    }
    EXPECT_TRUE(ended) << run.output;
}

}  // namespace
