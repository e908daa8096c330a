// String and port-string instructions on the test machine: counts and
// address sizes, faults part-way, traps and pauses, the port callback, and
// the property that a paused and resumed repetition ends as an uninterrupted
// one does.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cpu/core/memory.h"
#include "cpu/integer/alu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kSource = 0x8000;
constexpr uint64_t kDestination = 0x10000;

TEST(CpuStrings, RepMovsCountsAndDirection) {
    FlatMachine m(kCpuModeProtected32);
    m.Poke(kSource, {1, 2, 3, 4, 5, 6});
    m.cpu.gpr[kCpuRsi] = kSource + 5;
    m.cpu.gpr[kCpuRdi] = kDestination + 5;
    m.cpu.gpr[kCpuRcx] = 0;
    m.PlaceCode(kCode, {0xF3, 0xA4});  // REP MOVSB with ECX 0: nothing
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rip, kCode + 2);
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], kSource + 5);
    EXPECT_EQ(m.writes, 0u);

    m.cpu.gpr[kCpuRcx] = 5;
    m.cpu.rflags |= kCpuFlagDf;
    m.PlaceCode(kCode, {0xF3, 0xA4});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], kSource);
    EXPECT_EQ(m.cpu.gpr[kCpuRdi], kDestination);
    EXPECT_EQ(std::memcmp(m.Host(kDestination + 1), m.Host(kSource + 1), 5), 0);
    EXPECT_EQ(m.Load<uint8_t>(kDestination), 0);
    EXPECT_EQ(m.cpu.instructionCount, 1u + 5u);
    EXPECT_EQ(m.cpu.stringElementCount, 5u);
}

TEST(CpuStrings, SixteenBitAddressesWrap) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRcx] = 0xABCD0003;  // CX = 3
    m.cpu.gpr[kCpuRdi] = 0x1234FFF8;  // DI = 0xFFF8
    m.cpu.gpr[kCpuRax] = 0x11223344;
    m.PlaceCode(kCode, {0x67, 0xF3, 0xAB});  // REP STOSD with 16-bit addresses
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0xABCD0000u);
    EXPECT_EQ(m.cpu.gpr[kCpuRdi], 0x12340004u);
    EXPECT_EQ(m.Load<uint32_t>(0xFFF8), 0x11223344u);
    EXPECT_EQ(m.Load<uint32_t>(0xFFFC), 0x11223344u);
    EXPECT_EQ(m.Load<uint32_t>(0x0000), 0x11223344u);
    EXPECT_EQ(m.Load<uint32_t>(0x10000), 0u);
}

TEST(CpuStrings, CompareAndScanStopWhereTheyShould) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> code;
        std::initializer_list<uint8_t> destination;
        uint64_t count;
        uint64_t countAfter;
        bool zf;
        uint64_t elements;  // how far the index registers moved
    };
    const Case cases[] = {
        {"REPE CMPSB equal", {0xF3, 0xA6}, {'a', 'b', 'c'}, 3, 0, true, 3},
        {"REPE CMPSB differ at 2", {0xF3, 0xA6}, {'a', 'x', 'c'}, 3, 1, false, 2},
        {"REPNE CMPSB equal at 3", {0xF2, 0xA6}, {'x', 'y', 'c'}, 5, 2, true, 3},
        {"REPNE SCASB at the first", {0xF2, 0xAE}, {'a', 'b', 'c'}, 4, 3, true, 1},
        {"REPE SCASB count 1", {0xF3, 0xAE}, {'b'}, 1, 0, false, 1},
        {"CMPSB once", {0xA6}, {'a'}, 7, 7, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        m.Poke(kSource, {'a', 'b', 'c'});
        m.Poke(kDestination, c.destination);
        m.cpu.gpr[kCpuRax] = 'a';
        m.cpu.gpr[kCpuRsi] = kSource;
        m.cpu.gpr[kCpuRdi] = kDestination;
        m.cpu.gpr[kCpuRcx] = c.count;
        m.PlaceCode(kCode, c.code);
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.gpr[kCpuRcx], c.countAfter);
        EXPECT_EQ(bool(m.cpu.rflags & kCpuFlagZf), c.zf);
        EXPECT_EQ(m.cpu.gpr[kCpuRdi], kDestination + c.elements);
    }
}

TEST(CpuStrings, FaultPartWayKeepsTheElementsDone) {
    FlatMachine m(kCpuModeProtected32);
    const uint64_t edge = kDestination + 0x1000;  // the fourth dword lies beyond it
    m.Unmap(edge, 0x1000);
    m.cpu.gpr[kCpuRsi] = kSource;
    m.cpu.gpr[kCpuRdi] = edge - 12;
    m.cpu.gpr[kCpuRcx] = 10;
    m.Store<uint32_t>(kSource + 8, 0xFEEDFACE);
    m.PlaceCode(kCode, {0xF3, 0xA5});  // REP MOVSD
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.rip, kCode);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 7u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], kSource + 12);
    EXPECT_EQ(m.cpu.gpr[kCpuRdi], edge);
    EXPECT_EQ(m.Load<uint32_t>(edge - 4), 0xFEEDFACEu);
    EXPECT_EQ(m.cpu.stringElementCount, 3u);
    EXPECT_EQ(m.cpu.instructionCount, 3u);

    // A fault on the first element counts nothing; RCX stays.
    m.cpu.instructionCount = 0;
    m.PlaceCode(kCode, {0xF3, 0xA5});
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 7u);
    EXPECT_EQ(m.cpu.instructionCount, 0u);
    EXPECT_EQ(m.cpu.stringElementCount, 3u);
}

