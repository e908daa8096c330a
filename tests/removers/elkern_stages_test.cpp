// Elkern's stages on scripted events: the entry's first byte, the CALL / POP
// EBP watch, the fault that moves the thread to the return code, the catches;
// then the heal on files whose writes can fail.
#include <gtest/gtest.h>

#include "removers/removers.h"
#include "tests/removers/pe_edit.h"
#include "tests/removers/stage_scan.h"

namespace {

using scx_test::Bytes;
using scx_test::FakeEvent;
using scx_test::StageScan;
using scx_test::StepAt;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kVirus = kBase + 0x2000;  // the virus section and the entry point
constexpr uint32_t kHost = kBase + 0x1010;
constexpr uint32_t kJumped = kVirus + 0x100;  // variant 66's virus, after the entry's JMP
constexpr uint32_t kSetUpAt = kVirus + 0x40;
constexpr uint32_t kOtherAt = kVirus + 0x80;
constexpr uint32_t kJmpEaxAt = kVirus + 0x90;
constexpr uint32_t kPushRetAt = kVirus + 0xA0;
constexpr uint32_t kDelta = 0x1000;  // EBP after the virus's SUB EBP
constexpr const char* kSetUps[] = {
    "64FF31648921BB0000007781C3000001",
    "64FF316489218B5C243481E3000000FF",
    "64FF3164892181C300000100742B6681",
    "64FF3164892181EB0000010081C30000",
};

const FakeEvent kFault{58, kSetUpAt, true, 29};

enum class Variant { Call = 65, Jump = 66, Delta = 67 };

Bytes EntryCode(Variant variant) {
    switch (variant) {
        case Variant::Call:
            return {0xE8, 0x20, 0x00, 0x00, 0x00};
        case Variant::Delta:
            return {0xE8, 0x00, 0x00, 0x00, 0x00};
        default:
            return {0xE9, 0xFB, 0x00, 0x00, 0x00};
    }
}

// Where the variant searches for its return code.
uint32_t SearchStart(Variant variant) {
    switch (variant) {
        case Variant::Call:
            return kVirus;
        case Variant::Delta:
            return kVirus + 576;
        default:
            return kJumped + 12 + 32;
    }
}

// The events up to the set-up's fault: variants 66 and 67 watch CALL $+5;
// POP EBP; SUB EBP first.
std::vector<FakeEvent> ToFault(Variant variant) {
    switch (variant) {
        case Variant::Call:
            return {kFault};
        case Variant::Delta:
            return {StepAt(kVirus + 5), StepAt(kVirus + 6), StepAt(kVirus + 12), kFault};
        default:
            return {StepAt(kJumped), StepAt(kJumped + 5), StepAt(kJumped + 6), StepAt(kJumped + 12),
                    kFault};
    }
}

Bytes ReturnCode(Variant variant) {
    if (variant == Variant::Call) {
        return {0xE8, 0, 0, 0, 0, 0x58, 0x2D, 1, 2, 3, 4, 0xFF, 0xE0};
    }
    return {0x81, 0xED, 0, 0x10, 0, 0, 0x81, 0xC5, 0x10, 0x10, 0x40, 0, 0x55, 0xC3};
}

void Poke(Bytes& section, uint32_t address, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), section.begin() + (address - kVirus));
}

// A kit program with the virus section (0x1800 bytes in memory, 0x1000 in
// the file) at the entry point: the entry code, the CALL $+5; POP EBP of
// variants 66 and 67, a set-up, and the return code `returnAt` past the
// search start.
Bytes Program(Variant variant, uint32_t returnAt = 0x100, int setUp = 0) {
    Bytes section(0x1000, 0x90);
    Poke(section, kVirus, EntryCode(variant));
    Poke(section, kJumped, {0xE8, 0, 0, 0, 0});
    Poke(section, kVirus + 5, {0x5D});
    Poke(section, kJumped + 5, {0x5D});
    Poke(section, kSetUpAt, scx_test::SignatureBytes(kSetUps[setUp]));
    Poke(section, SearchStart(variant) + returnAt, ReturnCode(variant));
    Poke(section, kJmpEaxAt, {0xFF, 0xE0});
    Poke(section, kPushRetAt, {0x55, 0xC3});
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x1000, 0xC3));
    scx_test::PeSection virus{".elkern", section, scx_test::PeContent::Bytes, 0xE0000020};
    virus.virtualSize = 0x1800;
    image.sections.push_back(virus);
    image.entryPoint = kVirus - kBase;
    return scx_test::BuildPe(image);
}

RemoverElkern::Record Record() {
    RemoverElkern::Record record{};
    record.common.size = sizeof record;
    record.common.OnFileClassified = RemoverShared::ClassifyPeForEmulation;
    record.common.CheckEntryCode = RemoverElkern::CheckEntryCode;
    record.common.OnFault = RemoverElkern::OnFault;
    record.common.Heal = RemoverElkern::Heal;
    return record;
}

