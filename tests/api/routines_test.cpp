// The guest routines of the x86 ntdll and kernel32 images, run on the flat
// test machine with both images at their bases. The tests answer traps and
// system calls themselves, as the machine's dispatchers would.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "api/api_ids.h"
#include "api/api_layout.h"
#include "api/images.h"
#include "api/tables.h"
#include "cpu/cpu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

constexpr uint64_t kArena = 0x7C800000;
constexpr uint64_t kArenaEnd = 0x7FFE1000;
constexpr uint32_t kStackTop = 0x7CC00000;
constexpr uint32_t kScratch = 0x7CD00000;  // test code and records
constexpr uint32_t kReturn = 0x7CE00000;   // a UD2 the calls return to
constexpr uint32_t kTeb = 0x7FFDE000;

uint32_t U32At(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Copies an image's headers and sections to its base.
uint64_t LoadImage(cputest::FlatMachine& m, const ApiImage& image) {
    const uint8_t* pe = image.bytes + U32At(image.bytes + 0x3C);
    m.Poke(image.image_base, image.bytes, 0x400);
    const uint16_t sections = static_cast<uint16_t>(pe[6] | pe[7] << 8);
    const uint8_t* table = pe + 24 + (pe[20] | pe[21] << 8);
    for (uint16_t i = 0; i < sections; ++i) {
        const uint8_t* s = table + 40 * i;
        if (U32At(s + 16) != 0)
            m.Poke(image.image_base + U32At(s + 12), image.bytes + U32At(s + 20), U32At(s + 16));
    }
    return image.image_base;
}

class Images32 : public ::testing::Test {
protected:
    Images32() : m(kCpuModeProtected32, kArena, kArenaEnd - kArena) {
        ntdll = Load(*ApiLibraryImage(kApiModuleNtdll, false));
        kernel32 = Load(*ApiLibraryImage(kApiModuleKernel32, false));
        m.cpu.segments[kCpuSegFs].base = kTeb;
        m.Store<uint32_t>(kTeb + 0x18, kTeb);
        m.Store<uint32_t>(kTeb, 0xFFFFFFFF);  // no SEH frame
        m.Store<uint32_t>(0x7FFE0300, static_cast<uint32_t>(ntdll) + kApiRvaX86Ntdll_FastSystemCall);
        m.Poke(kReturn, {0x0F, 0x0B});
        CpuFindMsr(&m.cpu, 0x174)->value = 8;  // SYSENTER_CS
        m.cpu.gpr[kCpuRsp] = kStackTop;
    }

    uint64_t Load(const ApiImage& image) { return LoadImage(m, image); }

    uint32_t Esp() { return static_cast<uint32_t>(m.cpu.gpr[kCpuRsp]); }
    void Push(uint32_t value) {
        m.cpu.gpr[kCpuRsp] -= 4;
        m.Store<uint32_t>(Esp(), value);
    }
    uint32_t At(uint32_t address) { return m.Load<uint32_t>(address); }
    uint32_t Row(ApiId id) { return ApiRowOf(id)->rva_x86; }

    // Runs from `rip` until a trap, a system call, a fault or the return.
    CpuStatus RunAt(uint64_t rip) {
        m.cpu.rip = rip;
        return m.Run(20000);
    }
    // A stdcall call of image code; stops like RunAt.
    CpuStatus Call(uint64_t target, std::initializer_list<uint32_t> args) {
        for (auto it = std::rbegin(args); it != std::rend(args); ++it) Push(*it);
        Push(kReturn);
        return RunAt(target);
    }
    bool Returned(CpuStatus status) {
        return status == kCpuStatusInvalidOpcode && m.cpu.rip == kReturn;
    }
    // The ApiId of the trap stub the processor stopped at.
    ApiId Trap(CpuStatus status) {
        if (status != kCpuStatusInvalidOpcode || m.Load<uint8_t>(m.cpu.rip) != kApiTrapMarker0)
            return 0;
        return At(static_cast<uint32_t>(m.cpu.rip) + 2);
    }
    // The row a SYSENTER asked for; arguments from EDX + 8.
    ApiId Service(CpuStatus status) {
        if (status != kCpuStatusSysenter) return 0;
        return ApiSyscallLookup(kSyscallTablesX86, 4, 0, static_cast<uint32_t>(m.cpu.gpr[kCpuRax]));
    }
    uint32_t Argument(int n) { return At(static_cast<uint32_t>(m.cpu.gpr[kCpuRdx]) + 8 + 4 * n); }
    // The kernel's return from a system call with a result.
    CpuStatus ReturnFromService(uint32_t result) {
        m.cpu.gpr[kCpuRsp] = m.cpu.gpr[kCpuRdx];
        m.cpu.gpr[kCpuRax] = result;
        return RunAt(ntdll + kApiRvaX86Ntdll_FastSystemCallReturn);
    }
    // A framed trap stub answered with a result.
    CpuStatus Answer(uint32_t result) {
        m.cpu.gpr[kCpuRax] = result;
        return RunAt(m.cpu.rip + 6);
    }
    // Test code at kScratch + offset.
    uint32_t Code(uint32_t offset, std::initializer_list<uint8_t> bytes) {
        m.Poke(kScratch + offset, bytes);
        return kScratch + offset;
    }
    // An SEH handler at kScratch + offset that stores its record's code and
    // flags and its frame at seen, seen + 4 and seen + 8, and searches on.
    uint32_t UnwindHandler(uint32_t offset, uint32_t seen) {
        const uint32_t at = Code(offset, {0x8B, 0x44, 0x24, 0x04,             // mov eax, [esp+4]
                                          0x8B, 0x08,                         // mov ecx, [eax]
                                          0x89, 0x0D, 0,    0,    0, 0,       // mov [seen], ecx
                                          0x8B, 0x48, 0x04,                   // mov ecx, [eax+4]
                                          0x89, 0x0D, 0,    0,    0, 0,       // mov [seen+4], ecx
                                          0x8B, 0x4C, 0x24, 0x08,             // mov ecx, [esp+8]
                                          0x89, 0x0D, 0,    0,    0, 0,       // mov [seen+8], ecx
                                          0xB8, 1,    0,    0,    0, 0xC3});  // mov eax, 1; ret
        m.Store<uint32_t>(at + 8, seen);
        m.Store<uint32_t>(at + 17, seen + 4);
        m.Store<uint32_t>(at + 27, seen + 8);
        return at;
    }

    cputest::FlatMachine m;
    uint64_t ntdll = 0;
    uint64_t kernel32 = 0;
};

// ExitProcess leaves its caller's return address at ESP+8 of the
// LdrShutdownProcess trap, goes on at z1 and ends in NtTerminateProcess.
TEST_F(Images32, ExitProcessShowsItsCallerToTheShutdownTrap) {
    CpuStatus s = Call(kernel32 + kApiRvaX86Kernel32_ExitProcess, {0x2A});
    ASSERT_EQ(Trap(s), kApiNtdll_LdrShutdownProcess);
    EXPECT_EQ(At(Esp() + 8), kReturn);
    EXPECT_EQ(At(Esp() + 4), 0x2Au);
    s = RunAt(ntdll + Row(kApiNtdll_z1));
    ASSERT_EQ(Service(s), kApiNtdll_NtTerminateProcess);
    EXPECT_EQ(Argument(0), 0xFFFFFFFFu);
    EXPECT_EQ(Argument(1), 0x2Au);
}

// RtlExitUserThread (where the MSVBVM60 entry sends its thread) ends the
// thread: LdrShutdownThread, z2, then NtTerminateThread(current thread).
TEST_F(Images32, RtlExitUserThreadEndsTheThread) {
    CpuStatus s = Call(ntdll + Row(kApiNtdll_RtlExitUserThread), {5});
    ASSERT_EQ(Trap(s), kApiNtdll_LdrShutdownThread);
    s = RunAt(ntdll + Row(kApiNtdll_z2));
    ASSERT_EQ(Service(s), kApiNtdll_NtTerminateThread);
    EXPECT_EQ(Argument(0), 0xFFFFFFFEu);
    EXPECT_EQ(Argument(1), 5u);
}

// FatalExit and FatalAppExit reach ExitProcess from inside the fatal-exit
// window, the start routines' handler from inside the unhandled-exception one.
TEST_F(Images32, ProcessEndsComeFromTheirWindows) {
    struct Case {
        uint32_t rva;
        std::initializer_list<uint32_t> args;
        uint32_t code;
    };
    const Case cases[] = {{kApiRvaX86Kernel32_FatalExit, {7}, 7},
                          {kApiRvaX86Kernel32_FatalAppExitA, {0, 0}, 0},
                          {kApiRvaX86Kernel32_FatalAppExitW, {0, 0}, 0}};
    for (const Case& c : cases) {
        m.cpu.gpr[kCpuRsp] = kStackTop;
        ASSERT_EQ(Trap(Call(kernel32 + c.rva, c.args)), kApiNtdll_LdrShutdownProcess);
        const uint32_t from = At(Esp() + 8) - static_cast<uint32_t>(kernel32);
        EXPECT_GE(from, kApiRvaX86Kernel32_FatalExitWindow);
        EXPECT_LE(from, 0x6BAFu);
        EXPECT_EQ(At(Esp() + 4), c.code);
    }
    // An access violation nobody filters: the process ends with its code.
    const uint32_t record = kScratch + 0x800;
    m.Store<uint32_t>(record, 0xC0000005);
    m.cpu.gpr[kCpuRsp] = kStackTop;
    ASSERT_EQ(Trap(Call(kernel32 + kApiRvaX86Kernel32_UnhandledExceptionWindow,
                        {record, kScratch + 0x900, kScratch + 0xA00, 0})),
              kApiNtdll_LdrShutdownProcess);
    const uint32_t from = At(Esp() + 8) - static_cast<uint32_t>(kernel32);
    EXPECT_GE(from, kApiRvaX86Kernel32_UnhandledExceptionWindow);
    EXPECT_LE(from, 0x101FFu);
    EXPECT_EQ(At(Esp() + 4), 0xC0000005u);
    // A filter that continues execution: the handler answers
    // ExceptionContinueExecution.
    const uint32_t filter = Code(0, {0x83, 0xC8, 0xFF, 0xC2, 0x04, 0x00});  // or eax,-1; ret 4
    m.cpu.gpr[kCpuRsp] = kStackTop;
    ASSERT_TRUE(Returned(Call(kernel32 + Row(kApiKernel32_SetUnhandledExceptionFilter), {filter})));
    ASSERT_TRUE(Returned(Call(kernel32 + kApiRvaX86Kernel32_UnhandledExceptionWindow,
                              {record, kScratch + 0x900, kScratch + 0xA00, 0})));
    EXPECT_EQ(m.cpu.gpr[kCpuRax] & 0xFFFFFFFF, 0u);
}

// The exception dispatcher over the frames exception delivery leaves: vectored
// handlers first, then the SEH chain; NtContinue or a second chance.
TEST_F(Images32, ExceptionDispatcherWalksVectoredHandlersThenTheChain) {
    const uint32_t search = Code(0x10, {0xB8, 1, 0, 0, 0, 0xC3});    // mov eax,1; ret
    const uint32_t resume = Code(0x20, {0x31, 0xC0, 0xC3});          // xor eax,eax; ret
    const uint32_t vectored = Code(0x30, {0x83, 0xC8, 0xFF, 0xC2, 4, 0});  // or eax,-1; ret 4
    const uint32_t record = kScratch + 0x800;
    const uint32_t context = kScratch + 0xC00;
    const uint32_t outer = kStackTop - 0x100;
    const uint32_t inner = kStackTop - 0x200;
    auto dispatch = [&]() {
        m.cpu.gpr[kCpuRsp] = kStackTop - 0x400;
        Push(context);
        Push(record);
        return Service(RunAt(ntdll + kApiRvaX86Ntdll_ExceptionDispatcher));
    };
    struct Case {
        uint32_t inner_handler;
        uint32_t outer_handler;
        ApiId service;
    };
    const Case chain[] = {{search, resume, kApiNtdll_NtContinue},
                          {search, search, kApiNtdll_NtRaiseException},
                          {resume, search, kApiNtdll_NtContinue}};
    for (const Case& c : chain) {
        m.Store<uint32_t>(kTeb, inner);
        m.Store<uint32_t>(inner, outer);
        m.Store<uint32_t>(inner + 4, c.inner_handler);
        m.Store<uint32_t>(outer, 0xFFFFFFFF);
        m.Store<uint32_t>(outer + 4, c.outer_handler);
        ASSERT_EQ(dispatch(), c.service);
        if (c.service == kApiNtdll_NtContinue) {
            EXPECT_EQ(Argument(0), context);
            EXPECT_EQ(Argument(1), 0u);
        } else {
            EXPECT_EQ(Argument(0), record);
            EXPECT_EQ(Argument(1), context);
            EXPECT_EQ(Argument(2), 0u);  // second chance
        }
    }
    // A vectored handler that continues execution wins over a chain that
    // searches on; once removed, the chain decides again.
    m.Store<uint32_t>(inner + 4, search);
    m.Store<uint32_t>(outer + 4, search);
    m.cpu.gpr[kCpuRsp] = kStackTop;
    ASSERT_TRUE(Returned(Call(ntdll + Row(kApiNtdll_RtlAddVectoredExceptionHandler), {1, vectored})));
    const uint32_t handle = static_cast<uint32_t>(m.cpu.gpr[kCpuRax]);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(dispatch(), kApiNtdll_NtContinue);
    m.cpu.gpr[kCpuRsp] = kStackTop;
    ASSERT_TRUE(Returned(Call(ntdll + Row(kApiNtdll_RtlRemoveVectoredExceptionHandler), {handle})));
    EXPECT_EQ(m.cpu.gpr[kCpuRax] & 0xFFFFFFFF, 1u);
    EXPECT_EQ(dispatch(), kApiNtdll_NtRaiseException);
    // Four handlers at most.
    for (int i = 0; i < 5; ++i) {
        m.cpu.gpr[kCpuRsp] = kStackTop;
        ASSERT_TRUE(Returned(Call(ntdll + Row(kApiNtdll_RtlAddVectoredExceptionHandler), {0, search})));
        EXPECT_EQ(m.cpu.gpr[kCpuRax] != 0, i < 4) << i;
    }
}

// z5, where _except_handler3 continues: a scope table walked from the try
// level; a filter answering 1 runs its __except block once the frames above
// its own are unwound.
TEST_F(Images32, ScopeTableHandlerRunsTheBlockWhoseFilterAccepts) {
    const uint32_t accept = Code(0x10, {0xB8, 1, 0, 0, 0, 0xC3});
    const uint32_t decline = Code(0x20, {0x31, 0xC0, 0xC3});
    const uint32_t resume = Code(0x30, {0x83, 0xC8, 0xFF, 0xC3});  // or eax,-1; ret
    const uint32_t block = Code(0x40, {0x0F, 0x0B});
    const uint32_t seen = kScratch + 0x300;
    const uint32_t unwound = UnwindHandler(0x60, seen);
    const uint32_t nested = kStackTop - 0x80;
    const uint32_t frame = kStackTop - 0x100;
    const uint32_t table = kScratch + 0x400;
    const uint32_t record = kScratch + 0x800;
    struct Case {
        uint32_t outer_filter;
        uint32_t inner_filter;
        bool runs_block;
        uint32_t result;  // when it returns
    };
    const Case cases[] = {{accept, decline, true, 0}, {decline, decline, false, 1},
                          {decline, resume, false, 0}};
    for (const Case& c : cases) {
        m.Store<uint32_t>(kTeb, nested);
        m.Store<uint32_t>(nested, frame);
        m.Store<uint32_t>(nested + 4, unwound);
        m.Store<uint32_t>(seen, 0);
        m.Store<uint32_t>(frame + 8, table);
        m.Store<uint32_t>(frame + 12, 1);  // try level
        m.Store<uint32_t>(table, 0xFFFFFFFF);
        m.Store<uint32_t>(table + 4, c.outer_filter);
        m.Store<uint32_t>(table + 8, block);
        m.Store<uint32_t>(table + 12, 0);
        m.Store<uint32_t>(table + 16, c.inner_filter);
        m.Store<uint32_t>(table + 20, block);
        m.Store<uint32_t>(record + 4, 0);
        m.cpu.gpr[kCpuRsp] = kStackTop - 0x400;
        const CpuStatus s = Call(ntdll + Row(kApiNtdll_z5), {record, frame, kScratch + 0xC00, 0});
        if (c.runs_block) {
            ASSERT_EQ(m.cpu.rip, block);
            EXPECT_EQ(m.cpu.gpr[kCpuRbp], frame + 16);
            EXPECT_EQ(At(frame + 12), 0xFFFFFFFFu);  // the entry's outer level
            EXPECT_EQ(At(kTeb), frame);
            EXPECT_EQ(At(At(frame - 4)), record);
            EXPECT_EQ(At(seen), 0xC0000027u);  // the nested frame was unwound
            EXPECT_EQ(At(seen + 4), 2u);
            EXPECT_EQ(At(seen + 8), nested);
        } else {
            ASSERT_TRUE(Returned(s));
            EXPECT_EQ(m.cpu.gpr[kCpuRax] & 0xFFFFFFFF, c.result);
            EXPECT_EQ(At(kTeb), nested);
            EXPECT_EQ(At(seen), 0u);
        }
    }
}

// RtlUnwind calls each registration above the target with the unwinding
// flag and unlinks it; a null target unwinds them all, a given record keeps
// its code.
TEST_F(Images32, RtlUnwindRunsAndUnlinksTheFramesAboveItsTarget) {
    const uint32_t seen = kScratch + 0x300;
    const uint32_t handler = UnwindHandler(0x60, seen);
    const uint32_t inner = kStackTop - 0x80;
    const uint32_t middle = kStackTop - 0x90;
    const uint32_t outer = kStackTop - 0xA0;
    const uint32_t record = kScratch + 0x800;
    struct Case {
        uint32_t target;
        uint32_t record;
        uint32_t code;   // of the last handler call
        uint32_t flags;  // of the last handler call
        uint32_t last;   // the last frame called
        uint32_t head;   // fs:[0] afterwards
    };
    const Case cases[] = {{outer, 0, 0xC0000027, 2, middle, outer},
                          {0, 0, 0xC0000027, 6, outer, 0xFFFFFFFF},
                          {middle, record, 0xE0000001, 3, inner, middle},
                          {inner, 0, 0, 0, 0, inner}};
    for (const Case& c : cases) {
        m.Store<uint32_t>(kTeb, inner);
        m.Store<uint32_t>(inner, middle);
        m.Store<uint32_t>(middle, outer);
        m.Store<uint32_t>(outer, 0xFFFFFFFF);
        for (uint32_t frame : {inner, middle, outer})
            m.Store<uint32_t>(frame + 4, handler);
        m.Store<uint32_t>(record, 0xE0000001);
        m.Store<uint32_t>(record + 4, 1);
        for (uint32_t i = 0; i < 12; i += 4)
            m.Store<uint32_t>(seen + i, 0);
        m.cpu.gpr[kCpuRsp] = kStackTop - 0x400;
        ASSERT_TRUE(
            Returned(Call(ntdll + Row(kApiNtdll_RtlUnwind), {c.target, 0, c.record, 0x5A})));
        EXPECT_EQ(m.cpu.gpr[kCpuRax] & 0xFFFFFFFF, 0x5Au);
        EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStackTop - 0x400);
        EXPECT_EQ(At(kTeb), c.head);
        EXPECT_EQ(At(seen), c.code);
        EXPECT_EQ(At(seen + 4), c.flags);
        EXPECT_EQ(At(seen + 8), c.last);
    }
}

