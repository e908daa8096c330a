// IN and OUT through the port callback: what reaches it, what is recorded,
// the I/O breakpoints, and a callback that refuses.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/core/memory.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;

struct PortCall {
    uint8_t kind;
    uint16_t port;
    uint8_t size;
    uint32_t value;
};

struct PortRows : ::testing::Test {
    FlatMachine m{kCpuModeLong};
    std::vector<PortCall> calls;
    void SetUp() override {
        m.onPort = [this](uint8_t kind, uint16_t port, uint8_t size, uint32_t* value) {
            calls.push_back({kind, port, size, *value});
            if (kind == kCpuKindPortIn)
                *value = 0x89ABCDEF;
            return kCpuStatusDone;
        };
    }
};

TEST_F(PortRows, InputWidthsAndRecord) {
    m.cpu.recordPortIn = 1;
    m.cpu.gpr[kCpuRax] = 0x1111111111111111ull;
    m.PlaceCode(kCode, {0xE4, 0x60});  // IN al, 0x60
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x11111111111111EFull);
    EXPECT_EQ(m.cpu.accessKinds & kCpuKindPortIn, kCpuKindPortIn);
    EXPECT_EQ(m.cpu.portNumber, 0x60);
    EXPECT_EQ(m.cpu.portSize, 1);
    m.cpu.gpr[kCpuRdx] = 0xFFFF03F8;
    m.PlaceCode(kCode, {0x66, 0xED});  // IN ax, dx
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x111111111111CDEFull);
    m.PlaceCode(kCode, {0xED});  // IN eax, dx: a 32-bit register write
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x89ABCDEFull);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].port, 0x3F8);
    EXPECT_EQ(calls[1].size, 2);
    EXPECT_EQ(calls[2].size, 4);
    EXPECT_EQ(m.cpu.portSize, 4);
}

TEST_F(PortRows, OutputAndBreakpoints) {
    m.cpu.gpr[kCpuRax] = 0x12345678;
    m.cpu.cr[4] |= kCpuCr4De;
    m.cpu.dr[0] = 0x80;
    m.cpu.dr[7] = 0x1 | (2u << 16) | (1u << 18);  // I/O, two bytes at 0x80
    m.PlaceCode(kCode, {0x66, 0xE7, 0x81});       // OUT 0x81, ax
    EXPECT_EQ(m.Step(), kCpuStatusDebug);
    EXPECT_EQ(m.cpu.dr[6] & 0xF, 1u);
    EXPECT_EQ(m.cpu.rip, kCode + 3);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, kCpuKindPortOut);
    EXPECT_EQ(calls[0].value, 0x5678u);
    EXPECT_FALSE(m.cpu.accessKinds & kCpuKindPortOut);  // not recorded unless asked
    m.PlaceCode(kCode, {0xEE});                         // OUT dx, al to port 0: no hit
    m.cpu.gpr[kCpuRdx] = 0;
    m.cpu.dr[6] = 0;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.dr[6], 0u);
}

TEST(CpuPorts, RefusedAccessChangesNothing) {
    FlatMachine m(kCpuModeProtected32);  // the default callback answers #GP(0)
    m.cpu.gpr[kCpuRax] = 0x12345678;
    m.PlaceCode(kCode, {0xE5, 0x60});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x12345678u);
    EXPECT_EQ(m.cpu.rip, kCode);
}

}  // namespace
