// Kriz's stages on scripted events: the decryptor's addresses, the loop's
// exit, the skipped API call of variant 66, the host-entry catch and the DLL
// marker; then the heal on files whose writes can fail.
#include <gtest/gtest.h>

#include <map>
#include <string_view>

#include "removers/config.h"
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
constexpr uint32_t kEnd = kBase + 0x4000;    // the end of the image, after .idata
constexpr uint32_t kHost = kBase + 0x1010;
// Code of the host-entry catch, each at its own address in the virus.
constexpr uint32_t kCallAt = kVirus + 0x40;
constexpr uint32_t kRetAt = kVirus + 0x50;
constexpr uint32_t kMovAt = kVirus + 0x60;
constexpr uint32_t kJumpAt = kVirus + 0x70;
constexpr uint32_t kOtherAt = kVirus + 0x80;
constexpr uint32_t kThunks = kVirus + 0x100;

std::vector<FakeEvent> Steps(std::initializer_list<uint32_t> addresses) {
    std::vector<FakeEvent> events;
    for (const uint32_t address : addresses) {
        events.push_back(StepAt(address));
    }
    return events;
}

std::vector<FakeEvent> Join(std::vector<FakeEvent> a, const std::vector<FakeEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<FakeEvent> Repeat(uint32_t address, size_t count) {
    return std::vector<FakeEvent>(count, StepAt(address));
}

// The loop V+1 .. V+3 closed back at V+3.
const std::vector<FakeEvent> kLoop = Steps({kVirus + 1, kVirus + 2, kVirus + 3, kVirus + 3});
// CALL, RET, MOV EAX, EBP and the host jump.
const std::vector<FakeEvent> kCatch = Steps({kCallAt, kRetAt, kMovAt, kJumpAt});

void Poke(Bytes& section, uint32_t address, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), section.begin() + (address - kVirus));
}

// A kit program with the virus section at the entry point: the entry code
// (variant 66 when `variant66`), the catch's code and the thunks.
Bytes Program(bool variant66 = false, bool thunkLacksJmp = false) {
    Bytes section(0x1000, 0x90);
    Poke(section, kVirus, {0x90, 0x9C, 0x60});
    if (variant66) {
        Poke(section, kVirus + 3, {0xE8, 0x09, 0x00, 0x00, 0x00});
        Poke(section, kVirus + 8, {'C', ':', '\\', 'V', 'I', 'R', 'U', 'S', 0});
        Poke(section, kVirus + 17, {0xE8});
        scx_test::Put32(section, 18, kThunks - (kVirus + 22));
        for (uint32_t i = 0; i < 3; ++i) {
            Poke(section, kThunks + 6 * i, {0xFF, 0x25});
        }
        if (thunkLacksJmp) {
            Poke(section, kThunks + 12, {0x90});
        }
    }
    Poke(section, kCallAt, {0xE8});
    Poke(section, kRetAt, {0xC3});
    Poke(section, kMovAt, {0x8B, 0xC5});
    Poke(section, kJumpAt, {0x89, 0x44, 0x24, 0x24, 0xEB});
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x1000, 0xC3));
    image.sections.push_back({".kriz", section, scx_test::PeContent::Bytes, 0xE0000020});
    image.entryPoint = kVirus - kBase;
    return scx_test::BuildPe(image);
}

RemoverKriz::Record Record() {
    RemoverKriz::Record record{};
    record.common.size = sizeof record;
    record.common.flags = RemoverFlagReportCpuEvents;
    record.common.OnFileClassified = RemoverKriz::OnFileClassified;
    record.common.Heal = RemoverKriz::Heal;
    return record;
}

struct Scan {
    size_t taken;
    int32_t status;
};

Scan RunKriz(const Bytes& file, const std::vector<FakeEvent>& events, uint32_t eax = kHost) {
    RemoverKriz::Record record = Record();
    StageScan scan(&record.common, file);
    scan.fake.thread.gpr[kCpuRax] = eax;
    const size_t taken = scan.Run(events);
    return {taken, scan.descriptor().status};
}

