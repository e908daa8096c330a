// MulDiv, rand, FormatMessage, activation contexts, job sets, object
// permanence, hard errors, shutting down and the LDT on the harness.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "machine/objects.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr char kKernel32[] = "kernel32.dll";
constexpr char kNtdll[] = "ntdll.dll";
constexpr char kMsvcrt[] = "msvcrt.dll";
constexpr uint32_t kShutdownLuid = 19;
constexpr uint64_t kInvalidParameter = 0xC000000D;
constexpr uint64_t kInvalidLdtDescriptor = 0xC000011A;
constexpr uint64_t kAccessViolation = 0xC0000005;

struct KernelMisc : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }
    // A 32-bit result as the handler leaves it in RAX.
    static uint64_t Signed(int32_t value) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, KernelMisc, ::testing::ValuesIn(kForms), FormNamer());

// Python's integers are the oracle: the rule the handler follows, computed
// there without any fixed width.
TEST_P(KernelMisc, MulDivAgainstPythonIntegers) {
    std::mt19937 random(71);
    std::vector<std::array<int32_t, 3>> triples = {
        {10, 3, 4},          {-10, 3, 4},        {1, 1, 0},   {INT32_MIN, INT32_MIN, 1 << 30},
        {INT32_MAX, 2, 1},   {INT32_MIN, -1, 1}, {-7, -7, 7}, {0, 5, -3},
        {100000, 100000, 3}, {5, 5, -1},        {7, 5, 2},   {-7, 5, 2},
        {5, 1, -2},          {-5, -1, 2},
    };
    for (int i = 0; i < 200; ++i) {
        std::uniform_int_distribution<int64_t> any(INT32_MIN, INT32_MAX);
        std::uniform_int_distribution<int32_t> small(-70000, 70000);
        triples.push_back({static_cast<int32_t>(any(random)),
                           static_cast<int32_t>(i % 2 ? any(random) : small(random)),
                           i % 3 ? small(random) : static_cast<int32_t>(any(random))});
    }
    // Rounded to the nearest, halves away from zero; a result beyond
    // +-0x7FFFFFFF is -1.
    std::string command =
        "/usr/bin/python3 -c 'import sys\n"
        "v = list(map(int, sys.argv[1:]))\n"
        "for a, b, c in zip(v[0::3], v[1::3], v[2::3]):\n"
        "    p = a * b\n"
        "    q = -1 if c == 0 else (2 * abs(p) + abs(c)) // (2 * abs(c))\n"
        "    q = -q if c != 0 and (p < 0) != (c < 0) else q\n"
        "    print(-1 if c == 0 or abs(q) > 0x7FFFFFFF else q)'";
    for (const auto& t : triples)
        for (int32_t value : t)
            command += " " + std::to_string(value);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    for (const auto& t : triples) {
        long long expected = 0;
        ASSERT_EQ(std::fscanf(pipe, "%lld", &expected), 1);
        ASSERT_EQ(h.Invoke(kKernel32, "MulDiv",
                           {static_cast<uint32_t>(t[0]), static_cast<uint32_t>(t[1]),
                            static_cast<uint32_t>(t[2])}),
                  0);
        EXPECT_EQ(h.Rax(), Signed(static_cast<int32_t>(expected)))
            << t[0] << " " << t[1] << " " << t[2];
    }
    EXPECT_EQ(pclose(pipe), 0);
}

TEST_P(KernelMisc, RandKeepsOneSeedPerThread) {
    EmuThread* other = h.AddThread();
    ASSERT_EQ(h.Call(kMsvcrt, "rand"), 0);
    EXPECT_EQ(h.Rax(), 41u);  // a new thread's seed is 1
    ASSERT_EQ(h.Call(kMsvcrt, "rand"), 0);
    EXPECT_EQ(h.Rax(), 18467u);
    h.ActAs(other);
    ASSERT_EQ(h.Call(kMsvcrt, "rand"), 0);
    EXPECT_EQ(h.Rax(), 41u);
    ASSERT_EQ(h.Call(kMsvcrt, "srand", {7}), 0);
    uint32_t seed = 7;
    for (int i = 0; i < 5; ++i) {
        seed = seed * 214013u + 2531011u;
        ASSERT_EQ(h.Call(kMsvcrt, "rand"), 0);
        EXPECT_EQ(h.Rax(), (seed >> 16) & 0x7FFF);
    }
    h.ActAs(h.mainThread);
    ASSERT_EQ(h.Call(kMsvcrt, "rand"), 0);
    EXPECT_EQ(h.Rax(), 6334u);
}

