// Stage tests of removers: a remover's record installed in a bare engine
// scans a file whose image lies in the fake machine's process, while the
// fake replays a script of events after the entry point.
#pragma once

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "remover/engine.h"
#include "tests/remover/fake_machine.h"
#include "tests/remover/memory_file.h"
#include "tests/removers/heal_stream.h"
#include "tests/removers/pe_edit.h"

namespace scx_test {

// A step and a control transfer of the guest, reported at `address`.
inline FakeEvent StepAt(uint32_t address) {
    return {56, address, true, 0};
}
inline FakeEvent TransferTo(uint32_t address) {
    return {57, address, true, 0};
}

class StageScan {
public:
    StageScan(RemoverDescriptor* record, Bytes file) : file_(std::move(file)) {
        EXPECT_TRUE(LoadGuestImage(fake.process, file_));
        EXPECT_EQ(engine.InstallDescriptor(record), kResultSuccess);
        entry = EntryAddress(file_);
    }

    // Scans the file: the process is created, the guest enters at the entry
    // point, then come `events`. Gives how many of them the pass took.
    size_t Run(const std::vector<FakeEvent>& events) {
        std::vector<FakeEvent> script = {{59, 0, false, 0}, {63, entry, true, 0}};
        script.insert(script.end(), events.begin(), events.end());
        fake.passes = {script};
        fake.next = 0;
        engine.Descriptor()->status = TaskStatusOk;
        const auto stream = MemoryFile(file_);
        {
            FakeMachineScope scope(&fake);
            EXPECT_EQ(engine.ScanStream(stream.get()), kResultSuccess);
        }
        return fake.next - 2;
    }

    template <typename Record>
    auto& Data() {
        return reinterpret_cast<Record*>(engine.Descriptor())->data;
    }
    RemoverDescriptor& descriptor() { return *engine.Descriptor(); }
    // Heals a copy of the file with what the scan kept; the result, and the
    // healed bytes in `healed`.
    uint32_t Heal(Bytes* healed) {
        const auto stream = MemoryFile(file_);
        const uint32_t result = engine.Descriptor()->Heal(&engine, stream.get());
        *healed = StreamBytes(*stream);
        return result;
    }
    // Heals `file` with what the scan kept, a write that covers `failAt`
    // failing (0: none): the heal must answer `result` and leave `after`
    // (not checked when empty); one that finds nothing to repair writes
    // nothing.
    void ExpectHeal(const Bytes& file, uint64_t failAt, uint32_t result, const Bytes& after) {
        HealStream stream(file, failAt);
        EXPECT_EQ(engine.Descriptor()->Heal(&engine, &stream), result);
        if (!after.empty()) {
            EXPECT_EQ(stream.Contents(), after);
        }
        if (result == kResultRepairDataNotFound) {
            EXPECT_EQ(stream.writes, 0u);
        }
    }
    const Bytes& file() const { return file_; }

    FakeMachine fake;
    TRemover engine;
    uint32_t entry = 0;

private:
    Bytes file_;
};

}  // namespace scx_test
