// The records the process handlers read and write against mingw-w64's
// headers, both compilers: toolhelp entries, SHELLEXECUTEINFO, STARTUPINFO
// and PROCESS_INFORMATION; a wrong offset shows the check can fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/process/records.h"
#include "tests/machine/support/cross_compile.h"

namespace {

using namespace apiprocess;

struct Check {
    std::string expression;
    uint32_t value;
};

std::vector<Check> Checks(bool wide) {
    const ProcessEntryLayout& p = wide ? kProcessEntry64 : kProcessEntry32;
    const ModuleEntryLayout& m = wide ? kModuleEntry64 : kModuleEntry32;
    const HeapListLayout& l = wide ? kHeapList64 : kHeapList32;
    const ShellExecuteLayout& s = wide ? kShellExecute64 : kShellExecute32;
    return {
        {"sizeof(PROCESSENTRY32)", p.size},
        {"sizeof(PROCESSENTRY32W)", p.wideSize},
        {"offsetof(PROCESSENTRY32, cntUsage)", kProcessEntryUsage},
        {"offsetof(PROCESSENTRY32, th32ProcessID)", p.processId},
        {"offsetof(PROCESSENTRY32, th32DefaultHeapID)", p.defaultHeapId},
        {"offsetof(PROCESSENTRY32, th32ModuleID)", p.moduleId},
        {"offsetof(PROCESSENTRY32, cntThreads)", p.threads},
        {"offsetof(PROCESSENTRY32, th32ParentProcessID)", p.parentId},
        {"offsetof(PROCESSENTRY32, pcPriClassBase)", p.priority},
        {"offsetof(PROCESSENTRY32, dwFlags)", p.flags},
        {"offsetof(PROCESSENTRY32, szExeFile)", p.exeFile},
        {"offsetof(PROCESSENTRY32W, szExeFile)", p.exeFile},
        {"sizeof(THREADENTRY32)", kThreadEntrySize},
        {"offsetof(THREADENTRY32, th32ThreadID)", kThreadEntryThreadId},
        {"offsetof(THREADENTRY32, th32OwnerProcessID)", kThreadEntryOwnerId},
        {"offsetof(THREADENTRY32, tpBasePri)", kThreadEntryBasePriority},
        {"sizeof(MODULEENTRY32)", m.size},
        {"sizeof(MODULEENTRY32W)", m.wideSize},
        {"offsetof(MODULEENTRY32, th32ModuleID)", m.moduleId},
        {"offsetof(MODULEENTRY32, th32ProcessID)", m.processId},
        {"offsetof(MODULEENTRY32, GlblcntUsage)", m.globalUsage},
        {"offsetof(MODULEENTRY32, ProccntUsage)", m.processUsage},
        {"offsetof(MODULEENTRY32, modBaseAddr)", m.base},
        {"offsetof(MODULEENTRY32, modBaseSize)", m.baseSize},
        {"offsetof(MODULEENTRY32, hModule)", m.module},
        {"offsetof(MODULEENTRY32, szModule)", m.name},
        {"offsetof(MODULEENTRY32, szExePath)", m.path},
        {"offsetof(MODULEENTRY32W, szModule)", m.name},
        {"offsetof(MODULEENTRY32W, szExePath)", m.widePath},
        {"sizeof(szModule_of_MODULEENTRY32)", kModuleNameChars},
        {"sizeof(szExePath_of_MODULEENTRY32)", kModulePathChars},
        {"sizeof(HEAPLIST32)", l.size},
        {"offsetof(HEAPLIST32, th32ProcessID)", l.processId},
        {"offsetof(HEAPLIST32, th32HeapID)", l.heapId},
        {"offsetof(HEAPLIST32, dwFlags)", l.flags},
        {"sizeof(SHELLEXECUTEINFOA)", s.size},
        {"sizeof(SHELLEXECUTEINFOW)", s.size},
        {"offsetof(SHELLEXECUTEINFOA, fMask)", s.mask},
        {"offsetof(SHELLEXECUTEINFOA, lpFile)", s.file},
        {"offsetof(SHELLEXECUTEINFOA, lpParameters)", s.parameters},
        {"offsetof(SHELLEXECUTEINFOA, lpDirectory)", s.directory},
        {"offsetof(SHELLEXECUTEINFOA, hInstApp)", s.instance},
        {"offsetof(SHELLEXECUTEINFOA, hProcess)", s.process},
        {"sizeof(STARTUPINFOA)", wide ? kStartupInfo64 : kStartupInfo32},
        {"sizeof(STARTUPINFOW)", wide ? kStartupInfo64 : kStartupInfo32},
        {"sizeof(PROCESS_INFORMATION)", wide ? kProcessInformation64 : kProcessInformation32},
    };
}

bool Compiles(const char* compiler, const std::vector<Check>& checks, std::string* messages) {
    std::string source =
        "#include <windows.h>\n#include <tlhelp32.h>\n#include <shellapi.h>\n#include <stddef.h>\n"
        "#define szModule_of_MODULEENTRY32 (((MODULEENTRY32*)0)->szModule)\n"
        "#define szExePath_of_MODULEENTRY32 (((MODULEENTRY32*)0)->szExePath)\n";
    int line = 0;
    for (const Check& check : checks)
        source += "_Static_assert(" + check.expression + " == " + std::to_string(check.value) +
                  "u, \"check " + std::to_string(line++) + ": " + check.expression + "\");\n";
    return machinetest::CrossCompiles(compiler, "", source, "process_layouts", messages);
}

TEST(ProcessRecordLayouts, MatchTheCrossCompilersHeaders) {
    std::string messages;
    EXPECT_TRUE(Compiles("i686-w64-mingw32-gcc", Checks(false), &messages)) << messages;
    EXPECT_TRUE(Compiles("x86_64-w64-mingw32-gcc", Checks(true), &messages)) << messages;
}

TEST(ProcessRecordLayouts, AWrongOffsetFailsTheCheck) {
    std::string messages;
    EXPECT_FALSE(Compiles("x86_64-w64-mingw32-gcc",
                          {{"offsetof(MODULEENTRY32, modBaseAddr)", kModuleEntry64.base + 4}}, &messages));
    EXPECT_NE(messages.find("modBaseAddr"), std::string::npos) << messages;
}

}  // namespace
