// The chunk continuation: a call split over repeats of one trap, whose owner
// alone resumes it, and the reference it holds on another process.
#include <gtest/gtest.h>

#include "machine/chunks.h"
#include "machine/threads.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::TestMachine;

constexpr uint64_t kTrap = 0x401000;
constexpr uint8_t kTrapLength = 6;

uint8_t Owner(CpuContext*, const uint64_t*) {
    return 0;
}
uint8_t Other(CpuContext*, const uint64_t*) {
    return 0;
}

struct Chunks : ::testing::Test {
    TestMachine test{64};
    EmuProcess* process = test.NewProcess(false);
    EmuProcess* target = test.NewProcess(false);
    EmuThread* thread = test.NewThread(process);
    CpuContext* cpu = &thread->context;

    // The context as a handler finds it after the trap at `at`.
    void Trap(uint64_t at = kTrap) {
        cpu->length = kTrapLength;
        cpu->rip = at + kTrapLength;
    }
};

TEST_F(Chunks, ACallRepeatsItsTrapUntilTheLastChunk) {
    Trap();
    EXPECT_EQ(EmuChunkResume(cpu, Owner), nullptr);
    EmuChunk* chunk = EmuChunkBegin(cpu, Owner, 0x500000, 0x600000, 0x25000);
    ASSERT_EQ(chunk, &thread->chunk);

    const uint64_t steps[] = {0x10000, 0x10000, 0x5000};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            Trap();
            ASSERT_EQ(EmuChunkResume(cpu, Owner), chunk) << i;
        }
        EXPECT_EQ(chunk->first, 0x500000 + 0x10000u * i);
        EXPECT_EQ(chunk->second, 0x600000 + 0x10000u * i);
        EXPECT_EQ(chunk->done, 0x10000u * i);
        EXPECT_EQ(EmuChunkStep(chunk), steps[i]);
        const bool more = EmuChunkAdvance(cpu, chunk, EmuChunkStep(chunk));
        EXPECT_EQ(more, i < 2);
        EXPECT_EQ(cpu->rip, more ? kTrap : kTrap + kTrapLength);
    }
    EXPECT_EQ(thread->chunk.remaining, 0u);
    EXPECT_EQ(thread->chunk.owner, nullptr);
    Trap();
    EXPECT_EQ(EmuChunkResume(cpu, Owner), nullptr);
}

// After SetThreadContext moved the thread, another handler, or the same
// handler at another trap, starts afresh and drops the stale continuation.
TEST_F(Chunks, OnlyTheOwnerAtItsTrapResumes) {
    struct Case {
        EmuHandlerFn handler;
        uint64_t trap;
    };
    const Case cases[] = {{Other, kTrap}, {Owner, kTrap + 0x40}};
    for (const Case& c : cases) {
        const uint32_t references = target->header.pointerCount;
        Trap();
        EmuChunk* chunk = EmuChunkBegin(cpu, Owner, 1, 2, 0x30000);
        chunk->sourceContext = &target->templateContext;
        chunk->destinationContext = cpu;
        EmuChunkHold(chunk, target);
        EXPECT_EQ(target->header.pointerCount, references + 1);
        EmuChunkAdvance(cpu, chunk, EmuChunkStep(chunk));

        Trap(c.trap);
        EXPECT_EQ(EmuChunkResume(cpu, c.handler), nullptr);
        EXPECT_EQ(thread->chunk.remaining, 0u);
        EXPECT_EQ(thread->chunk.sourceContext, nullptr);
        EXPECT_EQ(thread->chunk.heldProcess, nullptr);
        EXPECT_EQ(target->header.pointerCount, references);
    }
}

TEST_F(Chunks, TheHeldProcessIsReleasedByTheLastChunkAndByTeardown) {
    const uint32_t references = target->header.pointerCount;
    Trap();
    EmuChunk* chunk = EmuChunkBegin(cpu, Owner, 1, 2, 0x20000);
    EmuChunkHold(chunk, target);
    EmuChunkHold(chunk, target);
    EXPECT_EQ(target->header.pointerCount, references + 1);
    EXPECT_TRUE(EmuChunkAdvance(cpu, chunk, 0x10000));
    EXPECT_FALSE(EmuChunkAdvance(cpu, chunk, 0x10000));
    EXPECT_EQ(target->header.pointerCount, references);

    chunk = EmuChunkBegin(cpu, Owner, 1, 2, 0x20000);
    EmuChunkHold(chunk, target);
    EmuThreadTeardown(test.machine, thread);
    EXPECT_EQ(target->header.pointerCount, references);
    EXPECT_EQ(thread->chunk.remaining, 0u);
}

}  // namespace