TEST(CpuStrings, PendingTrapsStopTheRepetition) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRsi] = kSource;
    m.cpu.gpr[kCpuRdi] = kDestination;
    m.cpu.gpr[kCpuRcx] = 4;
    m.cpu.rflags |= kCpuFlagTf;
    m.PlaceCode(kCode, {0xF3, 0xA4});
    EXPECT_EQ(m.Step(), kCpuStatusDebug);  // the single step after one element
    EXPECT_EQ(m.cpu.rip, kCode);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 3u);
    EXPECT_TRUE(m.cpu.dr[6] & (1u << 14));

    m.cpu.rflags &= ~kCpuFlagTf;  // a write breakpoint on the second element
    m.cpu.dr[0] = kDestination + 2;
    m.cpu.dr[7] = 0x1 | (1u << 16);
    m.cpu.dr[6] = 0;
    EXPECT_EQ(m.Step(), kCpuStatusDebug);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 1u);
    EXPECT_EQ(m.cpu.dr[6] & 0xF, 1u);
    EXPECT_EQ(m.cpu.rip, kCode);
}

TEST(CpuStrings, PauseAfterEveryElement) {
    FlatMachine m(kCpuModeLong);
    m.cpu.runFlags |= kCpuRunRepPause;
    m.cpu.gpr[kCpuRdi] = kDestination;
    m.cpu.gpr[kCpuRcx] = 3;
    m.cpu.gpr[kCpuRax] = 0x7E;
    m.PlaceCode(kCode, {0xF3, 0xAA, 0x90});  // REP STOSB; NOP
    EXPECT_EQ(m.Run(4), kCpuStatusDone);
    const std::vector<CpuStatus> expected = {kCpuStatusRepPause, kCpuStatusRepPause, kCpuStatusDone,
                                             kCpuStatusDone};
    EXPECT_EQ(m.statuses, expected);
    EXPECT_EQ(m.cpu.rip, kCode + 3);
    EXPECT_EQ(m.Load<uint32_t>(kDestination), 0x007E7E7Eu);
    EXPECT_EQ(m.cpu.instructionCount, 4u);
    EXPECT_EQ(m.cpu.cycles, 8u);
    EXPECT_EQ(m.fetches, 1u);  // decoded once: the pauses re-dispatch

    // With the run flag clear, the machine's recording switches pause the
    // instructions they concern.
    FlatMachine quiet(kCpuModeLong);
    quiet.cpu.repPauseWhenRecording = 1;
    quiet.cpu.watchReads = 1;
    quiet.cpu.gpr[kCpuRdi] = kDestination;
    quiet.cpu.gpr[kCpuRcx] = 3;
    quiet.PlaceCode(kCode, {0xF3, 0xAA});  // STOS: only recordWrites
    EXPECT_EQ(quiet.Step(), kCpuStatusDone);
    quiet.cpu.gpr[kCpuRcx] = 3;
    quiet.PlaceCode(kCode, {0xF3, 0xAE});  // SCAS: watched reads
    EXPECT_EQ(quiet.Step(), kCpuStatusRepPause);
}

TEST(CpuStrings, CompareRecordsBothAddresses) {
    FlatMachine m(kCpuModeLong);
    m.cpu.gpr[kCpuRsi] = kSource;
    m.cpu.gpr[kCpuRdi] = kDestination;
    m.PlaceCode(kCode, {0x48, 0xA7});  // CMPSQ
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.writeAddress, kSource);
    EXPECT_EQ(m.cpu.readAddress, kDestination);
    EXPECT_EQ(m.cpu.readLength, 8);
}

TEST(CpuStrings, PortStrings) {
    FlatMachine m(kCpuModeProtected32);
    m.Store<uint8_t>(kDestination, 0x55);
    m.cpu.gpr[kCpuRdi] = kDestination;
    m.cpu.gpr[kCpuRcx] = 2;
    m.PlaceCode(kCode, {0xF3, 0x6C});  // REP INSB: the machine refuses every port
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    EXPECT_EQ(m.Load<uint8_t>(kDestination), 0x55);
    EXPECT_EQ(m.cpu.gpr[kCpuRdi], kDestination);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 2u);
    EXPECT_EQ(m.writes, 0u);

    std::vector<uint32_t> out;
    m.onPort = [&](uint8_t kind, uint16_t port, uint8_t size, uint32_t* value) {
        EXPECT_EQ(port, 0x3F8);
        EXPECT_EQ(size, 2);
        if (kind == kCpuKindPortIn) {
            *value = 0xBEEF;
        } else {
            out.push_back(*value);
        }
        return kCpuStatusDone;
    };
    m.cpu.recordPortIn = 1;
    m.cpu.gpr[kCpuRdx] = 0x3F8;
    m.PlaceCode(kCode, {0x66, 0xF3, 0x6D});  // REP INSW
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kDestination), 0xBEEFBEEFu);
    EXPECT_EQ(m.cpu.portNumber, 0x3F8);
    EXPECT_EQ(m.cpu.accessKinds & kCpuKindPortIn, kCpuKindPortIn);
    m.cpu.gpr[kCpuRsi] = kDestination;
    m.cpu.gpr[kCpuRcx] = 2;
    m.Store<uint32_t>(kDestination, 0x22221111);
    m.PlaceCode(kCode, {0x66, 0xF3, 0x6F});  // REP OUTSW
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(out, (std::vector<uint32_t>{0x1111, 0x2222}));
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], kDestination + 4);
}

