// The chunked memory handlers: one chunk per dispatch with the thread's
// continuation carrying the rest, each repeat charged as a call, RAX written
// when the result is known, faults that clear the continuation.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/api/string_calls.h"

namespace {

using apitest::Bytes;
using apitest::Form;
using apitest::Harness;
using apitest::kScratch;

constexpr uint64_t kRaxMark = 0x5151515151515151;

class CrtMemory : public ::testing::TestWithParam<Form> {
protected:
    Harness h{GetParam()};

    uint64_t Region(uint64_t size) { return apitest::Region(h, size); }
    Bytes Pattern(size_t size) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        return bytes;
    }
    uint32_t Calls() const { return h.process->apiCallCount; }
    uint64_t Remaining() const { return h.Acting()->chunk.remaining; }
};

TEST_P(CrtMemory, MemsetIsDispatchedAChunkAtATime) {
    const uint64_t base = Region(0x30000);
    const uint32_t before = Calls();
    EXPECT_EQ(h.Invoke("msvcrt.dll", "memset", {base, 0x15A, 0x25000}), 0);
    EXPECT_EQ(Calls() - before, 3u);
    EXPECT_EQ(h.Rax(), base);
    EXPECT_EQ(Remaining(), 0u);
    EXPECT_EQ(h.Peek(base, 0x25001), [] {
        Bytes expected(0x25001, 0x5A);
        expected.back() = 0;
        return expected;
    }());
    // The first dispatch answers the destination and rewinds onto the trap.
    h.Cpu()->gpr[kCpuRax] = kRaxMark;
    EXPECT_EQ(h.Call("ntdll.dll", "RtlFillMemory", {base, 0x18000, 0x33}), 0);
    const uint64_t rip = h.Cpu()->rip;
    EXPECT_EQ(h.Rax(), base);
    EXPECT_EQ(Remaining(), 0x8000u);
    EXPECT_EQ(h.Peek(base + 0xFFFF, 2), (Bytes{0x33, 0x5A}));
    // The repeat finds the continuation and finishes.
    EXPECT_EQ(h.Call("ntdll.dll", "RtlFillMemory", {base, 0x18000, 0x33}), 0);
    EXPECT_EQ(h.Cpu()->rip, rip + h.Cpu()->length);  // the first had rewound onto the trap
    EXPECT_EQ(Remaining(), 0u);
    EXPECT_EQ(h.Peek(base + 0x17FFF, 2), (Bytes{0x33, 0x5A}));
    EXPECT_EQ(h.Invoke("kernel32.dll", "RtlZeroMemory", {base, 0x20001}), 0);
    EXPECT_EQ(h.Peek(base + 0x20000, 2), (Bytes{0, 0x5A}));
}

TEST_P(CrtMemory, MoveOverlappingRangesAsTheHostDoes) {
    const uint64_t base = Region(0x20000);
    for (const char* api : {"memmove", "memcpy"}) {
        for (int64_t shift : {0x100, -0x100}) {
            SCOPED_TRACE(std::string(api) + " " + std::to_string(shift));
            Bytes host = Pattern(0x19000);
            h.Poke(base, host);
            const uint64_t source = shift > 0 ? base : base + 0x100;
            const uint64_t destination = source + shift;
            std::memmove(host.data() + (destination - base), host.data() + (source - base), 0x18000);
            const uint32_t before = Calls();
            EXPECT_EQ(h.Invoke("msvcrt.dll", api, {destination, source, 0x18000}), 0);
            EXPECT_EQ(Calls() - before, 2u);
            EXPECT_EQ(h.Rax(), destination);
            EXPECT_EQ(h.Peek(base, host.size()), host);
        }
    }
    Bytes host = Pattern(0x19000);
    h.Poke(base, host);
    std::memmove(host.data() + 0x100, host.data(), 0x18000);
    EXPECT_EQ(h.Invoke("kernel32.dll", "RtlMoveMemory", {base + 0x100, base, 0x18000}), 0);
    EXPECT_EQ(h.Peek(base, host.size()), host);
}