// A debugger's break-in thread stops at the breakpoint at the routine's first
// byte, then ends through RtlExitUserThread(0).
TEST_F(Images32, RemoteBreakinBreaksThenEndsTheThread) {
    const uint32_t start = static_cast<uint32_t>(ntdll) + Row(kApiNtdll_DbgUiRemoteBreakin);
    ASSERT_EQ(Call(start, {0}), kCpuStatusBreakpoint);
    EXPECT_EQ(m.cpu.rip, start);
    CpuStatus s = RunAt(start + 1);
    ASSERT_EQ(Trap(s), kApiNtdll_LdrShutdownThread);
    s = RunAt(ntdll + Row(kApiNtdll_z2));
    ASSERT_EQ(Service(s), kApiNtdll_NtTerminateThread);
    EXPECT_EQ(Argument(0), 0xFFFFFFFEu);
    EXPECT_EQ(Argument(1), 0u);
}

// The DLL-entry routine: ECX 0 returns at once; else entry(base, 1, 0) with
// EAX kept.
TEST_F(Images32, DllEntryRoutineCallsTheEntryAndKeepsEax) {
    const uint32_t dll = kScratch + 0x1000;
    const uint32_t seen = kScratch + 0x2000;
    m.Poke(dll, {'M', 'Z'});
    m.Store<uint32_t>(dll + 0x3C, 0x40);
    m.Store<uint32_t>(dll + 0x40 + 0x28, 0x100);
    // mov ecx,[esp+4..12] into seen..seen+8; mov eax,0x77; ret 12
    m.Poke(dll + 0x100, {0x8B, 0x4C, 0x24, 0x04, 0x89, 0x0D});
    m.Store<uint32_t>(dll + 0x106, seen);
    m.Poke(dll + 0x10A, {0x8B, 0x4C, 0x24, 0x08, 0x89, 0x0D});
    m.Store<uint32_t>(dll + 0x110, seen + 4);
    m.Poke(dll + 0x114, {0x8B, 0x4C, 0x24, 0x0C, 0x89, 0x0D});
    m.Store<uint32_t>(dll + 0x11A, seen + 8);
    m.Poke(dll + 0x11E, {0xB8, 0x77, 0, 0, 0, 0xC2, 12, 0});
    for (uint32_t base : {0u, dll}) {
        m.cpu.gpr[kCpuRsp] = kStackTop;
        m.cpu.gpr[kCpuRcx] = base;
        m.cpu.gpr[kCpuRax] = 0x1234;
        m.Store<uint32_t>(seen, 0xEEEEEEEE);
        Push(kReturn);
        ASSERT_TRUE(Returned(RunAt(ntdll + kApiRvaX86Ntdll_FourthRoutine)));
        EXPECT_EQ(Esp(), kStackTop);
        EXPECT_EQ(m.cpu.gpr[kCpuRax] & 0xFFFFFFFF, 0x1234u);
        EXPECT_EQ(At(seen), base == 0 ? 0xEEEEEEEEu : dll);
        if (base != 0) {
            EXPECT_EQ(At(seen + 4), 1u);
            EXPECT_EQ(At(seen + 8), 0u);
        }
    }
}

