// File mappings and views in the three forms: the protections a mapping
// takes, names, sizes and file rights; each access row read back as the
// view's protection; unmapping and flushing; the native pair across
// processes, and the module records a view unmapped under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "machine/loader.h"
#include "machine/sections.h"
#include "machine/vfs.h"
#include "streams/streams.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr uint64_t kRead = 0x80000000;
constexpr uint64_t kWrite = 0x40000000;
constexpr uint64_t kCreateAlways = 2;
constexpr uint64_t kNoFile = ~0ull;
constexpr uint64_t kMapWrite = 2;
constexpr uint64_t kMapRead = 4;

struct Mapping : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;  // grown files are temporary files in it
    Harness h{GetParam()};

    // A page-file mapping (the handle, 0 on failure).
    uint64_t PageFile(uint64_t protection, uint64_t size, uint64_t name = 0) {
        h.Call(
            "kernel32.dll", "CreateFileMappingA",
            {h.Wide() ? kNoFile : 0xFFFFFFFF, 0, protection, size >> 32, size & 0xFFFFFFFF, name});
        return h.Rax();
    }
    uint64_t File(const std::string& name, uint64_t access, uint64_t size) {
        h.Call("kernel32.dll", "CreateFileA", {h.Text(name), access, 3, 0, kCreateAlways, 0, 0});
        const uint64_t file = h.Rax();
        if (size) {
            h.Call("kernel32.dll", "SetFilePointer", {file, size, 0, 0});
            h.Call("kernel32.dll", "SetEndOfFile", {file});
        }
        return file;
    }
    uint64_t Map(uint64_t mapping, uint64_t access, uint64_t offset = 0, uint64_t size = 0) {
        h.Call("kernel32.dll", "MapViewOfFile",
               {mapping, access, offset >> 32, offset & 0xFFFFFFFF, size});
        return h.Rax();
    }
    // The protection of the page as VirtualQuery reports it.
    uint32_t Protection(uint64_t address) {
        const uint64_t record = h.Room(48);
        h.Call("kernel32.dll", "VirtualQuery", {address, record, 48});
        EXPECT_NE(h.Rax(), 0u);
        return h.Peek32(record + (h.Wide() ? 36 : 20));
    }
    EmuObject* Object(uint64_t handle) {
        const uint64_t index = ((handle & 0xFFFFFFFF) - h.process->handles.base) / 4;
        return h.process->handles.pages[index / 64][index % 64].object;
    }
};

// Only the five protections a mapping may have; the name of a refused one
// is never read.
TEST_P(Mapping, ProtectionsAMappingTakes) {
    for (uint64_t low = 0; low < 0x100; ++low) {
        const bool taken = low == 2 || low == 4 || low == 8 || low == 0x20 || low == 0x40;
        const uint64_t mapping = PageFile(low | 0x8000000, 0x1000);
        EXPECT_EQ(mapping != 0, taken) << low;
        if (taken)
            h.Call("kernel32.dll", "CloseHandle", {mapping});
        else
            EXPECT_EQ(h.LastError(), 87u) << low;
    }
    EXPECT_EQ(
        h.Call("kernel32.dll", "CreateFileMappingA", {0xFFFFFFFF, 0, 0x10, 0, 0x1000, kUnmapped}),
        0u);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u);
}

TEST_P(Mapping, NamesSizesAndFileRights) {
    const uint64_t first = PageFile(4, 0x10000, h.Text("Global\\shared"));
    EXPECT_NE(first, 0u);
    EXPECT_EQ(h.LastError(), 0u);
    const uint64_t second = PageFile(4, 0x10000, h.Text("Local\\shared"));
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(h.LastError(), 183u);
    EXPECT_EQ(Object(first), Object(second));
    h.Call("kernel32.dll", "OpenFileMappingA", {4, 0, h.Text("shared")});
    EXPECT_EQ(Object(h.Rax()), Object(first));
    h.Call("kernel32.dll", "OpenFileMappingW", {4, 0, h.WideText(u"nothing")});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 2u);

    EXPECT_EQ(PageFile(4, 0), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(PageFile(4, 0x40000001), 0u);
    EXPECT_EQ(h.LastError(), 8u);
    EXPECT_EQ(PageFile(4, std::string(300, 'n').size(), h.Text(std::string(300, 'n'))), 0u);
    EXPECT_EQ(h.LastError(), 206u);

    const uint64_t empty = File("C:\\empty.bin", kRead | kWrite, 0);
    h.Call("kernel32.dll", "CreateFileMappingA", {empty, 0, 4, 0, 0, 0});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 1006u);
    h.Call("kernel32.dll", "CloseHandle", {File("C:\\ro.bin", kRead | kWrite, 0x1000)});
    h.Call("kernel32.dll", "CreateFileA", {h.Text("C:\\ro.bin"), kRead, 3, 0, 3, 0, 0});
    const uint64_t readOnly = h.Rax();
    h.Call("kernel32.dll", "CreateFileMappingA", {readOnly, 0, 4, 0, 0, 0});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    h.Call("kernel32.dll", "CreateFileMappingA", {readOnly, 0, 2, 0, 0, 0});
    EXPECT_NE(h.Rax(), 0u);
}

