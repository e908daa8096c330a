// Window classes and windows on the harness in every form: registration by
// name and atom, windows and their handles, the lookups over the class
// table, the shell's windows and process titles, and the guest frames of
// WM_CREATE and CallWindowProc, also through the stubs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/user/records.h"
#include "machine/processes.h"
#include "machine/vm.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/test_machine.h"

namespace {

using namespace apitest;
using namespace apiuser;

constexpr uint64_t kShellWindow = 0x143DA22;
constexpr uint64_t kCode = 0x20030000;  // read, write and execute
constexpr uint32_t kErrorInvalidWindowHandle = 1400;

struct WindowHandlers : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Call(const char* api, const Args& args) {
        EXPECT_EQ(h.Call("user32.dll", api, args), 0) << api;
        return h.Rax();
    }
    // A WNDCLASS (or WNDCLASSEX) of the caller's layout.
    uint64_t WndClass(uint64_t procedure, uint64_t name, bool ex = false) {
        const WndClassLayout& l = ex ? (h.Wide() ? kWndClassEx64 : kWndClassEx32)
                                     : (h.Wide() ? kWndClass64 : kWndClass32);
        const uint64_t at = h.Room(l.size);
        if (ex)
            h.Poke32(at, l.size);
        h.PokePointer(at + l.procedure, procedure);
        h.PokePointer(at + l.className, name);
        return at;
    }
    uint64_t Register(const char* name, uint64_t procedure = 0) {
        return Call("RegisterClassA", {WndClass(procedure, h.Text(name))});
    }
    uint64_t Create(uint64_t className, uint64_t title, uint64_t param = 0) {
        return Call("CreateWindowExA", {0, className, title, 0, 1, 2, 3, 4, 0, 0, 0, param});
    }
    uint64_t Rsp() { return h.Cpu()->gpr[kCpuRsp]; }
    // Write access to the stack's top pages, where every call's frame lies.
    void StackWritable(bool writable) {
        EmuThread* t = h.Acting();
        const uint64_t top = t->stackBase + t->stackReserve;
        EmuVmSetPageFlags(&h.process->pageMap, top - 0x3000, 3, writable ? 0 : 2u,
                          writable ? 2u : 0);
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, WindowHandlers, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(WindowHandlers, ClassesByNameAndAtomShareSixteenSlots) {
    EXPECT_EQ(Call("RegisterClassA", {WndClass(0, 0)}), 0u) << "no class name";
    EXPECT_EQ(Register("First"), 0xC2A0u);
    // A wide name meets the ANSI one; case does not count.
    EXPECT_EQ(Call("RegisterClassW", {WndClass(0, h.WideText(u"FIRST"))}), 0xC2A0u);
    EXPECT_EQ(Call("RegisterClassExA", {WndClass(0, h.Text("Second"), true)}), 0xC2A4u);
    EXPECT_EQ(Call("RegisterClassExW", {WndClass(0, 0x1234, true)}), 0x1234u);
    EXPECT_EQ(Call("RegisterClassA", {WndClass(0, 0x1234)}), 0x1234u);
    for (int i = 3; i < 16; ++i)
        EXPECT_EQ(Register(("C" + std::to_string(i)).c_str()), 0xC2A0u + 4 * i);
    EXPECT_EQ(Register("Seventeenth"), 0u);
    // Unregistering frees the slot for the next class.
    EXPECT_EQ(Call("UnregisterClassW", {h.WideText(u"second"), 0}), 1u);
    EXPECT_EQ(Call("UnregisterClassA", {h.Text("Second"), 0}), 0u);
    EXPECT_EQ(Call("UnregisterClassA", {0x1234, 0}), 1u);
    EXPECT_EQ(Call("UnregisterClassA", {0, 0}), 0u);
    EXPECT_EQ(Register("Again"), 0xC2A4u);
    EXPECT_EQ(Call("RegisterClassA", {WndClass(0, 0x1234)}), 0x1234u);
    EXPECT_EQ(h.Call("user32.dll", "RegisterClassA", {kUnmapped}), 30);
}

TEST_P(WindowHandlers, NoTableAnswersZero) {
    EXPECT_EQ(Call("UnregisterClassA", {h.Text("None"), 0}), 0u);
    EXPECT_EQ(Create(h.Text("None"), 0), 0u);
    EXPECT_EQ(Call("FindWindowA", {h.Text("None"), 0}), 0u);
    EXPECT_EQ(h.machine->windowClasses, nullptr);
}

TEST_P(WindowHandlers, FourWindowsAClassKeptForTheStub) {
    ASSERT_EQ(Register("Host"), 0xC2A0u);
    ASSERT_EQ(Register("Other"), 0xC2A4u);
    for (uint64_t j = 0; j < 4; ++j) {
        EXPECT_EQ(Create(h.Text("host"), h.Text("Title")), 0xE060u + j);
        // The stub pops the answer: x86 pushed below its frame, x64 at
        // RSP + 0x70.
        EXPECT_EQ(h.Wide() ? h.Peek64(Rsp() + 0x70) : h.Peek32(Rsp()), 0xE060u + j);
        if (!h.Wide()) {
            EXPECT_EQ(h.Peek32(Rsp() + 4), h.Cpu()->gpr[kCpuRbp]) << "the frame's saved EBP";
        }
    }
    EXPECT_EQ(Create(h.Text("Host"), 0), 0u) << "a fifth window";
    EXPECT_EQ(Create(0xC2A4, 0), 0xE064u) << "by atom";
    EXPECT_EQ(Create(0, 0), 0u);
    EXPECT_EQ(Create(h.Text("Missing"), 0), 0u);
    // Records outlive their class and DestroyWindow.
    EXPECT_EQ(Call("UnregisterClassA", {h.Text("Host"), 0}), 1u);
    EXPECT_EQ(Call("DestroyWindow", {0xE060}), 1u);
    EXPECT_EQ(Call("IsWindow", {0xE060}), 1u);
    EXPECT_EQ(Call("DestroyWindow", {0xE09F}), 1u) << "never created";
    EXPECT_EQ(Call("DestroyWindow", {0x10010}), 0u);
    EXPECT_EQ(h.LastError(), kErrorInvalidWindowHandle);
    EXPECT_EQ(Call("DestroyWindow", {0xE0A0}), 0u);
}

TEST_P(WindowHandlers, FindWindowOverClassesShellAndProcessTitles) {
    ASSERT_EQ(Register("Alpha"), 0xC2A0u);
    ASSERT_EQ(Register("Beta"), 0xC2A4u);
    ASSERT_EQ(Create(h.Text("Alpha"), 0), 0xE060u);
    ASSERT_EQ(Create(h.Text("Beta"), h.Text("Shared")), 0xE064u);
    ASSERT_EQ(Create(h.Text("Beta"), h.Text("Own")), 0xE065u);
    struct Case {
        const char* className;
        const char* title;
        uint64_t found;
    };
    const Case cases[] = {
        {nullptr, nullptr, 0xE060},
        {nullptr, "shared", 0xE064},
        {"beta", nullptr, 0xE064},
        {"Beta", "OWN", 0xE065},
        {"Alpha", "Own", 0},
        {"Progman", nullptr, kShellWindow},
        {nullptr, "Program Manager", kShellWindow},
        {"SHELL_TRAYWND", nullptr, kShellWindow},
        // The class row wants no title; the title then finds its own row.
        {"Shell_TrayWnd", "Program Manager", kShellWindow},
        {"Shell_TrayWnd", "Other", 0},
        {"Progman", "Other", 0},
        {"NoSuchClass", "SysFader", kShellWindow},
        {"Progman", "program manager", kShellWindow},
        {nullptr, "Nobody", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.className ? c.className : "-") + " " +
                     (c.title ? c.title : "-"));
        const uint64_t className = c.className ? h.Text(c.className) : 0;
        const uint64_t title = c.title ? h.Text(c.title) : 0;
        EXPECT_EQ(Call("FindWindowA", {className, title}), c.found);
        const std::u16string wideClass =
            c.className ? std::u16string(c.className, c.className + std::strlen(c.className)) : u"";
        const std::u16string wideTitle =
            c.title ? std::u16string(c.title, c.title + std::strlen(c.title)) : u"";
        EXPECT_EQ(Call("FindWindowExW", {0, 0, c.className ? h.WideText(wideClass) : 0,
                                         c.title ? h.WideText(wideTitle) : 0}),
                  c.found);
    }
    EXPECT_EQ(Call("FindWindowA", {0xC2A4, h.Text("Own")}), 0xE065u) << "by atom";
    EXPECT_EQ(Call("FindWindowA", {0xC2A4, 0}), 0xE064u);
    EXPECT_EQ(h.Call("user32.dll", "FindWindowA", {kUnmapped, 0}), 30);
}

TEST_P(WindowHandlers, ProcessTitlesWhileTheProcessLives) {
    EmuThread* thread = nullptr;
    EmuProcess* other = h.AddProcess(&thread);
    std::strcpy(other->windowTitle, "Task Manager");
    const uint64_t window = other->processId ^ 0x15A5A52u;
    EXPECT_EQ(Call("FindWindowA", {0, h.Text("task manager")}), window);
    EXPECT_EQ(Call("FindWindowW", {h.WideText(u"AnyClass"), h.WideText(u"Task Manager")}), window);
    const uint64_t out = h.Room(4);
    EXPECT_EQ(Call("GetWindowThreadProcessId", {window, out}), thread->threadId);
    EXPECT_EQ(h.Peek32(out), other->processId);
    EXPECT_EQ(Call("IsWindow", {window}), 1u);
    EXPECT_EQ(EmuTerminateProcess(other, 0, 0), STATUS_SUCCESS);
    h.ClearEvents();
    EXPECT_EQ(Call("FindWindowA", {0, h.Text("Task Manager")}), 0u);
    EXPECT_EQ(Call("GetWindowThreadProcessId", {window, out}), 0u);
    EXPECT_EQ(h.Peek32(out), 0u);
    EXPECT_EQ(Call("IsWindow", {window}), 0u);
}

TEST_P(WindowHandlers, OwnersOfEachKind) {
    ASSERT_EQ(Register("Owned"), 0xC2A0u);
    ASSERT_EQ(Create(h.Text("Owned"), 0), 0xE060u);
    const uint64_t out = h.Room(4);
    struct Case {
        uint64_t window;
        uint32_t thread;
        uint32_t process;
    };
    const Case cases[] = {
        {0xE060, h.mainThread->threadId, h.process->processId},
        {0xE061, 0, 0},
        {kShellWindow, 504, 500},
        {0x10010, 0, 0},
        {h.process->processId ^ 0x15A5A52u, 0, 0},  // no title
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        h.Poke32(out, 0xAAAAAAAA);
        EXPECT_EQ(Call("GetWindowThreadProcessId", {c.window, out}), c.thread);
        EXPECT_EQ(h.Peek32(out), c.process);
        EXPECT_EQ(Call("GetWindowThreadProcessId", {c.window, kReadOnly}), c.thread)
            << "the write's fault is ignored";
        EXPECT_EQ(Call("IsWindow", {c.window}), c.thread != 0);
    }
}

TEST_P(WindowHandlers, WmCreateFrame) {
    constexpr uint64_t kProcedure = 0x401000;
    ASSERT_EQ(Register("Framed", kProcedure), 0xC2A0u);
    ASSERT_EQ(Register("Plain"), 0xC2A4u);
    const uint64_t name = h.Text("Framed");
    const uint64_t title = h.Text("T");
    CpuContext* cpu = h.Cpu();
    // Where the stub resumes: RIP as the dispatcher leaves it.
    ASSERT_EQ(Create(h.Text("Plain"), 0), 0xE064u);
    const uint64_t resume = cpu->rip;
    ASSERT_EQ(h.Call("user32.dll", "CreateWindowExA",
                     {0x11, name, title, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAB}),
              0);
    const uint64_t rsp = h.Wide() ? Rsp() + 8 : Rsp() + 24;
    EXPECT_EQ(cpu->rip, kProcedure);
    const uint64_t teb = h.Acting()->tebAddress + (h.Wide() ? 0x1268 : 0xC00);
    const CreateStructLayout& l = h.Wide() ? kCreateStruct64 : kCreateStruct32;
    auto field = [&](uint32_t offset, bool pointer) {
        return pointer && h.Wide() ? h.Peek64(teb + offset) : h.Peek32(teb + offset);
    };
    EXPECT_EQ(field(l.createParams, true), 0xABu);
    EXPECT_EQ(field(l.instance, true), 0x99u);
    EXPECT_EQ(field(l.menu, true), 0x88u);
    EXPECT_EQ(field(l.parent, true), 0x77u);
    EXPECT_EQ(field(l.cy, false), 0x66u);
    EXPECT_EQ(field(l.cx, false), 0x55u);
    EXPECT_EQ(field(l.y, false), 0x44u);
    EXPECT_EQ(field(l.x, false), 0x33u);
    EXPECT_EQ(field(l.style, false), 0x22u);
    EXPECT_EQ(field(l.name, true), title);
    EXPECT_EQ(field(l.className, true), name);
    EXPECT_EQ(field(l.exStyle, false), 0x11u);
    if (h.Wide()) {
        EXPECT_EQ(h.Peek64(rsp - 8), resume);
        EXPECT_EQ(h.Peek64(rsp), 0xE060u);
        EXPECT_EQ(h.Peek64(rsp + 8), 1u);
        EXPECT_EQ(h.Peek64(rsp + 16), 0u);
        EXPECT_EQ(h.Peek64(rsp + 24), 0u);
        EXPECT_EQ(h.Peek64(rsp + 0x70), 0xE060u);
        EXPECT_EQ(cpu->gpr[kCpuRcx], 0xE060u);
        EXPECT_EQ(cpu->gpr[kCpuRdx], 1u);
        EXPECT_EQ(cpu->gpr[8], 0u);
        EXPECT_EQ(cpu->gpr[9], teb);
    } else {
        EXPECT_EQ(h.Peek32(rsp - 24), resume);
        EXPECT_EQ(h.Peek32(rsp - 20), 0xE060u);
        EXPECT_EQ(h.Peek32(rsp - 16), 1u);
        EXPECT_EQ(h.Peek32(rsp - 12), 0u);
        EXPECT_EQ(h.Peek32(rsp - 8), teb);
        EXPECT_EQ(h.Peek32(rsp - 4), 0xE060u);
    }
    EXPECT_EQ(cpu->gpr[kCpuRax], 0xE060u);
}

TEST_P(WindowHandlers, NoWmCreateOnAnUnwritableStack) {
    constexpr uint64_t kProcedure = 0x401000;
    ASSERT_EQ(Register("Framed", kProcedure), 0xC2A0u);
    const uint64_t name = h.Text("Framed");
    CpuContext* cpu = h.Cpu();
    StackWritable(false);
    EXPECT_EQ(h.Call("user32.dll", "CreateWindowExA", {0, name, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 30);
    StackWritable(true);
    EXPECT_NE(cpu->rip, kProcedure) << "the procedure is not entered";
    // The window exists all the same.
    EXPECT_EQ(Call("IsWindow", {0xE060}), 1u);
}

TEST_P(WindowHandlers, CallWindowProcFrames) {
    CpuContext* cpu = h.Cpu();
    const uint64_t high = h.Wide() ? 0x1234567800000000ull : 0;
    const Args args = {0x402000, 0xE060, high | 0x10, high | 0x20, high | 0x30};
    // A frame that cannot be written leaves everything as the dispatcher did.
    cpu->gpr[kCpuRax] = 0x5555;
    StackWritable(false);
    ASSERT_EQ(h.Call("user32.dll", "CallWindowProcA", args), 0);
    StackWritable(true);
    const uint64_t rip = cpu->rip;
    const uint64_t rsp = Rsp();
    EXPECT_NE(rip, 0x402000u);
    ASSERT_EQ(h.Call("user32.dll", "CallWindowProcA", args), 0);
    EXPECT_EQ(cpu->rip, 0x402000u);
    EXPECT_EQ(cpu->gpr[kCpuRax], 0x5555u) << "the procedure answers";
    if (h.Wide()) {
        EXPECT_EQ(Rsp(), rsp - 8);
        EXPECT_EQ(h.Peek64(rsp - 8), rip);
        EXPECT_EQ(h.Peek64(rsp), 0xE060u);
        EXPECT_EQ(h.Peek64(rsp + 8), 0x10u) << "the message is 32 bits";
        EXPECT_EQ(h.Peek64(rsp + 16), high | 0x20);
        EXPECT_EQ(h.Peek64(rsp + 24), 0u);
        EXPECT_EQ(cpu->gpr[kCpuRcx], 0xE060u);
        EXPECT_EQ(cpu->gpr[kCpuRdx], 0x10u);
        EXPECT_EQ(cpu->gpr[8], high | 0x20);
        EXPECT_EQ(cpu->gpr[9], high | 0x30);
    } else {
        EXPECT_EQ(Rsp(), rsp - 20);
        EXPECT_EQ(h.Peek32(rsp - 20), rip);
        EXPECT_EQ(h.Peek32(rsp - 16), 0xE060u);
        EXPECT_EQ(h.Peek32(rsp - 12), 0x10u);
        EXPECT_EQ(h.Peek32(rsp - 8), 0x20u);
        EXPECT_EQ(h.Peek32(rsp - 4), 0x30u);
    }
}

// Guest procedures in an executable page: the window procedure answers 0x77
// and records its arguments; x86 pops its four.
uint64_t PlaceProcedure(Harness& h) {
    machinetest::Commit(h.process, kCode, 0x1000, PAGE_EXECUTE_READWRITE);
    const uint64_t log = kCode + 0x800;
    Bytes code;
    if (h.Wide()) {
        // mov [log], rcx; mov [log+8], rdx; mov [log+16], r8; mov [log+24], r9;
        // mov eax, 0x77; ret
        auto store = [&](uint8_t rex, uint8_t reg, uint32_t at) {
            code.insert(code.end(), {rex, 0x89, static_cast<uint8_t>(0x04 | reg << 3), 0x25});
            for (int i = 0; i < 4; ++i)
                code.push_back(static_cast<uint8_t>((log + at) >> (8 * i)));
        };
        store(0x48, 1, 0);
        store(0x48, 2, 8);
        store(0x4C, 0, 16);
        store(0x4C, 1, 24);
    } else {
        // mov eax, [esp+4+4i]; mov [log+4i], eax for each argument
        for (uint8_t i = 0; i < 4; ++i) {
            code.insert(code.end(), {0x8B, 0x44, 0x24, static_cast<uint8_t>(4 + 4 * i), 0xA3});
            for (int b = 0; b < 4; ++b)
                code.push_back(static_cast<uint8_t>((log + 4 * i) >> (8 * b)));
        }
    }
    code.insert(code.end(), {0xB8, 0x77, 0x00, 0x00, 0x00});
    if (h.Wide())
        code.push_back(0xC3);
    else
        code.insert(code.end(), {0xC2, 0x10, 0x00});
    h.Poke(kCode, code);
    return log;
}

TEST_P(WindowHandlers, CreateWindowExThroughTheStubReturnsTheHandle) {
    const uint64_t log = PlaceProcedure(h);
    ASSERT_EQ(Register("Stubbed", kCode), 0xC2A0u);
    // Where the caller's stack pointer is after the stub's return.
    const uint64_t top = h.Acting()->stackBase + h.Acting()->stackReserve;
    const uint64_t entry = (top - 0x1000) & ~0xFull;
    auto returned = [&](uint32_t argumentBytes) {
        return h.Wide() ? entry - 8 + 8 : entry + 4 + argumentBytes;
    };
    ASSERT_EQ(h.Invoke("user32.dll", "CreateWindowExA",
                       {0, h.Text("Stubbed"), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5150}),
              0);
    EXPECT_EQ(h.Rax(), 0xE060u) << "not the procedure's 0x77";
    EXPECT_EQ(Rsp(), returned(48));
    const uint32_t width = h.Wide() ? 8 : 4;
    auto logged = [&](uint32_t i) {
        return h.Wide() ? h.Peek64(log + width * i) : h.Peek32(log + width * i);
    };
    EXPECT_EQ(logged(0), 0xE060u);
    EXPECT_EQ(logged(1), 1u);
    EXPECT_EQ(logged(2), 0u);
    const uint64_t createStruct = logged(3);
    EXPECT_EQ(h.Wide() ? h.Peek64(createStruct) : h.Peek32(createStruct), 0x5150u);
    // CallWindowProc through its stub answers what the procedure does.
    ASSERT_EQ(h.Invoke("user32.dll", "CallWindowProcW", {kCode, 0xE060, 2, 3, 4}), 0);
    EXPECT_EQ(h.Rax(), 0x77u);
    EXPECT_EQ(logged(1), 2u);
    EXPECT_EQ(Rsp(), returned(20));
}

TEST_P(WindowHandlers, ConstantAnswers) {
    EXPECT_EQ(Call("GetDesktopWindow", {}), 0x10010u);
    EXPECT_EQ(Call("CreateDialogParamA", {0, 0, 0, 0, 0}), 0xD060u);
    EXPECT_EQ(Call("OpenDesktopA", {0, 0, 0, 0}), 0xDE5Cu);
    EXPECT_EQ(Call("GetThreadDesktop", {0}), 0xDE5Cu);
    EXPECT_EQ(Call("CloseDesktop", {0xDE5C}), 1u);
    EXPECT_EQ(Call("SwitchDesktop", {0xDE5D}), 0u);
    EXPECT_EQ(Call("CreateMDIWindowA", {0, 0, 0, 0, 0, 0, 0, 0x1234, 0, 0}), 0u);
    EXPECT_EQ(h.LastError(), 0u);
    EXPECT_EQ(Call("CreateMDIWindowW", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(h.LastError(), kErrorInvalidWindowHandle);
}

}  // namespace