// _chkstk moves ESP down by EAX and returns with the stack it made.
TEST_F(Images32, ChkstkTakesTheRequestedStack) {
    m.cpu.gpr[kCpuRax] = 0x2800;
    m.cpu.gpr[kCpuRcx] = 0xC0FFEE;
    Push(kReturn);
    ASSERT_TRUE(Returned(RunAt(ntdll + Row(kApiNtdll__chkstk))));
    EXPECT_EQ(Esp(), kStackTop - 0x2800);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0xC0FFEEu);
}

// The simple routines: result, stack balance (stdcall pops) and the registers
// a caller keeps.
TEST_F(Images32, SimpleRoutinesBalanceTheStackAndKeepRegisters) {
    const uint32_t value = kScratch + 0x100;
    m.Store<uint32_t>(kTeb + 0x24, 0x44);
    m.Store<uint32_t>(kTeb + 0x34, 0x57);
    m.Store<uint32_t>(kTeb + 0xBF4, 0xC0000022);
    struct Case {
        uint64_t base;
        ApiId row;
        std::initializer_list<uint32_t> args;
        uint32_t pops;
        uint32_t result;
    };
    const uint64_t k = kernel32;
    const uint64_t n = ntdll;
    const Case cases[] = {
        {k, kApiKernel32_GetCurrentProcess, {}, 0, 0xFFFFFFFF},
        {k, kApiKernel32_GetCurrentThread, {}, 0, 0xFFFFFFFE},
        {k, kApiKernel32_GetCurrentThreadId, {}, 0, 0x44},
        {k, kApiKernel32_GetLastError, {}, 0, 0x57},
        {n, kApiNtdll_RtlGetLastWin32Error, {}, 0, 0x57},
        {n, kApiNtdll_RtlGetLastNtStatus, {}, 0, 0xC0000022},
        {n, kApiNtdll_NtCurrentTeb, {}, 0, kTeb},
        {k, kApiKernel32_GetACP, {}, 0, 1252},
        {k, kApiKernel32_GetOEMCP, {}, 0, 437},
        {k, kApiKernel32_InterlockedIncrement, {value}, 4, 6},
        {k, kApiKernel32_InterlockedExchangeAdd, {value, 10}, 8, 6},
        {k, kApiKernel32_InterlockedCompareExchange, {value, 3, 16}, 12, 16},
        {k, kApiKernel32_InterlockedExchange, {value, 9}, 8, 3},
        {k, kApiKernel32_InterlockedDecrement, {value}, 4, 8},
        {n, kApiNtdll_abs, {static_cast<uint32_t>(-5)}, 0, 5},
        {n, kApiNtdll_RtlDecodePointer, {0x5A17C0DE ^ 0x401000}, 4, 0x401000},
        {n, kApiNtdll_RtlImageNtHeader, {static_cast<uint32_t>(n)}, 4, static_cast<uint32_t>(n) + 0x80},
        {n, kApiNtdll_RtlImageNtHeader, {kScratch}, 4, 0},
        {n, kApiNtdll_LdrUnloadDll, {static_cast<uint32_t>(k)}, 4, 0},
        {n, kApiNtdll_LdrDisableThreadCalloutsForDll, {static_cast<uint32_t>(k)}, 4, 0},
        {k, kApiKernel32_EnumSystemLocalesA, {1, 2}, 8, 0},  // an undescribed row: slot 0
        {k, kApiKernel32_FreeEnvironmentStringsW, {1}, 4, 1},
    };
    m.Store<uint32_t>(value, 5);
    for (const Case& c : cases) {
        m.cpu.gpr[kCpuRsp] = kStackTop;
        m.cpu.gpr[kCpuRbx] = 0xB0B0;
        m.cpu.gpr[kCpuRsi] = 0x5151;
        m.cpu.gpr[kCpuRdi] = 0xD1D1;
        m.cpu.gpr[kCpuRbp] = 0xB9B9;
        const uint32_t before = kStackTop - 4 * static_cast<uint32_t>(c.args.size());
        ASSERT_TRUE(Returned(Call(c.base + Row(c.row), c.args))) << ApiRowOf(c.row)->name;
        const char* name = ApiRowOf(c.row)->name;
        EXPECT_EQ(m.cpu.gpr[kCpuRax] & 0xFFFFFFFF, c.result) << name;
        EXPECT_EQ(Esp(), before + c.pops) << name;
        EXPECT_EQ(m.cpu.gpr[kCpuRbx], 0xB0B0u) << name;
        EXPECT_EQ(m.cpu.gpr[kCpuRsi], 0x5151u) << name;
        EXPECT_EQ(m.cpu.gpr[kCpuRdi], 0xD1D1u) << name;
        EXPECT_EQ(m.cpu.gpr[kCpuRbp], 0xB9B9u) << name;
    }
    EXPECT_EQ(At(value), 8u);
}