// Each row of the access table, read back as the view's protection.
TEST_P(Mapping, AccessBecomesTheViewsProtection) {
    const uint64_t mapping = PageFile(0x40, 0x10000);
    struct Case {
        uint64_t access;
        uint32_t protection;
    };
    const Case cases[] = {
        {0x04, 0x02}, {0x02, 0x04}, {0x06, 0x04}, {0x20, 0x01},    {0x24, 0x20},
        {0x22, 0x40}, {0x26, 0x40}, {0x01, 0x08}, {0xF001F, 0x04}, {0x08, 0x01},
    };
    for (const Case& c : cases) {
        const uint64_t view = Map(mapping, c.access);
        ASSERT_NE(view, 0u) << c.access;
        EXPECT_EQ(Protection(view), c.protection) << c.access;
        h.Call("kernel32.dll", "UnmapViewOfFile", {view});
        EXPECT_EQ(h.Rax(), 1u);
    }
    const uint64_t readOnly = PageFile(2, 0x20000);
    EXPECT_EQ(Map(readOnly, kMapWrite), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(Map(readOnly, kMapRead, 0x1000), 0u);
    EXPECT_EQ(h.LastError(), 1132u);
    EXPECT_NE(Map(readOnly, kMapRead, 0x10000), 0u);
}

// No access at all: the call is judged failed, the view still mapped.
TEST_P(Mapping, NoAccessMapsAndIsJudgedFailed) {
    const uint64_t mapping = PageFile(4, 0x1000);
    h.Acting()->callFailed = 0;
    const uint64_t view = Map(mapping, 0);
    EXPECT_NE(view, 0u);
    EXPECT_EQ(h.Acting()->callFailed, 1u);
    EXPECT_EQ(Protection(view), 1u);
    // Through the dispatcher as the first significant call: one alert.
    h.process->firstCallVerdict = 0;
    h.machine->behaviourFlags[0] = 0;
    h.ClearEvents();
    h.Invoke("kernel32.dll", "MapViewOfFile", {mapping, 0, 0, 0, 0});
    EXPECT_NE(h.Rax(), 0u);
    EXPECT_NE(h.machine->behaviourFlags[0] & kEmuBehaviourFirstCallFailed, 0u);
    const auto codes = h.EventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kEmuEventAlert), 1);
}

TEST_P(Mapping, UnmapByAnyAddressInside) {
    const uint64_t mapping = PageFile(4, 0x3000);
    const uint64_t view = Map(mapping, kMapWrite);
    h.Call("kernel32.dll", "UnmapViewOfFile", {view + 0x3000});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 487u);
    h.Call("kernel32.dll", "UnmapViewOfFile", {view + 0x1234});
    EXPECT_EQ(h.Rax(), 1u);
    h.Call("kernel32.dll", "UnmapViewOfFile", {view});
    EXPECT_EQ(h.LastError(), 487u);
}

// The second page of a view at file offset 0x10000 goes to 0x11000, alone.
TEST_P(Mapping, FlushWritesEachPageInItsPlace) {
    const uint64_t file = File("C:\\victim.bin", kRead | kWrite, 0x20000);
    h.Call("kernel32.dll", "CreateFileMappingA", {file, 0, 4, 0, 0, 0});
    const uint64_t mapping = h.Rax();
    const uint64_t view = Map(mapping, kMapWrite, 0x10000, 0x2000);
    ASSERT_NE(view, 0u);
    h.Poke(view, Bytes(0x2000, 0xAB));
    h.Call("kernel32.dll", "FlushViewOfFile", {view + 0x1800, 0x800});
    EXPECT_EQ(h.Rax(), 1u);
    VfsNodeInfo info{};
    ASSERT_EQ(EmuVfsQueryNode(h.process, "C:\\victim.bin", &info), STATUS_SUCCESS);
    ASSERT_NE(info.content, nullptr);
    Bytes bytes(0x20000);
    uint32_t count = 0;
    info.content->ReadAt(0, bytes.data(), 0x20000, &count);
    EXPECT_EQ(Bytes(bytes.begin() + 0x11000, bytes.begin() + 0x12000), Bytes(0x1000, 0xAB));
    EXPECT_EQ(Bytes(bytes.begin() + 0x10000, bytes.begin() + 0x11000), Bytes(0x1000, 0));
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 0x1000), Bytes(0x1000, 0));
    // Past the view's end, and a length that wraps.
    h.Call("kernel32.dll", "FlushViewOfFile", {view + 0x1000, 0x1001});
    EXPECT_EQ(h.LastError(), 487u);
    h.Call("kernel32.dll", "FlushViewOfFile", {view + 0x1000, h.Wide() ? ~0ull : 0xFFFFFFFF});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 487u);
    h.Call("kernel32.dll", "FlushViewOfFile", {view + 0x2000, 0});
    EXPECT_EQ(h.LastError(), 487u);
}

