#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "cpu/core/opcodes.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

TEST(OpcodeTable, ShapesFollowTheMap) {
    // How many rows carry each pair of decode flags and immediate kind.
    const std::map<std::pair<int, int>, int> expected = {
        {{0x00, 0}, 119}, {{0x00, 1}, 26}, {{0x00, 2}, 1},   {{0x00, 3}, 1},  {{0x00, 6}, 2},
        {{0x00, 7}, 2},   {{0x00, 8}, 8},  {{0x01, 0}, 53},  {{0x01, 1}, 3},  {{0x02, 0}, 20},
        {{0x02, 2}, 1},   {{0x02, 7}, 2},  {{0x03, 0}, 49},  {{0x03, 1}, 3},  {{0x03, 5}, 1},
        {{0x04, 1}, 22},  {{0x04, 5}, 19}, {{0x06, 5}, 9},   {{0x07, 1}, 1},  {{0x07, 5}, 1},
        {{0x08, 1}, 2},   {{0x09, 0}, 11}, {{0x09, 1}, 2},   {{0x09, 9}, 1},  {{0x0B, 0}, 15},
        {{0x0B, 1}, 1},   {{0x0F, 1}, 1},  {{0x0F, 5}, 1},   {{0x0F, 10}, 1}, {{0x10, 0}, 9},
        {{0x12, 0}, 5},   {{0x20, 0}, 6},  {{0x21, 0}, 104}, {{0x21, 1}, 8},  {{0x61, 0}, 1},
        {{0x61, 1}, 1},
    };
    std::map<std::pair<int, int>, int> counted;
    for (const OpcodeRow& row : CpuOpcodeTable) {
        ++counted[{row.decodeFlags, row.immediateKind}];
        EXPECT_EQ(row.cost, 2u);
        EXPECT_NE(row.handler, nullptr);
    }
    EXPECT_EQ(counted, expected);

    struct Pin {
        int row, flags, kind;
    };
    const Pin pins[] = {
        {0x00, 0x09, 0},  {0x05, 0x06, 5},  {0x0F, 0x00, 0},  {0x63, 0x01, 0},  {0x69, 0x07, 5},
        {0x6B, 0x07, 1},  {0x83, 0x0F, 1},  {0x8F, 0x01, 0},  {0xA1, 0x02, 7},  {0xA5, 0x12, 0},
        {0xB8, 0x00, 8},  {0xC7, 0x03, 5},  {0xC8, 0x00, 3},  {0xEA, 0x00, 6},  {0xF6, 0x09, 9},
        {0xF7, 0x0F, 10}, {0x10F, 0x01, 1}, {0x120, 0x08, 1}, {0x121, 0x00, 1}, {0x138, 0x61, 0},
        {0x13A, 0x61, 1}, {0x1AE, 0x21, 0}, {0x1BA, 0x0B, 1}, {0x1C7, 0x0B, 0}, {0x1FF, 0x20, 0},
    };
    for (const Pin& pin : pins) {
        EXPECT_EQ(CpuOpcodeTable[pin.row].decodeFlags, pin.flags) << std::hex << pin.row;
        EXPECT_EQ(CpuOpcodeTable[pin.row].immediateKind, pin.kind) << std::hex << pin.row;
    }
}

TEST(OpcodeTable, CoreRows) {
    cputest::FlatMachine machine(kCpuModeProtected32);
    // Prefix rows, the escape row and the hint NOPs do nothing and report done.
    for (int row : {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x0F, 0x119,
                    0x11C, 0x11F}) {
        EXPECT_EQ(CpuOpcodeTable[row].handler(&machine.cpu), kCpuStatusDone) << std::hex << row;
    }
    // Opcodes without an instruction, and rows whose handler comes later, are #UD.
    for (int row : {0x104, 0x10A, 0x10B, 0x10C, 0x124, 0x127, 0x136, 0x137, 0x139, 0x13B, 0x13F,
                    0x178, 0x17B, 0x1A6, 0x1A7, 0x1AA, 0x1B8, 0x1B9, 0x1FF}) {
        EXPECT_EQ(CpuOpcodeTable[row].handler, &CpuOpUndefined) << std::hex << row;
    }
    EXPECT_EQ(CpuOpUndefined(&machine.cpu), kCpuStatusInvalidOpcode);
}

}  // namespace
