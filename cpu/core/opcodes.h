// The dispatch table: one row per one-byte opcode (0x000-0x0FF) and per
// opcode after 0F (0x100-0x1FF). Shapes live in cpu/core/opcodes.txt and
// handler names in the *.rows files beside the handlers; the build turns them
// into CpuOpcodeTable and declares every bound handler in the generated
// "cpu/core/opcode_handlers.h". A family adds rows by defining
// `CpuStatus CpuOpName(CpuContext* context)` in its own source and naming it
// in its own .rows file ("0FA2 CpuOpCpuid", ranges as "0F40-0F4F"); a row
// that no file binds answers #UD, and a row bound twice stops the build.
#pragma once

#include "cpu/cpu.h"

using CpuOpHandler = CpuStatus (*)(CpuContext* context);

struct OpcodeRow {
    CpuOpHandler handler;
    uint32_t cost;  // added to `cycles`
    uint8_t decodeFlags;
    uint8_t immediateKind;
};

// Decode flags.
constexpr uint8_t kOpModRm = 0x01;
constexpr uint8_t kOpOperandSize = 0x02;  // the loop sets `operandSize`
constexpr uint8_t kOpSignExtend = 0x04;   // immediate sign-extended to 64 bits
constexpr uint8_t kOpLockable = 0x08;     // LOCK allowed (memory operand only with a ModRM)
constexpr uint8_t kOpString = 0x10;       // F2/F3 mean REP
constexpr uint8_t kOpMandatoryPrefix = 0x20;
constexpr uint8_t kOpThreeByte = 0x40;  // 0F 38, 0F 3A

// Immediate kinds.
constexpr uint8_t kImmNone = 0;
constexpr uint8_t kImmByte = 1;
constexpr uint8_t kImmWord = 2;
constexpr uint8_t kImmEnter = 3;     // word and byte
constexpr uint8_t kImmIz = 5;        // 2 or 4 bytes
constexpr uint8_t kImmFar = 6;       // Iz plus a selector
constexpr uint8_t kImmOffset = 7;    // memory offset of the address size
constexpr uint8_t kImmIv = 8;        // 8 with REX.W, else Iz
constexpr uint8_t kImmGroupF6 = 9;   // a byte for /0 and /1
constexpr uint8_t kImmGroupF7 = 10;  // Iz for /0 and /1

constexpr int kOpcodeRowCount = 512;
constexpr uint16_t kOpcodeTwoByte = 0x100;

extern const OpcodeRow CpuOpcodeTable[kOpcodeRowCount];

// Handler of every row without an instruction of its own: #UD.
CpuStatus CpuOpUndefined(CpuContext* context);