constexpr uint64_t kArena64 = 0x77D40000;
constexpr uint64_t kStackTop64 = 0x78400000;
constexpr uint32_t kScratch64 = 0x78500000;
constexpr uint32_t kReturn64 = 0x78600000;
constexpr uint32_t kTeb64 = 0x7FFDE000;

// The x64 images: RCX, RDX, R8, R9 and the home space; SYSCALL stops the run.
class Images64 : public ::testing::Test {
protected:
    Images64() : m(kCpuModeLong, kArena64, kArenaEnd - kArena64) {
        ntdll = Load(*ApiLibraryImage(kApiModuleNtdll, true));
        kernel32 = Load(*ApiLibraryImage(kApiModuleKernel32, true));
        m.cpu.segments[kCpuSegGs].base = kTeb64;
        m.cpu.msrs[0].value |= 1;  // EFER.SCE
        m.Poke(kReturn64, {0x0F, 0x0B});
        m.cpu.gpr[kCpuRsp] = kStackTop64;
    }

    uint64_t Load(const ApiImage& image) { return LoadImage(m, image); }
    uint32_t Row(ApiId id) { return ApiRowOf(id)->rva_x64; }
    CpuStatus RunAt(uint64_t rip) {
        m.cpu.rip = rip;
        return m.Run(20000);
    }
    // A call with up to four register arguments, home space and the return
    // address on an aligned stack.
    CpuStatus Call(uint64_t target, std::initializer_list<uint64_t> args) {
        static constexpr uint8_t kRegs[] = {kCpuRcx, kCpuRdx, 8, 9};
        int i = 0;
        for (uint64_t a : args) m.cpu.gpr[kRegs[i++]] = a;
        m.cpu.gpr[kCpuRsp] = kStackTop64 - 0x28;
        m.Store<uint64_t>(kStackTop64 - 0x28, kReturn64);
        return RunAt(target);
    }
    bool Returned(CpuStatus status) {
        return status == kCpuStatusInvalidOpcode && m.cpu.rip == kReturn64;
    }
    ApiId Service(CpuStatus status) {
        if (status != kCpuStatusSyscall) return 0;
        return ApiSyscallLookup(kSyscallTablesX64, 2, 0, static_cast<uint32_t>(m.cpu.gpr[kCpuRax]));
    }

