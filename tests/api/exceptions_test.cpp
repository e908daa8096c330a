// The context and exception handlers in the three forms: the forwarders that
// continue in ntdll's code, the raises and the frames they push, and the
// thread-context calls.
#include <gtest/gtest.h>

#include <cstring>

#include "api/api_ids.h"
#include "machine/exceptions.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint64_t kCurrentThread = ~1ull;
constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kContextControlInteger = CONTEXT_CONTROL | CONTEXT_INTEGER;

struct Exceptions : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint32_t Width() const { return h.Wide() ? 8 : 4; }
    uint32_t Head() const { return h.Wide() ? 32 : 20; }
    uint32_t CountOffset() const { return h.Wide() ? 24 : 16; }
    uint64_t Mask() const { return h.Wide() ? ~0ull : 0xFFFFFFFFull; }

    uint64_t Result(const char* module, const char* api, const Args& args) {
        EXPECT_EQ(h.Invoke(module, api, args), kCpuStatusRipSet) << api;
        return h.Rax() & Mask();
    }

    // An EXCEPTION_RECORD in the caller's layout claiming `count`
    // parameters, with 16 parameters 0x100, 0x101, ... in place.
    uint64_t WriteRecord(uint32_t code, uint32_t count) {
        const uint64_t at = h.Room(Head() + 16 * Width());
        h.Poke32(at, code);
        h.Poke32(at + CountOffset(), count);
        for (uint32_t i = 0; i < 16; ++i)
            h.PokePointer(at + Head() + i * Width(), 0x100 + i);
        return at;
    }

    // A CONTEXT of the calling thread (control and integer registers) in the
    // scratch pages, through NtGetContextThread.
    uint64_t CaptureContext(uint32_t flags = kContextControlInteger) {
        const uint64_t at = h.Room(kContextSizeAmd64);
        h.Poke32(at + (h.Wide() ? 0x30 : 0), flags | (h.Wide() ? CONTEXT_AMD64 : CONTEXT_i386));
        EXPECT_EQ(h.Call("ntdll.dll", "NtGetContextThread", {kCurrentThread, at}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        return at;
    }
    uint64_t RipOffset() const { return h.Wide() ? 0xF8 : 0xB8; }
    uint64_t RspOffset() const { return h.Wide() ? 0x98 : 0xC4; }
    uint64_t RbxOffset() const { return h.Wide() ? 0x90 : 0xA4; }
    uint64_t PeekPointer(uint64_t address) {
        return h.Wide() ? h.Peek64(address) : h.Peek32(address);
    }

    // The frame the user-mode dispatcher was entered with.
    struct Frame {
        uint64_t record;
        uint64_t context;
    };
    Frame Pushed() {
        const CpuContext* cpu = h.Cpu();
        EXPECT_EQ(cpu->rip, h.process->exceptionDispatcher);
        const uint64_t rsp = cpu->gpr[kCpuRsp];
        if (h.Wide())
            return {rsp + kContextSizeAmd64, rsp};
        return {h.Peek32(rsp), h.Peek32(rsp + 4)};
    }
    // The pushed record's parameter count, checking each parameter read.
    uint32_t PushedParameters(const Frame& frame) {
        const uint32_t count = h.Peek32(frame.record + CountOffset());
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(PeekPointer(frame.record + Head() + i * Width()), 0x100u + i) << i;
        return count;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Exceptions, ::testing::ValuesIn(kForms), FormNamer());

// kernel32's vectored-handler calls run ntdll's list on the caller's stack
// and come back to the caller: the handler is its own handle, four at most.
TEST_P(Exceptions, VectoredHandlersAreKeptByNtdllsList) {
    const uint64_t handlers[] = {0x401000, 0x401100, 0x401200, 0x401300};
    for (uint64_t handler : handlers)
        EXPECT_EQ(Result("kernel32.dll", "AddVectoredExceptionHandler", {1, handler}), handler);
    EXPECT_EQ(Result("kernel32.dll", "AddVectoredExceptionHandler", {0, 0x401400}), 0u);
    EXPECT_EQ(Result("kernel32.dll", "RemoveVectoredExceptionHandler", {handlers[2]}), 1u);
    EXPECT_EQ(Result("kernel32.dll", "RemoveVectoredExceptionHandler", {handlers[2]}), 0u);
    EXPECT_EQ(Result("kernel32.dll", "AddVectoredExceptionHandler", {0, 0x401400}), 0x401400u);
}

// The other forwarders move RIP to their ntdll rows and touch nothing else.
TEST_P(Exceptions, ForwardersContinueAtTheirNtdllRows) {
    struct Case {
        const char* module;
        const char* api;
        ApiId row;
    };
    const Case cases[] = {{"kernel32.dll", "DebugBreak", kApiNtdll_DbgBreakPoint},
                          {"kernel32.dll", "RtlUnwind", kApiNtdll_RtlUnwind},
                          {"msvcrt.dll", "_except_handler3", kApiNtdll_z5},
                          {"kernel32.dll", "RaiseException", kApiNtdll_z4}};
    for (const Case& c : cases) {
        if (h.Wide() && c.row == kApiNtdll_z5)
            continue;  // _except_handler3 is a 32-bit export
        if (h.Wide() && c.row == kApiNtdll_z4)
            continue;  // a 64-bit caller's record is built by the handler
        ASSERT_EQ(h.Call(c.module, c.api, {0x1111, 0x2222, 0x3333, 0x4444}), kCpuStatusRipSet);
        const ApiRow* row = ApiRowOf(c.row);
        EXPECT_EQ(h.Cpu()->rip, h.process->ntdllBase + (h.Wide() ? row->rva_x64 : row->rva_x86))
            << c.api;
    }
}

// NtRaiseException pushes the record as read, bit 28 of its code cleared,
// over the state its CONTEXT loads; RtlRaiseException keeps the code and cuts
// the parameters to 15 where NtRaiseException refuses 16.
TEST_P(Exceptions, RaisesPushTheRecordForTheDispatcher) {
    struct Case {
        const char* api;
        uint32_t code;
        uint32_t count;
        uint32_t pushedCode;
        uint32_t pushedCount;
    };
    const Case cases[] = {{"NtRaiseException", 0xF0000001, 2, 0xE0000001, 2},
                          {"NtRaiseException", 0xC0000005, 15, 0xC0000005, 15},
                          {"RtlRaiseException", 0xF0000001, 16, 0xF0000001, 15},
                          {"RtlRaiseException", 0xE06D7363, 0, 0xE06D7363, 0}};
    for (const Case& c : cases) {
        h.Cpu()->gpr[kCpuRbx] = 0x5A5A;
        const uint64_t record = WriteRecord(c.code, c.count);
        ASSERT_EQ(h.Call("ntdll.dll", c.api, {record, 0, 1}), 0) << c.api;
        const Frame frame = Pushed();
        EXPECT_EQ(h.Peek32(frame.record), c.pushedCode) << c.api;
        EXPECT_EQ(PushedParameters(frame), c.pushedCount) << c.api;
        EXPECT_EQ(PeekPointer(frame.context + RbxOffset()), 0x5A5Au);
        // The frame lies right below the stack of the raise.
        const uint64_t stack = PeekPointer(frame.context + RspOffset());
        const uint32_t length = Head() + Width() * c.pushedCount;
        if (h.Wide()) {
            EXPECT_EQ(h.Peek32(frame.context + 0x30), 0x10001Fu);
            EXPECT_EQ(frame.record % 16, 0u);
            EXPECT_LE(frame.record + length, stack & ~15ull);
            EXPECT_GT(frame.record + length + 16, stack & ~15ull);
        } else {
            EXPECT_EQ(h.Peek32(frame.context), 0x1003Fu);
            EXPECT_EQ(frame.context + kContextSizeI386Extended, stack & ~3ull);
            EXPECT_EQ(frame.record + length, frame.context);
        }
    }
    EXPECT_EQ(h.Call("ntdll.dll", "NtRaiseException", {WriteRecord(1, 16), 0, 1}), 0);
    EXPECT_EQ(h.Rax(), kStatusInvalidParameter);
    EXPECT_EQ(h.Call("ntdll.dll", "NtRaiseException", {kUnmapped, 0, 1}), 0);
    EXPECT_EQ(h.Rax(), kStatusAccessViolation);
    EXPECT_NE(h.Call("ntdll.dll", "RtlRaiseException", {kUnmapped}), 0);
}

// A CONTEXT given to NtRaiseException is the state the exception is raised
// in: the frame goes below its stack and carries its instruction pointer.
TEST_P(Exceptions, NtRaiseExceptionRaisesOverTheGivenContext) {
    const uint64_t context = CaptureContext();
    const uint64_t stack = kScratch + 0xF000;
    h.PokePointer(context + RipOffset(), 0x401234);
    h.PokePointer(context + RspOffset(), stack);
    ASSERT_EQ(h.Call("ntdll.dll", "NtRaiseException", {WriteRecord(0xE0000002, 1), context, 1}), 0);
    const Frame frame = Pushed();
    EXPECT_EQ(PeekPointer(frame.context + RipOffset()), 0x401234u);
    EXPECT_EQ(PeekPointer(frame.context + RspOffset()), stack);
    EXPECT_LT(h.Cpu()->gpr[kCpuRsp], stack);
    EXPECT_GT(h.Cpu()->gpr[kCpuRsp], stack - 0x600);
}

// A second chance without a debugger ends the process with end reason 5 and
// the exception's code as its exit code.
TEST_P(Exceptions, SecondChanceEndsTheProcess) {
    ASSERT_EQ(h.Call("ntdll.dll", "NtRaiseException", {WriteRecord(0xE0000003, 0), 0, 0}),
              kCpuAnswerFirstStop);
    EXPECT_EQ(h.process->endReason, kEmuEndUnhandledException);
    EXPECT_EQ(h.process->exitStatus, 0xE0000003u);
    const std::vector<uint8_t> codes = h.EventCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), kEmuEventProcessEnded), codes.end());
}

