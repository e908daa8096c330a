// Exceptions end to end, with programs built by mingw-w64 and run by run-pe:
// the fault becomes a record and CONTEXT that the program's own handlers read
// through mingw-w64's structure definitions, ntdll's dispatcher calls them,
// and NtContinue resumes where a handler asked. The exit code tells what the
// handlers saw. Faults nobody handles end the process; and a remover's
// OnFault that answers 57 hands the fault to the guest's handler.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "machine/emu.h"
#include "remover/engine.h"
#include "tests/machine/support/mingw_program.h"
#include "tests/remover/memory_file.h"
#include "tests/support/standin_root.h"

namespace {

namespace fs = std::filesystem;

// The labels name the faulting instruction, an int3 and where handlers resume.
constexpr char kLabels[] =
    "#include <windows.h>\n"
    "#ifdef _WIN64\n"
    "#define SYM(x) #x\n"
    "#define IP Rip\n"
    "#else\n"
    "#define SYM(x) \"_\" #x\n"
    "#define IP Eip\n"
    "#endif\n"
    "extern char fault_at[], int3_at[], resume_at[];\n"
    "void do_fault(void);\n"
    "__asm__(\".text\\n.globl \" SYM(do_fault) \"\\n\" SYM(do_fault) \":\\n\"\n"
    "        \".globl \" SYM(fault_at) \"\\n\" SYM(fault_at) \":\\n movl $1, 0\\n\"\n"
    "        \".globl \" SYM(int3_at) \"\\n\" SYM(int3_at) \":\\n int3\\n nop\\n\"\n"
    "        \".globl \" SYM(resume_at) \"\\n\" SYM(resume_at) \":\\n ret\\n\");\n"
    "static volatile int seen = 1;\n"
    // 42 when the record is the write to address 0 at fault_at; else what differed.
    "static int CheckFault(EXCEPTION_RECORD* r, CONTEXT* c) {\n"
    "  if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return 2;\n"
    "  if (r->NumberParameters != 2 || r->ExceptionInformation[0] != 1 ||\n"
    "      r->ExceptionInformation[1] != 0) return 3;\n"
    "  if (r->ExceptionAddress != (void*)fault_at || c->IP != (DWORD_PTR)fault_at) return 4;\n"
    "  return 42;\n"
    "}\n";

// An fs:[0] frame of the program's own.
constexpr char kFrameHandler[] =
    "EXCEPTION_DISPOSITION __cdecl handler(EXCEPTION_RECORD* r, void* f, CONTEXT* c, void* d) {\n"
    "  seen = CheckFault(r, c);\n"
    "  c->IP = (DWORD_PTR)resume_at;\n"
    "  return ExceptionContinueExecution;\n"
    "}\n"
    "struct Frame { struct Frame* next; void* handler; };\n"
    "void start(void) {\n"
    "  struct Frame frame;\n"
    "  __asm__ volatile(\"movl %%fs:0, %0\" : \"=r\"(frame.next));\n"
    "  frame.handler = (void*)handler;\n"
    "  __asm__ volatile(\"movl %0, %%fs:0\" :: \"r\"(&frame) : \"memory\");\n"
    "  do_fault();\n"
    "  __asm__ volatile(\"movl %0, %%fs:0\" :: \"r\"(frame.next) : \"memory\");\n"
    "  ExitProcess(seen);\n"
    "}\n";

// A vectored handler registered through ntdll: the fault, then an int3 it
// sends the thread to.
constexpr char kVectoredHandler[] =
    "__declspec(dllimport) PVOID NTAPI RtlAddVectoredExceptionHandler(ULONG first,\n"
    "    PVECTORED_EXCEPTION_HANDLER handler);\n"
    "LONG CALLBACK handler(EXCEPTION_POINTERS* p) {\n"
    "  EXCEPTION_RECORD* r = p->ExceptionRecord;\n"
    "  CONTEXT* c = p->ContextRecord;\n"
    "  if (seen == 1) {\n"
    "    seen = CheckFault(r, c);\n"
    "    if (seen == 42) { seen = 10; c->IP = (DWORD_PTR)int3_at;\n"
    "                      return EXCEPTION_CONTINUE_EXECUTION; }\n"
    "  } else if (seen == 10) {\n"
    "    seen = r->ExceptionCode != EXCEPTION_BREAKPOINT ? 5\n"
    "         : r->ExceptionAddress != (void*)int3_at ? 6 : 42;\n"
    "  }\n"
    "  c->IP = (DWORD_PTR)resume_at;\n"
    "  return EXCEPTION_CONTINUE_EXECUTION;\n"
    "}\n"
    "void start(void) {\n"
    "  if (!RtlAddVectoredExceptionHandler(1, handler)) ExitProcess(7);\n"
    "  do_fault();\n"
    "  ExitProcess(seen);\n"
    "}\n";

constexpr char kUnhandled[] =
    "void start(void) {\n"
    "  do_fault();\n"
    "  ExitProcess(1);\n"
    "}\n";

// A fault with the stack pointer on a page that is not there: no frame can be
// pushed for it.
constexpr char kUnmappedStack[] =
    "void start(void) {\n"
    "#ifdef _WIN64\n"
    "  __asm__ volatile(\"movq $0x10000000, %rsp\\n movl $1, 0\");\n"
    "#else\n"
    "  __asm__ volatile(\"movl $0x10000000, %esp\\n movl $1, 0\");\n"
    "#endif\n"
    "  ExitProcess(1);\n"
    "}\n";

struct Compiler {
    const char* name;
    const char* command;
    const char* entry;
};
const Compiler kX86{"x86", "i686-w64-mingw32-gcc -O1", "_start"};
const Compiler kX64{"x64", "x86_64-w64-mingw32-gcc -O1", "start"};

fs::path Build(const Compiler& compiler, const std::string& name, const char* body) {
    const fs::path exe =
        machinetest::UniqueTempFolder("exceptions_" + name) / (name + "_" + compiler.name + ".exe");
    std::string messages;
    EXPECT_TRUE(machinetest::BuildMingwProgram(compiler.command, compiler.entry,
                                               std::string(kLabels) + body, "-lkernel32 -lntdll",
                                               exe, &messages))
        << messages;
    return exe;
}

struct Scenario {
    const char* name;
    const Compiler* compiler;
    const char* body;
    // The line the run must print (its start); the machine stops after it.
    const char* line;
};

const Scenario kScenarios[] = {
    {"FrameHandlerX86", &kX86, kFrameHandler, "60 process-ended exit=0x2a reason=0x4 "},
    {"VectoredHandlerX86", &kX86, kVectoredHandler, "60 process-ended exit=0x2a reason=0x4 "},
    {"VectoredHandlerX64", &kX64, kVectoredHandler, "60 process-ended exit=0x2a reason=0x4 "},
    // kernel32's process-start frame ends the process with the exception code.
    {"UnhandledX86", &kX86, kUnhandled, "60 process-ended exit=0xc0000005 reason=0x5 "},
    // The x64 images have no frame-based handling: the second-chance raise
    // ends the process, with the exception code all the same.
    {"UnhandledX64", &kX64, kUnhandled, "60 process-ended exit=0xc0000005 reason=0x5 "},
    {"UnmappedStackX86", &kX86, kUnmappedStack, "60 process-ended exit=0xbadc0dee reason=0x5 "},
    {"UnmappedStackX64", &kX64, kUnmappedStack, "60 process-ended exit=0xbadc0dee reason=0x5 "},
};

struct GuestExceptions : ::testing::TestWithParam<Scenario> {};

TEST_P(GuestExceptions, RunPeShowsTheOutcome) {
    const Scenario& s = GetParam();
    const fs::path exe = Build(*s.compiler, s.name, s.body);
    const fs::path root = exe.parent_path() / "root";
    const machinetest::ShellOutput run = machinetest::Shell(
        "SCOUREX_ROOT=" + root.string() + " " + SCOUREX_RUN_PE + " " + exe.string() + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.text;
    EXPECT_TRUE(std::regex_search(run.text, std::regex("(^|\n)" + std::string(s.line))))
        << run.text;
    // Nothing comes after the process's end but the stop.
    const size_t line = run.text.find(s.line);
    if (line != std::string::npos) {
        const std::string tail = run.text.substr(line);
        EXPECT_TRUE(std::regex_match(tail, std::regex("60 [^\n]*\n48 stopped [^\n]*\n")))
            << run.text;
    }
    fs::remove_all(exe.parent_path());
}

INSTANTIATE_TEST_SUITE_P(Mingw, GuestExceptions, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Through a scan: phase 2 under run mode 8 reports the fault as event 58, the
// remover's OnFault answers 57, and the program's own frame handler takes it.
class FaultEngine : public TRemover {
public:
    int faults = 0;
    uint32_t exitStatus = 0;
};

FaultEngine* Seen(TRemover* engine) {
    return static_cast<FaultEngine*>(engine);
}

TEST(GuestExceptionsThroughAScan, OnFaultDeliversToTheGuestHandler) {
    scx_test::TempStandInRoot root;
    const fs::path exe = Build(kX86, "ScanFrameHandler", kFrameHandler);
    std::ifstream in(exe, std::ios::binary);
    const scx_test::Bytes bytes{std::istreambuf_iterator<char>(in), {}};

    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.flags = RemoverFlagNoAllowList;
    descriptor.OnFileClassified = [](TRemover*, RemoverDescriptor* d) {
        d->action = RemoverActionEmulate;
    };
    descriptor.OnFault = [](TRemover* e) -> uint8_t {
        ++Seen(e)->faults;
        return 57;
    };
    descriptor.OnEmulationEnd = [](TRemover* e) {
        if (e->process != nullptr && e->Descriptor()->lastEvent == kEmuEventProcessEnded) {
            Seen(e)->exitStatus = e->process->exitStatus;
        }
    };
    FaultEngine engine;
    ASSERT_EQ(engine.InstallDescriptor(&descriptor), 0u);
    auto file = scx_test::MemoryFile(bytes);
    EXPECT_EQ(engine.ScanStream(file.get()), 0u);
    EXPECT_EQ(engine.faults, 1);
    EXPECT_EQ(engine.Descriptor()->lastEvent, kEmuEventProcessEnded);
    EXPECT_EQ(engine.exitStatus, 42u);
    fs::remove_all(exe.parent_path());
}

}  // namespace
