// Parite's stages on scripted events: the decryptor's loop tracked address by
// address, its exit, the CALL after it and the host record's checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "removers/removers.h"
#include "tests/removers/pe_edit.h"
#include "tests/removers/stage_scan.h"

namespace {

using scx_test::Bytes;
using scx_test::FakeEvent;
using scx_test::Put32;
using scx_test::StageScan;
using scx_test::StepAt;
using scx_test::TransferTo;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kVirus = kBase + 0x3000;  // the appended section and the entry point
constexpr uint32_t kJnz = 7;                 // the loop's closing JNZ, at kVirus + 7
constexpr uint32_t kLoopEnd = kVirus + kJnz + 2;
constexpr uint32_t kCall = 0x100;  // the virus CALL, at kVirus + 0x100
constexpr uint32_t kHostEntry = 0x1000;

// The CALL over the record to the virus's body, with a record that holds.
Bytes HostRecord() {
    Bytes record(RemoverParite::kHostRecordSize, 0);
    record[0] = 0xE8;
    Put32(record, 1, RemoverParite::kHostRecordSize - 5);
    Put32(record, 8, kBase);
    Put32(record, 12, kHostEntry);
    Put32(record, 16, 0x600);  // the host's size
    Put32(record, 20, 0x900);  // the infected size
    Put32(record, 44, 0x400);
    Put32(record, 56, 0x410);
    for (uint8_t i = 0; i < 8; ++i) {
        record[48 + i] = static_cast<uint8_t>(0x01 + i);
        record[60 + i] = static_cast<uint8_t>(0x11 + i);
    }
    return record;
}

// The kit program with the virus section appended: NOPs, the JNZ short at
// +7, the CALL and its record at `callAt`, the body's first bytes after it.
Bytes Sample(const Bytes& record = HostRecord(), uint32_t callAt = kJnz + 2,
             uint8_t loopCloser = 0x75) {
    Bytes section(0x200, 0x90);
    section[kJnz] = loopCloser;
    std::copy(record.begin(), record.end(), section.begin() + callAt);
    const Bytes body = {0x55, 0x8B, 0xEC, 0x81};
    std::copy(body.begin(), body.end(), section.begin() + callAt + record.size());
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x200, 0xC3));
    image.sections.push_back({".idata", {}, scx_test::PeContent::Imports, scx_test::kSectionData});
    image.sections.push_back({".parite", section, scx_test::PeContent::Bytes, 0xE0000020});
    image.entryPoint = kVirus - kBase;
    return scx_test::BuildPe(image);
}

// The decryptor's loop run twice, ending at its JNZ.
std::vector<FakeEvent> Loop() {
    return {StepAt(kVirus + 5), StepAt(kVirus + kJnz), TransferTo(kVirus + 5),
            StepAt(kVirus + kJnz)};
}