// A repetition interrupted at random points (status 10 pauses resumed by
// re-dispatch or by decoding again, single steps reported as status 9 and
// then #DB) ends with the registers, flags, memory and counters of an
// uninterrupted run; only the cycles grow, by the row's cost per call.
TEST(CpuStrings, PausedAndResumedRunsMatchUninterruptedOnes) {
    const std::initializer_list<uint8_t> programs[] = {
        {0xF3, 0xA4},        // REP MOVSB
        {0xF3, 0x48, 0xA5},  // REP MOVSQ
        {0xF3, 0xAB},        // REP STOSD
        {0xF3, 0xA6},        // REPE CMPSB
        {0xF2, 0xAE},        // REPNE SCASB
        {0x66, 0xF3, 0xAD},  // REP LODSW
        {0x67, 0xF3, 0xA5},  // REP MOVSD, 32-bit addresses
    };
    std::mt19937_64 random(20240611);
    uint32_t pauses = 0, traps = 0, decodedAgain = 0;
    for (int round = 0; round < 200; ++round) {
        const auto& program = programs[round % 7];
        uint64_t count = random() % 40;
        bool down = random() % 2;
        uint64_t pattern = random();
        auto prepare = [&](FlatMachine& m) {
            for (uint64_t i = 0; i < 0x400; ++i) {
                uint8_t byte = static_cast<uint8_t>((pattern >> (i % 57)) * 31 + i / 37);
                m.Poke(kSource + i, {byte});
                m.Poke(kDestination + i, {static_cast<uint8_t>(i % 5 ? byte : byte ^ 1)});
            }
            m.cpu.gpr[kCpuRsi] = kSource + 0x200;
            m.cpu.gpr[kCpuRdi] = kDestination + 0x200;
            m.cpu.gpr[kCpuRcx] = count;
            m.cpu.gpr[kCpuRax] = pattern;
            m.cpu.rflags = 0x202 | (down ? kCpuFlagDf : 0);
            m.PlaceCode(kCode, program);
        };
        FlatMachine whole(kCpuModeLong);
        prepare(whole);
        EXPECT_EQ(whole.Step(), kCpuStatusDone);

        FlatMachine parts(kCpuModeLong);
        prepare(parts);
        // How the next part runs: paused by the host, single stepped, or in
        // one go.
        auto chooseNext = [&] {
            unsigned next = random() % 8;
            parts.cpu.runFlags &= ~kCpuRunRepPause;
            parts.cpu.rflags &= ~kCpuFlagTf;
            if (next < 3)
                parts.cpu.runFlags |= kCpuRunRepPause;
            else if (next < 6)
                parts.cpu.rflags |= kCpuFlagTf;
        };
        chooseNext();
        uint32_t calls = 0;
        parts.stopWhen = [&](CpuStatus status) {
            ++calls;
            chooseNext();
            pauses += status == kCpuStatusRepPause;
            traps += status == kCpuStatusDebug;
            if (status == kCpuStatusRepPause && random() % 2) {
                parts.cpu.runFlags &= ~kCpuRunRedispatch;  // decode again instead
                ++decodedAgain;
            }
            return parts.cpu.rip != kCode;
        };
        parts.Run(10000);
        SCOPED_TRACE(testing::Message() << "round " << round << " count " << count);
        ASSERT_EQ(parts.cpu.rip, whole.cpu.rip);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(parts.cpu.gpr[i], whole.cpu.gpr[i]) << i;
        EXPECT_EQ(parts.cpu.rflags & ~kCpuFlagTf, whole.cpu.rflags);
        EXPECT_EQ(std::memcmp(parts.Host(kDestination), whole.Host(kDestination), 0x400), 0);
        EXPECT_EQ(parts.cpu.stringElementCount, whole.cpu.stringElementCount);
        EXPECT_EQ(parts.cpu.instructionCount, whole.cpu.instructionCount);
        EXPECT_EQ(parts.cpu.cycles, 2u * calls);  // the row's cost per call
    }
    EXPECT_GT(pauses, 100u);
    EXPECT_GT(traps, 100u);
    EXPECT_GT(decodedAgain, 50u);
}

}  // namespace