    cputest::FlatMachine m;
    uint64_t ntdll = 0;
    uint64_t kernel32 = 0;
};

// The APC dispatcher calls routine(a1, a2, a3, CONTEXT) from the home slots
// and continues with NtContinue(CONTEXT, TRUE).
TEST_F(Images64, ApcDispatcherCallsTheRoutineThenContinues) {
    const uint32_t seen = kScratch64 + 0x800;
    // mov [seen..], rcx / rdx / r8 / r9; ret
    m.Poke(kScratch64, {0x48, 0x89, 0x0C, 0x25});
    m.Store<uint32_t>(kScratch64 + 4, seen);
    m.Poke(kScratch64 + 8, {0x48, 0x89, 0x14, 0x25});
    m.Store<uint32_t>(kScratch64 + 12, seen + 8);
    m.Poke(kScratch64 + 16, {0x4C, 0x89, 0x04, 0x25});
    m.Store<uint32_t>(kScratch64 + 20, seen + 16);
    m.Poke(kScratch64 + 24, {0x4C, 0x89, 0x0C, 0x25});
    m.Store<uint32_t>(kScratch64 + 28, seen + 24);
    m.Poke(kScratch64 + 32, {0xC3});
    const uint64_t context = kStackTop64 - 0x1000;
    m.Store<uint64_t>(context, 0xA1);
    m.Store<uint64_t>(context + 8, 0xA2);
    m.Store<uint64_t>(context + 16, 0xA3);
    m.Store<uint64_t>(context + 24, kScratch64);
    m.cpu.gpr[kCpuRsp] = context;
    ASSERT_EQ(Service(RunAt(ntdll + Row(kApiNtdll_KiUserApcDispatcher))), kApiNtdll_NtContinue);
    EXPECT_EQ(m.Load<uint64_t>(seen), 0xA1u);
    EXPECT_EQ(m.Load<uint64_t>(seen + 8), 0xA2u);
    EXPECT_EQ(m.Load<uint64_t>(seen + 16), 0xA3u);
    EXPECT_EQ(m.Load<uint64_t>(seen + 24), context);
    EXPECT_EQ(m.cpu.gpr[10], context);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx] & 0xFF, 1u);
}

