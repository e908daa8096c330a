#include <gtest/gtest.h>

#include "machine/machine.h"
#include "remover/engine.h"

namespace {

// Until the run loop exists the host operations say so, and the engine's
// callers see an honest failure rather than an empty guest.
TEST(MachineHostStub, ReportsNoMachine) {
    EXPECT_EQ(EmuThreadGetCpu(nullptr), nullptr);
    EXPECT_EQ(EmuThreadGetRegisters(nullptr), nullptr);

    uint8_t buffer[4] = {1, 2, 3, 4};
    uint32_t count = 99;
    EXPECT_FALSE(EmuHostReadGuest(nullptr, 0x1000, buffer, sizeof buffer, &count, 0));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_FALSE(EmuHostWriteGuest(nullptr, 0x1000, buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
}

// The engine links against these operations as the program does.
TEST(MachineHostStub, TheEngineReadsNothing) {
    TRemover engine;
    alignas(8) static char opaque[8];
    engine.process = reinterpret_cast<EmuProcess*>(opaque);
    uint8_t buffer[4] = {};
    EXPECT_EQ(engine.ReadGuestMemory(0x400000, buffer, sizeof buffer), 0u);
    EXPECT_EQ(engine.WriteGuestMemory(0x400000, buffer, sizeof buffer), 0u);
    EXPECT_EQ(engine.FindResource("BIN", 103), 0u);
}

}  // namespace
