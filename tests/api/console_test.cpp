// Console handlers on the harness: the console handles in the process
// parameters, the title, code pages, reads and writes, and control events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr char kKernel32[] = "kernel32.dll";

struct Console : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint32_t Width() const { return h.Wide() ? 8 : 4; }
    // ConsoleHandle, ConsoleFlags, StandardInput, StandardOutput, StandardError.
    uint64_t Field(uint32_t index) {
        const uint64_t at = h.process->processParameters + 0x10 + index * Width();
        return h.Wide() ? h.Peek64(at) : h.Peek32(at);
    }
    void WithoutConsole() { h.PokePointer(h.process->processParameters + 0x10, 0); }
    uint64_t Run(const char* api, const Args& args = {}) {
        EXPECT_EQ(h.Invoke(kKernel32, api, args), 0) << api;
        return h.Rax();
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Console, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Console, AllocAndFreeKeepTheParameterFields) {
    WithoutConsole();
    h.PokePointer(h.process->processParameters + 0x10 + Width(), 0x55);
    EXPECT_EQ(Run("AllocConsole"), 1u);
    EXPECT_EQ(Field(0), h.Wide() ? 0x01E40004u : 0x00380002u);
    EXPECT_EQ(Field(1), 0u);
    EXPECT_EQ(Field(2), 3u);
    EXPECT_EQ(Field(3), 7u);
    EXPECT_EQ(Field(4), 11u);
    EXPECT_STREQ(h.process->consoleTitle, h.process->imagePath);
    EXPECT_EQ(Run("GetStdHandle", {0xFFFFFFF5}), 7u);
    EXPECT_EQ(Run("AllocConsole"), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(Run("FreeConsole"), 1u);
    EXPECT_EQ(Field(0), 0u);
    EXPECT_EQ(Field(3), 7u) << "the standard handles stay";
    EXPECT_EQ(Run("FreeConsole"), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(Run("AllocConsole"), 1u);
}

TEST_P(Console, TitleIsKeptWithOrWithoutAConsole) {
    WithoutConsole();
    EXPECT_EQ(Run("SetConsoleTitleA", {h.Text("first")}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_STREQ(h.process->consoleTitle, "first");
    EXPECT_EQ(Run("AllocConsole"), 1u);
    EXPECT_EQ(Run("SetConsoleTitleW", {h.WideText(u"second")}), 1u);
    EXPECT_STREQ(h.process->consoleTitle, "second");
    EXPECT_EQ(Run("SetConsoleTitleA", {kUnmapped}), 0u);
    EXPECT_EQ(h.LastError(), 12u);
    EXPECT_STREQ(h.process->consoleTitle, "second");
    EXPECT_EQ(Run("SetConsoleTitleA", {h.Text(std::string(300, 't'))}), 1u);
    EXPECT_EQ(std::strlen(h.process->consoleTitle), 259u);
}

TEST_P(Console, CodePagesInRange) {
    WithoutConsole();
    EXPECT_EQ(Run("SetConsoleCP", {437}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    Run("AllocConsole");
    const struct {
        uint32_t codePage;
        bool taken;
    } cases[] = {{36, false}, {37, true}, {65001, true}, {65002, false}, {0, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(Run("SetConsoleCP", {c.codePage}), c.taken ? 1u : 0u) << c.codePage;
        if (!c.taken) {
            EXPECT_EQ(h.LastError(), 87u) << c.codePage;
        }
    }
}

TEST_P(Console, ReadsWaitForAUserAndWritesAreCounted) {
    WithoutConsole();
    const uint64_t buffer = h.Room(16);
    const uint64_t count = h.Room(4);
    h.Poke32(count, 0x99);
    EXPECT_EQ(Run("WriteConsoleA", {7, h.Text("abc"), 3, count, 0}), 0u);
    EXPECT_EQ(h.Peek32(count), 0x99u);
    EXPECT_EQ(Run("ReadConsoleA", {3, buffer, 0, count, 0}), 0u);
    Run("AllocConsole");
    for (const uint64_t handle : {7u, 11u}) {
        h.Poke32(count, 0x99);
        EXPECT_EQ(Run("WriteConsoleA", {handle, h.Text("abc"), 3, count, 0}), 1u);
        EXPECT_EQ(h.Peek32(count), 3u);
    }
    EXPECT_EQ(Run("WriteConsoleA", {3, h.Text("abc"), 3, count, 0}), 0u);
    EXPECT_EQ(Run("WriteConsoleA", {7, h.Text("abc"), 3, 0, 0}), 1u);
    h.Poke32(count, 0x99);
    EXPECT_EQ(Run("ReadConsoleA", {3, buffer, 0, count, 0}), 1u);
    EXPECT_EQ(h.Peek32(count), 0u);
    EXPECT_EQ(Run("ReadConsoleA", {7, buffer, 0, count, 0}), 0u);
    h.ClearEvents();
    EXPECT_EQ(h.Invoke(kKernel32, "ReadConsoleA", {3, buffer, 10, count, 0}), 48);
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{54});
}

TEST_P(Console, DebugStringAnswersByDebugger) {
    EXPECT_EQ(Run("OutputDebugStringA", {h.Text("x")}), 1u);
    EXPECT_EQ(Run("OutputDebugStringW", {kUnmapped}), 1u) << "the string is not read";
    h.process->debugPort = h.mainThread;
    EXPECT_EQ(Run("OutputDebugStringA", {h.Text("x")}), 0x0012ED84u);
    h.process->debugPort = nullptr;
}

TEST_P(Console, ControlEventStartsTheControlRoutine) {
    WithoutConsole();
    EXPECT_EQ(Run("GenerateConsoleCtrlEvent", {2, 0}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    Run("AllocConsole");
    EXPECT_EQ(Run("GenerateConsoleCtrlEvent", {2, 4}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(Run("GenerateConsoleCtrlEvent", {0, 0}), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    const uint32_t handles = h.process->handles.inUse;
    h.ClearEvents();
    EXPECT_EQ(h.Call(kKernel32, "GenerateConsoleCtrlEvent", {2, 0}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{61});
    EXPECT_EQ(h.process->handles.inUse, handles) << "the thread's handle is closed";
    const EmuThread* thread = h.process->lastThread;
    ASSERT_NE(thread, h.mainThread);
    EXPECT_EQ(thread->startRoutine, h.process->consoleControlRoutine);
    EXPECT_EQ(thread->startParameter, 2u);
}

}  // namespace
