// Heap and allocator handlers: the native heap and its kernel32 forms,
// Global/Local, the C runtime, COM task memory and BSTRs, a moving
// reallocation split across dispatches and the STATUS_NO_MEMORY raise.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/exceptions.h"
#include "machine/heap.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint32_t kNotFound = 0xFFFFFFFF;
constexpr uint32_t HEAP_GENERATE_EXCEPTIONS = 0x4;

struct Heaps : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    uint64_t defaultHeap() const { return h.process->defaultHeap->address; }

    uint64_t Result(const char* module, const char* api, const Args& args) {
        EXPECT_EQ(h.Call(module, api, args), 0) << api;
        return h.Rax();
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Heaps, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Heaps, BlocksAndTheirFailures) {
    const uint64_t heap = Result("kernel32.dll", "HeapCreate", {0, 0, 0});
    ASSERT_NE(heap, 0u);
    const uint64_t block = Result("kernel32.dll", "HeapAlloc", {heap, HEAP_ZERO_MEMORY, 0x123});
    ASSERT_NE(block, 0u);
    EXPECT_EQ(h.Peek(block, 0x123), Bytes(0x123, 0));
    EXPECT_EQ(Result("kernel32.dll", "HeapSize", {heap, 0, block}), 0x123u);
    EXPECT_EQ(Result("kernel32.dll", "HeapFree", {heap, 0, block}), 1u);
    EXPECT_EQ(Result("kernel32.dll", "HeapSize", {heap, 0, block}), kNotFound);
    // A freed block, a null address and a heap that is none fail with 87.
    for (const Args& args : {Args{heap, 0, block}, Args{heap, 0, 0}, Args{0x1234, 0, block}}) {
        h.Call("kernel32.dll", "SetLastError", {0});
        EXPECT_EQ(Result("kernel32.dll", "HeapFree", args), 0u);
        EXPECT_EQ(h.LastError(), 87u);
    }
    EXPECT_EQ(Result("ntdll.dll", "RtlAllocateHeap", {0x1234, 0, 16}), 0u);
    EXPECT_EQ(Result("ntdll.dll", "RtlAllocateHeap", {heap, 0, 0x80000000}), 0u);
    if (h.Wide()) {
        EXPECT_EQ(Result("ntdll.dll", "RtlAllocateHeap", {heap, 0, 0x100000010}), 0u);
    }

    EXPECT_EQ(Result("kernel32.dll", "HeapDestroy", {heap}), 1u);
    EXPECT_EQ(Result("kernel32.dll", "HeapDestroy", {heap}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(Result("ntdll.dll", "RtlDestroyHeap", {0}), 0u);
    EXPECT_EQ(Result("ntdll.dll", "RtlDestroyHeap", {heap}), heap);
    // The default heap stays: as for a handle that names no heap.
    EXPECT_EQ(Result("ntdll.dll", "RtlDestroyHeap", {defaultHeap()}), defaultHeap());
    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(Result("kernel32.dll", "HeapDestroy", {defaultHeap()}), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    const uint64_t created = Result("ntdll.dll", "RtlCreateHeap", {2, 0, 0, 0, 0, 0});
    EXPECT_NE(created, 0u);
    EXPECT_EQ(Result("ntdll.dll", "RtlDestroyHeap", {created}), 0u);
}

TEST_P(Heaps, CRuntimeAllocators) {
    h.Cpu()->gpr[kCpuRcx] = 0;
    const uint64_t block = Result("msvcrt.dll", "malloc", {0x40});
    EXPECT_NE(block, 0u);
    EXPECT_EQ(static_cast<uint32_t>(h.Cpu()->gpr[kCpuRcx]), 1u);

    // An overflowing product is refused, not cut.
    h.Cpu()->gpr[kCpuRcx] = 0;
    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(Result("msvcrt.dll", "calloc", {0x10000, 0x10001}), 0u);
    EXPECT_EQ(h.LastError(), 8u);
    EXPECT_EQ(static_cast<uint32_t>(h.Cpu()->gpr[kCpuRcx]), 1u);
    if (h.Wide()) {
        EXPECT_EQ(Result("msvcrt.dll", "calloc", {0x100000000, 0x100000001}), 0u);
    }
    const uint64_t zeroed = Result("msvcrt.dll", "calloc", {0x10, 0x10});
    EXPECT_EQ(h.Peek(zeroed, 0x100), Bytes(0x100, 0));

    h.Poke(block, Bytes(0x40, 0x5A));
    const uint64_t grown = Result("msvcrt.dll", "realloc", {block, 0x4000});
    ASSERT_NE(grown, 0u);
    EXPECT_EQ(h.Peek(grown, 0x40), Bytes(0x40, 0x5A));
    EXPECT_EQ(Result("msvcrt.dll", "realloc", {grown, 0}), 0u);
    EXPECT_EQ(Result("kernel32.dll", "GlobalSize", {grown}), kNotFound);
    EXPECT_NE(Result("msvcrt.dll", "realloc", {0, 8}), 0u);
    EXPECT_EQ(Result("ole32.dll", "CoTaskMemRealloc", {0, 8}), 0u);
    h.Cpu()->gpr[kCpuRax] = 0x99;
    h.Call("msvcrt.dll", "free", {0x1234});
    h.Call("msvcrt.dll", "free", {0});
    EXPECT_EQ(h.Rax(), 0x99u);
}

TEST_P(Heaps, GlobalMemory) {
    const uint64_t block = Result("kernel32.dll", "GlobalAlloc", {0x40, 0x20});
    ASSERT_NE(block, 0u);
    EXPECT_EQ(Result("kernel32.dll", "GlobalSize", {block}), 0x20u);
    EXPECT_EQ(Result("kernel32.dll", "GlobalReAlloc", {block, 0x99, 0x80}), block);
    EXPECT_EQ(Result("kernel32.dll", "LocalFree", {block}), 0u);
    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(Result("kernel32.dll", "GlobalFree", {block}), block);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(Result("kernel32.dll", "GlobalFree", {0}), 0u);
    EXPECT_EQ(h.LastError(), 6u);

    // GMEM_ZEROINIT passed on as heap flags zeroes nothing: the grown part
    // keeps what a freed neighbour left.
    const uint64_t first = Result("kernel32.dll", "GlobalAlloc", {0, 0x10});
    const uint64_t second = Result("kernel32.dll", "GlobalAlloc", {0, 0x40});
    h.Poke(second, Bytes(0x40, 0xCC));
    Result("kernel32.dll", "GlobalFree", {second});
    EXPECT_EQ(Result("kernel32.dll", "GlobalReAlloc", {first, 0x30, 0x40}), first);
    EXPECT_EQ(h.Peek(first + 0x28, 8), Bytes(8, 0xCC));
}

TEST_P(Heaps, Bstrs) {
    const uint64_t text = h.WideText(u"ab");
    const uint64_t bstr = Result("oleaut32.dll", "SysAllocStringLen", {text, 5});
    ASSERT_NE(bstr, 0u);
    EXPECT_EQ(h.Peek32(bstr - 4), 10u);
    EXPECT_EQ(h.Peek(bstr, 6), (Bytes{'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(Result("oleaut32.dll", "SysStringLen", {bstr}), 5u);
    EXPECT_EQ(Result("oleaut32.dll", "SysAllocString", {0}), 0u);
    const uint64_t whole = Result("oleaut32.dll", "SysAllocString", {text});
    EXPECT_EQ(Result("oleaut32.dll", "SysStringLen", {whole}), 2u);

    // A null text keeps the old string and empties the variable.
    const uint64_t variable = h.Room(8);
    h.PokePointer(variable, whole);
    EXPECT_EQ(Result("oleaut32.dll", "SysReAllocString", {variable, 0}), 0u);
    EXPECT_EQ(h.Wide() ? h.Peek64(variable) : h.Peek32(variable), 0u);
    EXPECT_EQ(Result("kernel32.dll", "GlobalSize", {whole - 4}), 10u);
    h.PokePointer(variable, whole);
    EXPECT_EQ(Result("oleaut32.dll", "SysReAllocStringLen", {variable, text, 1}), 1u);
    const uint64_t made = h.Wide() ? h.Peek64(variable) : h.Peek32(variable);
    EXPECT_EQ(Result("oleaut32.dll", "SysStringLen", {made}), 1u);
    EXPECT_EQ(Result("kernel32.dll", "GlobalSize", {whole - 4}), kNotFound);

    EXPECT_EQ(Result("oleaut32.dll", "SysFreeString", {made}), made - 4);
    EXPECT_EQ(Result("kernel32.dll", "GlobalSize", {made - 4}), kNotFound);
    EXPECT_EQ(h.Call("oleaut32.dll", "SysAllocString", {kUnmapped}), kCpuStatusPageFault);
}

// A 0x30000-byte block that must move is copied in three dispatches; RAX
// holds the new address throughout and the old block goes after the last.
TEST_P(Heaps, AMovingReallocationTakesThreeDispatches) {
    const uint64_t heap = Result("kernel32.dll", "HeapCreate", {0, 0, 0});
    const uint64_t old = Result("kernel32.dll", "HeapAlloc", {heap, 0, 0x30000});
    ASSERT_NE(old, 0u);
    ASSERT_NE(Result("kernel32.dll", "HeapAlloc", {heap, 0, 0x10}), 0u);  // a busy neighbour
    Bytes pattern(0x30000);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i ^ (i >> 9));
    h.Poke(old, pattern);
    uint64_t moved = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.Call("kernel32.dll", "HeapReAlloc", {heap, 0, old, 0x38000}), 0);
        if (i == 0)
            moved = h.Rax();
        ASSERT_NE(moved, old);
        EXPECT_EQ(h.Rax(), moved);
        // Between the repeats the old block is still the heap's.
        EXPECT_EQ(Result("kernel32.dll", "HeapSize", {heap, 0, old}), i < 2 ? 0x30000u : kNotFound);
        h.Cpu()->gpr[kCpuRax] = moved;
    }
    EXPECT_EQ(h.Peek(moved, 0x30000), pattern);
    EXPECT_EQ(h.Acting()->chunk.remaining, 0u);
}

TEST_P(Heaps, AHeapDestroyedBetweenChunksEndsTheMove) {
    const uint64_t heap = Result("kernel32.dll", "HeapCreate", {0, 0, 0});
    const uint64_t old = Result("kernel32.dll", "HeapAlloc", {heap, 0, 0x30000});
    Result("kernel32.dll", "HeapAlloc", {heap, 0, 0x10});
    h.Call("kernel32.dll", "HeapReAlloc", {heap, 0, old, 0x38000});
    const uint64_t moved = h.Rax();
    EXPECT_EQ(Result("kernel32.dll", "HeapDestroy", {heap}), 1u);
    h.Cpu()->gpr[kCpuRax] = moved;
    EXPECT_EQ(h.Call("kernel32.dll", "HeapReAlloc", {heap, 0, old, 0x38000}), 0);
    EXPECT_EQ(h.Acting()->chunk.remaining, 0u);
    EXPECT_EQ(h.Rax(), moved);
}

// HEAP_GENERATE_EXCEPTIONS raises STATUS_NO_MEMORY through the process's
// user-mode dispatcher, or tells its debugger.
TEST_P(Heaps, AFailedReallocationRaisesNoMemory) {
    CpuContext* cpu = h.Cpu();
    const uint64_t block = Result("msvcrt.dll", "malloc", {8});
    EXPECT_EQ(h.Call("kernel32.dll", "HeapReAlloc", {0x1234, HEAP_GENERATE_EXCEPTIONS, block, 16}),
              0);
    EXPECT_EQ(cpu->rip, h.process->exceptionDispatcher);
    const uint64_t rsp = cpu->gpr[kCpuRsp];
    uint64_t record;
    uint64_t context;
    if (h.Wide()) {
        context = rsp;
        record = rsp + kContextSizeAmd64;
        EXPECT_EQ(h.Peek32(context + 0x30), 0x10001Fu);
        EXPECT_EQ(cpu->segments[kCpuSegCs].selector, 0x33);
    } else {
        record = h.Peek32(rsp);
        context = h.Peek32(rsp + 4);
        EXPECT_EQ(h.Peek32(context), 0x1003Fu);
        EXPECT_EQ(cpu->segments[kCpuSegCs].selector, 0x1B);
    }
    EXPECT_EQ(h.Peek32(record), 0xC0000017u);
    EXPECT_EQ(h.Peek32(record + 4), 0u);
    EXPECT_EQ(h.Wide() ? h.Peek64(record + 16) : h.Peek32(record + 12), 0u);

    // Without the flag the result is 0 and nothing else.
    EXPECT_EQ(Result("kernel32.dll", "HeapReAlloc", {0x1234, 0, block, 16}), 0u);
}

TEST_P(Heaps, ADebuggerGetsTheNoMemoryException) {
    EmuThread* debugger = h.AddThread();
    h.process->debugPort = debugger;
    const uint64_t block = Result("msvcrt.dll", "malloc", {8});
    EXPECT_EQ(h.Call("kernel32.dll", "HeapReAlloc", {0x1234, HEAP_GENERATE_EXCEPTIONS, block, 16}),
              50);
    ASSERT_NE(debugger->lastDebugEvent, nullptr);
    uint32_t code;
    std::memcpy(&code, debugger->lastDebugEvent->event, 4);
    EXPECT_EQ(code, EXCEPTION_DEBUG_EVENT);
    // The raised record, not one built from the call's trap.
    std::memcpy(&code, debugger->lastDebugEvent->event + (h.Wide() ? 16 : 12), 4);
    EXPECT_EQ(code, 0xC0000017u);
    h.process->debugPort = nullptr;
}

}  // namespace