// The exception dispatcher: vectored handlers only; none continues, so a
// second chance; one that continues execution, NtContinue.
TEST_F(Images64, ExceptionDispatcherRunsVectoredHandlersOnly) {
    const uint32_t resume = kScratch64 + 0x40;
    m.Poke(resume, {0x83, 0xC8, 0xFF, 0xC3});  // or eax,-1; ret
    const uint64_t context = kStackTop64 - 0x2008;  // a record of odd length above it
    auto dispatch = [&]() {
        m.cpu.gpr[kCpuRsp] = context;
        return Service(RunAt(ntdll + Row(kApiNtdll_KiUserExceptionDispatcher)));
    };
    ASSERT_EQ(dispatch(), kApiNtdll_NtRaiseException);
    EXPECT_EQ(m.cpu.gpr[10], context + 1232);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], context);
    EXPECT_EQ(m.cpu.gpr[8], 0u);
    ASSERT_TRUE(Returned(Call(ntdll + Row(kApiNtdll_RtlAddVectoredExceptionHandler), {0, resume})));
    EXPECT_EQ(m.cpu.gpr[kCpuRax], resume);
    ASSERT_EQ(dispatch(), kApiNtdll_NtContinue);
    EXPECT_EQ(m.cpu.gpr[10], context);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 0u);
}