struct NativeMapping : Mapping {
    EmuThread* childThread = nullptr;
    uint64_t child = 0;
    EmuProcess* other = h.AddProcess(&childThread, &child, 1);
    uint64_t section = PageFile(4, 0x2000);
    uint64_t baseAt = h.Room(8);
    uint64_t sizeAt = h.Room(8);

    uint64_t MapInto(uint64_t process) {
        h.PokePointer(baseAt, 0);
        h.PokePointer(sizeAt, 0);
        h.Call("ntdll.dll", "NtMapViewOfSection",
               {section, process, baseAt, 0, 0, 0, sizeAt, 1, 0, 4});
        return h.Rax();
    }
    static size_t Views(const EmuProcess* process) {
        size_t count = 0;
        for (const EmuView* view = process->firstView; view; view = view->next)
            ++count;
        return count;
    }
    size_t childViews = Views(other);
    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }
};

TEST_P(NativeMapping, IntoAChild) {
    EXPECT_EQ(MapInto(child), 0u);
    const uint64_t base = Pointer(baseAt);
    EXPECT_NE(base, 0u);
    EXPECT_EQ(Pointer(sizeAt), 0x2000u);
    ASSERT_EQ(Views(other), childViews + 1);
    EXPECT_EQ(other->lastView->base, base);
    h.Call("ntdll.dll", "NtUnmapViewOfSection", {child, base + 0x1000});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(Views(other), childViews);
    h.Call("ntdll.dll", "NtUnmapViewOfSection", {child, base});
    EXPECT_EQ(h.Rax(), 0xC0000019u);
}

TEST_P(NativeMapping, Refusals) {
    // An unwritable ViewSize: nothing mapped.
    h.Call("ntdll.dll", "NtMapViewOfSection",
           {section, child, baseAt, 0, 0, 0, kReadOnly, 1, 0, 4});
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    EXPECT_EQ(Views(other), childViews);
    const uint64_t readOnly = h.Handle(&other->header, 0x10);
    EXPECT_EQ(MapInto(readOnly), 0xC0000022u);
    h.Call("ntdll.dll", "NtUnmapViewOfSection", {readOnly, 0x10000});
    EXPECT_EQ(h.Rax(), 0xC0000022u);
    EXPECT_EQ(Views(other), childViews);
    // Not started and free to run: put back on the trap, nothing written.
    childThread->suspendCount = 0;
    h.Call("kernel32.dll", "SetLastError", {0});
    h.PokePointer(baseAt, 0);
    h.PokePointer(sizeAt, 0);
    h.Cpu()->gpr[kCpuRax] = 0x5555;
    EXPECT_EQ(h.Call("ntdll.dll", "NtMapViewOfSection",
                     {section, child, baseAt, 0, 0, 0, sizeAt, 1, 0, 4}),
              50u);
    EXPECT_EQ(h.Rax(), 0x5555u);
    EXPECT_EQ(Pointer(sizeAt), 0u);
    EXPECT_EQ(Views(other), childViews);
    // Exiting: refused at once, not put back.
    other->reapState = 1;
    EXPECT_EQ(h.Call("ntdll.dll", "NtMapViewOfSection",
                     {section, child, baseAt, 0, 0, 0, sizeAt, 1, 0, 4}),
              0u);
    EXPECT_EQ(h.Rax(), 0xC000010Au);
    other->reapState = 0;
}

