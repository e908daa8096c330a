// Instruction lengths against an independent decoder, over every row of the
// map that is an instruction, with prefixes and every ModRM, SIB and
// displacement shape. Byte sequences that the reference reads as VEX, EVEX or
// XOP prefixes in a mode are left out, as are those it finds invalid there.
// The map's own shapes (MOV to and from control and debug registers reading
// their ModRM byte as an immediate, the 3DNow! suffix taken as an immediate)
// give the published lengths, so no row is left out for its shape; only the
// rows that are no instruction in our map are.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cpu/core/opcodes.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

// Rows that are no instruction in our map (they answer #UD whatever follows).
bool UndefinedByDesign(int row) {
    static const std::set<int> rows = {
        0x104, 0x10A, 0x10B, 0x10C, 0x124, 0x125, 0x126, 0x127, 0x136, 0x137, 0x139, 0x13B, 0x13C,
        0x13D, 0x13E, 0x13F, 0x178, 0x179, 0x17A, 0x17B, 0x1A6, 0x1A7, 0x1AA, 0x1B8, 0x1B9, 0x1FF};
    return rows.count(row) != 0;
}

bool IsPrefixOrEscape(int row) {
    switch (row) {
        case 0x0F:
        case 0x26:
        case 0x2E:
        case 0x36:
        case 0x3E:
        case 0x64:
        case 0x65:
        case 0x66:
        case 0x67:
        case 0xF0:
        case 0xF2:
        case 0xF3:
            return true;
        default:
            return false;
    }
}

struct Mode {
    uint8_t cpuMode;
    ZydisMachineMode machineMode;
    ZydisStackWidth stackWidth;
    const char* name;
};

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char buffer[4];
    for (uint8_t b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02X ", b);
        text += buffer;
    }
    return text;
}

TEST(CpuDecode, LengthsMatchAnIndependentDecoder) {
    const Mode modes[] = {
        {kCpuModeReal, ZYDIS_MACHINE_MODE_LEGACY_16, ZYDIS_STACK_WIDTH_16, "16-bit"},
        {kCpuModeProtected32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32, "32-bit"},
        {kCpuModeLong, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64, "64-bit"},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        ZydisDecoder decoder;
        ASSERT_EQ(ZydisDecoderInit(&decoder, mode.machineMode, mode.stackWidth),
                  ZYAN_STATUS_SUCCESS);
        // In 64-bit mode our near branches take a 16-bit displacement after 66, as the
        // processor that CPUID reports does; the reference must decode them that way too.
        ASSERT_EQ(ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_AMD_BRANCHES, ZYAN_TRUE),
                  ZYAN_STATUS_SUCCESS);
        cputest::FlatMachine machine(mode.cpuMode, 0, 0x10000);
        bool longMode = mode.cpuMode == kCpuModeLong;

        std::vector<std::vector<uint8_t>> prefixSets = {{},     {0x66}, {0x67},
                                                        {0xF3}, {0xF2}, {0x66, 0x67}};
        if (longMode) {
            prefixSets.insert(prefixSets.end(), {{0x48}, {0x66, 0x48}, {0x41}, {0x67, 0x4C}});
        }
        // ModRM bytes (reg field 0) with the SIB and displacement shapes of each address size.
        const std::vector<std::vector<uint8_t>> modRmShapes = {
            {0xC0}, {0x00},       {0x05},       {0x06},       {0x40},       {0x46},       {0x80},
            {0x86}, {0x04, 0x24}, {0x04, 0x25}, {0x44, 0x24}, {0x84, 0x24}, {0x04, 0x65},
        };

        int compared = 0;
        std::map<int, std::string> mismatches;
        for (int row = 0; row < kOpcodeRowCount; ++row) {
            if (IsPrefixOrEscape(row) || UndefinedByDesign(row))
                continue;
            std::vector<uint8_t> opcode;
            if (row < 0x100) {
                opcode = {static_cast<uint8_t>(row)};
            } else {
                opcode = {0x0F, static_cast<uint8_t>(row)};
                if (row == 0x138)
                    opcode.push_back(0x00);  // PSHUFB
                if (row == 0x13A)
                    opcode.push_back(0x0F);  // PALIGNR
            }
            for (const auto& prefixes : prefixSets) {
                for (const auto& shape : modRmShapes) {
                    for (uint8_t reg : {0, 1, 2, 7}) {
                        std::vector<uint8_t> bytes = prefixes;
                        bytes.insert(bytes.end(), opcode.begin(), opcode.end());
                        bytes.insert(bytes.end(), shape.begin(), shape.end());
                        bytes[prefixes.size() + opcode.size()] |= static_cast<uint8_t>(reg << 3);
                        while (bytes.size() < 16)
                            bytes.push_back(0x11);

                        ZydisDecodedInstruction reference;
                        ZydisDecoderContext context;
                        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(
                                &decoder, &context, bytes.data(), bytes.size(), &reference))) {
                            continue;  // invalid in this mode: no length to compare
                        }
                        // VEX, EVEX and XOP forms are prefixes we do not decode.
                        if (reference.encoding != ZYDIS_INSTRUCTION_ENCODING_LEGACY &&
                            reference.encoding != ZYDIS_INSTRUCTION_ENCODING_3DNOW) {
                            continue;
                        }
                        machine.Poke(0x1000, bytes.data(), bytes.size());
                        machine.cpu.rip = 0x1000;
                        CpuStatus status = CpuDecodeInstruction(&machine.cpu);
                        ++compared;
                        if (status != kCpuStatusDone || machine.cpu.length != reference.length) {
                            mismatches.emplace(
                                row, Hex(bytes) + " ours " + std::to_string(machine.cpu.length) +
                                         " reference " + std::to_string(reference.length));
                        }
                    }
                }
            }
        }
        EXPECT_GT(compared, 20000);
        for (const auto& [row, example] : mismatches) {
            ADD_FAILURE() << "row " << std::hex << row << ": " << example;
        }
    }
}

}  // namespace
