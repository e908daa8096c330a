// Quick forms: the commonest integer instructions run straight from a kept
// decode, without storing it into the context and dispatching through the
// opcode table. The run loop takes a quick form only for an instruction it
// lets pass without the stop callback. A form leaves everything as the row's
// handler would, but for the decode fields that the next instruction stores
// before anyone can read them. Where it would not finish as the handler does
// (a memory operand the page cache does not serve, a fault, a watched
// write) it changes nothing and declines, and the instruction takes the
// common path.
#pragma once

#include "cpu/cpu.h"

using CpuQuickForm = CpuStatus (*)(CpuContext* context, const CpuDecodedInstruction* decoded);

// What a quick form returns when the common path must run the instruction;
// otherwise it returns 0 or 8 (RIP set), and the run loop counts the
// instruction and moves RIP past it as after a handler.
constexpr CpuStatus kCpuQuickDeclined = 0xFF;
// What a quick form returns in place of 0 when it wrote into the cached code
// page's frame, which moved the memory stamp: the run loop compares the
// block's bytes again. No other quick form moves the stamp.
constexpr CpuStatus kCpuQuickCodeWritten = 0xFE;

// The quick form of a kept decode, or null; the decode was made in
// `context`'s mode.
CpuQuickForm CpuQuickFormFor(const CpuContext* context, const CpuDecodedInstruction& decoded);