TEST(KrizStages, DecryptorLoopAndHostEntry) {
    std::vector<FakeEvent> sixtyThree;
    for (uint32_t i = 1; i < 64; ++i) {
        sixtyThree.push_back(StepAt(kVirus + i));
    }
    std::vector<FakeEvent> sixtyTwo(sixtyThree.begin(), sixtyThree.end() - 1);
    const struct {
        const char* name;
        std::vector<FakeEvent> events;
        size_t taken;
        int32_t status;
    } cases[] = {
        {"the whole way", Join(kLoop, kCatch), 8, TaskStatusInfected},
        {"a step of 16", Join(Steps({kVirus + 1, kVirus + 17, kVirus + 17}), kCatch), 7,
         TaskStatusInfected},
        {"a step of 17", Join(Steps({kVirus + 1, kVirus + 18, kVirus + 18}), kCatch), 2,
         TaskStatusOk},
        {"an address below the first", Join(Steps({kVirus + 1, kVirus - 1}), kCatch), 2,
         TaskStatusOk},
        {"63 addresses", Join(Join(sixtyTwo, Steps({kVirus + 62})), kCatch), 67,
         TaskStatusInfected},
        {"the 64th address", Join(sixtyThree, kCatch), 63, TaskStatusOk},
        {"below the loop while waiting", Join(Join(kLoop, Steps({kVirus - 1})), kCatch), 5,
         TaskStatusOk},
        {"a RET before the CALL", Join(kLoop, Steps({kRetAt, kCallAt, kMovAt, kJumpAt})), 8,
         TaskStatusOk},
        {"the catch's 17th event", Join(Join(kLoop, Repeat(kOtherAt, 13)), kCatch), 21,
         TaskStatusInfected},
        {"the catch's 18th event", Join(Join(kLoop, Repeat(kOtherAt, 14)), kCatch), 22,
         TaskStatusOk},
        {"below the image base", Join(Join(kLoop, Steps({kCallAt, kBase - 1})), kCatch), 6,
         TaskStatusOk},
    };
    const Bytes file = Program();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scan scan = RunKriz(file, c.events);
        EXPECT_EQ(scan.taken, c.taken);
        EXPECT_EQ(scan.status, c.status);
    }
}

TEST(KrizStages, HostEntryInsideTheImageOnly) {
    const struct {
        uint32_t eax;
        int32_t status;
    } cases[] = {
        {kBase, TaskStatusOk},
        {kBase + 1, TaskStatusInfected},
        {kEnd - 1, TaskStatusInfected},
        {kEnd, TaskStatusOk},
    };
    const Bytes file = Program();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.eax);
        EXPECT_EQ(RunKriz(file, Join(kLoop, kCatch), c.eax).status, c.status);
    }
}