// With a debugger every raise becomes a debug event with its first-chance
// value and the slice ends; nothing is pushed.
TEST_P(Exceptions, ADebuggerTakesTheRaise) {
    EmuThread* debugger = h.AddThread();
    h.process->debugPort = debugger;
    struct Case {
        const char* module;
        const char* api;
        Args args;
        uint32_t firstChance;
    };
    const uint64_t record = WriteRecord(0xE0000004, 1);
    const uint64_t arguments = h.Room(16);
    const Case cases[] = {{"ntdll.dll", "NtRaiseException", {record, 0, 0}, 0},
                          {"ntdll.dll", "NtRaiseException", {record, 0, 1}, 1},
                          {"ntdll.dll", "RtlRaiseException", {record}, 1},
                          {"kernel32.dll", "RaiseException", {0xE0000005, 0, 1, arguments}, 1}};
    for (const Case& c : cases) {
        if (!h.Wide() && c.module[0] == 'k')
            continue;  // a 32-bit caller's RaiseException runs ntdll's code
        ASSERT_EQ(h.Call(c.module, c.api, c.args), 50) << c.api;
        EXPECT_NE(h.Cpu()->rip, h.process->exceptionDispatcher);
        ASSERT_NE(debugger->lastDebugEvent, nullptr);
        uint32_t event[4];
        std::memcpy(event, debugger->lastDebugEvent->event, sizeof event);
        EXPECT_EQ(event[0], EXCEPTION_DEBUG_EVENT);
        uint32_t firstChance;
        const uint32_t at = h.Wide() ? 0xA8 : 0x5C;  // after the record
        std::memcpy(&firstChance, debugger->lastDebugEvent->event + at, 4);
        EXPECT_EQ(firstChance, c.firstChance) << c.api;
        EmuDebugFreeEvents(debugger);
        h.mainThread->freezeCount = 0;
    }
    h.process->debugPort = nullptr;
    EXPECT_EQ(h.process->endReason, 0);
}

