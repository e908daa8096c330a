#include "tests/cpu/difftest/vector.h"

#include <cstring>

namespace difftest {
namespace {

constexpr unsigned kFcw = 0;
constexpr unsigned kFsw = 2;
constexpr unsigned kAbridgedTags = 4;
constexpr unsigned kMxcsr = 24;
constexpr unsigned kRegisters = 32;  // ST(i) at 16 bytes each
constexpr unsigned kXmm = 160;

void Emit(std::vector<uint8_t>& code, std::initializer_list<uint8_t> bytes) {
    code.insert(code.end(), bytes);
}

// A ModRM of [disp32] (SIB without base or index) with `reg`, and the
// absolute address.
void EmitAbsolute(std::vector<uint8_t>& code, unsigned reg, uint64_t address) {
    Emit(code, {static_cast<uint8_t>((reg & 7) << 3 | 4), 0x25});
    for (int i = 0; i < 4; ++i)
        code.push_back(static_cast<uint8_t>(address >> (8 * i)));
}

// MOVDQU (F3 0F 6F / 7F) or MOVQ (0F 6F / 7F) of register i.
void EmitVectorMove(std::vector<uint8_t>& code, bool xmm, bool store, unsigned i,
                    uint64_t address) {
    if (xmm)
        code.push_back(0xF3);
    if (i >= 8)
        code.push_back(0x44);
    Emit(code, {0x0F, static_cast<uint8_t>(store ? 0x7F : 0x6F)});
    EmitAbsolute(code, i, address);
}

// Group 15 (0F AE) with a /digit.
void EmitGroup15(std::vector<uint8_t>& code, unsigned digit, uint64_t address) {
    Emit(code, {0x0F, 0xAE});
    EmitAbsolute(code, digit, address);
}

}  // namespace

void EmitSimdState(std::vector<uint8_t>& code, bool store, uint64_t block) {
    if (!store)
        EmitGroup15(code, 2, block + kMxcsrBlock);  // LDMXCSR
    for (unsigned i = 0; i < 16; ++i)
        EmitVectorMove(code, true, store, i, block + 16 * i);
    for (unsigned i = 0; i < 8; ++i)
        EmitVectorMove(code, false, store, i, block + kMmBlock + 8 * i);
    if (store)
        EmitGroup15(code, 3, block + kMxcsrBlock);  // STMXCSR
}

void EmitFxState(std::vector<uint8_t>& code, bool store, uint64_t block) {
    EmitGroup15(code, store ? 0 : 1, block);
}

void PutFxImage(const VectorState& state, uint8_t image[kFxImageSize]) {
    std::memset(image, 0, kFxImageSize);
    std::memcpy(image + kFcw, &state.fcw, 2);
    std::memcpy(image + kFsw, &state.fsw, 2);
    image[kAbridgedTags] = state.tags;
    std::memcpy(image + kMxcsr, &state.mxcsr, 4);
    for (unsigned i = 0; i < 8; ++i)
        std::memcpy(image + kRegisters + 16 * i, state.st[i], 10);
    std::memcpy(image + kXmm, state.xmm, sizeof state.xmm);
}

VectorState GetFxImage(const uint8_t image[kFxImageSize]) {
    VectorState state{};
    std::memcpy(&state.fcw, image + kFcw, 2);
    std::memcpy(&state.fsw, image + kFsw, 2);
    state.tags = image[kAbridgedTags];
    std::memcpy(&state.mxcsr, image + kMxcsr, 4);
    for (unsigned i = 0; i < 8; ++i)
        std::memcpy(state.st[i], image + kRegisters + 16 * i, 10);
    std::memcpy(state.xmm, image + kXmm, sizeof state.xmm);
    return state;
}

}  // namespace difftest
