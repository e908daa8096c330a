// The vector state travels through memory, the same way on every side: a
// prelude loads it from a block of the region, the case runs, an epilogue
// stores it into another block and an INT3 ends the run; the blocks are then
// compared. The SIMD comparison moves MXCSR, XMM0-XMM15 and MM0-MM7 one
// register at a time (FXRSTOR would widen MMX values to the x87 unit's
// doubles); the x87 rows move the whole x87 and SSE state with FXRSTOR and
// FXSAVE, whose image is the state as the processor saves it.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/cpu/difftest/state.h"

namespace difftest {

// The SIMD block: XMM i at 16 * i, MM i at kMmBlock + 8 * i, then MXCSR.
constexpr uint64_t kMmBlock = 0x100;
constexpr uint64_t kMxcsrBlock = 0x140;
// The FXSAVE image: 512 bytes, 16-byte aligned.
constexpr uint32_t kFxImageSize = 512;

// LDMXCSR and the loads of the SIMD block, or the stores and STMXCSR.
void EmitSimdState(std::vector<uint8_t>& code, bool store, uint64_t block);
// FXRSTOR or FXSAVE of the image at `block`.
void EmitFxState(std::vector<uint8_t>& code, bool store, uint64_t block);

// An image holding `state` (the pointers and opcode zero), and the fields
// of an image the x87 rows compare.
void PutFxImage(const VectorState& state, uint8_t image[kFxImageSize]);
VectorState GetFxImage(const uint8_t image[kFxImageSize]);

}  // namespace difftest
