// Magistr's stages on scripted events: the decryption call found after a jump
// into the last section, the wait for its return, and the host's entry code
// read there for either variant.
#include <gtest/gtest.h>

#include "removers/removers.h"
#include "tests/removers/pe_edit.h"
#include "tests/removers/stage_scan.h"

namespace {

using scx_test::Bytes;
using scx_test::FakeEvent;
using scx_test::Put32;
using scx_test::StageScan;
using scx_test::TransferTo;

constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kSection = kBase + 0x3000;  // the last section
constexpr uint32_t kRawSize = 0x6000;
const Bytes kCallA = {0xE8, 0x2C, 0x61, 0x00, 0x00};
const Bytes kCallB = {0xE8, 0x04, 0x72, 0x00, 0x00};

// The kit program with a last section of `rawSize` raw bytes, writable,
// spanning `virtualSize`.
Bytes Sample(uint32_t virtualSize = kRawSize, uint32_t rawSize = kRawSize,
             uint32_t characteristics = 0xE0000060) {
    scx_test::PeImage image = scx_test::Pe32Program(Bytes(0x200, 0x90));
    image.sections.push_back({".idata", {}, scx_test::PeContent::Imports, scx_test::kSectionData});
    scx_test::PeSection last{".data", Bytes(rawSize, 0), scx_test::PeContent::Bytes,
                             characteristics};
    last.virtualSize = virtualSize;
    image.sections.push_back(last);
    return scx_test::BuildPe(image);
}

Bytes HostCode() {
    Bytes code(RemoverMagistr::kHostEntryCodeSize);
    for (size_t i = 0; i < code.size(); ++i) {
        code[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return code;
}

// Lays out variant A at the return address `r`: its code and, unless they
// are to be missing, the host's bytes.
void VariantA(scx_test::FakeProcess& process, uint32_t r, bool hostBytes = true) {
    scx_test::PokeGuest(process, r,
                        scx_test::SignatureBytes("0F31E800000000FC588BE881ED0710400085ED7408"));
    if (hostBytes) {
        scx_test::PokeGuest(process, r + 21640, HostCode());
    }
}

// Variant B: its code, the MOV EDX key, the flag byte, the key's mask and
// the host's bytes XORed with the key.
void VariantB(scx_test::FakeProcess& process, uint32_t r, bool movEdx, uint8_t plainKey,
              bool hostBytes) {
    scx_test::PokeGuest(process, r,
                        scx_test::SignatureBytes("E838550000E8B353000085C07408909090908B642408"));
    const uint32_t key = 0x1234ABCD;
    const uint32_t mask = 0x0F0F0F0F;
    Bytes instruction = {static_cast<uint8_t>(movEdx ? 0xBA : 0xB9), 0, 0, 0, 0};
    Put32(instruction, 1, key);
    scx_test::PokeGuest(process, r + 6434, instruction);
    scx_test::PokeGuest(process, r + 5066, {plainKey});
    Bytes maskBytes(4);
    Put32(maskBytes, 0, mask);
    scx_test::PokeGuest(process, r + 9346, maskBytes);
    const uint32_t used = plainKey == 1 ? key : key ^ mask;
    Bytes stored = HostCode();
    for (size_t i = 0; i < stored.size(); i += 4) {
        Put32(stored, i, scx_test::Get32(stored, i) ^ used);
    }
    if (hostBytes) {
        scx_test::PokeGuest(process, r + 25718, stored);
    }
}

TEST(MagistrStages, FindingTheDecryptionCall) {
    const uint32_t bigEnd = kSection + 0x21000;
    const struct {
        const char* name;
        uint32_t virtualSize;
        uint32_t virusCode;
        uint32_t callOffset;
        uint8_t eventCode;
        bool found;
    } cases[] = {
        {"the call at offset 0", kRawSize, kSection + 0x100, 0, 57, true},
        {"the call at offset 111", kRawSize, kSection + 0x100, 111, 57, true},
        {"the call at offset 112", kRawSize, kSection + 0x100, 112, 57, false},
        {"a processor stop is ignored", kRawSize, kSection + 0x100, 0, 56, false},
        {"0x20000 below the end", 0x21000, bigEnd - 0x20000, 0, 57, true},
        {"0x20001 below the end", 0x21000, bigEnd - 0x20001, 0, 57, false},
        {"outside the section", kRawSize, kBase + 0x1100, 0, 57, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverMagistr::Record record = RemoverMagistr::Describe();
        StageScan scan(&record.common, Sample(c.virtualSize));
        scx_test::PokeGuest(scan.fake.process, c.virusCode + c.callOffset, kCallA);
        const uint32_t r = c.virusCode + c.callOffset + 5;
        VariantA(scan.fake.process, r);
        scan.Run({{c.eventCode, c.virusCode, true, 0}, TransferTo(r + 0x40), TransferTo(r)});
        const auto& data = scan.Data<RemoverMagistr::Record>();
        EXPECT_EQ(scan.descriptor().status, c.found ? TaskStatusInfected : TaskStatusOk);
        if (c.found) {
            EXPECT_EQ(data.virusCode, c.virusCode);
            EXPECT_EQ(data.returnAddress, r);
            EXPECT_EQ(scan.descriptor().stepBudget, 0x100000u);
            EXPECT_EQ(scan.fake.runs.back().tickBudget, 0x100000u);
            EXPECT_EQ(Bytes(data.hostEntryCode, data.hostEntryCode + 512), HostCode());
        } else {
            EXPECT_EQ(scan.descriptor().stepBudget, 0x1000u);
        }
    }
}

TEST(MagistrStages, WhatTheLastSectionMustBe) {
    const struct {
        const char* name;
        Bytes sample;
        bool emulated;
    } cases[] = {
        {"writable, 0x6000 raw bytes", Sample(), true},
        {"0x5E00 raw bytes", Sample(0x6000, 0x5E00), false},
        {"not writable", Sample(kRawSize, kRawSize, 0x60000020), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverMagistr::Record record = RemoverMagistr::Describe();
        StageScan scan(&record.common, c.sample);
        scx_test::PokeGuest(scan.fake.process, kSection + 0x100, kCallA);
        VariantA(scan.fake.process, kSection + 0x105);
        EXPECT_EQ(scan.Run({TransferTo(kSection + 0x100), TransferTo(kSection + 0x105)}),
                  c.emulated ? 2u : 0u);
        EXPECT_EQ(scan.descriptor().status, c.emulated ? TaskStatusInfected : TaskStatusOk);
    }
}

TEST(MagistrStages, TheHostCodeAtTheReturn) {
    // A return address this far into the section leaves the host's bytes of
    // either variant partly past the end of the image.
    constexpr uint32_t kSize = 0x7000;
    const uint32_t lateA = kSection + kSize - 21640 - 256;
    const uint32_t lateB = kSection + kSize - 25718 - 256;
    const struct {
        const char* name;
        uint32_t r;
        char variant;
        bool movEdx;
        uint8_t plainKey;
        int32_t status;
    } cases[] = {
        {"A", kSection + 0x105, 'A', true, 0, TaskStatusInfected},
        {"A, its bytes cut short", lateA, 'A', true, 0, TaskStatusCantClean},
        {"B, key and mask", kSection + 0x105, 'B', true, 0, TaskStatusInfected},
        {"B, the plain key", kSection + 0x105, 'B', true, 1, TaskStatusInfected},
        {"B without MOV EDX", kSection + 0x105, 'B', false, 0, TaskStatusCantClean},
        {"B, its bytes cut short", lateB, 'B', true, 0, TaskStatusCantClean},
        {"neither", kSection + 0x105, '-', true, 0, TaskStatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverMagistr::Record record = RemoverMagistr::Describe();
        StageScan scan(&record.common, Sample(kSize, kSize));
        const uint32_t virusCode = c.r - 5;
        scx_test::PokeGuest(scan.fake.process, virusCode, c.variant == 'B' ? kCallB : kCallA);
        if (c.variant == 'A') {
            VariantA(scan.fake.process, c.r, c.r != lateA);
        } else if (c.variant == 'B') {
            VariantB(scan.fake.process, c.r, c.movEdx, c.plainKey, c.r != lateB);
        }
        scan.Run({TransferTo(virusCode), TransferTo(c.r)});
        EXPECT_EQ(scan.descriptor().status, c.status);
        if (c.status == TaskStatusInfected) {
            const auto& data = scan.Data<RemoverMagistr::Record>();
            EXPECT_EQ(Bytes(data.hostEntryCode, data.hostEntryCode + 512), HostCode());
        }
    }
}

TEST(MagistrStages, TheHealCutsTheSectionWhereTheBodyBegan) {
    const struct {
        const char* name;
        uint32_t bodyOffset;
        uint32_t result;
    } cases[] = {
        {"inside the raw bytes", 0x100, kResultSuccess},
        {"at their end", kRawSize, kResultSuccess},
        // The body would stay in the file while the heal said it was gone.
        {"past them", kRawSize + 0x800, kResultRepairDataNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoverMagistr::Record record = RemoverMagistr::Describe();
        StageScan scan(&record.common, Sample(0xC000));
        const uint32_t virusCode = kSection + c.bodyOffset;
        scx_test::PokeGuest(scan.fake.process, virusCode, kCallA);
        VariantA(scan.fake.process, virusCode + 5);
        scan.Run({TransferTo(virusCode), TransferTo(virusCode + 5)});
        ASSERT_EQ(scan.descriptor().status, TaskStatusInfected);
        Bytes healed;
        EXPECT_EQ(scan.Heal(&healed), c.result);
        if (c.result != kResultSuccess) {
            continue;
        }
        const uint32_t entry = scx_test::EntryRva(healed);
        EXPECT_EQ(Bytes(healed.begin() + 0x200 + (entry - 0x1000),
                        healed.begin() + 0x200 + (entry - 0x1000) + 512),
                  HostCode());
        EXPECT_EQ(scx_test::SectionField(healed, 2, scx_test::kSectionVirtualSize), c.bodyOffset);
        EXPECT_EQ(scx_test::SectionField(healed, 2, scx_test::kSectionRawSize), c.bodyOffset);
        EXPECT_EQ(healed.size(),
                  scx_test::SectionField(healed, 2, scx_test::kSectionRawPointer) + c.bodyOffset);
    }
}

}  // namespace