TEST(ElkernStages, TheEntrysFirstByte) {
    const struct {
        Bytes code;
        uint8_t variant;
        uint32_t runMode;  // of the first run after the entry; 0: none
        uint32_t searchStart;
    } cases[] = {
        {{0x9C}, 66, 11, 0},
        {EntryCode(Variant::Jump), 66, 11, 0},
        {EntryCode(Variant::Call), 65, 8, kVirus},
        {EntryCode(Variant::Delta), 67, 11, kVirus + 576},
        {{0x90}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code[0]));
        RemoverElkern::Record record = Record();
        StageScan scan(&record.common, Program(Variant::Call));
        scx_test::PokeGuest(scan.fake.process, kVirus, c.code);
        scan.fake.thread.segments[kCpuSegFs] = {0x7FFDF000, 0xFFF, 0xF3, 0x40, 0x3B};
        scan.Run({StepAt(kOtherAt)});
        const auto& data = scan.Data<RemoverElkern::Record>();
        EXPECT_EQ(data.variant, c.variant);
        EXPECT_EQ(data.searchStart, c.searchStart);
        ASSERT_EQ(scan.fake.runs.size(), c.runMode != 0 ? 4u : 2u);
        if (c.runMode != 0) {
            EXPECT_EQ(scan.fake.runs[2].runMode, c.runMode);
        }
        // Its next FS access faults.
        const CpuSegment& fs = scan.fake.thread.segments[kCpuSegFs];
        EXPECT_EQ(fs.base | fs.limit | fs.access | fs.flags | fs.selector, 0u);
        EXPECT_EQ(data.entryBytes[0], c.code[0]);
    }
}

TEST(ElkernStages, CallAndPopEbpFindTheDelta) {
    const struct {
        Variant variant;
        uint32_t virusStart;
        uint32_t searchStart;
    } cases[] = {
        {Variant::Delta, kVirus, kVirus + 576},
        {Variant::Jump, kJumped, kJumped + 44},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.variant));
        RemoverElkern::Record record = Record();
        StageScan scan(&record.common, Program(c.variant));
        scan.fake.thread.gpr[kCpuRbp] = kDelta;
        std::vector<FakeEvent> events = ToFault(c.variant);
        events.back() = StepAt(kOtherAt);
        scan.Run(events);
        const auto& data = scan.Data<RemoverElkern::Record>();
        EXPECT_EQ(data.virusStart, c.virusStart);
        EXPECT_EQ(data.searchStart, c.searchStart);
        EXPECT_EQ(data.keptEbp, kDelta);
        // CPU events until EBP is kept, then faults alone.
        const auto& runs = scan.fake.runs;
        ASSERT_GE(runs.size(), 3u);
        EXPECT_EQ(runs[runs.size() - 2].runMode, 8u);
        EXPECT_EQ(runs[runs.size() - 3].runMode, 11u);
    }
}

