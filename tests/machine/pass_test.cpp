// The emulation pass on the real machine: a test remover scans an i686
// program built by mingw-w64 that calls ExitProcess(42), and a kit-built
// program with TLS callbacks. pefile tells where the entry point is and what
// bytes it holds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/cpu.h"
#include "nt/posix/standin.h"
#include "remover/engine.h"
#include "tests/machine/support/mingw_program.h"
#include "tests/remover/memory_file.h"
#include "tests/support/standin_root.h"

namespace {

namespace fs = std::filesystem;
using scx_test::Bytes;

// What the test remover saw.
class PassEngine : public TRemover {
public:
    uint64_t ripAtEntry = 0;
    Bytes snapshot;
    uint32_t tlsCallbacks = 0xFFFFFFFF;
    uint32_t tlsDirectory = 0;
    int ended = 0;
};

PassEngine* Seen(TRemover* engine) {
    return static_cast<PassEngine*>(engine);
}

RemoverDescriptor TestRemover(uint32_t flags) {
    RemoverDescriptor d{};
    d.size = sizeof d;
    d.flags = flags;
    d.OnFileClassified = [](TRemover*, RemoverDescriptor* descriptor) {
        descriptor->action = RemoverActionEmulate;
    };
    d.OnEntryReached = [](TRemover* e) {
        Seen(e)->ripAtEntry = e->cpu->rip;
        if (Seen(e)->tlsDirectory != 0) {
            e->ReadGuestMemory(Seen(e)->tlsDirectory + 12, &Seen(e)->tlsCallbacks, 4);
        }
    };
    d.CheckEntryCode = [](TRemover* e) {
        Seen(e)->snapshot.assign(e->codeSnapshot, e->codeSnapshot + 32);
        return true;
    };
    d.OnEmulationEnd = [](TRemover* e) { ++Seen(e)->ended; };
    return d;
}

struct Exit42 {
    Exit42() {
        std::string messages;
        built = machinetest::BuildMingwProgram("i686-w64-mingw32-gcc", "_start",
                                               machinetest::kExit42Program, "-lkernel32", exe,
                                               &messages);
        EXPECT_TRUE(built) << messages;
        std::ifstream in(exe, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        std::istringstream read(machinetest::Pefile(
            exe,
            "p.OPTIONAL_HEADER.ImageBase + p.OPTIONAL_HEADER.AddressOfEntryPoint, "
            "p.get_data(p.OPTIONAL_HEADER.AddressOfEntryPoint, 32).hex()"));
        std::string hex;
        read >> entry >> hex;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            entryBytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        EXPECT_EQ(entryBytes.size(), 32u);
    }
    ~Exit42() { fs::remove_all(exe.parent_path()); }
    fs::path exe = machinetest::UniqueTempFolder("pass_exit42") / "exit42.exe";
    bool built = false;
    Bytes bytes;
    uint64_t entry = 0;
    Bytes entryBytes;
};

TEST(EmulationPassOnTheMachine, RunsAProgramToItsEntryAndOn) {
    scx_test::TempStandInRoot root;
    Exit42 program;
    ASSERT_TRUE(program.built);
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t lastEvent;
    };
    // With the allow list on and empty, ExitProcess's trap is refused (52);
    // without it the process ends (60).
    const Case cases[] = {
        {"allow list off", RemoverFlagNoAllowList, 60},
        {"allow list on", 0, 52},
    };
    for (const Case& c : cases) {
        RemoverDescriptor descriptor = TestRemover(c.flags);
        PassEngine engine;
        ASSERT_EQ(engine.InstallDescriptor(&descriptor), 0u);
        engine.Descriptor()->status = TaskStatusOk;
        auto file = scx_test::MemoryFile(program.bytes);
        EXPECT_EQ(engine.ScanStream(file.get()), 0u) << c.name;
        EXPECT_EQ(engine.ripAtEntry, program.entry) << c.name;
        EXPECT_EQ(engine.snapshot, program.entryBytes) << c.name;
        EXPECT_EQ(engine.Descriptor()->lastEvent, c.lastEvent) << c.name;
        EXPECT_EQ(engine.ended, 1) << c.name;
        EXPECT_EQ(engine.Descriptor()->status, TaskStatusOk) << c.name;
        EXPECT_EQ(engine.machine, nullptr) << c.name;
        EXPECT_EQ(engine.process, nullptr) << c.name;
    }
}

// The loaded TLS directory loses its callback list before the entry point,
// unless the remover keeps it.
TEST(EmulationPassOnTheMachine, TlsCallbacksAreClearedInGuestMemory) {
    scx_test::TempStandInRoot root;
    // Code: the entry returns; a callback (ret 12) at +0x10.
    Bytes code(0x20, 0xCC);
    code[0] = 0xC3;
    code[0x10] = 0xC2;
    code[0x11] = 0x0C;
    code[0x12] = 0x00;
    scx_test::PeImage image = scx_test::Pe32Program(code);
    // Data at RVA 0x2000: the directory, its index at +0x18 and the callback
    // list at +0x20.
    Bytes data(0x40, 0);
    const uint32_t base = 0x400000;
    scx_test::Put32(data, 8, base + 0x2018);
    scx_test::Put32(data, 12, base + 0x2020);
    scx_test::Put32(data, 0x20, base + 0x1010);
    image.sections.push_back({".tls", data});
    image.directories[9] = {0x2000, 24};
    scx_test::PeLayout layout;
    const Bytes file = scx_test::BuildPe(image, &layout);
    ASSERT_EQ(layout.virtualAddress[1], 0x2000u);

    for (const bool keep : {false, true}) {
        RemoverDescriptor descriptor = TestRemover(
            RemoverFlagNoAllowList | (keep ? uint32_t(RemoverFlagKeepTlsCallbacks) : 0u));
        PassEngine engine;
        engine.tlsDirectory = base + 0x2000;
        ASSERT_EQ(engine.InstallDescriptor(&descriptor), 0u);
        auto stream = scx_test::MemoryFile(file);
        EXPECT_EQ(engine.ScanStream(stream.get()), 0u) << keep;
        EXPECT_EQ(engine.ripAtEntry, base + 0x1000) << keep;
        EXPECT_EQ(engine.tlsCallbacks, keep ? base + 0x2020 : 0u) << keep;
    }
}

// A guest that writes files, which the machine keeps in temporary files of
// the stand-in.
constexpr char kWriterProgram[] =
    "__declspec(dllimport) void* __stdcall CreateFileA(const char*, unsigned, unsigned, void*,\n"
    "                                                  unsigned, unsigned, void*);\n"
    "__declspec(dllimport) int __stdcall WriteFile(void*, const void*, unsigned, unsigned*,\n"
    "                                              void*);\n"
    "__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);\n"
    "static char block[4096];\n"
    "void start(void) {\n"
    "    char name[] = \"C:\\\\out0.bin\";\n"
    "    for (int i = 0; i < 8; ++i) {\n"
    "        name[6] = (char)('0' + i);\n"
    "        void* file = CreateFileA(name, 0x40000000, 0, 0, 2, 0x80, 0);\n"
    "        unsigned done = 0;\n"
    "        WriteFile(file, block, sizeof block, &done, 0);\n"
    "    }\n"
    "    ExitProcess(0);\n"
    "}\n";

// Kills the process at the third write into a temporary file: the guest is
// writing its files then.
NTSTATUS KillAtTheThirdTemporaryWrite(void* context, const StandInFaultEvent& event) {
    if (event.op == StandInOp::Write &&
        event.path.find(u"\\WINDOWS\\Temp\\zamtor") != std::u16string_view::npos &&
        ++*static_cast<int*>(context) == 3) {
        raise(SIGKILL);
    }
    return STATUS_SUCCESS;
}

TEST(EmulationPassOnTheMachine, AKilledPassLeavesNoTemporaryFiles) {
    scx_test::TempStandInRoot root;
    const fs::path exe = machinetest::UniqueTempFolder("pass_writer") / "writer.exe";
    std::string messages;
    ASSERT_TRUE(machinetest::BuildMingwProgram("i686-w64-mingw32-gcc", "_start", kWriterProgram,
                                               "-lkernel32", exe, &messages))
        << messages;
    std::ifstream in(exe, std::ios::binary);
    const Bytes program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(exe.parent_path());

    const pid_t child = fork();
    if (child == 0) {
        int writes = 0;
        StandInSetFaultHook(KillAtTheThirdTemporaryWrite, &writes);
        RemoverDescriptor descriptor = TestRemover(RemoverFlagNoAllowList);
        PassEngine engine;
        engine.InstallDescriptor(&descriptor);
        auto file = scx_test::MemoryFile(program);
        engine.ScanStream(file.get());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> left;
    if (DIR* folder = opendir((root.DriveC() + "/WINDOWS/Temp").c_str())) {
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] != '.') {
                left.emplace_back(entry->d_name);
            }
        }
        closedir(folder);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " left, " << (left.empty() ? "" : left.front());
}

}  // namespace