TEST(KrizStages, Variant66SkipsTheVirusCall) {
    const std::vector<FakeEvent> toCall = Steps({kVirus + 1, kVirus + 2, kVirus + 3});
    const struct {
        const char* name;
        Bytes file;
        std::vector<FakeEvent> events;
        bool skipped;
    } cases[] = {
        {"a CALL to three thunks", Program(true), Join(toCall, Steps({kVirus + 17})), true},
        {"no CALL at the second event", Program(true), Join(toCall, Steps({kOtherAt})), false},
        {"a thunk without FF 25", Program(true, true), Join(toCall, Steps({kVirus + 17})), false},
        {"the 12th event", Program(true),
         Join(Join(Repeat(kOtherAt, 8), toCall), Steps({kVirus + 17})), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverKriz::Record record = Record();
        StageScan scan(&record.common, c.file);
        scan.fake.thread.gpr[kCpuRax] = 7;
        scan.fake.thread.gpr[kCpuRsp] = 0x12FF00;
        scan.Run(c.events);
        const CpuContext& thread = scan.fake.thread;
        EXPECT_EQ(thread.gpr[kCpuRax], c.skipped ? 0xFFFFFFFFu : 7u);
        EXPECT_EQ(thread.gpr[kCpuRsp], c.skipped ? 0x12FF04u : 0x12FF00u);
        EXPECT_EQ(thread.rip, c.skipped ? kVirus + 22 : c.events.back().rip);
        EXPECT_EQ(scan.Data<RemoverKriz::Record>().variant, 66);
    }
    // Variant 66 is not healed.
    RemoverKriz::Record record = Record();
    StageScan scan(&record.common, Program(true));
    scan.Run(Join(toCall, Steps({kVirus + 17})));
    scx_test::HealStream file(Program(true));
    EXPECT_EQ(scan.descriptor().Heal(&scan.engine, &file), kResultRepairDataNotFound);
    EXPECT_EQ(file.writes, 0u);
}

// A DLL of 0x50000 bytes whose decrypted marker lies at entry + `at`.
TEST(KrizStages, DllMarkers) {
    const struct {
        uint32_t at;
        size_t marker;
        uint32_t action;
    } cases[] = {
        {160, 0, RemoverActionDelete},  {208, 4, RemoverActionDelete},
        {184, 2, RemoverActionDelete},  {209, 1, RemoverActionEmulate},
        {159, 3, RemoverActionEmulate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        const std::string_view marker = RemoverKrizConfig::kMarkerTexts[c.marker];
        scx_test::PeImage image = scx_test::Pe32Dll(Bytes(0x200, 0x90));
        image.overlay = Bytes(0x50000, 0);
        Bytes file = scx_test::BuildPe(image);
        file.resize(0x50000);
        RemoverKriz::Record record = Record();
        StageScan scan(&record.common, file);
        // What the DLL's decryptor left in memory at its RET.
        const uint32_t ret = scan.entry + 0x40;
        scx_test::PokeGuest(scan.fake.process, ret, {0xC3});
        scx_test::PokeGuest(scan.fake.process, scan.entry + c.at,
                            Bytes(marker.begin(), marker.end()));
        EXPECT_EQ(scan.Run(Steps({scan.entry + 1, scan.entry + 2, ret, scan.entry + 3})), 3u);
        EXPECT_EQ(scan.descriptor().action, c.action);
    }
}

// The heal after a verdict on the program above, on a file whose writes at
// one offset fail.
TEST(KrizStages, Heal) {
    const Bytes file = Program();
    const uint32_t optional = scx_test::OptionalHeaderAt(file);
    // The virus section's raw data.
    const uint32_t virus = scx_test::SectionField(file, 1, scx_test::kSectionRawPointer);
    Bytes healed = file;
    scx_test::SetOptionalField(healed, scx_test::kOptionalEntryPoint, kHost - kBase);
    std::fill(healed.begin() + virus, healed.begin() + virus + 0x1000, 0);
    Bytes cut = file;  // the file ends inside the virus's raw data
    cut.resize(virus + 0x80);
    Bytes cutHealed = healed;
    cutHealed.resize(virus + 0x80);
    const struct {
        const char* name;
        Bytes file;
        uint32_t lowest;  // 0: where the scan left it
        uint32_t failAt;  // a write there fails; 0: none
        uint32_t result;
        Bytes after;
    } cases[] = {
        {"the heal", file, 0, 0, kResultSuccess, healed},
        {"the optional header fails", file, 0, optional, kResultAccessDenied, file},
        {"the wipe fails", file, 0, virus + 0x10, kResultAccessDenied, {}},
        {"no section holds the virus", file, kEnd + 0x10, 0, kResultRepairDataNotFound, file},
        {"the host entry in the wipe", file, kBase + 0x1000, 0, kResultRepairDataNotFound, file},
        {"the file ends in the virus", cut, 0, 0, kResultSuccess, cutHealed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverKriz::Record record = Record();
        StageScan scan(&record.common, file);
        scan.fake.thread.gpr[kCpuRax] = kHost;
        scan.Run(Join(kLoop, kCatch));
        ASSERT_EQ(scan.descriptor().status, TaskStatusInfected);
        if (c.lowest != 0) {
            scan.Data<RemoverKriz::Record>().lowestAddress = c.lowest;
        }
        scan.ExpectHeal(c.file, c.failAt, c.result, c.after);
    }
}

}  // namespace