// ExitProcess: the LdrShutdownProcess trap, z1, then NtTerminateProcess.
TEST_F(Images64, ExitProcessEndsInNtTerminateProcess) {
    CpuStatus s = Call(kernel32 + kApiRvaX64Kernel32_ExitProcess, {0x2A});
    ASSERT_EQ(s, kCpuStatusInvalidOpcode);
    ASSERT_EQ(m.Load<uint32_t>(m.cpu.rip + 2), kApiNtdll_LdrShutdownProcess);
    s = RunAt(ntdll + Row(kApiNtdll_z1));
    ASSERT_EQ(Service(s), kApiNtdll_NtTerminateProcess);
    EXPECT_EQ(m.cpu.gpr[10], ~0ull);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx] & 0xFFFFFFFF, 0x2Au);
}

// The simple routines keep the registers a caller keeps and the stack.
TEST_F(Images64, SimpleRoutinesKeepRegisters) {
    m.Store<uint32_t>(kTeb64 + 0x68, 0x57);
    m.Store<uint32_t>(kTeb64 + 0x48, 0x44);
    struct Case {
        uint64_t base;
        ApiId row;
        std::initializer_list<uint64_t> args;
        uint64_t result;
    };
    const uint64_t k = kernel32;
    const uint64_t n = ntdll;
    const Case cases[] = {
        {k, kApiKernel32_GetCurrentProcess, {}, ~0ull},
        {k, kApiKernel32_GetCurrentThread, {}, ~1ull},
        {k, kApiKernel32_GetLastError, {}, 0x57},
        {k, kApiKernel32_GetCurrentThreadId, {}, 0x44},
        {n, kApiNtdll_abs, {static_cast<uint64_t>(-7)}, 7},
        {n, kApiNtdll_RtlImageNtHeader, {n}, n + 0x80},
        {n, kApiNtdll_LdrUnloadDll, {k}, 0},
        {k, kApiKernel32_FreeLibrary, {k}, 1},
        {k, kApiKernel32_EncodePointer, {0}, 0x5A17C0DE},
    };
    static constexpr int kKept[] = {kCpuRbx, kCpuRsi, kCpuRdi, kCpuRbp, 12, 13, 14, 15};
    for (const Case& c : cases) {
        for (int r : kKept) m.cpu.gpr[r] = 0x1000u + r;
        CpuStatus s = Call(c.base + Row(c.row), c.args);
        const char* name = ApiRowOf(c.row)->name;
        if (c.row == kApiKernel32_FreeLibrary) {
            // Through the frameless LdrUnloadDll trap into ntdll's own code.
            ASSERT_EQ(m.Load<uint32_t>(m.cpu.rip + 2), kApiNtdll_LdrUnloadDll) << name;
            s = RunAt(ntdll + Row(kApiNtdll_LdrUnloadDll));
        }
        ASSERT_TRUE(Returned(s)) << name;
        EXPECT_EQ(m.cpu.gpr[kCpuRax], c.result) << name;
        EXPECT_EQ(m.cpu.gpr[kCpuRsp], kStackTop64 - 0x20) << name;
        for (int r : kKept)
            EXPECT_EQ(m.cpu.gpr[r], 0x1000u + r) << name << " " << r;
    }
}

}  // namespace