// The loader scenario's DLL, placed in the file system.
struct ImageMapping : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;  // grown files are temporary files in it
    static constexpr char kPath[] = "C:\\lib\\loader_dll.dll";
    std::string fixture = LoaderFixture(GetParam(), "loader_dll");
    // The bytes outlive the machine that borrows them.
    Bytes dll = ReadHostFile(fixture);
    Harness h{GetParam()};

    void SetUp() override {
        ASSERT_FALSE(dll.empty());
        ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\lib", false), STATUS_SUCCESS);
        ASSERT_EQ(
            EmuVfsAddMemoryFile(h.machine, kPath, nullptr, dll.data(), dll.size(), dll.size(), 0),
            STATUS_SUCCESS);
    }
    // pefile's SizeOfImage rounded up to whole pages.
    uint64_t ImageSize() {
        const std::string command =
            "/usr/bin/python3 -c \"import pefile,sys; "
            "print(pefile.PE(sys.argv[1]).OPTIONAL_HEADER.SizeOfImage)\" " +
            fixture;
        FILE* pipe = popen(command.c_str(), "r");
        unsigned long long size = 0;
        if (!pipe || std::fscanf(pipe, "%llu", &size) != 1)
            ADD_FAILURE() << command;
        if (pipe)
            pclose(pipe);
        return (size + 0xFFF) & ~0xFFFull;
    }
    uint64_t ImageMappingHandle() {
        h.Call("kernel32.dll", "CreateFileA", {h.Text(kPath), kRead, 1, 0, 3, 0, 0});
        const uint64_t file = h.Rax();
        h.Call("kernel32.dll", "CreateFileMappingA", {file, 0, 0x1000002, 0, 0, 0});
        return h.Rax();
    }
    // The placed library loaded: its module record, or null.
    EmuModule* Loaded() {
        h.Call("kernel32.dll", "LoadLibraryA", {h.Text(kPath)});
        const uint64_t base = h.Rax();
        for (EmuModule& module : h.process->modules->slots)
            if (base && module.loadCount && module.imageBase == base)
                return &module;
        return nullptr;
    }
    const EmuEvent* Only(uint8_t code) {
        const EmuEvent* found = nullptr;
        for (const EmuEvent* event : h.Events())
            if (event->code == code) {
                EXPECT_EQ(found, nullptr);
                found = event;
            }
        return found;
    }
};

// Event 65 with the view's base and the image's size; a second image view
// is away from its preferred base; event 66 at unmap.
TEST_P(ImageMapping, WholeImageViewsAreReported) {
    const uint64_t mapping = ImageMappingHandle();
    ASSERT_NE(mapping, 0u);
    h.ClearEvents();
    h.Call("kernel32.dll", "MapViewOfFile", {mapping, kMapRead, 0, 0, 0});
    const uint64_t base = h.Rax();
    ASSERT_NE(base, 0u);
    const EmuEvent* loaded = Only(kEmuEventModuleLoaded);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->payload.module.imageBase, base);
    EXPECT_EQ(loaded->payload.module.imageSize, ImageSize());
    EXPECT_EQ(loaded->payload.module.path, nullptr);
    EXPECT_EQ(loaded->process, h.process);

    const uint64_t baseAt = h.Room(8);
    const uint64_t sizeAt = h.Room(8);
    h.Call("ntdll.dll", "NtMapViewOfSection",
           {mapping, h.Wide() ? ~0ull : 0xFFFFFFFF, baseAt, 0, 0, 0, sizeAt, 1, 0, 2});
    EXPECT_EQ(h.Rax(), 0x40000003u);
    const uint64_t second = h.Wide() ? h.Peek64(baseAt) : h.Peek32(baseAt);
    EXPECT_NE(second, base);
    EXPECT_EQ(h.Wide() ? h.Peek64(sizeAt) : h.Peek32(sizeAt), ImageSize());

    h.ClearEvents();
    h.Call("kernel32.dll", "UnmapViewOfFile", {base});
    EXPECT_EQ(h.Rax(), 1u);
    const EmuEvent* unloaded = Only(kEmuEventModuleUnloaded);
    ASSERT_NE(unloaded, nullptr);
    EXPECT_EQ(unloaded->payload.module.imageBase, base);
    h.ClearEvents();
    h.Call("ntdll.dll", "NtUnmapViewOfSection", {h.Wide() ? ~0ull : 0xFFFFFFFF, second});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_NE(Only(kEmuEventModuleUnloaded), nullptr);
}