// A thread that is ending raises nothing.
TEST_P(Exceptions, AnEndingThreadRaisesNothing) {
    h.mainThread->state = kEmuThreadEnding;
    EXPECT_EQ(h.Call("ntdll.dll", "RtlRaiseException", {WriteRecord(0xE0000006, 0)}),
              kCpuAnswerFirstStop);
    EXPECT_NE(h.Cpu()->rip, h.process->exceptionDispatcher);
    h.mainThread->state = kEmuThreadRunning;
}

// A 64-bit RaiseException builds the record itself: code, the
// non-continuable flag alone, the caller's address, at most 15 arguments.
TEST_P(Exceptions, RaiseExceptionOfA64BitCaller) {
    if (!h.Wide())
        GTEST_SKIP() << "32-bit callers run ntdll's code";
    const uint64_t arguments = WriteRecord(0, 0) + Head();
    struct Case {
        uint64_t count;
        uint64_t arguments;
        uint32_t pushed;
    };
    const Case cases[] = {
        {20, arguments, 15}, {2, arguments, 2}, {0x100000001, arguments, 1}, {3, 0, 0}};
    for (const Case& c : cases) {
        ASSERT_EQ(
            h.Call("kernel32.dll", "RaiseException", {0xE06D7363, 0xFF, c.count, c.arguments}), 0);
        const Frame frame = Pushed();
        EXPECT_EQ(h.Peek32(frame.record), 0xE06D7363u);
        EXPECT_EQ(h.Peek32(frame.record + 4), 1u);
        EXPECT_EQ(h.Peek64(frame.record + 8), 0u);
        EXPECT_EQ(h.Peek64(frame.record + 16), h.Peek64(frame.context + RipOffset()));
        EXPECT_EQ(PushedParameters(frame), c.pushed);
    }
    EXPECT_NE(h.Call("kernel32.dll", "RaiseException", {1, 0, 2, kUnmapped}), 0);
}

