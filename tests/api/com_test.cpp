// The COM, OLE automation, RPC, crypt32 and MSVBVM60 handlers in the three
// forms: variants copied as bytes and never released, array features, the
// fixed COM answers, StgSetTimes over the file handlers, UUIDs from the
// clock and their text against python's uuid module, RpcStringFree on every
// kind of pointer, the first-call marks and the run-time entry that ends its
// thread.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "api/com/records.h"
#include "machine/exceptions.h"
#include "machine/heap.h"
#include "machine/run.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"
#include "tests/machine/support/cross_compile.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;
using namespace apicom;

constexpr uint64_t kEInvalidArg = 0x80070057;
constexpr uint64_t kRead = 0x80000000;
constexpr uint64_t kWrite = 0x40000000;
constexpr uint64_t kCreateAlways = 2;
constexpr uint64_t kOpenExisting = 3;
constexpr uint64_t kFailedHandle = ~0ull;

struct Com : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;
    Harness h{GetParam()};

    uint32_t VariantSize() const { return h.Wide() ? kVariant64.size : kVariant32.size; }
    uint64_t Heap() const { return h.process->defaultHeap->address; }
    bool Busy(uint64_t address) {
        HeapBlock* block = nullptr;
        HeapLargeBlock* large = nullptr;
        return EmuHeapFindBusy(h.process->defaultHeap, address, &block, &large);
    }
    uint64_t Open(const std::string& name, uint64_t access, uint64_t share, uint64_t disposition) {
        h.Call("kernel32.dll", "CreateFileA", {h.Text(name), access, share, 0, disposition, 0, 0});
        return h.Rax();
    }
    void Make(const std::string& name) {
        const uint64_t file = Open(name, kWrite, 0, kCreateAlways);
        ASSERT_NE(file, kFailedHandle);
        h.Call("kernel32.dll", "WriteFile", {file, h.Text("MZ"), 2, 0, 0});
        h.Call("kernel32.dll", "CloseHandle", {file});
        h.ClearEvents();
    }
    uint64_t Times(uint64_t creation, uint64_t access, uint64_t write) {
        const uint64_t times = h.Room(24);
        h.Poke64(times, creation);
        h.Poke64(times + 8, access);
        h.Poke64(times + 16, write);
        return times;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Com, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Com, VariantsAreClearedAndCopiedAsBytesWithoutReleasingAnything) {
    h.Call("oleaut32.dll", "SysAllocString", {h.WideText(u"held")});
    const uint64_t bstr = h.Rax();
    ASSERT_NE(bstr, 0u);
    const uint32_t busy = h.process->defaultHeap->busyCount;
    const uint64_t source = h.Room(32);
    const uint64_t copy = h.Room(32);
    Bytes variant(VariantSize(), 0x5A);
    variant[0] = 8;  // VT_BSTR
    variant[1] = 0;
    h.Poke(source, variant);
    h.PokePointer(source + kVariant32.value, bstr);
    h.Poke(copy, Bytes(32, 0xEE));

    h.Cpu()->gpr[kCpuRax] = 0x77;
    ASSERT_EQ(h.Call("oleaut32.dll", "VariantCopy", {copy, source}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek(copy, VariantSize()), h.Peek(source, VariantSize())) << "shallow";
    EXPECT_EQ(h.Peek(copy + VariantSize(), 1), Bytes{0xEE});
    EXPECT_EQ(h.process->defaultHeap->busyCount, busy) << "the string is not duplicated";

    ASSERT_EQ(h.Call("oleaut32.dll", "VariantClear", {copy}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    Bytes cleared = h.Peek(source, VariantSize());
    cleared[0] = 0;
    EXPECT_EQ(h.Peek(copy, VariantSize()), cleared) << "two zero bytes, nothing more";
    EXPECT_TRUE(Busy(bstr - 4)) << "nothing released";

    h.Cpu()->gpr[kCpuRax] = 0x77;
    ASSERT_EQ(h.Call("oleaut32.dll", "VariantInit", {source}), 0);
    EXPECT_EQ(h.Rax(), 0x77u) << "no result";
    EXPECT_EQ(h.Peek(source, 3), (Bytes{0, 0, 0x5A}));

    EXPECT_EQ(h.Call("oleaut32.dll", "VariantCopy", {copy, kUnmapped}), 30);
    EXPECT_EQ(h.Call("oleaut32.dll", "VariantClear", {kReadOnly}), 30);
    EXPECT_EQ(h.Call("oleaut32.dll", "VariantInit", {kUnmapped}), 30);
}

TEST_P(Com, ArrayFeaturesDecideAndNothingIsStored) {
    struct Case {
        const char* api;
        uint16_t features;
        uint64_t rax;
    };
    const Case cases[] = {
        {"SafeArraySetIID", kFadfHaveIid, 0},
        {"SafeArraySetIID", kFadfRecord, kEInvalidArg},
        {"SafeArraySetIID", 0xFFBF, kEInvalidArg},
        {"SafeArraySetRecordInfo", kFadfRecord, 0},
        {"SafeArraySetRecordInfo", 0x40, kEInvalidArg},
    };
    const uint64_t array = h.Room(32);
    for (const Case& c : cases) {
        h.Poke(array, Bytes(32, 0));
        h.Poke(array + kSafeArrayDims,
               {1, 0, static_cast<uint8_t>(c.features), static_cast<uint8_t>(c.features >> 8)});
        ASSERT_EQ(h.Call("oleaut32.dll", c.api, {array, h.Room(16)}), 0);
        EXPECT_EQ(h.Rax(), c.rax) << c.api << " " << c.features;
        EXPECT_EQ(h.Peek(array + 4, 28), Bytes(28, 0)) << c.api;
    }
    for (const char* api : {"SafeArraySetIID", "SafeArraySetRecordInfo"}) {
        ASSERT_EQ(h.Call("oleaut32.dll", api, {0, 0}), 0);
        EXPECT_EQ(h.Rax(), kEInvalidArg);
        EXPECT_EQ(h.Call("oleaut32.dll", api, {kUnmapped, 0}), 30);
    }
}

TEST_P(Com, FixedAnswersOfOle32) {
    const uint64_t clsid = h.Room(16);
    h.Poke(clsid, Bytes(16, 0xAB));
    ASSERT_EQ(h.Call("ole32.dll", "CLSIDFromOle1Class", {h.WideText(u"x"), clsid, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek(clsid, 16), Bytes(16, 0xAB)) << "a named class writes nothing";
    ASSERT_EQ(h.Call("ole32.dll", "CLSIDFromOle1Class", {h.WideText(u""), clsid, 0}), 0);
    EXPECT_EQ(h.Rax(), 0x800401F3u);
    EXPECT_EQ(h.Peek(clsid, 16), Bytes(16, 0)) << "GUID_NULL";
    for (const Args& args : {Args{0, clsid, 0}, Args{h.WideText(u"x"), 0, 0}}) {
        ASSERT_EQ(h.Call("ole32.dll", "CLSIDFromOle1Class", args), 0);
        EXPECT_EQ(h.Rax(), kEInvalidArg);
    }
    EXPECT_EQ(h.Call("ole32.dll", "CLSIDFromOle1Class", {kUnmapped, clsid, 0}), 30);
    EXPECT_EQ(h.Call("ole32.dll", "CLSIDFromOle1Class", {h.WideText(u""), kReadOnly, 0}), 30);

    ASSERT_EQ(h.Call("ole32.dll", "CoCancelCall", {0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0x8001011Eu);

    const uint64_t out = h.Room(8);
    h.Poke64(out, 0x1122334455667788);
    ASSERT_EQ(h.Call("ole32.dll", "CoCreateInstance", {h.Room(16), 0, 1, h.Room(16), out}), 0);
    EXPECT_EQ(h.Rax(), 0x80040154u);
    EXPECT_EQ(h.Peek64(out), 0x1122334455667788u) << "the out pointer is left";

    struct Bind {
        uint64_t result;
        uint64_t rax;
    };
    for (const Bind& b : {Bind{out, 0}, Bind{0, kEInvalidArg}, Bind{kReadOnly, kEInvalidArg},
                          Bind{kUnmapped, kEInvalidArg}}) {
        ASSERT_EQ(h.Call("ole32.dll", "BindMoniker", {h.Room(8), 0, h.Room(16), b.result}), 0);
        EXPECT_EQ(h.Rax(), b.rax) << std::hex << b.result;
    }
    EXPECT_EQ(h.Peek64(out), 0x1122334455667788u) << "nothing bound, nothing written";
}

TEST_P(Com, StgSetTimesSetsTheTimesAndClosesItsHandle) {
    Make("C:\\stamp.txt");
    const uint32_t handles = h.process->handles.inUse;
    const uint64_t times = Times(0x01D000000000AAAA, 0, 0x01D000000000CCCC);
    ASSERT_EQ(
        h.Call("ole32.dll", "StgSetTimes", {h.WideText(u"C:\\stamp.txt"), times, 0, times + 16}),
        0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.process->handles.inUse, handles);
    VfsNodeInfo info{};
    ASSERT_EQ(EmuVfsQueryNode(h.process, "C:\\stamp.txt", &info), STATUS_SUCCESS);
    EXPECT_EQ(info.creationTime, 0x01D000000000AAAAu);
    EXPECT_EQ(info.lastWriteTime, 0x01D000000000CCCCu);
    EXPECT_NE(Open("C:\\stamp.txt", kRead, 0, kOpenExisting), kFailedHandle)
        << "no handle shares the file";
    EXPECT_TRUE(h.EventCodes().empty());
}

TEST_P(Com, StgSetTimesWithTheSeedTimeStopsForTheHost) {
    Make("C:\\stamped.exe");
    const uint32_t handles = h.process->handles.inUse;
    const uint64_t fixed = h.machine->settings.fixedFileTime;
    EXPECT_EQ(h.Call("ole32.dll", "StgSetTimes",
                     {h.WideText(u"C:\\stamped.exe"), 0, 0, Times(fixed, fixed, fixed)}),
              48);
    EXPECT_EQ(h.Rax(), 0u);
    const auto codes = h.EventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kEmuEventAlert), 1);
    EXPECT_TRUE(h.machine->behaviourFlags[0] & kEmuBehaviourFileTime);
    EXPECT_EQ(h.process->handles.inUse, handles) << "closed on this path too";
}

TEST_P(Com, StgSetTimesFailuresAnswerTheHresultOfTheirError) {
    Make("C:\\there.txt");
    const uint32_t handles = h.process->handles.inUse;
    h.Call("kernel32.dll", "SetLastError", {0x1234});
    // Names refused before any file step keep the last error.
    const std::u16string tooLong = u"C:\\" + std::u16string(257, u'a');
    for (uint64_t name : {h.WideText(tooLong), kUnmapped}) {
        ASSERT_EQ(h.Call("ole32.dll", "StgSetTimes", {name, 0, 0, 0}), 0);
        EXPECT_EQ(h.Rax(), EmuWin32ErrorToHresult(206));
        EXPECT_EQ(h.Rax(), 0x800300FCu);
        EXPECT_EQ(h.LastError(), 0x1234u);
    }
    ASSERT_EQ(h.Call("ole32.dll", "StgSetTimes", {h.WideText(u"C:\\missing.txt"), 0, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0x80030002u) << "STG_E_FILENOTFOUND";
    EXPECT_EQ(h.LastError(), 2u);
    // SetFileTime's own failure: its last error, and the handle still closed.
    ASSERT_EQ(h.Call("ole32.dll", "StgSetTimes", {h.WideText(u"C:\\there.txt"), kUnmapped, 0, 0}),
              0);
    EXPECT_EQ(h.LastError(), 998u);
    EXPECT_EQ(h.Rax(), EmuWin32ErrorToHresult(998));
    EXPECT_EQ(h.process->handles.inUse, handles);
}

TEST_P(Com, UuidCreateIsTheTickCounterFourTimes) {
    h.AddTicks(0x1234567);
    const uint64_t first = h.Room(16);
    const uint64_t second = h.Room(16);
    ASSERT_EQ(h.Call("rpcrt4.dll", "UuidCreate", {first}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    ASSERT_EQ(h.Call("rpcrt4.dll", "UuidCreate", {second}), 0);
    const uint32_t ticks = h.machine->totalTicks;
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(h.Peek32(first + 4 * i), ticks);
    EXPECT_EQ(h.Peek(first, 16), h.Peek(second, 16)) << "one tick, one UUID";
    h.AddTicks(1);
    ASSERT_EQ(h.Call("rpcrt4.dll", "UuidCreate", {second}), 0);
    EXPECT_EQ(h.Peek32(second), ticks + 1);
    EXPECT_EQ(h.Call("rpcrt4.dll", "UuidCreate", {kReadOnly}), 30);
}

// The 00 11 .. FF UUID's text in a new block; RpcStringFree frees it and
// leaves the variable.
TEST_P(Com, UuidTextLivesOnTheDefaultHeap) {
    const uint64_t uuid = h.Room(16);
    Bytes bytes;
    for (int i = 0; i < 16; ++i)
        bytes.push_back(static_cast<uint8_t>(0x11 * i));
    h.Poke(uuid, bytes);
    const std::string text = "33221100-5544-7766-8899-AABBCCDDEEFF";
    for (const char* form : {"A", "W"}) {
        const bool wide = form[0] == 'W';
        const uint64_t variable = h.Room(8);
        ASSERT_EQ(h.Call("rpcrt4.dll", std::string("UuidToString") + form, {uuid, variable}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        const uint64_t block = h.Wide() ? h.Peek64(variable) : h.Peek32(variable);
        HeapBlock* found = nullptr;
        HeapLargeBlock* large = nullptr;
        ASSERT_TRUE(EmuHeapFindBusy(h.process->defaultHeap, block, &found, &large));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->requestedSize, wide ? 74u : 37u);
        Bytes expected;
        for (char c : text + '\0') {
            expected.push_back(static_cast<uint8_t>(c));
            if (wide)
                expected.push_back(0);
        }
        EXPECT_EQ(h.Peek(block, expected.size()), expected) << form;
        ASSERT_EQ(h.Call("rpcrt4.dll", std::string("RpcStringFree") + form, {variable}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_FALSE(Busy(block));
        EXPECT_EQ(h.Wide() ? h.Peek64(variable) : h.Peek32(variable), block) << "not cleared";
    }
    EXPECT_EQ(h.Call("rpcrt4.dll", "UuidToStringA", {kUnmapped, h.Room(8)}), 30);
    const uint32_t busy = h.process->defaultHeap->busyCount;
    EXPECT_EQ(h.Call("rpcrt4.dll", "UuidToStringA", {uuid, kReadOnly}), 30);
    EXPECT_EQ(h.process->defaultHeap->busyCount, busy) << "a block the caller never saw is freed";
}

// What a heap looks like to a test: every block of every segment and every
// large block, with its state.
std::vector<uint64_t> HeapShape(const HeapRecord* heap) {
    std::vector<uint64_t> shape{heap->busyCount, heap->freeCount};
    for (uint32_t i = 0; i < heap->segmentCount; ++i) {
        for (const HeapBlock* b = heap->segments[i].first; b; b = b->next)
            shape.insert(shape.end(), {b->address, b->size, b->state, b->userAddress});
    }
    for (const HeapLargeBlock* l = heap->oldestLarge; l; l = l->newer)
        shape.insert(shape.end(), {l->base, l->userAddress});
    return shape;
}

TEST_P(Com, RpcStringFreeFreesOnlyABusyBlockAtItsStart) {
    HeapRecord* heap = h.process->defaultHeap;
    const uint64_t variable = h.Room(8);
    ASSERT_EQ(h.Call("rpcrt4.dll", "RpcStringFreeA", {0}), 0);
    EXPECT_EQ(h.Rax(), 87u);

    const uint64_t block = EmuHeapAlloc(h.process, heap, 0x40, 0);
    const uint64_t neighbour = EmuHeapAlloc(h.process, heap, 0x40, 0);
    const uint64_t large = EmuHeapAlloc(h.process, heap, heap->largeThreshold + 0x1000, 0);
    ASSERT_NE(block, 0u);
    ASSERT_NE(neighbour, 0u);
    ASSERT_NE(large, 0u);
    h.PokePointer(variable, block);
    ASSERT_EQ(h.Call("rpcrt4.dll", "RpcStringFreeW", {variable}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_FALSE(Busy(block));
    const std::vector<uint64_t> shape = HeapShape(heap);
    // Twice, into a block, a free block's interior, into the large block,
    // no heap at all: the heap stays as it is.
    for (uint64_t pointer : {block, neighbour + 8, block + 16, large + 16, kScratch, uint64_t{0}}) {
        h.PokePointer(variable, pointer);
        h.Cpu()->gpr[kCpuRax] = 0x77;
        ASSERT_EQ(h.Call("rpcrt4.dll", "RpcMgmtStatsVectorFree", {variable}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(HeapShape(heap), shape) << std::hex << pointer;
    }
    EXPECT_TRUE(Busy(neighbour));
    h.PokePointer(variable, large);
    ASSERT_EQ(h.Call("rpcrt4.dll", "RpcStringFreeA", {variable}), 0);
    EXPECT_FALSE(Busy(large));
    EXPECT_EQ(heap->oldestLarge, nullptr);
    EXPECT_EQ(h.Call("rpcrt4.dll", "RpcStringFreeA", {kUnmapped}), 30);
}

// Seeded random UUIDs against python's own text of the same bytes.
TEST_P(Com, UuidTextMatchesPythonsUuidModule) {
    std::mt19937 random(0xC0FFEE);
    constexpr int kCount = 24;
    std::ostringstream hex;
    std::vector<Bytes> uuids;
    for (int i = 0; i < kCount; ++i) {
        Bytes uuid(16);
        for (uint8_t& b : uuid) {
            b = static_cast<uint8_t>(random());
            static const char digits[] = "0123456789abcdef";
            hex << digits[b >> 4] << digits[b & 15];
        }
        hex << '\n';
        uuids.push_back(uuid);
    }
    const std::string script =
        "import sys, uuid\n"
        "for line in open(sys.argv[1]).read().split():\n"
        "    print(str(uuid.UUID(bytes_le=bytes.fromhex(line))).upper())\n";
    std::istringstream expected(scx_test::RunHostPython(script, hex.str()));
    const uint64_t uuid = h.Room(16);
    const uint64_t variable = h.Room(8);
    for (const Bytes& bytes : uuids) {
        std::string line;
        ASSERT_TRUE(std::getline(expected, line));
        h.Poke(uuid, bytes);
        for (const char* form : {"A", "W"}) {
            const uint32_t unit = form[0] == 'W' ? 2 : 1;
            ASSERT_EQ(h.Call("rpcrt4.dll", std::string("UuidToString") + form, {uuid, variable}),
                      0);
            const uint64_t block = h.Wide() ? h.Peek64(variable) : h.Peek32(variable);
            const Bytes text = h.Peek(block, kUuidTextLength * unit);
            std::string narrow;
            for (size_t i = 0; i < text.size(); i += unit)
                narrow.push_back(static_cast<char>(text[i]));
            EXPECT_EQ(narrow, line) << form;
            h.Call("rpcrt4.dll", std::string("RpcStringFree") + form, {variable});
        }
    }
}

TEST_P(Com, CertFreesAnswerWithoutFreeing) {
    for (const char* api :
         {"CertFreeCertificateContext", "CertFreeCRLContext", "CertFreeCTLContext"}) {
        h.Cpu()->gpr[kCpuRax] = 0x77;
        ASSERT_EQ(h.Call("crypt32.dll", api, {kUnmapped}), 0);
        EXPECT_EQ(h.Rax(), 1u) << api;
        ASSERT_EQ(h.Call("crypt32.dll", api, {0}), 0);
        EXPECT_EQ(h.Rax(), 0u) << api;
    }
    for (const char* api : {"CertFreeCertificateChain", "CertFreeCertificateChainEngine"}) {
        h.Cpu()->gpr[kCpuRax] = 0xDEADBEEF12345678;
        ASSERT_EQ(h.Call("crypt32.dll", api, {kUnmapped}), 0);
        EXPECT_EQ(h.Rax(), 0xDEADBEEF12345678u) << api;
    }
}

// The rows' marks, each as the process's first significant call.
TEST_P(Com, FirstCallMarksJudgeTheirAnswers) {
    struct Case {
        const char* module;
        const char* api;
        bool failed;
        Args (*args)(Harness& h);
    };
    const Case cases[] = {
        {"ole32.dll", "CoCancelCall", true,
         [](Harness&) {
             return Args{0, 0};
         }},
        {"rpcrt4.dll", "RpcStringFreeA", true, [](Harness&) { return Args{0}; }},
        {"ole32.dll", "CLSIDFromOle1Class", false,
         [](Harness& h) {
             return Args{h.WideText(u"x"), h.Room(16), 0};
         }},
        {"ole32.dll", "BindMoniker", true,
         [](Harness& h) {
             return Args{0, 0, 0, h.Room(8)};
         }},
        {"oleaut32.dll", "SafeArraySetIID", true,
         [](Harness&) {
             return Args{0, 0};
         }},
        {"ole32.dll", "StgSetTimes", true,
         [](Harness& h) {
             return Args{h.WideText(u"C:\\missing.txt"), 0, 0, 0};
         }},
        {"crypt32.dll", "CertFreeCertificateChain", true, [](Harness&) { return Args{0}; }},
        {"ole32.dll", "CoCreateInstance", false,
         [](Harness&) {
             return Args{0, 0, 0, 0, 0};
         }},
    };
    for (const Case& c : cases) {
        Harness fresh{GetParam()};
        ASSERT_EQ(fresh.process->firstCallVerdict, 0);
        const Args args = c.args(fresh);
        const CpuStatus answer = fresh.Invoke(c.module, c.api, args);
        EXPECT_EQ(fresh.process->firstCallVerdict, 1) << c.api;
        const auto codes = fresh.EventCodes();
        if (c.failed) {
            EXPECT_EQ(answer, 48) << c.api;
            ASSERT_EQ(codes, std::vector<uint8_t>{kEmuEventAlert}) << c.api;
            EXPECT_EQ(fresh.Events()[0]->payload.alert.apiId, fresh.Id(c.module, c.api));
            EXPECT_TRUE(fresh.machine->behaviourFlags[0] & kEmuBehaviourFirstCallFailed);
        } else {
            EXPECT_EQ(answer, 0) << c.api;
            EXPECT_TRUE(codes.empty()) << c.api;
            EXPECT_FALSE(fresh.machine->behaviourFlags[0] & kEmuBehaviourFirstCallFailed);
        }
    }
}

// The run-time's entry sends its thread to RtlExitUserThread, which ends it.
TEST_P(Com, ThunRTMainEndsTheThreadInNtdll) {
    if (h.Wide())
        GTEST_SKIP() << "the run-time has no 64-bit exports";
    EmuThread* thread = h.AddThread();
    h.ActAs(thread);
    ASSERT_EQ(h.Call("MSVBVM60.dll", "ThunRTMain", {h.Room(64)}), kCpuStatusRipSet);
    EXPECT_EQ(h.Cpu()->rip, h.process->ntdllBase + 0x109A);
    h.ClearEvents();
    // The scheduler's slice, with room for every call the routine makes.
    h.machine->runTicks = 0;
    h.machine->runBudget = 1000000;
    EXPECT_EQ(EmuRunThreadSlice(h.machine, thread), kCpuAnswerFirstStop);
    EXPECT_NE(h.State(thread), kEmuThreadRunning);
    const auto codes = h.EventCodes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kEmuEventThreadEnded), 1);
    EXPECT_LT(h.State(h.mainThread), kEmuThreadEnding) << "only the caller ends";
}

TEST(ComRecords, MatchTheCrossCompilersHeaders) {
    for (const bool wide : {false, true}) {
        const VariantLayout& v = wide ? kVariant64 : kVariant32;
        const std::vector<std::pair<std::string, uint32_t>> checks = {
            {"sizeof(VARIANT)", v.size},
            {"offsetof(VARIANT, vt)", v.type},
            {"sizeof(VARTYPE)", kVariantTypeBytes},
            {"offsetof(VARIANT, bstrVal)", v.value},
            {"offsetof(VARIANT, pvRecord)", v.value},
            {"offsetof(VARIANT, pRecInfo)", v.recordInfo},
            {"offsetof(SAFEARRAY, cDims)", kSafeArrayDims},
            {"offsetof(SAFEARRAY, fFeatures)", kSafeArrayFeatures},
            {"FADF_RECORD", kFadfRecord},
            {"FADF_HAVEIID", kFadfHaveIid},
            {"sizeof(GUID)", kGuidSize},
            {"offsetof(GUID, Data2)", kGuidData2},
            {"offsetof(GUID, Data3)", kGuidData3},
            {"offsetof(GUID, Data4)", kGuidData4},
        };
        std::string source = "#include <windows.h>\n#include <oaidl.h>\n#include <stddef.h>\n";
        int line = 0;
        for (const auto& [expression, value] : checks)
            source += "_Static_assert(" + expression + " == " + std::to_string(value) +
                      "u, \"check " + std::to_string(line++) + ": " + expression + "\");\n";
        std::string messages;
        EXPECT_TRUE(
            machinetest::CrossCompiles(wide ? "x86_64-w64-mingw32-gcc" : "i686-w64-mingw32-gcc", "",
                                       source, "com_records", &messages))
            << messages;
    }
}

}  // namespace
