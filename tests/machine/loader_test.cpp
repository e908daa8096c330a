// The PE loader against guest memory and outside readers: built-in DLLs load
// with their dependencies into the PEB's three lists; the load edge cases;
// mingw-w64 DLLs mapped away from their base equal python3-pefile's
// relocated image; mingw-w64 programs bind every IAT slot to the address
// pefile lists for the export.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/api_layout.h"
#include "api/images.h"
#include "machine/loader.h"
#include "machine/structures.h"
#include "tests/machine/loader_fixture.h"
#include "tests/support/pe_kit.h"

namespace {

using loadertest::Bytes;
using loadertest::LdrView;
using machinetest::Commit;
using machinetest::Peek;

struct Loader : ::testing::TestWithParam<bool>, loadertest::LoaderProcess {
    Loader() : LoaderProcess(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Bitness, Loader, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(Loader, BuiltinDllsLoadAfterTheirDependenciesIntoThePebLists) {
    EmuModule* user32 = nullptr;
    uint8_t found = 0;
    ASSERT_EQ(EmuLdrLoadDll(context, "user32", kModuleReadExports, &user32, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(EmuLdrSlotOf(process, user32), kApiModuleUser32);
    const std::vector<std::string> order = {"ntdll.dll", "kernel32.dll", "gdi32.dll", "user32.dll"};
    EXPECT_EQ(LoadedNames(), order);
    for (int which = 0; which < 3; ++which) {
        const std::vector<LdrView> list = List(which);
        ASSERT_EQ(list.size(), order.size()) << which;
        for (size_t i = 0; i < order.size(); ++i) {
            SCOPED_TRACE(order[i]);
            EXPECT_EQ(list[i].base, order[i]);
            EXPECT_EQ(list[i].full, "C:\\WINDOWS\\system32\\" + order[i]);
            EXPECT_EQ(list[i].flags, order[i] == "user32.dll" ? 0x4u : 0x6u);
            EXPECT_EQ(list[i].loadCount, 0xFFFF);  // the process has not started
            const EmuModule* module = EmuLdrFindModule(process, order[i].c_str(), true);
            ASSERT_NE(module, nullptr);
            EXPECT_EQ(list[i].dllBase, module->imageBase);
            EXPECT_EQ(module->imageBase, ApiLibraryImage(EmuLdrSlotOf(process, module), wide)->image_base);
        }
    }
    const EmuEventModule& event = Events(kEmuEventModuleLoaded).back()->payload.module;
    EXPECT_EQ(event.imageBase, user32->imageBase);
    EXPECT_EQ(event.slot, kApiModuleUser32);
    EXPECT_EQ(event.owner, process);
    EXPECT_EQ(event.imageSize, user32->imageSize);
    EXPECT_EQ(event.relocatable, 1);
    EXPECT_EQ(event.universal, 0);
    EXPECT_EQ(user32->loadCount, 1);
    EXPECT_NE(user32->flags & kModuleDll, 0u);
}

TEST_P(Loader, LoadCountsRiseInTheRecordAndTheLdrEntryAndPinnedStays) {
    process->started = 1;
    EmuModule* kernel32 = nullptr;
    ASSERT_EQ(Load("kernel32", kModuleDependency, &kernel32), STATUS_SUCCESS);
    const uint64_t count = kernel32->ldrEntry + (wide ? 0x6C : 0x38);
    EXPECT_EQ(kernel32->loadCount, 1);
    EXPECT_EQ(Get<uint16_t>(count), 1);
    ASSERT_EQ(Load("kernel32.dll", kModuleDependency, &kernel32), STATUS_SUCCESS);
    ASSERT_EQ(Load(EmuLdrBuiltinName(kApiModuleKernel32), kModuleByNumber | kModuleDependency, &kernel32),
              STATUS_SUCCESS);
    EXPECT_EQ(kernel32->loadCount, 3);
    EXPECT_EQ(Get<uint16_t>(count), 3);
    EXPECT_EQ(LoadedNames().size(), 2u);  // ntdll and kernel32, once each
    EmuModule* pinned = nullptr;
    ASSERT_EQ(Load("advapi32.dll", kModulePinned | kModuleDependency, &pinned), STATUS_SUCCESS);
    ASSERT_EQ(Load("advapi32.dll", kModuleDependency, &pinned), STATUS_SUCCESS);
    EXPECT_EQ(pinned->loadCount, kModulePinnedCount);
    // Counts saturate one below pinned.
    kernel32->loadCount = 0xFFFD;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Load("kernel32.dll", kModuleDependency, &kernel32), STATUS_SUCCESS);
    EXPECT_EQ(kernel32->loadCount, 0xFFFE);
}

// A load at run time continues in ntdll's DLL-entry routine with the trap
// stub's return address pushed; loads through ntdll's own APIs pass 0.
TEST_P(Loader, DllsLoadedAtRunTimeCallTheirEntryThroughNtdll) {
    EmuModule* ntdll = nullptr;
    ASSERT_EQ(Load("ntdll.dll", 0, &ntdll), STATUS_SUCCESS);
    process->started = 1;
    Commit(process, 0x200000, 0x10000, PAGE_READWRITE);
    struct Case {
        const char* dll;
        ApiId caller;
        bool passesBase;
    };
    const Case cases[] = {{"advapi32.dll", kApiKernel32_LoadLibraryA, true},
                          {"version.dll", kApiNtdll_LdrLoadDll, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dll);
        context->instructionBytes[0] = kApiTrapMarker0;
        context->instructionBytes[1] = kApiTrapMarker1;
        std::memcpy(context->instructionBytes + 2, &c.caller, 4);
        context->gpr[kCpuRsp] = 0x208000;
        context->rip = 0x7000123;
        context->mode = wide ? kCpuModeLong : kCpuModeProtected32;
        EmuModule* module = nullptr;
        ASSERT_EQ(Load(c.dll, kModuleReadExports, &module), STATUS_SUCCESS);
        const uint32_t width = wide ? 8 : 4;
        EXPECT_EQ(context->gpr[kCpuRsp], 0x208000u - width);
        EXPECT_EQ(Word(0x208000 - width), 0x7000123u);
        EXPECT_EQ(context->rip, ntdll->imageBase + (wide ? kApiRvaX64Ntdll_FourthRoutine
                                                         : kApiRvaX86Ntdll_FourthRoutine));
        EXPECT_EQ(context->gpr[kCpuRcx], c.passesBase ? module->imageBase : 0u);
    }
}

TEST_P(Loader, EdgeCasesOfLoading) {
    EmuModule* module = nullptr;
    // A bare name the machine lacks is made from the universal image.
    ASSERT_EQ(Load("foo", kModuleReadExports, &module), STATUS_SUCCESS);
    EXPECT_STREQ(module->path, "C:\\WINDOWS\\system32\\foo.dll");
    EXPECT_GE(EmuLdrSlotOf(process, module), kApiRuntimeModuleFirst);
    EXPECT_NE(module->flags & kModuleMadeUniversal, 0u);
    EXPECT_EQ(Events(kEmuEventModuleLoaded).back()->payload.module.universal, 1);
    VfsNodeInfo info{};
    EXPECT_EQ(EmuVfsQueryNode(process, "C:\\WINDOWS\\system32\\foo.dll", &info), STATUS_SUCCESS);
    EXPECT_EQ(info.size, (wide ? kApiUniversalImageX64 : kApiUniversalImageX86).size);
    // Refused names, empty names and a folder without the file.
    EXPECT_EQ(Load("SbieDll.dll", 0, &module), STATUS_NO_SUCH_FILE);
    EXPECT_EQ(Load("", 0, &module), STATUS_INVALID_PARAMETER);
    const NTSTATUS missing = Load("C:\\nowhere\\user32.dll", 0, &module);
    EXPECT_TRUE(missing == STATUS_OBJECT_PATH_NOT_FOUND || missing == STATUS_OBJECT_NAME_NOT_FOUND) << missing;
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(EmuVfsQueryNode(process, "C:\\nowhere\\user32.dll", &info), STATUS_OBJECT_PATH_NOT_FOUND);
    // The table holds 24 other DLLs; the 25th fails and its file goes again.
    for (int i = 1; i < 24; ++i)
        ASSERT_EQ(Load(("made" + std::to_string(i)).c_str(), 0, &module), STATUS_SUCCESS) << i;
    EXPECT_EQ(Load("onetoomany", 0, &module), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(EmuVfsQueryNode(process, "C:\\WINDOWS\\system32\\onetoomany.dll", &info),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(process->modules->count, kModuleSlots);
}

TEST_P(Loader, Wow64ProcessesGetMadeDllsInSysWow64) {
    if (wide)
        GTEST_SKIP() << "32-bit processes only";
    EmuProcess* wow = test.NewProcess(false, false, true);
    char path[kVfsPathCapacity];
    ASSERT_EQ(EmuLdrCreateDllFile(&wow->templateContext, "bar", 0, path), STATUS_SUCCESS);
    EXPECT_STREQ(path, "C:\\WINDOWS\\SysWOW64\\bar.dll");
    ASSERT_EQ(EmuLdrCreateDllFile(context, "C:/samples/odd.", 0, path), STATUS_SUCCESS);
    EXPECT_STREQ(path, "C:\\samples\\odd");
}

// A file named like a built-in DLL while that slot is loaded from elsewhere
// gets a slot of its own; the loaded record stays whole.
TEST_P(Loader, ABuiltinNameFromAnotherPathTakesAnOtherSlot) {
    EmuModule* kernel32 = nullptr;
    ASSERT_EQ(Load("kernel32.dll", 0, &kernel32), STATUS_SUCCESS);
    const EmuModule before = *kernel32;
    uint8_t existed = 1;
    EmuModule* other = EmuLdrClaimModule(process, "C:\\samples\\kernel32.dll", &existed);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(existed, 0);
    EXPECT_GE(EmuLdrSlotOf(process, other), kApiRuntimeModuleFirst);
    EXPECT_EQ(other->rows, nullptr);
    EXPECT_EQ(kernel32->view, before.view);
    EXPECT_EQ(kernel32->ldrEntry, before.ldrEntry);
    EXPECT_STREQ(kernel32->path, before.path);
}

// --- Relocation against pefile ---------------------------------------------

constexpr char kRelocated[] = R"(
import sys, pefile
pe = pefile.PE(sys.argv[1])
pe.relocate_image(BASE)
print(pe.get_memory_mapped_image().hex())
)";

Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST_P(Loader, ADllMovedFromItsBaseEqualsPefilesRelocatedImage) {
    scx_test::TempHostFolder folder;
    const std::string entry = wide ? "entry" : "_entry@12";
    const Bytes file = loadertest::BuildMingw(folder, wide, "moved.dll",
                                        "int counter = 7;\n"
                                        "int* pointers[3] = {&counter, &counter, 0};\n"
                                        "const char* names[2] = {\"first\", \"second\"};\n"
                                        "__declspec(dllexport) int* __stdcall entry(void* a, int b, void* c) {\n"
                                        "    return pointers[b] ? pointers[b] : (int*)names[1];\n"
                                        "}\n",
                                        "-shared -Wl,--entry=" + entry + " -Wl,--image-base=0x10000000");
    AddFile("C:\\samples\\moved.dll", file);
    Commit(process, 0x10000000, 0x10000, PAGE_READWRITE);  // the preferred base is taken
    EmuModule* module = nullptr;
    ASSERT_EQ(Load("C:\\samples\\moved.dll", 0, &module), STATUS_SUCCESS);
    std::string script = kRelocated;
    script.replace(script.find("BASE"), 4, std::to_string(module->imageBase));
    const Bytes expected = FromHex(scx_test::RunHostPython(
        script, {reinterpret_cast<const char*>(file.data()), file.size()}));
    ASSERT_GE(expected.size(), 0x1000u);
    const Bytes seen = Peek(context, module->imageBase, expected.size());
    ASSERT_NE(module->imageBase, 0x10000000u);
    // The headers' page past SizeOfHeaders is zero in the map (pefile keeps the file).
    for (size_t at = 0x1000; at < expected.size(); ++at) {
        if (seen[at] != expected[at]) {
            ADD_FAILURE() << "first difference at RVA 0x" << std::hex << at;
            break;
        }
    }
}

Bytes BadRelocations(bool wide, uint32_t blockSize, uint16_t entry) {
    scx_test::PeImage image = wide ? scx_test::Pe64Program({0xC3}) : scx_test::Pe32Dll({0xC3});
    image.characteristics |= 0x2000;
    image.imageBase = 0x10000000;
    image.imports.clear();
    Bytes block(blockSize < 0x1000 ? 0x1000 : blockSize, 0);
    scx_test::Put32(block, 0, 0x1000);
    scx_test::Put32(block, 4, blockSize);
    scx_test::Put16(block, 8, entry);
    scx_test::PeSection reloc;
    reloc.name = ".reloc";
    reloc.bytes = block;
    reloc.characteristics = scx_test::kSectionReadOnly;
    image.sections.push_back(reloc);
    scx_test::PeLayout layout;
    scx_test::BuildPe(image, &layout);
    image.directories[5] = {layout.virtualAddress.back(), blockSize};
    return scx_test::BuildPe(image);
}

TEST_P(Loader, BadRelocationBlocksFailTheLoadWithTheViewGone) {
    Commit(process, 0x10000000, 0x10000, PAGE_READWRITE);
    struct Case {
        const char* name;
        uint32_t size;
        uint16_t entry;
        NTSTATUS status;
    };
    const Case cases[] = {{"C:\\good.dll", 10, 0x3010, STATUS_SUCCESS},
                          {"C:\\long.dll", 2058, 0x3010, STATUS_DLL_INIT_FAILED},
                          {"C:\\typeone.dll", 10, 0x1010, STATUS_DLL_INIT_FAILED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddFile(c.name, BadRelocations(wide, c.size, c.entry));
        EmuView* last = process->lastView;
        const uint32_t count = process->modules ? process->modules->count : kApiRuntimeModuleFirst;
        EmuModule* module = nullptr;
        EXPECT_EQ(Load(c.name, kModuleMarked, &module), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_NE(module->imageBase, 0x10000000u);
            EmuLdrFreeModule(process, module);
            --process->modules->count;
        }
        EXPECT_EQ(process->lastView, last);
        EXPECT_EQ(process->modules->count, count);
    }
}

// --- Binding against pefile --------------------------------------------------

constexpr char kPefileTables[] = R"(
import sys, pefile
pe = pefile.PE(sys.argv[1])
base = pe.OPTIONAL_HEADER.ImageBase
pe.parse_data_directories()
for d in getattr(pe, 'DIRECTORY_ENTRY_IMPORT', []):
    for i in d.imports:
        what = i.name.decode() if i.name else '#%d' % i.ordinal
        print('import', d.dll.decode().lower(), what, i.address - base)
if hasattr(pe, 'DIRECTORY_ENTRY_EXPORT'):
    for e in pe.DIRECTORY_ENTRY_EXPORT.symbols:
        name = e.name.decode() if e.name else '-'
        forwarder = e.forwarder.decode() if e.forwarder else '-'
        print('export', name, e.ordinal, e.address, forwarder)
)";

struct PefileImport {
    std::string dll;
    std::string what;  // a name, or '#' and the ordinal
    uint32_t iatRva;
};

struct PefileExport {
    std::string name;
    uint32_t ordinal;
    uint32_t rva;
    std::string forwarder;
};

struct PefileTables {
    std::vector<PefileImport> imports;
    std::vector<PefileExport> exports;

    const PefileExport* Find(const std::string& what) const {
        for (const PefileExport& e : exports)
            if (what[0] == '#' ? e.ordinal == std::stoul(what.substr(1)) : e.name == what)
                return &e;
        return nullptr;
    }
};

PefileTables ReadTables(const Bytes& file) {
    std::istringstream out(scx_test::RunHostPython(
        kPefileTables, {reinterpret_cast<const char*>(file.data()), file.size()}));
    PefileTables tables;
    for (std::string kind; out >> kind;) {
        if (kind == "import") {
            PefileImport i;
            out >> i.dll >> i.what >> i.iatRva;
            tables.imports.push_back(i);
        } else {
            PefileExport e;
            out >> e.name >> e.ordinal >> e.rva >> e.forwarder;
            tables.exports.push_back(e);
        }
    }
    return tables;
}

// A program importing from kernel32 by name and by ordinal, from a mingw DLL
// by name and by ordinal, and through a DLL that forwards to ntdll.
TEST_P(Loader, ProgramsBindEveryIatSlotToTheExportPefileLists) {
    scx_test::TempHostFolder folder;
    const std::string& dir = folder.path();
    const std::string tool = wide ? "x86_64-w64-mingw32-dlltool" : "i686-w64-mingw32-dlltool";
    const DllDescriptor& kernel32Rows = *ApiModule(kApiModuleKernel32);
    const ApiRow& sleep = kernel32Rows.rows[ApiFindRow(kernel32Rows, "Sleep")];
    const uint32_t sleepOrdinal = wide ? sleep.ordinal_x64 : sleep.ordinal_x86;
    scx_test::WriteHostFile(dir + "/k.def", "LIBRARY kernel32.dll\nEXPORTS\nGetTickCount\nKSleep @" +
                                                std::to_string(sleepOrdinal) + " NONAME\n");
    scx_test::WriteHostFile(dir + "/helper.def",
                            "LIBRARY helper.dll\nEXPORTS\nhelper_named\nhelper_ord @7 NONAME\n");
    scx_test::WriteHostFile(dir + "/fwd.def", "LIBRARY fwd.dll\nEXPORTS\nHeap = ntdll.RtlAllocateHeap\nOwn\n");
    scx_test::WriteHostFile(dir + "/fwdimp.def", "LIBRARY fwd.dll\nEXPORTS\nHeap\n");
    for (const char* def : {"k", "helper", "fwdimp"}) {
        std::string log;
        const std::string command = tool + " -d " + dir + "/" + def + ".def -l " + dir + "/lib" + def + ".a 2>&1";
        ASSERT_EQ(scx_test::RunHostCommand(command, &log), 0) << command << "\n" << log;
    }
    const std::string dllEntry = wide ? "-Wl,--entry=DllMain" : "-Wl,--entry=_DllMain@12";
    const Bytes helper = loadertest::BuildMingw(
        folder, wide, "helper.dll",
        "int helper_named(void) { return 1; }\nint helper_ord(void) { return 2; }\n"
        "int __stdcall DllMain(void* a, int b, void* c) { return 1; }\n",
        "-shared " + dir + "/helper.def " + dllEntry);
    const Bytes fwd = loadertest::BuildMingw(folder, wide, "fwd.dll",
                                             "int Own(void) { return 3; }\n"
                                             "int __stdcall DllMain(void* a, int b, void* c) { return 1; }\n",
                                             "-shared " + dir + "/fwd.def " + dllEntry);
    const Bytes program = loadertest::BuildMingw(
        folder, wide, "program.exe",
        "__declspec(dllimport) int GetTickCount(void);\n__declspec(dllimport) int KSleep(void);\n"
        "__declspec(dllimport) int helper_named(void);\n__declspec(dllimport) int helper_ord(void);\n"
        "__declspec(dllimport) int Heap(void);\n"
        "int entry(void) { return GetTickCount() + KSleep() + helper_named() + helper_ord() + Heap(); }\n",
        std::string("-Wl,--entry=") + (wide ? "entry" : "_entry") + " -L" + dir + " -lk -lhelper -lfwdimp");
    AddFile("C:\\samples\\helper.dll", helper);
    AddFile("C:\\samples\\fwd.dll", fwd);
    AddFile("C:\\samples\\program.exe", program);
    std::strcpy(process->imageDirectory, "C:\\samples\\");
    EmuModule* main = nullptr;
    ASSERT_EQ(EmuLdrLoadMainImage(context, "C:\\samples\\program.exe", 0, &main), STATUS_SUCCESS);
    process->imageBase = main->imageBase;
    ASSERT_EQ(EmuWritePeb(process), STATUS_SUCCESS);
    ASSERT_EQ(EmuLdrBindImports(context, nullptr, 0), STATUS_SUCCESS);
    EXPECT_NE(main->flags & kModuleBound, 0u);
    EXPECT_EQ(main->loadCount, kModulePinnedCount);

    const ApiImage& k32 = *ApiLibraryImage(kApiModuleKernel32, wide);
    const ApiImage& nt = *ApiLibraryImage(kApiModuleNtdll, wide);
    std::map<std::string, PefileTables> exporters = {
        {"kernel32.dll", ReadTables(Bytes(k32.bytes, k32.bytes + k32.size))},
        {"ntdll", ReadTables(Bytes(nt.bytes, nt.bytes + nt.size))},
        {"helper.dll", ReadTables(helper)},
        {"fwd.dll", ReadTables(fwd)}};
    const PefileTables imports = ReadTables(program);
    ASSERT_EQ(imports.imports.size(), 5u);
    for (const PefileImport& i : imports.imports) {
        SCOPED_TRACE(i.dll + " " + i.what);
        const PefileExport* e = exporters[i.dll].Find(i.what);
        ASSERT_NE(e, nullptr);
        const EmuModule* exporter = EmuLdrFindModule(process, i.dll.c_str(), true);
        ASSERT_NE(exporter, nullptr);
        uint64_t expected = exporter->imageBase + e->rva;
        if (e->forwarder != "-") {
            ASSERT_EQ(e->forwarder, "ntdll.RtlAllocateHeap");
            expected = EmuLdrFindModule(process, "ntdll.dll", true)->imageBase +
                       exporters["ntdll"].Find("RtlAllocateHeap")->rva;
        }
        EXPECT_EQ(Word(main->imageBase + i.iatRva), expected);
    }
}

}  // namespace