// GetThreadContext's failures and their last errors.
TEST_P(Exceptions, GetThreadContextFailures) {
    const uint64_t context = h.Room(kContextSizeAmd64);
    h.Poke32(context + (h.Wide() ? 0x30 : 0), kContextControlInteger);
    EmuThread* other = h.AddThread();
    const uint64_t noRight = h.Handle(&other->header, 0x10);
    struct Case {
        uint64_t handle;
        uint64_t context;
        uint32_t error;
    };
    const Case cases[] = {{0x1234, context, 6},
                          {noRight, context, 5},
                          {kCurrentThread, context + (h.Wide() ? 8 : 2), 998},
                          {kCurrentThread, kUnmapped, 998}};
    for (const Case& c : cases) {
        ASSERT_EQ(h.Call("kernel32.dll", "GetThreadContext", {c.handle, c.context}), 0);
        EXPECT_EQ(h.Rax() & 0xFFFFFFFF, 0u);
        EXPECT_EQ(h.LastError(), c.error) << std::hex << c.handle;
    }
    ASSERT_EQ(h.Call("ntdll.dll", "NtGetContextThread", {0x1234, context}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000008u);
}

// A 32-bit CONTEXT is written with its extended registers only when asked.
TEST_P(Exceptions, GetThreadContextWritesWhatTheFlagsAsk) {
    h.Cpu()->gpr[kCpuRbx] = 0x1357;
    for (uint32_t extended : {0u, CONTEXT_EXTENDED_REGISTERS}) {
        const uint64_t context = h.Room(kContextSizeAmd64);
        h.Poke(context + kContextSizeI386, Bytes(16, 0xAB));
        h.Poke32(context + (h.Wide() ? 0x30 : 0),
                 kContextControlInteger | extended | (h.Wide() ? CONTEXT_AMD64 : CONTEXT_i386));
        ASSERT_EQ(h.Call("kernel32.dll", "GetThreadContext", {kCurrentThread, context}), 0);
        EXPECT_EQ(h.Rax() & 0xFFFFFFFF, 1u);
        EXPECT_EQ(PeekPointer(context + RbxOffset()), 0x1357u);
        if (!h.Wide()) {
            EXPECT_EQ(h.Peek(context + kContextSizeI386, 16) == Bytes(16, 0xAB), !extended);
        }
    }
}

// SetThreadContext on the calling thread jumps (the registers final, RIP
// set); NtSetContextThread leaves its status in RAX over the loaded value.
TEST_P(Exceptions, SetThreadContextOnTheCallingThreadJumps) {
    for (const char* api : {"SetThreadContext", "NtSetContextThread"}) {
        const uint64_t context = CaptureContext();
        h.PokePointer(context + RipOffset(), 0x401500);
        h.PokePointer(context + RbxOffset(), 0x2468);
        const char* module = api[0] == 'S' ? "kernel32.dll" : "ntdll.dll";
        EXPECT_EQ(h.Call(module, api, {kCurrentThread, context}), 0x88) << api;
        EXPECT_EQ(h.Cpu()->rip, 0x401500u);
        EXPECT_EQ(h.Cpu()->gpr[kCpuRbx], 0x2468u);
        EXPECT_EQ(h.Rax(), api[0] == 'S' ? 1u : 0u);
    }
    EXPECT_EQ(h.process->statusFlags & kEmuProcessContextSet, 0u);
}

// SetThreadContext on another thread of the process marks the process and
// wakes the thread from an idle wait.
TEST_P(Exceptions, SetThreadContextOnAnotherThreadMarksTheProcess) {
    EmuThread* other = h.AddThread();
    other->idleWait = 1;
    const uint64_t handle = h.Handle(&other->header, 0x18);
    const uint64_t context = CaptureContext();
    h.PokePointer(context + RipOffset(), 0x401600);
    ASSERT_EQ(h.Call("kernel32.dll", "SetThreadContext", {handle, context}), 0);
    EXPECT_EQ(h.Rax() & 0xFFFFFFFF, 1u);
    EXPECT_EQ(other->context.rip, 0x401600u);
    EXPECT_EQ(other->idleWait, 0);
    EXPECT_NE(h.process->statusFlags & kEmuProcessContextSet, 0u);
    ASSERT_EQ(h.Call("kernel32.dll", "SetThreadContext", {handle, context + (h.Wide() ? 8 : 2)}),
              0);
    EXPECT_EQ(h.LastError(), 998u);
}

// RtlRestoreContext loads the CONTEXT as NtContinue does, without the alert
// test: a queued APC waits.
TEST_P(Exceptions, RtlRestoreContextLoadsWithoutTheAlertTest) {
    if (!h.Wide())
        GTEST_SKIP() << "a 64-bit export";
    const uint64_t context = CaptureContext();
    h.PokePointer(context + RipOffset(), 0x401700);
    h.mainThread->apcCount = 1;
    EXPECT_EQ(h.Call("ntdll.dll", "RtlRestoreContext", {context, WriteRecord(1, 0)}), 0x88);
    EXPECT_EQ(h.Cpu()->rip, 0x401700u);
    EXPECT_EQ(h.mainThread->apcPending, 0);
    h.mainThread->apcCount = 0;
}

}  // namespace