TEST_P(CrtMemory, CompareAndSearchAnswerAtTheDecidingChunk) {
    const uint64_t one = Region(0x30000);
    const uint64_t two = Region(0x30000);
    const Bytes same = Pattern(0x30000);
    h.Poke(one, same);
    h.Poke(two, same);
    h.Poke(two + 0x25000, {static_cast<uint8_t>(same[0x25000] + 1)});
    h.Cpu()->gpr[kCpuRax] = kRaxMark;
    const apitest::Args args{one, two, 0x30000};
    EXPECT_EQ(h.Call("msvcrt.dll", "memcmp", args), 0);
    EXPECT_EQ(h.Call("msvcrt.dll", "memcmp", args), 0);
    EXPECT_EQ(h.Rax(), kRaxMark);
    EXPECT_EQ(Remaining(), 0x10000u);
    EXPECT_EQ(h.Call("msvcrt.dll", "memcmp", args), 0);
    EXPECT_EQ(h.Rax(), ~0ull);
    EXPECT_EQ(Remaining(), 0u);
    EXPECT_EQ(h.Invoke("msvcrt.dll", "memcmp", {two, one, 0x30000}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Invoke("msvcrt.dll", "memcmp", {one, two, 0x25000}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    h.Cpu()->gpr[kCpuRax] = kRaxMark;
    EXPECT_EQ(h.Call("msvcrt.dll", "memcmp", {one, apitest::kUnmapped, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);

    h.Poke(one, Bytes(0x30000, 1));
    h.Poke(one + 0x1A000, {9});
    const uint32_t before = Calls();
    EXPECT_EQ(h.Invoke("msvcrt.dll", "memchr", {one, 0x309, 0x30000}), 0);
    EXPECT_EQ(h.Rax(), one + 0x1A000);
    EXPECT_EQ(Calls() - before, 2u);
    EXPECT_EQ(h.Invoke("msvcrt.dll", "memchr", {one, 8, 0x30000}), 0);
    EXPECT_EQ(h.Rax(), 0u);
}

TEST_P(CrtMemory, AFaultEndsTheCallAndClearsTheContinuation) {
    // The second chunk reaches the read-only pages after the scratch pages.
    EXPECT_EQ(h.Call("msvcrt.dll", "memset", {kScratch, 0x77, 0x20000}), 0);
    EXPECT_EQ(Remaining(), 0x10000u);
    EXPECT_EQ(h.Call("msvcrt.dll", "memset", {kScratch, 0x77, 0x20000}), kCpuStatusPageFault);
    EXPECT_EQ(h.Cpu()->lastStatus, kCpuStatusPageFault);
    EXPECT_EQ(Remaining(), 0u);
    EXPECT_EQ(h.Peek(kScratch + 0xFFFF, 1), Bytes{0x77});
    EXPECT_EQ(h.Peek(apitest::kReadOnly, 1), Bytes{0});
    // A continuation of one handler is not taken up by another.
    EXPECT_EQ(h.Call("msvcrt.dll", "memset", {kScratch, 0x11, 0x18000}), 0);
    EXPECT_EQ(h.Call("msvcrt.dll", "memchr", {kScratch, 0x11, 0x100}), 0);
    EXPECT_EQ(h.Rax(), kScratch);
    EXPECT_EQ(Remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, CrtMemory, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

TEST(CrtMemory64, AHugeCountIsNotCutToItsLowHalf) {
    Harness h{Form::X64};
    EXPECT_EQ(h.Call("msvcrt.dll", "memset", {kScratch, 0x42, 0x100000010}), 0);
    EXPECT_EQ(h.Acting()->chunk.remaining, 0xFFFFFFFFull - 0x10000);
    EXPECT_EQ(h.Call("msvcrt.dll", "memset", {kScratch, 0x42, 0x100000010}), kCpuStatusPageFault);
    EXPECT_EQ(h.Peek(kScratch + 0xFFFF, 1), Bytes{0x42});
}

// Kept as the tables have it: the x64 ntdll memcpy carries RtlCopyMemory's
// stub, whose slot is not emulated (a 32-bit caller reaches the handler).
TEST(CrtMemory64, NtdllMemcpyStopsTheMachine) {
    Harness h{Form::X64};
    EXPECT_EQ(h.Invoke("ntdll.dll", "memcpy", {kScratch, kScratch + 0x100, 16}), kCpuAnswerFirstStop);
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventApiRefused});
}

}  // namespace