TEST_P(KernelMisc, FormatMessageCutsToTheSize) {
    const std::string text = "MID0000040A";
    for (const bool wide : {false, true}) {
        const char* api = wide ? "FormatMessageW" : "FormatMessageA";
        const uint32_t unit = wide ? 2 : 1;
        for (const uint32_t size : {0u, 5u, 12u, 100u}) {
            const uint64_t buffer = h.Room(256);
            h.Poke(buffer, Bytes(256, 0xEE));
            ASSERT_EQ(h.Invoke(kKernel32, api, {0x1000, 0, 5, 0x40A, buffer, size, 0}), 0);
            const uint32_t n = size < 12 ? size : 12;
            EXPECT_EQ(h.Rax(), n) << api << " " << size;
            Bytes expected(256, 0xEE);
            for (uint32_t i = 0; i < n * unit; ++i)
                expected[i] = i % unit ? 0 : (i / unit < text.size() ? text[i / unit] : 0);
            EXPECT_EQ(h.Peek(buffer, 256), expected) << api << " " << size;
        }
        const uint64_t out = h.Room(8);
        ASSERT_EQ(h.Invoke(kKernel32, api, {0x1100, 0, 5, 0, out, 0, 0}), 0);
        EXPECT_EQ(h.Rax(), 12u);
        const uint64_t block = Pointer(out);
        ASSERT_NE(block, 0u);
        Bytes expected;
        for (char c : std::string("MID00000000"))
            for (uint32_t i = 0; i < unit; ++i)
                expected.push_back(i ? 0 : static_cast<uint8_t>(c));
        expected.resize(12 * unit, 0);
        EXPECT_EQ(h.Peek(block, 12 * unit), expected) << api;
    }
}

TEST_P(KernelMisc, QueryActCtxChecksInOrder) {
    const uint64_t buffer = h.Room(64);
    const uint64_t written = h.Room(8);
    const struct {
        uint32_t flags;
        uint64_t subInstance;
        uint32_t kind;
        uint64_t buffer;
        uint64_t size;
        uint64_t written;
        uint32_t error;  // 0: success
    } cases[] = {
        {0, 0, 1, buffer, 64, written, 87},           // no kind of context
        {0x80000000, 0, 0, buffer, 64, written, 87},  // class 0
        {1, 0, 5, buffer, 64, written, 87},           // class above 4
        {1, 0, 3, buffer, 64, written, 87},           // class 3 without a sub-instance
        {1, 7, 3, buffer, 64, written, 0},
        {0x4 | 0x8, 0, 1, buffer, 64, 0, 87},  // two kinds with a buffer
        {0x3, 0, 1, buffer, 64, 0, 0},         // 3 stands for 0x10 alone
        {0x10, 0, 1, 0, 0, written, 0},        // asks for the size
        {0x10 | 0x4, 0, 1, 0, 0, written, 87},
        {0x10, 0, 1, 0, 64, written, 87},  // a size without a buffer
        {0x10, 0, 1, 0, 0, 0, 87},         // neither
    };
    for (const auto& c : cases) {
        h.PokePointer(written, 0x5555);
        ASSERT_EQ(h.Call(kKernel32, "QueryActCtxW",
                         {c.flags, 0, c.subInstance, c.kind, c.buffer, c.size, c.written}),
                  0);
        EXPECT_EQ(h.Rax(), c.error ? 0u : 1u) << c.flags << " " << c.kind;
        if (c.error) {
            EXPECT_EQ(h.LastError(), c.error);
        }
        if (c.written) {
            EXPECT_EQ(Pointer(written), 0u);
        }
    }
    ASSERT_EQ(h.Invoke(kKernel32, "FindActCtxSectionStringW", {0, 0, 2, h.WideText(u"x"), buffer}),
              0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u);
}

