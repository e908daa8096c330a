// The processor running over the machine's page map: guest code gives the
// same registers and memory as on the flat test machine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/emu.h"
#include "tests/cpu/support/flat_machine.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::EntryAt;
using machinetest::Peek;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCode = 0x401000;
constexpr uint64_t kData = 0x200000;
constexpr uint32_t kCount = 0x2345;  // bytes decrypted: three pages
constexpr int kSlotWrites = 4;       // user slots the machine leaves free
constexpr int kSlotStopAt = 5;

// mov esi, 0x200000; mov ecx, kCount; mov al, 0x5A
// again: xor [esi], al; add al, 7; inc esi; dec ecx; jnz again
Bytes Decryptor() {
    Bytes code = {0xBE, 0x00, 0x00, 0x20, 0x00, 0xB9, 0, 0, 0, 0, 0xB0, 0x5A,
                  0x30, 0x06, 0x04, 0x07, 0x46, 0x49, 0x75, 0xF8};
    std::memcpy(&code[6], &kCount, 4);
    return code;
}

Bytes Cipher() {
    Bytes bytes(kCount);
    for (uint32_t i = 0; i < kCount; ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    return bytes;
}

CpuStatus StopAtSlot(CpuContext* context, CpuStatus status) {
    bool done = status > kCpuStatusRepPause || context->rip == context->userSlots[kSlotStopAt];
    return done ? kCpuAnswerFirstStop : kCpuStatusDone;
}

// Counts the writes that reach the callback instead of the direct write-back.
CpuStatus CountWrites(CpuContext* context, uint64_t address, uint32_t length, void* buffer) {
    ++context->userSlots[kSlotWrites];
    return EmuWriteGuest(context, address, length, buffer);
}

CpuStatus RefusePorts(CpuContext* context, uint8_t, uint16_t, uint8_t, uint32_t*) {
    context->errorCode = 0;
    return kCpuStatusGeneralProtection;
}

struct Decrypt : ::testing::Test {
    cputest::FlatMachine flat{kCpuModeProtected32, 0, 0x500000};
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    CpuContext* cpu = &test.NewThread(process)->context;
    uint64_t end = kCode + Decryptor().size();

    void SetUp() override {
        flat.Poke(kData, Cipher().data(), kCount);
        flat.Poke(kCode, Decryptor().data(), Decryptor().size());
        flat.cpu.rip = kCode;
        flat.stopWhen = [this](CpuStatus status) {
            return status > kCpuStatusRepPause || flat.cpu.rip == end;
        };
        ASSERT_EQ(flat.Run(1000000), kCpuStatusDone);
        ASSERT_EQ(flat.cpu.rip, end);

        Commit(process, kCode, 0x1000, PAGE_EXECUTE_READ);
        Poke(cpu, kCode, Decryptor());
        // The user-mode state of the flat machine, over the machine's callbacks.
        std::memcpy(cpu->segments, flat.cpu.segments, sizeof cpu->segments);
        cpu->mode = flat.cpu.mode;
        cpu->cr[0] = flat.cpu.cr[0];
        cpu->runFlags = flat.cpu.runFlags;
        cpu->stackWidth = flat.cpu.stackWidth;
        cpu->write = CountWrites;
        cpu->event = StopAtSlot;
        cpu->portIo = RefusePorts;
        cpu->rip = kCode;
        cpu->userSlots[kSlotStopAt] = end;
    }

    void RunAndCompare() {
        ASSERT_EQ(CpuRun(cpu), kCpuAnswerFirstStop);
        EXPECT_EQ(cpu->lastStatus, kCpuStatusDone);
        EXPECT_EQ(cpu->rip, flat.cpu.rip);
        EXPECT_EQ(cpu->rflags, flat.cpu.rflags);
        for (int r = 0; r < 8; ++r)
            EXPECT_EQ(cpu->gpr[r], flat.cpu.gpr[r]) << r;
        EXPECT_EQ(cpu->instructionCount, flat.cpu.instructionCount);
        Bytes plain(flat.Host(kData), flat.Host(kData) + kCount);
        EXPECT_EQ(Peek(cpu, kData, kCount), plain);
    }
};

TEST_F(Decrypt, OverCommittedPages) {
    Commit(process, kData, 0x3000, PAGE_READWRITE);
    Poke(cpu, kData, Cipher());
    RunAndCompare();
    // Every XOR stored its result through the record of its read.
    EXPECT_EQ(cpu->userSlots[kSlotWrites], 0u);
    for (uint64_t page = kData; page < kData + 0x3000; page += kVmPageSize)
        EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, page) & kVmPageDirty, kVmPageDirty);
}

// Pages shared with another process take a private copy on their first
// write; the read-modify-write cannot store straight into them.
TEST_F(Decrypt, OverSharedCopyOnWritePages) {
    EmuProcess* other = test.NewProcess();
    Commit(other, kData, 0x3000, PAGE_READONLY);
    Poke(&other->templateContext, kData, Cipher());
    Commit(process, kData, 0x3000, PAGE_WRITECOPY);
    for (uint64_t page = kData; page < kData + 0x3000; page += kVmPageSize) {
        VmPageEntry* theirs = EmuVmWalk(&other->pageMap, page);
        VmPageEntry* mine = EntryAt(&process->pageMap, page);
        mine->frame = theirs->frame;
        mine->data = theirs->data;
        mine->flags |= kVmPagePresent | kVmPageImageShared;
        ++theirs->frame->refCount;
    }
    RunAndCompare();
    // Only the first store into each page needed the callback.
    EXPECT_EQ(cpu->userSlots[kSlotWrites], 3u);
    EXPECT_EQ(Peek(&other->templateContext, kData, kCount), Cipher());
    for (uint64_t page = kData; page < kData + 0x3000; page += kVmPageSize) {
        uint32_t flags = EmuVmQueryPageFlags(&process->pageMap, page);
        EXPECT_EQ(flags & (kVmPagePrivateCopy | kVmPageWriteCopy), kVmPagePrivateCopy);
    }
}

}  // namespace
