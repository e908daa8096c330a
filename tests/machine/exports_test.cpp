// Exports against guest memory: lookups by name and ordinal in built-in and
// universal-image DLLs, run-time trap stubs and a full stub area,
// forwarders, the GetModuleHandle core, hostile export and import tables
// laid out in guest memory, the quick image check, the driver start context,
// and the API allow and override lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/images.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "tests/machine/loader_fixture.h"
#include "tests/support/pe_kit.h"

namespace {

using loadertest::Bytes;
using loadertest::LoaderProcess;
using machinetest::Commit;
using machinetest::Poke;

struct Exports : ::testing::TestWithParam<bool>, LoaderProcess {
    Exports() : LoaderProcess(GetParam()) {}

    uint32_t RowRva(uint32_t module, const char* name) {
        const DllDescriptor& d = *ApiModule(module);
        const ApiRow& row = d.rows[ApiFindRow(d, name)];
        return wide ? row.rva_x64 : row.rva_x86;
    }

    uint64_t Text(uint64_t address, const std::string& text) {
        Poke(context, address, Bytes(text.begin(), text.end() + 1));
        return address;
    }
};

INSTANTIATE_TEST_SUITE_P(Bitness, Exports, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

// An export directory laid out in a committed guest range: functions at
// RVA 0x1000 on, names given in order, forwarder texts inside the directory.
struct FakeFunction {
    uint32_t rva;
    std::string forwarder;  // when not empty, the function is this text
};

struct FakeName {
    std::string name;
    uint16_t index;
};

struct FakeDll {
    EmuModule* module;
    uint32_t directoryRva = 0x8000;
    uint32_t directorySize = 0;
};

FakeDll MakeDll(LoaderProcess& p, const char* path, uint64_t base, uint32_t ordinalBase,
                const std::vector<FakeFunction>& functions, const std::vector<FakeName>& names,
                uint32_t functionCount = 0, uint32_t nameCount = 0) {
    FakeDll dll;
    uint8_t existed = 0;
    dll.module = EmuLdrClaimModule(p.process, path, &existed);
    dll.module->imageBase = base;
    dll.module->imageSize = 0x40000;
    dll.module->flags |= kModuleMapped;
    Commit(p.process, base, 0x40000, PAGE_READWRITE);
    const uint32_t d = dll.directoryRva;
    Bytes bytes(0x8000, 0);
    auto put32 = [&](uint32_t at, uint32_t v) { scx_test::Put32(bytes, at - d, v); };
    const uint32_t functionsAt = d + 40;
    const uint32_t namesAt = functionsAt + 4 * static_cast<uint32_t>(functions.size());
    const uint32_t ordinalsAt = namesAt + 4 * static_cast<uint32_t>(names.size());
    uint32_t text = ordinalsAt + 2 * static_cast<uint32_t>(names.size());
    put32(d + 16, ordinalBase);
    put32(d + 20, functionCount ? functionCount : static_cast<uint32_t>(functions.size()));
    put32(d + 24, nameCount ? nameCount : static_cast<uint32_t>(names.size()));
    put32(d + 28, functionsAt);
    put32(d + 32, namesAt);
    put32(d + 36, ordinalsAt);
    auto string = [&](const std::string& s) {
        std::copy(s.begin(), s.end(), bytes.begin() + (text - d));
        const uint32_t at = text;
        text += static_cast<uint32_t>(s.size()) + 1;
        return at;
    };
    for (size_t i = 0; i < functions.size(); ++i)
        put32(functionsAt + 4 * static_cast<uint32_t>(i),
              functions[i].forwarder.empty() ? functions[i].rva : string(functions[i].forwarder));
    for (size_t i = 0; i < names.size(); ++i) {
        put32(namesAt + 4 * static_cast<uint32_t>(i), string(names[i].name));
        scx_test::Put16(bytes, ordinalsAt + 2 * i - d, names[i].index);
    }
    dll.directorySize = text - d;
    Poke(p.context, base + d, bytes);
    return dll;
}

TEST_P(Exports, EdgeCasesOfLookups) {
    EmuModule* kernel32 = nullptr;
    ASSERT_EQ(Load("kernel32.dll", 0, &kernel32), STATUS_SUCCESS);
    uint8_t kind = 0xFF;
    // Built-in DLLs make no run-time stubs.
    EXPECT_EQ(EmuLdrGetProcByName(process, kernel32, "NoSuchApi", &kind), 0u);
    EXPECT_EQ(EmuLdrGetProcByName(process, kernel32, "", &kind), 0u);
    EXPECT_EQ(EmuLdrGetProcByName(process, kernel32, "CreateFileA", &kind),
              kernel32->imageBase + RowRva(kApiModuleKernel32, "CreateFileA"));
    EXPECT_EQ(kernel32->exportCount, 0u);
    // A DLL made from the universal image gets a fresh stub, once per name.
    EmuModule* foo = nullptr;
    ASSERT_EQ(Load("foo", kModuleReadExports, &foo), STATUS_SUCCESS);
    const uint32_t records = foo->exportCount;
    EXPECT_EQ(records, 12u);
    const uint64_t stub = EmuLdrGetProcByName(process, foo, "NoSuchApi", &kind);
    EXPECT_EQ(stub, foo->imageBase + 0x3000);
    EXPECT_EQ(kind, ApiKindRunTime);
    EXPECT_EQ(EmuLdrGetProcByName(process, foo, "NoSuchApi", &kind), stub);
    ASSERT_EQ(foo->exportCount, records + 1);
    const ExportRecord& row = foo->exports[records];
    EXPECT_STREQ(row.name, "NoSuchApi");
    EXPECT_EQ(row.ordinal, kExportOrdinalByName);
    EXPECT_EQ(row.cost, 500u);
    EXPECT_EQ(row.secondCost, 20000u);
    EXPECT_EQ(row.rva, 0x3000u);
    const ApiId id = MakeApiId(EmuLdrSlotOf(process, foo), records);
    Bytes expected(wide ? kApiStubSizeX64 : kApiStubSizeX86);
    if (wide)
        ApiWriteTrapStubX64(expected.data(), id, false);
    else
        ApiWriteTrapStubX86(expected.data(), id, 0, false);
    EXPECT_EQ(machinetest::Peek(context, stub, expected.size()), expected);
    // The image's own exports resolve without stubs; a missing ordinal gets a
    // stub named after the module.
    const uint64_t version = EmuLdrGetProcByName(process, foo, "DllGetVersion", &kind);
    EXPECT_GT(version, foo->imageBase + 0x1000);
    EXPECT_LT(version, foo->imageBase + 0x2000);
    EXPECT_NE(EmuLdrGetProcByOrdinal(process, foo, 5, &kind), 0u);
    EXPECT_EQ(foo->exportCount, records + 1);
    const uint64_t ordinal = EmuLdrGetProcByOrdinal(process, foo, 0x8032, &kind);
    EXPECT_EQ(ordinal, stub + expected.size());
    EXPECT_STREQ(foo->exports[records + 1].name, "FOO_ORD50");
    EXPECT_EQ(foo->exports[records + 1].ordinal, 0x8032);
    EXPECT_EQ(EmuLdrGetProcByOrdinal(process, foo, 0x8032, &kind), ordinal);
}

TEST_P(Exports, AFullStubAreaGivesZeroAndKeepsNoRecord) {
    EmuModule* foo = nullptr;
    ASSERT_EQ(Load("foo", kModuleReadExports | kModuleMarked, &foo), STATUS_SUCCESS);
    foo->flags &= ~kModuleMarked;
    const uint32_t size = wide ? kApiStubSizeX64 : kApiStubSizeX86;
    uint8_t kind;
    uint32_t made = 0;
    while (EmuLdrGetProcByName(process, foo, ("Api" + std::to_string(made)).c_str(), &kind))
        ++made;
    EXPECT_EQ(made, 0x6000 / size);
    EXPECT_EQ(foo->exportCount, 12 + made);
    // A marked file makes none; a DLL without the area is flagged.
    foo->flags |= kModuleMarked;
    EXPECT_EQ(EmuLdrGetProcByName(process, foo, "Other", &kind), 0u);
    FakeDll plain = MakeDll(*this, "C:\\plain.dll", 0x30000000, 1, {{0x2000, ""}}, {{"One", 0}});
    ASSERT_EQ(EmuLdrReadExports(context, plain.module, plain.directoryRva, plain.directorySize), STATUS_SUCCESS);
    EXPECT_EQ(EmuLdrGetProcByName(process, plain.module, "Other", &kind), 0u);
    EXPECT_NE(plain.module->flags & kModuleNoStubs, 0u);
    EXPECT_EQ(plain.module->exportCount, 1u);
}

TEST_P(Exports, HostileExportDirectories) {
    const std::string longName(300, 'n');
    FakeDll good = MakeDll(*this, "C:\\good.dll", 0x30000000, 10,
                           {{0x2000, ""}, {0, ""}, {0x2010, ""}, {0x2020, ""}},
                           {{longName, 0}, {"second", 0}, {"third", 3}, {"past", 2}});
    // The last name lies outside the image: its export stays unnamed.
    Poke(context, 0x30000000 + 0x8000 + 40 + 16 + 12, {0x00, 0x00, 0x10, 0x00});
    ASSERT_EQ(EmuLdrReadExports(context, good.module, good.directoryRva, good.directorySize), STATUS_SUCCESS);
    ASSERT_EQ(good.module->exportCount, 3u);
    EXPECT_EQ(good.module->exports[0].name, longName);  // the first name of an ordinal wins
    EXPECT_EQ(good.module->exports[0].ordinal, 10);
    EXPECT_STREQ(good.module->exports[1].name, "");
    EXPECT_EQ(good.module->exports[1].ordinal, 12);
    EXPECT_STREQ(good.module->exports[2].name, "third");
    uint8_t kind;
    EXPECT_EQ(EmuLdrGetProcByName(process, good.module, "second", &kind), 0u);
    // Oversized counts are taken as 32; arrays past SizeOfImage add nothing.
    std::vector<FakeFunction> many(32, FakeFunction{0x2000, ""});
    FakeDll huge = MakeDll(*this, "C:\\huge.dll", 0x30100000, 1, many, {}, 10001, 0x10000);
    ASSERT_EQ(EmuLdrReadExports(context, huge.module, huge.directoryRva, huge.directorySize), STATUS_SUCCESS);
    EXPECT_EQ(huge.module->exportCount, 32u);
    FakeDll past = MakeDll(*this, "C:\\past.dll", 0x30200000, 1, {{0x2000, ""}}, {});
    Poke(context, 0x30200000 + 0x8000 + 28, {0xFE, 0xFF, 0x03, 0x00});  // AddressOfFunctions
    ASSERT_EQ(EmuLdrReadExports(context, past.module, past.directoryRva, past.directorySize), STATUS_SUCCESS);
    EXPECT_EQ(past.module->exportCount, 0u);
    EXPECT_EQ(EmuLdrReadExports(context, past.module, 0x3FFF0, 0x100), STATUS_SUCCESS);
    EXPECT_EQ(past.module->exportCount, 0u);
}

// Forwarders resolve one step: a chain or a cycle gives nothing.
TEST_P(Exports, ForwardersResolveOneStep) {
    EmuModule* ntdll = nullptr;
    ASSERT_EQ(Load("ntdll.dll", 0, &ntdll), STATUS_SUCCESS);
    const uint64_t heap = ntdll->imageBase + RowRva(kApiModuleNtdll, "RtlAllocateHeap");
    const uint32_t heapOrdinal = [&] {
        const DllDescriptor& d = *ApiModule(kApiModuleNtdll);
        const ApiRow& row = d.rows[ApiFindRow(d, "RtlAllocateHeap")];
        return static_cast<uint32_t>(wide ? row.ordinal_x64 : row.ordinal_x86);
    }();
    FakeDll a = MakeDll(*this, "C:\\fwda.dll", 0x30000000, 1,
                        {{0, "ntdll.RtlAllocateHeap"}, {0, "fwdb.Again"}, {0, "fwdb.Back"}},
                        {{"Heap", 0}, {"Chain", 1}, {"Loop", 2}});
    FakeDll b = MakeDll(*this, "C:\\fwdb.dll", 0x30100000, 1, {{0, "fwda.Heap"}, {0, "fwda.Loop"}},
                        {{"Again", 0}, {"Back", 1}});
    for (FakeDll* dll : {&a, &b}) {
        ASSERT_EQ(EmuLdrReadExports(context, dll->module, dll->directoryRva, dll->directorySize), STATUS_SUCCESS);
        dll->module->loadCount = 1;
    }
    uint8_t kind = 0;
    const uint64_t text = EmuLdrGetProcByName(process, a.module, "Heap", &kind);
    EXPECT_EQ(kind & ApiKindForwarder, ApiKindForwarder);
    uint64_t address = 1;
    EXPECT_EQ(EmuResolveForwarder(context, text, &address), STATUS_SUCCESS);
    EXPECT_EQ(address, heap);
    struct Case {
        std::string text;
        NTSTATUS status;
        uint64_t address;
    };
    const uint64_t scratch = 0x30000000 + 0x20000;
    const std::vector<Case> cases = {
        {"ntdll.#" + std::to_string(heapOrdinal), STATUS_SUCCESS, heap},
        {"ntdll.#0x" + [&] { char b[16]; snprintf(b, sizeof b, "%X", heapOrdinal); return std::string(b); }(),
         STATUS_SUCCESS, heap},
        {"ntdll.#0" + [&] { char b[16]; snprintf(b, sizeof b, "%o", heapOrdinal); return std::string(b); }(),
         STATUS_SUCCESS, heap},
        {"ntdll.#65000", STATUS_ORDINAL_NOT_FOUND, 0},
        {"ntdll.NoSuchApi", STATUS_ENTRYPOINT_NOT_FOUND, 0},
        {"nodot", STATUS_ENTRYPOINT_NOT_FOUND, 0},
        {"", STATUS_ENTRYPOINT_NOT_FOUND, 0},
        {"SbieDll.Anything", STATUS_NO_SUCH_FILE, 0},
        {"fwda.Chain", STATUS_ENTRYPOINT_NOT_FOUND, 0},  // to a forwarder
        {"fwda.Loop", STATUS_ENTRYPOINT_NOT_FOUND, 0},   // a cycle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        address = 1;
        EXPECT_EQ(EmuResolveForwarder(context, Text(scratch, c.text), &address), c.status);
        EXPECT_EQ(address, c.address);
    }
    EXPECT_EQ(EmuResolveForwarder(context, 0x10, &address), STATUS_ACCESS_VIOLATION);
}

// Import entries: names outside the image give 0, an ordinal above 0xFFFF
// stops the IAT there, a forwarder is followed.
TEST_P(Exports, HostileImportTables) {
    EmuModule* kernel32 = nullptr;
    ASSERT_EQ(Load("kernel32.dll", 0, &kernel32), STATUS_SUCCESS);
    FakeDll importer = MakeDll(*this, "C:\\importer.exe", 0x30000000, 1, {}, {});
    const uint64_t base = importer.module->imageBase;
    Text(base + 0x3000, std::string("\0\0CreateFileA", 13));
    const uint64_t ordinalFlag = wide ? 1ull << 63 : 1ull << 31;
    const uint32_t createOrdinal = [&] {
        const DllDescriptor& d = *ApiModule(kApiModuleKernel32);
        const ApiRow& row = d.rows[ApiFindRow(d, "CreateFileA")];
        return static_cast<uint32_t>(wide ? row.ordinal_x64 : row.ordinal_x86);
    }();
    const std::vector<uint64_t> lookups = {0x50000, 0x3000, ordinalFlag | createOrdinal,
                                           ordinalFlag | 0x10000, 0x3000, 0};
    Bytes table;
    Bytes iat;
    for (uint64_t entry : lookups) {
        for (int i = 0; i < (wide ? 8 : 4); ++i) {
            table.push_back(static_cast<uint8_t>(entry >> (8 * i)));
            iat.push_back(0xEE);
        }
    }
    Poke(context, base + 0x4000, table);
    Poke(context, base + 0x5000, iat);
    EXPECT_EQ(EmuLdrBindImportTable(context, importer.module, kernel32, base + 0x4000, base + 0x5000), 0);
    const uint64_t create = kernel32->imageBase + RowRva(kApiModuleKernel32, "CreateFileA");
    const uint64_t untouched = wide ? 0xEEEEEEEEEEEEEEEE : 0xEEEEEEEE;
    const uint32_t w = wide ? 8 : 4;
    EXPECT_EQ(Word(base + 0x5000), 0u);
    EXPECT_EQ(Word(base + 0x5000 + w), create);
    EXPECT_EQ(Word(base + 0x5000 + 2 * w), create);
    EXPECT_EQ(Word(base + 0x5000 + 3 * w), untouched);
    EXPECT_EQ(Word(base + 0x5000 + 4 * w), untouched);
    // A lookup table running off the image's end stops there.
    EXPECT_EQ(EmuLdrBindImportTable(context, importer.module, kernel32, base + 0x40000 - w,
                                    base + 0x5000),
              0);
}

TEST_P(Exports, GetModuleHandleHonoursWhatTheGuestRewrote) {
    scx_test::PeImage image = wide ? scx_test::Pe64Program({0xC3}) : scx_test::Pe32Program({0xC3});
    image.imports.clear();
    AddFile("C:\\sample.exe", scx_test::BuildPe(image));
    EmuModule* main = nullptr;
    ASSERT_EQ(EmuLdrLoadMainImage(context, "C:\\sample.exe", 0, &main), STATUS_SUCCESS);
    EXPECT_EQ(Events(kEmuEventModuleLoaded).size(), 1u);
    EXPECT_EQ(main->loadCount, 1);
    const uint64_t peb = process->peb + (wide ? 0x10 : 0x08);
    Poke(context, peb, {0x00, 0x00, 0x34, 0x12});
    EmuModule* found = nullptr;
    EXPECT_EQ(EmuLdrGetModuleHandle(context, nullptr, &found), 0x12340000u);
    EXPECT_EQ(found, main);
    EmuModule* kernel32 = nullptr;
    ASSERT_EQ(Load("kernel32.dll", 0, &kernel32), STATUS_SUCCESS);
    EXPECT_EQ(EmuLdrGetModuleHandle(context, "KERNEL32", &found), kernel32->imageBase);
    Poke(context, kernel32->ldrEntry + (wide ? 0x30 : 0x18), {0x00, 0x00, 0x77, 0x06});
    EXPECT_EQ(EmuLdrGetModuleHandle(context, "C:\\WINDOWS\\system32\\kernel32.dll", &found),
              0x06770000u);
    EXPECT_EQ(EmuLdrGetModuleHandle(context, "notloaded.dll", &found), 0u);
    EXPECT_EQ(found, nullptr);
}

TEST_P(Exports, DriverStubsStartInKernelMode) {
    const ApiImage& stub = wide ? kApiDriverStubX64 : kApiDriverStubX86;
    AddFile("C:\\WINDOWS\\system32\\drivers\\stub.sys", Bytes(stub.bytes, stub.bytes + stub.size));
    process->flags |= kEmuProcessDriver;
    EmuModule* main = nullptr;
    ASSERT_EQ(EmuLdrLoadMainImage(context, "C:\\WINDOWS\\system32\\drivers\\stub.sys", 0, &main),
              STATUS_SUCCESS);
    ASSERT_EQ(EmuPrepareDriverContext(process), STATUS_SUCCESS);
    const CpuContext& c = process->templateContext;
    EXPECT_EQ(c.segments[kCpuSegCs].selector, 8);
    EXPECT_EQ(c.segments[kCpuSegCs].access, 0xFA);
    EXPECT_EQ(c.segments[kCpuSegSs].limit, 0xFFFFFFFFu);
    if (wide) {
        EXPECT_EQ(c.gpr[kCpuRcx], main->entryPoint);
        EXPECT_EQ(c.segments[kCpuSegFs].limit, 0xFFFu);
        EXPECT_EQ(c.segments[kCpuSegDs].access, 0xF3);
    } else {
        EXPECT_EQ(c.gpr[kCpuRax], main->entryPoint);
        EXPECT_EQ(c.gpr[kCpuRdx], 0x110E0003u);
        EXPECT_EQ(c.segments[kCpuSegFs].base, process->peb);
        EXPECT_EQ(c.segments[kCpuSegFs].selector, 0x30);
        EXPECT_EQ(c.rflags, 0x200246u);
        EXPECT_EQ(c.cr[0], 0x80010031u);
        EXPECT_EQ(c.idtr.base, 0x8003F400u);
        EXPECT_EQ(c.tr.selector, 0x28);
        const CpuMsrEntry* msr = CpuFindMsr(const_cast<CpuContext*>(&c), 0x174);
        ASSERT_NE(msr, nullptr);
        EXPECT_EQ(msr->value, 8u);
    }
    EXPECT_NE(main->entryPoint, 0u);
}

TEST(ImageQuickCheck, AcceptsOnlyMatchingMachinesAndMagics) {
    const Bytes program32 = scx_test::BuildPe(scx_test::Pe32Program());
    const Bytes program64 = scx_test::BuildPe(scx_test::Pe64Program());
    auto patched = [](Bytes bytes, size_t at, uint8_t value, int16_t second = -1) {
        bytes[at] = value;
        if (second >= 0)
            bytes[at + 1] = static_cast<uint8_t>(second);
        return bytes;
    };
    const uint32_t nt = scx_test::Get32(program32, 0x3C);
    struct Case {
        const char* name;
        Bytes file;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"x86 program", program32, STATUS_SUCCESS},
        {"x64 program", program64, STATUS_SUCCESS},
        {"no MZ", patched(program32, 0, 'X'), STATUS_INVALID_IMAGE_NOT_MZ},
        {"shorter than a DOS header", Bytes(program32.begin(), program32.begin() + 40),
         STATUS_INVALID_IMAGE_NOT_MZ},
        {"no PE signature", patched(program32, nt + 2, 1), STATUS_INVALID_IMAGE_FORMAT},
        {"x64 machine with a PE32 magic", patched(program32, nt + 4, 0x64, 0x86), STATUS_INVALID_IMAGE_FORMAT},
        {"NT headers past the end", patched(program32, 0x3D, 0x7F), STATUS_INVALID_IMAGE_FORMAT},
        {"headers cut short", Bytes(program32.begin(), program32.begin() + nt + 20),
         STATUS_INVALID_IMAGE_FORMAT},
        {"headers cut after the magic", Bytes(program32.begin(), program32.begin() + nt + 100),
         STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZamtorBasMemoryStream stream;
        Bytes copy = c.file;
        stream.Attach(copy.data(), copy.size(), copy.size());
        uint8_t headers[264];
        std::memset(headers, 0xAA, sizeof headers);
        EXPECT_EQ(EmuImageQuickCheck(&stream, headers), c.status);
        // What the file lacks of the 264 bytes reads as zeros.
        if (c.status == STATUS_SUCCESS && c.file.size() < nt + 264u) {
            EXPECT_EQ(headers[263], 0);
        }
    }
}

// --- The allow and override lists -------------------------------------------

ApiOriginal gOriginal;

ApiStatus Replacement(CpuContext* context, const uint64_t* args) {
    const ApiStatus status = EmuCallApiSlot(&gOriginal, context, args);
    context->gpr[kCpuRbx] = 0x5EE;
    return status;
}

TEST(ApiLists, AllowListModeAndListsAppendAndClear) {
    machinetest::TestMachine test;
    EmuMachine* machine = test.machine;
    EXPECT_EQ(EmuSetAllowListMode(machine, true), 0u);
    EXPECT_EQ(EmuSetAllowListMode(machine, true), kMachineAllowList);
    EXPECT_EQ(EmuSetAllowListMode(machine, false), kMachineAllowList);
    EXPECT_EQ(machine->settings.machineFlags & kMachineAllowList, 0u);
    const uint32_t first[] = {kApiKernel32_CreateFileA, kApiKernel32_Sleep, 0};
    const uint32_t second[] = {kApiNtdll_LdrLoadDll, 0};
    ASSERT_TRUE(EmuSetAllowedApis(machine, first));
    ASSERT_TRUE(EmuSetAllowedApis(machine, second));
    ASSERT_EQ(machine->allowCount, 3u);
    EXPECT_EQ(machine->allowIds[2], kApiNtdll_LdrLoadDll);
    const uint32_t empty[] = {0};
    ASSERT_TRUE(EmuSetAllowedApis(machine, empty));
    EXPECT_EQ(machine->allowCount, 0u);
    // Overrides report what they replace and keep their order.
    const ApiOverride overrides[] = {{{Replacement, 0}, kApiKernel32_CreateFileA}, {{}, 0}};
    ApiOriginal originals[1];
    ASSERT_TRUE(EmuSetApiOverrides(machine, overrides, originals));
    const ApiSlot* own = ApiSlotOf(kApiKernel32_CreateFileA);
    EXPECT_EQ(originals[0].slot.handler, own->handler);
    EXPECT_EQ(originals[0].slot.outcome, own->outcome);
    ASSERT_TRUE(EmuSetApiOverrides(machine, overrides, nullptr));
    EXPECT_EQ(machine->overrideCount, 2u);
    EXPECT_EQ(machine->overrides[1].replacement.handler, &Replacement);
    ASSERT_TRUE(EmuSetApiOverrides(machine, overrides + 1, nullptr));
    EXPECT_EQ(machine->overrideCount, 0u);
    ASSERT_TRUE(EmuSetApiOverrides(machine, overrides, nullptr));
    // The replacement calls the slot it replaced (a canned outcome while no
    // handler is bound to the row).
    if (own->handler)
        return;
    gOriginal = originals[0];
    CpuContext context{};
    context.gpr[kCpuRax] = 0x1234;
    const uint64_t args[kApiArgumentSlots] = {7};
    EXPECT_EQ(machine->overrides[0].replacement.handler(&context, args), 0);
    EXPECT_EQ(context.gpr[kCpuRbx], 0x5EEu);
    CpuContext direct{};
    direct.gpr[kCpuRax] = 0x1234;
    EXPECT_EQ(EmuCallApiSlot(&originals[0], &direct, args), 0);
    EXPECT_EQ(context.gpr[kCpuRax], direct.gpr[kCpuRax]);
}

TEST(ApiLists, CannedOutcomes) {
    const uint64_t args[kApiArgumentSlots] = {0xABC};
    const struct {
        int32_t outcome;
        uint64_t rax;
    } cases[] = {{ApiOutcomeNotEmulated, 99},  // a constant-result row's constant
                 {ApiOutcomeResult2, 2}, {ApiOutcomeResult1, 1}, {ApiOutcomeResult0, 0},
                 {ApiOutcomeResultMinus1, ~0ull}, {ApiOutcomeResult87, 87},
                 {ApiOutcomeResultArg1, 0xABC}, {ApiOutcomeUnchanged, 0x1234}};
    for (const auto& c : cases) {
        CpuContext context{};
        context.gpr[kCpuRax] = 0x1234;
        const ApiOriginal slot{{nullptr, c.outcome}, 99};
        EXPECT_EQ(EmuCallApiSlot(&slot, &context, args), 0);
        EXPECT_EQ(context.gpr[kCpuRax], c.rax) << c.outcome;
    }
}

}  // namespace