std::vector<FakeEvent> Join(std::vector<FakeEvent> a, const std::vector<FakeEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Outcome {
    size_t taken;
    int32_t status;
    RemoverVerdict stage;
};

Outcome Scan(const Bytes& sample, const std::vector<FakeEvent>& events) {
    RemoverParite::Record record = RemoverParite::Describe();
    StageScan scan(&record.common, sample);
    const size_t taken = scan.Run(events);
    return {taken, scan.descriptor().status, scan.descriptor().OnCpuEvent};
}

TEST(PariteStages, ALoopClosedByJnzLeadsToTheRecord) {
    RemoverParite::Record record = RemoverParite::Describe();
    StageScan scan(&record.common, Sample());
    EXPECT_EQ(scan.Run(Join(Loop(), {StepAt(kLoopEnd), StepAt(kLoopEnd + 1)})), 5u);
    EXPECT_EQ(scan.descriptor().status, TaskStatusInfected);
    EXPECT_EQ(scan.descriptor().OnCpuEvent, RemoverParite::CheckVirusCall);
    const auto& data = scan.Data<RemoverParite::Record>();
    EXPECT_EQ(data.loopEnd, kLoopEnd);
    const Bytes kept(data.hostRecord, data.hostRecord + sizeof data.hostRecord);
    EXPECT_EQ(kept, HostRecord());
}

TEST(PariteStages, TrackingTheLoop) {
    std::vector<FakeEvent> straight;  // 31 addresses after the entry, one apart
    for (uint32_t i = 1; i <= 32; ++i) {
        straight.push_back(StepAt(kVirus + i));
    }
    std::vector<FakeEvent> spin = {StepAt(kVirus + 5), StepAt(kVirus + kJnz)};
    for (int i = 0; i < 20; ++i) {
        spin = Join(spin, {TransferTo(kVirus + 5), StepAt(kVirus + kJnz)});
    }
    spin.push_back(StepAt(kLoopEnd));
    const struct {
        const char* name;
        uint8_t loopCloser;
        std::vector<FakeEvent> events;
        size_t taken;
        RemoverVerdict stage;
        int32_t status;
    } cases[] = {
        {"steps of 16 go on",
         0x75,
         {StepAt(kVirus + 16), StepAt(kVirus + 32), StepAt(kVirus + 48)},
         3,
         RemoverParite::TrackLoopAddresses,
         TaskStatusOk},
        {"a step of 17 stops",
         0x75,
         {StepAt(kVirus + 17), StepAt(kVirus + 18)},
         1,
         RemoverParite::TrackLoopAddresses,
         TaskStatusOk},
        {"an address below the first stops",
         0x75,
         {StepAt(kVirus - 1), StepAt(kVirus)},
         1,
         RemoverParite::TrackLoopAddresses,
         TaskStatusOk},
        {"the 32nd address stops", 0x75, straight, 31, RemoverParite::TrackLoopAddresses,
         TaskStatusOk},
        {"a loop closed by EB never leaves tracking", 0xEB, spin, spin.size(),
         RemoverParite::TrackLoopAddresses, TaskStatusOk},
        {"the same loop closed by JNZ", 0x75, spin, spin.size(), RemoverParite::CheckVirusCall,
         TaskStatusInfected},
        {"waiting, an address above the loop stops", 0x75,
         Join(Loop(), {StepAt(kVirus + 8), StepAt(kLoopEnd)}), 5, RemoverParite::WaitLoopExit,
         TaskStatusOk},
        {"waiting, an address inside the loop goes on", 0x75,
         Join(Loop(), {StepAt(kVirus + 6), StepAt(kLoopEnd)}), 6, RemoverParite::CheckVirusCall,
         TaskStatusInfected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Scan(Sample(HostRecord(), kJnz + 2, c.loopCloser), c.events);
        EXPECT_EQ(outcome.taken, c.taken);
        EXPECT_EQ(outcome.stage, c.stage);
        EXPECT_EQ(outcome.status, c.status);
    }
}

TEST(PariteStages, TheCallComesWithin33EventsOfTheLoopsExit) {
    // The loop's exit is the first event of the search; NOPs follow it.
    const auto after = [](uint32_t events, uint32_t first = kLoopEnd) {
        std::vector<FakeEvent> list = Join(Loop(), {StepAt(kLoopEnd)});
        for (uint32_t i = 1; i + 1 < events; ++i) {
            list.push_back(StepAt(first + i));
        }
        list.push_back(TransferTo(kVirus + kCall));
        return list;
    };
    std::vector<FakeEvent> below = Join(Loop(), {StepAt(kLoopEnd), TransferTo(kBase - 0x10)});
    below.push_back(TransferTo(kVirus + kCall));
    const struct {
        const char* name;
        std::vector<FakeEvent> events;
        int32_t status;
    } cases[] = {
        {"the 33rd event", after(33), TaskStatusInfected},
        {"the 34th event", after(34), TaskStatusOk},
        {"after an address below the image", below, TaskStatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverParite::Record record = RemoverParite::Describe();
        StageScan scan(&record.common, Sample(HostRecord(), kCall));
        scx_test::PokeGuest(scan.fake.process, kBase - 0x1000, Bytes(0x1000, 0x90));
        scan.Run(c.events);
        EXPECT_EQ(scan.descriptor().status, c.status);
    }
}

TEST(PariteStages, EachRecordCheck) {
    const auto change = [](std::function<void(Bytes&)> edit) {
        Bytes record = HostRecord();
        edit(record);
        return record;
    };
    // The mask of the record's blocks (see UnmaskHostRecord's test).
    constexpr uint32_t kMask = 0x060D0209;
    const struct {
        const char* name;
        Bytes record;
        int32_t status;
    } cases[] = {
        {"as built", HostRecord(), TaskStatusInfected},
        {"another image base", change([](Bytes& r) { Put32(r, 8, kBase + 0x10000); }),
         TaskStatusCorrupt},
        {"a bound not below the infected size", change([](Bytes& r) { Put32(r, 16, 0x900); }),
         TaskStatusCorrupt},
        {"block 1 at the bound", change([](Bytes& r) { Put32(r, 44, 0x600); }), TaskStatusCorrupt},
        {"block 2 at the bound", change([](Bytes& r) { Put32(r, 56, 0x600); }), TaskStatusCorrupt},
        {"an entry above SizeOfImage", change([](Bytes& r) { Put32(r, 12, 0x4001); }),
         TaskStatusCorrupt},
        {"an entry in the section the heal removes", change([](Bytes& r) { Put32(r, 12, 0x3000); }),
         TaskStatusCorrupt},
        {"an entry in the headers", change([](Bytes& r) { Put32(r, 12, 0x10); }),
         TaskStatusCorrupt},
        {"a masked entry", change([](Bytes& r) {
             Put32(r, 12, kHostEntry ^ kMask);
             r[27] = 8;
         }),
         TaskStatusInfected},
        {"a masked entry that unmasks past SizeOfImage", change([](Bytes& r) {
             Put32(r, 12, 0x5000 ^ kMask);
             r[27] = 8;
         }),
         TaskStatusCorrupt},
        {"another body after the CALL", change([](Bytes& r) { Put32(r, 1, 0x80); }), TaskStatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Scan(Sample(c.record), Join(Loop(), {StepAt(kLoopEnd)}));
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.taken, 5u);
    }
}

TEST(PariteStages, AnEntryOfZeroIsNoHostEntry) {
    // A first section at RVA 0 holds RVA 0; the heal would keep the virus's
    // entry point for a host entry of 0.
    Bytes record = HostRecord();
    Put32(record, 12, 0);
    Bytes sample = Sample(record);
    using scx_test::kSectionVirtualAddress;
    ASSERT_EQ(scx_test::SectionField(sample, 0, kSectionVirtualAddress), 0x1000u);
    scx_test::SetSectionField(sample, 0, kSectionVirtualAddress, 0);
    scx_test::SetSectionField(sample, 0, scx_test::kSectionVirtualSize, 0x2000);
    EXPECT_EQ(Scan(sample, Join(Loop(), {StepAt(kLoopEnd)})).status, TaskStatusCorrupt);
}

TEST(PariteStages, UnmaskingXorsTheEntryWithTheBlocksHeap) {
    Bytes record = HostRecord();  // blocks 01..08 and 11..18
    // Heap 18 17 16 14 13 12 15 11 05 03 06 02 07 04 08 01: its four dwords
    // XOR to 0x060D0209.
    Put32(record, 12, 0);
    RemoverParite::UnmaskHostRecord(record.data());
    EXPECT_EQ(scx_test::Get32(record, 12), 0x060D0209u);
    Put32(record, 12, 0x060D1209);
    RemoverParite::UnmaskHostRecord(record.data());
    EXPECT_EQ(scx_test::Get32(record, 12), 0x1000u);
    const Bytes built = HostRecord();
    EXPECT_EQ(Bytes(record.begin() + 44, record.end()), Bytes(built.begin() + 44, built.end()));
}

}  // namespace