// Unmapping a loaded module's view, by an address inside it, takes the view
// from the record too: freeing the record later leaves alone a new view
// that may sit where the old one was.
TEST_P(ImageMapping, UnmappedModuleViewLeavesItsRecord) {
    EmuModule* record = Loaded();
    ASSERT_NE(record, nullptr);
    const uint64_t base = record->imageBase;
    ASSERT_NE(record->view, nullptr);
    h.ClearEvents();
    h.Call("kernel32.dll", "UnmapViewOfFile", {base + 0x1000});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(record->view, nullptr);
    // No record is based at the address given.
    const EmuEvent* unloaded = Only(kEmuEventModuleUnloaded);
    ASSERT_NE(unloaded, nullptr);
    EXPECT_EQ(unloaded->payload.module.imageBase, base);
    EXPECT_EQ(unloaded->payload.module.slot, 0u);

    h.Call("kernel32.dll", "MapViewOfFile", {ImageMappingHandle(), kMapRead, 0, 0, 0});
    const uint64_t again = h.Rax();
    ASSERT_NE(again, 0u);
    EmuLdrFreeModule(h.process, record);
    const EmuView* view = h.process->firstView;
    while (view && view->base != again)
        view = view->next;
    EXPECT_NE(view, nullptr);
}

// Unmapping by the base: event 66 names the record, whose run-time rows go.
TEST_P(ImageMapping, UnmappedModuleAtItsBase) {
    EmuModule* record = Loaded();
    ASSERT_NE(record, nullptr);
    const uint64_t base = record->imageBase;
    h.ClearEvents();
    h.Call("ntdll.dll", "NtUnmapViewOfSection", {h.Wide() ? ~0ull : 0xFFFFFFFF, base});
    EXPECT_EQ(h.Rax(), 0u);
    const EmuEvent* unloaded = Only(kEmuEventModuleUnloaded);
    ASSERT_NE(unloaded, nullptr);
    EXPECT_EQ(unloaded->payload.module.imageBase, base);
    EXPECT_EQ(unloaded->payload.module.slot, EmuLdrSlotOf(h.process, record));
    EXPECT_EQ(record->view, nullptr);
    EXPECT_EQ(record->exports, nullptr);
    EXPECT_EQ(record->exportCount, 0u);
    EXPECT_EQ(record->flags, 0u);
}

// An infector built by a real toolchain: the victim's bytes as the test
// computes them, and the placed library's image view reported.
TEST_P(ImageMapping, InfectorProgram) {
    ScenarioOptions options;
    options.runPe = "--file '" + fixture + "=C:\\scenario\\loader_dll.dll'";
    const ScenarioRun run = RunScenario("mapping_infector", GetParam(), options);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    Bytes expected(0x5000, 0);
    for (size_t i = 0; i < 0x3000; ++i)
        expected[i] = static_cast<uint8_t>(i * 7);
    expected[0] = 'P';
    expected[1] = '0';
    expected[0x4000] = 'P';
    expected[0x4001] = '4';
    EXPECT_EQ(WrittenFile(run, "victim.bin"), expected);
    std::optional<uint64_t> loaded;
    std::optional<uint64_t> unloaded;
    for (const std::string& line : run.lines) {
        if (line.rfind("65 ", 0) == 0 && line.find("path=-") != std::string::npos) {
            EXPECT_FALSE(loaded) << line;
            loaded = LineValue(line, "base");
            EXPECT_EQ(LineValue(line, "size"), ImageSize()) << line;
        }
        if (line.rfind("66 ", 0) == 0 && LineValue(line, "base") == loaded)
            unloaded = loaded;
    }
    EXPECT_TRUE(loaded) << run.output;
    EXPECT_EQ(unloaded, loaded) << run.output;
}

// A hollowing dropper's shape: a view into a suspended child and out again,
// its main image unmapped (event 66 for the child's image), the child ended.
TEST_P(ImageMapping, HollowShapeProgram) {
    const ScenarioRun run = RunScenario("hollow_shape", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    // The child ends first, with the code it was terminated with.
    EXPECT_EQ(run.exitCode, 7) << run.output;
    std::optional<uint64_t> image;
    std::optional<uint64_t> programExit;
    int imageUnloads = 0;
    for (const std::string& line : run.lines) {
        if (line.rfind("65 ", 0) == 0 && line.find("cmd.exe") != std::string::npos)
            image = LineValue(line, "base");
        if (line.rfind("66 ", 0) == 0 && image && LineValue(line, "base") == image)
            ++imageUnloads;
        if (line.rfind("60 ", 0) == 0)
            programExit = LineValue(line, "exit");
    }
    EXPECT_EQ(imageUnloads, 1) << run.output;
    EXPECT_EQ(programExit, 0u) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Forms, ImageMapping, ::testing::ValuesIn(kForms), FormNamer());
INSTANTIATE_TEST_SUITE_P(Forms, Mapping, ::testing::ValuesIn(kForms), FormNamer());
INSTANTIATE_TEST_SUITE_P(Forms, NativeMapping, ::testing::ValuesIn(kForms), FormNamer());

}  // namespace
