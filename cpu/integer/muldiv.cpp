// Multiplication and division: the one-operand MUL/IMUL/DIV/IDIV primitives,
// the two- and three-operand IMUL, the 128-bit product, rows 69, 6B and 0F AF, and
// group 3 (TEST, NOT, NEG, MUL, IMUL, DIV, IDIV of Eb and Ev).
// Built from 32-bit halves: the 32-bit Windows build has no 128-bit type.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"

namespace {

constexpr uint64_t kLow32 = 0xFFFFFFFF;
constexpr uint64_t kSign64 = 1ull << 63;

void SetCarryOverflow(CpuContext* context, bool value) {
    context->rflags &= ~(kCpuFlagCf | kCpuFlagOf);
    if (value)
        context->rflags |= kCpuFlagCf | kCpuFlagOf;
}

void SetLow16(uint64_t* slot, uint64_t value) {
    *slot = (*slot & ~0xFFFFull) | (value & 0xFFFF);
}

void UnsignedProduct(uint64_t* low, uint64_t* high, uint64_t a, uint64_t b) {
    uint64_t a0 = a & kLow32, a1 = a >> 32, b0 = b & kLow32, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t middle = (p00 >> 32) + (p01 & kLow32) + (p10 & kLow32);
    *low = (p00 & kLow32) | middle << 32;
    *high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

void Negate128(uint64_t* low, uint64_t* high) {
    *high = *low ? ~*high : 0 - *high;
    *low = 0 - *low;
}

// high:low / divisor with high below the divisor, so that the quotient fits
// 64 bits; the partial remainder keeps its 65th bit in `carry`.
void Divide128(uint64_t high, uint64_t low, uint64_t divisor, uint64_t* quotient,
               uint64_t* remainder) {
    uint64_t rest = high, result = 0;
    for (int bit = 63; bit >= 0; --bit) {
        bool carry = rest & kSign64;
        rest = rest << 1 | ((low >> bit) & 1);
        result <<= 1;
        if (carry || rest >= divisor) {
            rest -= divisor;
            result |= 1;
        }
    }
    *quotient = result;
    *remainder = rest;
}

uint64_t Magnitude(uint64_t value) {
    return value & kSign64 ? 0 - value : value;
}

CpuStatus DivideError(CpuContext* context, bool quotientOverflow) {
    if (quotientOverflow)
        context->pendingTraps |= kCpuTrapQuotientOverflow;
    return kCpuStatusDivideError;
}

// Group 3: TEST, NOT, NEG, MUL, IMUL, DIV, IDIV of Eb (F6) or Ev (F7). LOCK
// is allowed for NOT and NEG only; they take the read-modify-write path,
// the others only read.
CpuStatus Group3(CpuContext* context, unsigned width) {
    unsigned operation = context->reg & 7;
    if ((context->prefixes & kCpuPrefixLock) && operation != 2 && operation != 3)
        return kCpuStatusInvalidOpcode;
    auto w = static_cast<uint8_t>(width);
    if (operation == 2 || operation == 3) {
        bool negate = operation == 3;
        auto apply = [context, w, negate](uint64_t old) -> uint64_t {
            if (!negate)
                return ~old;
            uint64_t result = 0;
            CpuAluSub(context, &result, old, w, false, true, true);
            return result;
        };
        if (context->rm < kCpuRmMemory) {
            // A 32-bit register loses bits 32-63 in every mode.
            uint64_t old = CpuGetRegister(context, context->rm, width);
            CpuSetRegister(context, context->rm, width, apply(old));
            return kCpuStatusDone;
        }
        return CpuModifyOperand(context, width, apply);
    }
    uint64_t operand;
    CpuStatus status = CpuReadOperand(context, width, &operand);
    if (status)
        return status;
    switch (operation) {
        case 0:
        case 1: {
            uint64_t scratch = operand;
            return CpuAluAnd(context, &scratch, context->immediate, w, false);
        }
        case 4:
            return CpuAluMul(context, operand, w);
        case 5:
            return CpuAluImul(context, operand, w);
        case 6:
            return CpuAluDiv(context, operand, w);
        default:
            return CpuAluIdiv(context, operand, w);
    }
}

}  // namespace

void CpuAluMul128(uint64_t* low, uint64_t* high, uint64_t first, uint64_t second, bool isSigned) {
    if (!isSigned) {
        UnsignedProduct(low, high, first, second);
        return;
    }
    UnsignedProduct(low, high, Magnitude(first), Magnitude(second));
    if ((first ^ second) & kSign64)
        Negate128(low, high);
}

CpuStatus CpuAluMul(CpuContext* context, uint64_t source, uint8_t width) {
    uint64_t* rax = &context->gpr[kCpuRax];
    uint64_t* rdx = &context->gpr[kCpuRdx];
    switch (width) {
        case 1: {
            uint64_t product = (*rax & 0xFF) * (source & 0xFF);
            SetLow16(rax, product);
            SetCarryOverflow(context, product >> 8);
            break;
        }
        case 2: {
            uint64_t product = (*rax & 0xFFFF) * (source & 0xFFFF);
            SetLow16(rax, product);
            SetLow16(rdx, product >> 16);
            SetCarryOverflow(context, product >> 16);
            break;
        }
        case 4: {
            uint64_t product = (*rax & kLow32) * (source & kLow32);
            *rax = product & kLow32;
            *rdx = product >> 32;
            SetCarryOverflow(context, product >> 32);
            break;
        }
        default:
            CpuAluMul128(rax, rdx, *rax, source, false);
            SetCarryOverflow(context, *rdx != 0);
            break;
    }
    return kCpuStatusDone;
}

CpuStatus CpuAluImul(CpuContext* context, uint64_t source, uint8_t width) {
    uint64_t* rax = &context->gpr[kCpuRax];
    uint64_t* rdx = &context->gpr[kCpuRdx];
    switch (width) {
        case 1: {
            int32_t product = static_cast<int8_t>(*rax) * static_cast<int8_t>(source);
            SetLow16(rax, static_cast<uint64_t>(product));
            SetCarryOverflow(context, product != static_cast<int8_t>(product));
            break;
        }
        case 2: {
            int32_t product = static_cast<int16_t>(*rax) * static_cast<int16_t>(source);
            SetLow16(rax, static_cast<uint64_t>(product));
            SetLow16(rdx, static_cast<uint64_t>(product) >> 16);
            SetCarryOverflow(context, product != static_cast<int16_t>(product));
            break;
        }
        case 4: {
            int64_t product = int64_t{static_cast<int32_t>(*rax)} * static_cast<int32_t>(source);
            *rax = static_cast<uint64_t>(product) & kLow32;
            *rdx = static_cast<uint64_t>(product) >> 32;
            SetCarryOverflow(context, product != static_cast<int32_t>(product));
            break;
        }
        default:
            CpuAluMul128(rax, rdx, *rax, source, true);
            SetCarryOverflow(context, *rdx != (*rax & kSign64 ? ~0ull : 0));
            break;
    }
    return kCpuStatusDone;
}

CpuStatus CpuAluImulTwoOperand(CpuContext* context, void* destination, uint64_t first,
                               uint64_t second, uint8_t width) {
    switch (width) {
        case 2: {
            int32_t product = static_cast<int16_t>(first) * static_cast<int16_t>(second);
            CpuStoreResult(context, destination, static_cast<uint16_t>(product));
            SetCarryOverflow(context, product != static_cast<int16_t>(product));
            break;
        }
        case 4: {
            int64_t product = int64_t{static_cast<int32_t>(first)} * static_cast<int32_t>(second);
            CpuStoreResult(context, destination, static_cast<uint32_t>(product));
            SetCarryOverflow(context, product != static_cast<int32_t>(product));
            break;
        }
        default: {
            uint64_t low, high;
            CpuAluMul128(&low, &high, first, second, true);
            CpuStoreResult(context, destination, low);
            SetCarryOverflow(context, high != (low & kSign64 ? ~0ull : 0));
            break;
        }
    }
    return kCpuStatusDone;
}

CpuStatus CpuAluDiv(CpuContext* context, uint64_t divisor, uint8_t width) {
    context->pendingTraps &= ~kCpuTrapQuotientOverflow;
    uint64_t* rax = &context->gpr[kCpuRax];
    uint64_t* rdx = &context->gpr[kCpuRdx];
    switch (width) {
        case 1: {
            uint64_t d = divisor & 0xFF, dividend = *rax & 0xFFFF;
            if (!d || dividend >> 8 >= d)
                return DivideError(context, d != 0);
            SetLow16(rax, (dividend % d) << 8 | dividend / d);
            break;
        }
        case 2: {
            uint64_t d = divisor & 0xFFFF, high = *rdx & 0xFFFF;
            if (!d || high >= d)
                return DivideError(context, d != 0);
            uint64_t dividend = high << 16 | (*rax & 0xFFFF);
            SetLow16(rax, dividend / d);
            SetLow16(rdx, dividend % d);
            break;
        }
        case 4: {
            uint64_t d = divisor & kLow32, high = *rdx & kLow32;
            if (!d || high >= d)
                return DivideError(context, d != 0);
            uint64_t dividend = high << 32 | (*rax & kLow32);
            *rax = dividend / d;
            *rdx = dividend % d;
            break;
        }
        default: {
            if (!divisor || *rdx >= divisor)
                return DivideError(context, divisor != 0);
            if (*rdx == 0) {
                uint64_t dividend = *rax;
                *rax = dividend / divisor;
                *rdx = dividend % divisor;
            } else {
                Divide128(*rdx, *rax, divisor, rax, rdx);
            }
            break;
        }
    }
    return kCpuStatusDone;
}

CpuStatus CpuAluIdiv(CpuContext* context, uint64_t divisor, uint8_t width) {
    context->pendingTraps &= ~kCpuTrapQuotientOverflow;
    uint64_t* rax = &context->gpr[kCpuRax];
    uint64_t* rdx = &context->gpr[kCpuRdx];
    switch (width) {
        case 1: {
            int32_t d = static_cast<int8_t>(divisor);
            int32_t dividend = static_cast<int16_t>(*rax);
            if (!d)
                return DivideError(context, false);
            int32_t quotient = dividend / d;
            if (quotient != static_cast<int8_t>(quotient))
                return DivideError(context, true);
            SetLow16(rax, static_cast<uint64_t>(static_cast<uint8_t>(dividend % d)) << 8 |
                              static_cast<uint8_t>(quotient));
            break;
        }
        case 2: {
            int64_t d = static_cast<int16_t>(divisor);
            int64_t dividend = static_cast<int32_t>(
                static_cast<uint32_t>((*rdx & 0xFFFF) << 16 | (*rax & 0xFFFF)));
            if (!d)
                return DivideError(context, false);
            int64_t quotient = dividend / d;
            if (quotient != static_cast<int16_t>(quotient))
                return DivideError(context, true);
            SetLow16(rax, static_cast<uint64_t>(quotient));
            SetLow16(rdx, static_cast<uint64_t>(dividend % d));
            break;
        }
        case 4: {
            int64_t d = static_cast<int32_t>(divisor);
            int64_t dividend = static_cast<int64_t>((*rdx & kLow32) << 32 | (*rax & kLow32));
            if (!d)
                return DivideError(context, false);
            // The most negative dividend over -1 would trap the host.
            if (d == -1 && dividend == INT64_MIN)
                return DivideError(context, true);
            int64_t quotient = dividend / d;
            if (quotient != static_cast<int32_t>(quotient))
                return DivideError(context, true);
            *rax = static_cast<uint64_t>(quotient) & kLow32;
            *rdx = static_cast<uint64_t>(dividend % d) & kLow32;
            break;
        }
        default: {
            if (!divisor)
                return DivideError(context, false);
            bool negativeDividend = *rdx & kSign64;
            bool negativeQuotient = negativeDividend != bool(divisor & kSign64);
            uint64_t high = *rdx, low = *rax;
            if (negativeDividend)
                Negate128(&low, &high);
            uint64_t magnitude = Magnitude(divisor);
            if (high >= magnitude)
                return DivideError(context, true);
            uint64_t quotient, remainder;
            if (high == 0) {
                quotient = low / magnitude;
                remainder = low % magnitude;
            } else {
                Divide128(high, low, magnitude, &quotient, &remainder);
            }
            if (quotient > (negativeQuotient ? kSign64 : kSign64 - 1))
                return DivideError(context, true);
            *rax = negativeQuotient ? 0 - quotient : quotient;
            *rdx = negativeDividend ? 0 - remainder : remainder;
            break;
        }
    }
    return kCpuStatusDone;
}

namespace {

// Register `reg` receives Ev times the immediate, or times itself.
CpuStatus ImulGvEv(CpuContext* context, bool byImmediate) {
    uint64_t factor;
    CpuStatus status = CpuReadOperand(context, context->operandSize, &factor);
    if (status)
        return status;
    uint64_t& destination = context->gpr[context->reg];
    return CpuAluImulTwoOperand(context, &destination, factor,
                                byImmediate ? context->immediate : destination,
                                context->operandSize);
}

}  // namespace

// IMUL Gv,Ev,Iz and IMUL Gv,Ev,Ib.
CpuStatus CpuOpImulGvEvImm(CpuContext* context) {
    return ImulGvEv(context, true);
}

CpuStatus CpuOpImulGvEv(CpuContext* context) {
    return ImulGvEv(context, false);
}

CpuStatus CpuOpGroup3Eb(CpuContext* context) {
    return Group3(context, 1);
}

CpuStatus CpuOpGroup3Ev(CpuContext* context) {
    return Group3(context, context->operandSize);
}