TEST(ElkernStages, TheFaultMovesTheThreadToTheReturnCode) {
    const struct {
        const char* name;
        Variant variant;
        uint32_t returnAt;
        int setUp;
        bool offSignature;
        uint32_t answer;
    } cases[] = {
        {"65 at 759", Variant::Call, 759, 0, false, 73},
        {"65 at 760", Variant::Call, 760, 0, false, 59},
        {"66 at 751", Variant::Jump, 751, 1, false, 73},
        {"66 at 752", Variant::Jump, 752, 1, false, 59},
        {"67 at 751", Variant::Delta, 751, 2, false, 73},
        {"67 at 752", Variant::Delta, 752, 2, false, 59},
        {"67 at 0", Variant::Delta, 0, 3, false, 73},
        {"a snapshot off the set-ups", Variant::Call, 0x100, 0, true, 59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = Program(c.variant, c.returnAt, c.setUp);
        RemoverElkern::Record record = Record();
        StageScan scan(&record.common, file);
        if (c.offSignature) {
            scx_test::PokeGuest(scan.fake.process, kSetUpAt + 15, {0x02});
        }
        scan.fake.thread.gpr[kCpuRbp] = kDelta;
        scan.Run(ToFault(c.variant));
        ASSERT_EQ(scan.fake.answers.size(), 1u);
        EXPECT_EQ(scan.fake.answers[0], c.answer);
        const bool moved = c.answer == 73;
        EXPECT_EQ(scan.fake.thread.rip, moved ? SearchStart(c.variant) + c.returnAt : kSetUpAt);
        EXPECT_EQ(scan.fake.runs.back().runMode, moved ? 11u : 8u);
    }
}

TEST(ElkernStages, TheCatches) {
    const struct {
        const char* name;
        Variant variant;
        uint32_t at;         // the jump to the host
        size_t before;       // events before it
        bool hostBytesLeft;  // the host's bytes still the entry's
        int32_t status;
    } cases[] = {
        {"A at the 11th event", Variant::Call, kJmpEaxAt, 10, false, TaskStatusInfected},
        {"A at the 12th event", Variant::Call, kJmpEaxAt, 11, false, TaskStatusOk},
        {"B with the bytes back", Variant::Jump, kJmpEaxAt, 3, false, TaskStatusInfected},
        {"B without them", Variant::Jump, kJmpEaxAt, 3, true, TaskStatusCorrupt},
        {"C at the 11th event", Variant::Delta, kPushRetAt, 10, false, TaskStatusInfected},
        {"C at the 12th event", Variant::Delta, kPushRetAt, 11, false, TaskStatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverElkern::Record record = Record();
        StageScan scan(&record.common, Program(c.variant));
        scan.fake.thread.gpr[kCpuRbp] = kHost;
        scan.fake.thread.gpr[kCpuRax] = kHost;
        scx_test::PokeGuest(scan.fake.process, kHost, {1, 2, 3, 4, 5});
        if (c.hostBytesLeft) {
            scx_test::PokeGuest(scan.fake.process, kHost, EntryCode(c.variant));
        }
        std::vector<FakeEvent> events = ToFault(c.variant);
        events.insert(events.end(), c.before, StepAt(kOtherAt));
        events.push_back(StepAt(c.at));
        scan.Run(events);
        EXPECT_EQ(scan.descriptor().status, c.status);
        const auto& data = scan.Data<RemoverElkern::Record>();
        if (c.status != TaskStatusOk) {
            EXPECT_EQ(data.hostEntry, kHost);
            EXPECT_EQ(data.hostBytes[0], c.hostBytesLeft ? 0xE9 : 1);
        }
    }
}

// The heal with its record set as the stages leave it, on a file whose
// writes at one offset fail.
TEST(ElkernStages, Heal) {
    const Bytes file = Program(Variant::Jump);
    const uint32_t optional = scx_test::OptionalHeaderAt(file);
    const uint32_t text = scx_test::SectionField(file, 0, scx_test::kSectionRawPointer);
    const uint32_t virus = scx_test::SectionField(file, 1, scx_test::kSectionRawPointer);
    const uint32_t hostOffset = text + (kHost - kBase - 0x1000);
    const uint32_t jumpedOffset = virus + (kJumped - kVirus);
    Bytes healed = file;
    scx_test::SetOptionalField(healed, scx_test::kOptionalEntryPoint, kHost - kBase);
    const Bytes hostBytes = {1, 2, 3, 4, 5};
    std::copy(hostBytes.begin(), hostBytes.end(), healed.begin() + hostOffset);
    std::fill(healed.begin() + jumpedOffset, healed.begin() + virus + 0x1000, 0);
    Bytes without = healed;  // variants 65 and 67 put no bytes back
    std::copy(file.begin() + hostOffset, file.begin() + hostOffset + 5,
              without.begin() + hostOffset);
    Bytes cut = file;
    cut.resize(jumpedOffset + 0x10);
    Bytes cutHealed = healed;
    cutHealed.resize(jumpedOffset + 0x10);
    const struct {
        const char* name;
        Bytes file;
        Variant variant;
        uint8_t firstHostByte;
        uint32_t virusStart;
        uint32_t entryOffset;
        uint32_t failAt;
        uint32_t result;
        Bytes after;
    } cases[] = {
        {"66", file, Variant::Jump, 1, kJumped, hostOffset, 0, kResultSuccess, healed},
        {"67", file, Variant::Delta, 1, kJumped, hostOffset, 0, kResultSuccess, without},
        {"a host byte E9",
         file,
         Variant::Call,
         0xE9,
         kJumped,
         hostOffset,
         0,
         kRemoverCleanedScanAgain,
         {}},
        {"a host byte E9 and the wipe failing",
         file,
         Variant::Call,
         0xE9,
         kJumped,
         hostOffset,
         jumpedOffset + 1,
         kResultAccessDenied,
         {}},
        {"the optional header failing", file, Variant::Jump, 1, kJumped, hostOffset, optional + 16,
         kResultAccessDenied, file},
        {"the host bytes failing",
         file,
         Variant::Jump,
         1,
         kJumped,
         hostOffset,
         hostOffset,
         kResultAccessDenied,
         {}},
        {"no section holds the virus", file, Variant::Jump, 1, kBase + 0x5000, hostOffset, 0,
         kResultRepairDataNotFound, file},
        {"the virus past the raw data", file, Variant::Jump, 1, kVirus + 0x1400, hostOffset, 0,
         kResultRepairDataNotFound, file},
        {"the host entry in the wipe", file, Variant::Call, 1, kBase + 0x1000, hostOffset, 0,
         kResultRepairDataNotFound, file},
        {"the host bytes in the wipe", file, Variant::Jump, 1, kJumped, jumpedOffset + 2, 0,
         kResultRepairDataNotFound, file},
        {"the file ends in the virus", cut, Variant::Jump, 1, kJumped, hostOffset, 0,
         kResultSuccess, cutHealed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverElkern::Record record = Record();
        StageScan scan(&record.common, file);
        auto& data = scan.Data<RemoverElkern::Record>();
        data.variant = static_cast<uint8_t>(c.variant);
        data.hostEntry = kHost;
        data.virusStart = c.virusStart;
        data.entryFileOffset = c.entryOffset;
        std::copy(hostBytes.begin(), hostBytes.end(), data.hostBytes);
        data.hostBytes[0] = c.firstHostByte;
        scan.ExpectHeal(c.file, c.failAt, c.result, c.after);
    }
}

}  // namespace