TEST_P(KernelMisc, JobSetCountsByBitness) {
    const struct {
        uint32_t count;
        uint32_t flags;
        bool valid32;
        bool valid64;
    } cases[] = {
        {1, 0, false, false},         {2, 0, true, true},   {0x15555555, 0, true, true},
        {0x15555556, 0, true, false}, {2, 1, false, false}, {0, 0, false, false},
    };
    for (const auto& c : cases) {
        const bool valid = h.Wide() ? c.valid64 : c.valid32;
        ASSERT_EQ(h.Call(kNtdll, "NtCreateJobSet", {c.count, 0, c.flags}), 0);
        EXPECT_EQ(h.Rax(), valid ? 0u : kInvalidParameter) << c.count;
        ASSERT_EQ(h.Call(kKernel32, "CreateJobSet", {c.count, 0, c.flags}), 0);
        EXPECT_EQ(h.Rax(), valid ? 1u : 0u) << c.count;
        if (!valid) {
            EXPECT_EQ(h.LastError(), 87u);
        }
    }
}

TEST_P(KernelMisc, PermanentObjectOutlivesItsLastClose) {
    const uint64_t name = h.WideText(u"\\BaseNamedObjects\\kept");
    const uint64_t unicode = h.Room(16);
    const uint64_t attributes = h.Room(48);
    const uint32_t width = h.Wide() ? 8 : 4;
    h.Poke(unicode, {44, 0, 46, 0});
    h.PokePointer(unicode + width, name);
    h.Poke32(attributes, h.Wide() ? 48 : 24);
    h.PokePointer(attributes + 2 * width, unicode);
    const uint64_t out = h.Room(8);
    ASSERT_EQ(h.Invoke(kNtdll, "NtCreateEvent", {out, 0x1F0003, attributes, 0, 0}), 0);
    ASSERT_EQ(h.Rax(), 0u);
    const uint64_t event = Pointer(out);
    ASSERT_EQ(h.Invoke(kNtdll, "NtMakePermanentObject", {event}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    ASSERT_EQ(h.Invoke(kNtdll, "NtClose", {event}), 0);
    ASSERT_EQ(h.Invoke(kNtdll, "NtOpenEvent", {out, 0x1F0003, attributes}), 0);
    ASSERT_EQ(h.Rax(), 0u) << "the permanent event outlives its last close";
    const uint64_t again = Pointer(out);
    ASSERT_EQ(h.Invoke(kNtdll, "NtMakeTemporaryObject", {again}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    ASSERT_EQ(h.Invoke(kNtdll, "NtClose", {again}), 0);
    ASSERT_EQ(h.Invoke(kNtdll, "NtOpenEvent", {out, 0x1F0003, attributes}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000034u) << "a temporary event goes with its last close";

    // The pseudo-handles name the caller; teardown frees a permanent object.
    const uint64_t self = h.Wide() ? ~0ull : 0xFFFFFFFF;
    ASSERT_EQ(h.Invoke(kNtdll, "NtMakePermanentObject", {self}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_TRUE(h.process->header.flags & kEmuObjectPermanent);
    ASSERT_EQ(h.Invoke(kNtdll, "NtMakeTemporaryObject", {self}), 0);
    EXPECT_FALSE(h.process->header.flags & kEmuObjectPermanent);
    ASSERT_EQ(h.Invoke(kNtdll, "NtMakePermanentObject", {self - 1}), 0);
    EXPECT_TRUE(h.mainThread->header.flags & kEmuObjectPermanent);
    ASSERT_EQ(h.Invoke(kNtdll, "NtMakePermanentObject", {0x1234}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000008u);
    ASSERT_EQ(h.Invoke(kNtdll, "NtCreateEvent", {out, 0x1F0003, attributes, 0, 0}), 0);
    ASSERT_EQ(h.Invoke(kNtdll, "NtMakePermanentObject", {Pointer(out)}), 0);
}

// The Zw twins of these rows are canned to answer 0 without acting.
TEST_P(KernelMisc, ZwTwinsAnswerZeroWithoutActing) {
    h.Cpu()->gpr[0] = 0x77;
    const uint64_t self = h.Wide() ? ~0ull : 0xFFFFFFFF;
    for (const char* api : {"ZwSetLdtEntries", "ZwMakePermanentObject", "ZwMakeTemporaryObject"}) {
        ASSERT_EQ(h.Call(kNtdll, api, {self, 0, 0, 0, 0, 0}), 0);
        EXPECT_EQ(h.Rax(), 0u) << api;
    }
    EXPECT_FALSE(h.process->header.flags & kEmuObjectPermanent);
    EXPECT_EQ(h.process->ldtSelector, 0);
}

TEST_P(KernelMisc, RaiseHardErrorAnswersCancel) {
    const uint64_t parameters = h.Room(40);
    const uint64_t response = h.Room(4);
    const struct {
        uint32_t count;
        uint64_t parameters;
        uint32_t options;
        uint64_t response;
        uint64_t status;  // 0x77: RAX left as it was
    } cases[] = {
        {6, parameters, 1, response, 0xC00000F0},
        {0, parameters, 1, response, 0xC00000F0},
        {1, parameters, 9, response, 0xC00000F2},
        {2, kUnmapped, 1, response, kAccessViolation},
        {2, parameters, 1, kReadOnly, kAccessViolation},
        {5, parameters, 8, response, 0x77},
        {0, 0, 0, response, 0x77},
    };
    for (const auto& c : cases) {
        h.Poke32(response, 0);
        h.Cpu()->gpr[0] = 0x77;
        ASSERT_EQ(h.Call(kNtdll, "NtRaiseHardError",
                         {0xC0000005, c.count, 0, c.parameters, c.options, c.response}),
                  0);
        EXPECT_EQ(h.Rax(), c.status) << c.count << " " << c.options;
        EXPECT_EQ(h.Peek32(response), c.status == 0x77 ? 3u : 0u);
    }
}

TEST_P(KernelMisc, AcceptConnectPortWritesANullHandle) {
    const uint64_t out = h.Room(8);
    h.Poke64(out, ~0ull);
    h.Cpu()->gpr[0] = 0x77;
    ASSERT_EQ(h.Call(kNtdll, "NtAcceptConnectPort", {out, 0, 0, 1, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0x77u);
    EXPECT_EQ(Pointer(out), 0u);
    ASSERT_EQ(h.Call(kNtdll, "NtAcceptConnectPort", {kReadOnly, 0, 0, 1, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), kAccessViolation);
}

TEST_P(KernelMisc, ShutdownEndsOnlyTheCaller) {
    const struct {
        const char* module;
        const char* api;
        uint64_t flags;
        uint8_t attributes;
        bool ends;
    } cases[] = {
        {kNtdll, "NtShutdownSystem", 0, 0x1, false},
        {kNtdll, "NtShutdownSystem", 0, 0x3, true},
        {"user32.dll", "ExitWindowsEx", 1, 0x0, false},
        {"user32.dll", "ExitWindowsEx", 1, 0x1, true},
        {"user32.dll", "ExitWindowsEx", 0, 0x0, true},  // a log-off needs no privilege
    };
    for (const auto& c : cases) {
        Harness fresh{GetParam()};
        EmuThread* other = nullptr;
        EmuProcess* second = fresh.AddProcess(&other);
        fresh.process->token->privileges[kShutdownLuid] = c.attributes;
        fresh.Call(c.module, c.api, {c.flags, 0x1234});
        EXPECT_EQ(fresh.process->reapState != 0, c.ends) << c.api << " " << int(c.attributes);
        EXPECT_EQ(second->reapState, 0) << c.api;
        if (c.ends) {
            EXPECT_EQ(fresh.process->exitStatus, c.api[0] == 'N' ? 0xFFFFFFFFu : 0x1234u);
        } else if (c.api[0] == 'N') {
            EXPECT_EQ(fresh.Rax(), 0xC0000061u);
        } else {
            EXPECT_EQ(fresh.Rax(), 0u);
            EXPECT_EQ(fresh.LastError(), 1314u);
        }
    }
}

// Descriptor words: low = limit 0-15 | base 0-15 << 16; high = base 16-23 |
// type and flags | limit 16-19 | base 24-31.
uint32_t Low(uint32_t base, uint32_t limit) {
    return (limit & 0xFFFF) | (base << 16);
}
uint32_t High(uint32_t base, uint32_t limit, uint32_t access) {
    return ((base >> 16) & 0xFF) | (access << 8) | (limit & 0xF0000) | (base & 0xFF000000);
}

TEST_P(KernelMisc, SetLdtEntriesChecksEachDescriptor) {
    constexpr uint32_t kData = 0xF2;  // present, DPL 3, read-write data
    const uint32_t buffer = 0x20000000;
    const struct {
        const char* name;
        uint32_t selector;
        uint32_t low;
        uint32_t high;
        uint64_t status;
    } cases[] = {
        {"ring-3 data", 0x0F, Low(buffer, 0xFFF), High(buffer, 0xFFF, kData), 0},
        {"table bit clear", 0x0B, Low(buffer, 0xFFF), High(buffer, 0xFFF, kData),
         kInvalidLdtDescriptor},
        {"DPL 0", 0x0F, Low(buffer, 0xFFF), High(buffer, 0xFFF, 0x92), kInvalidLdtDescriptor},
        {"expand-down", 0x0F, Low(buffer, 0xFFF), High(buffer, 0xFFF, 0xF6), kInvalidLdtDescriptor},
        {"conforming", 0x0F, Low(buffer, 0xFFF), High(buffer, 0xFFF, 0xFE), kInvalidLdtDescriptor},
        {"system", 0x0F, Low(buffer, 0xFFF), High(buffer, 0xFFF, 0xE2), kInvalidLdtDescriptor},
        {"wraps", 0x0F, Low(0x7FF00000, 0xFFFFF), High(0x7FF00000, 0xFFFFF, kData) | 0x800000,
         kInvalidLdtDescriptor},
        {"base beyond", 0x0F, Low(0x80000000, 0), High(0x80000000, 0, kData),
         kInvalidLdtDescriptor},
        {"page granular", 0x17, Low(0x10000, 0xF), High(0x10000, 0xF, kData) | 0x800000, 0},
        {"granular past the top", 0x17, Low(0x10000, 0x7FFF0),
         High(0x10000, 0x7FFF0, kData) | 0x800000, kInvalidLdtDescriptor},
        {"not present", 0x1F, Low(0x90000000, 0xFFFFF), High(0x90000000, 0xFFFFF, 0x72), 0},
        {"selector too wide", 0x1000F, Low(buffer, 0xFFF), High(buffer, 0xFFF, kData),
         kInvalidLdtDescriptor},
    };
    const bool refused = GetParam() != Form::X86;
    for (const auto& c : cases) {
        ASSERT_EQ(h.Call(kNtdll, "NtSetLdtEntries", {c.selector, c.low, c.high, 0, 0, 0}), 0);
        EXPECT_EQ(h.Rax(), refused ? 0xC0000002u : c.status) << c.name;
        if (!refused && c.status == 0) {
            uint8_t bytes[8];
            const uint64_t at = 0xF711AD60 + 8 * (c.selector >> 3);
            ASSERT_EQ(h.Cpu()->systemAccess(h.Cpu(), 1, at, 8, bytes, nullptr), 0);
            EXPECT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24, c.low)
                << c.name;
        }
    }
    ASSERT_EQ(h.Call(kNtdll, "NtSetLdtEntries", {0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), refused ? 0xC0000002u : 0u);
    if (refused) {
        EXPECT_EQ(h.process->ldtSelector, 0);
        return;
    }
    // The table is the process's: every thread, a later one too, and the
    // template hold its selector, and guest loads cannot reach it.
    EXPECT_EQ(h.process->ldtSelector, 0x48);
    EXPECT_EQ(h.mainThread->context.ldtr.selector, 0x48);
    EXPECT_EQ(h.process->templateContext.ldtr.selector, 0x48);
    EmuThread* later = h.AddThread();
    EXPECT_EQ(later->context.ldtr.selector, 0x48);
    uint8_t byte = 0;
    EXPECT_NE(h.Cpu()->read(h.Cpu(), 0xF711AD68, 1, &byte), 0);
}

}  // namespace
