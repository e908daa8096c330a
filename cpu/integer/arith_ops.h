// Addition and subtraction with their flags, and ADD, ADC, SUB, SBB and CMP
// as operations of the operand forms (alu_forms.h), for the row handlers and
// the quick forms alike.
#pragma once

#include "cpu/integer/alu.h"

template <typename T>
constexpr bool CpuTopBit(T value) {
    return (value >> (sizeof(T) * 8 - 1)) & 1;
}

template <typename T>
[[gnu::always_inline]] inline T CpuAddValues(CpuContext* context, T a, T b, bool withCarry,
                                             bool updateCf) {
    T carry = withCarry ? static_cast<T>(context->rflags & kCpuFlagCf) : 0;
    T sum = static_cast<T>(a + b + carry);
    bool cf = updateCf ? (carry ? sum <= a : sum < a) : (context->rflags & kCpuFlagCf);
    auto low = static_cast<uint8_t>(CpuResultFlags(sum) | ((a ^ b ^ sum) & kCpuFlagAf) | cf);
    CpuSetArithmeticFlags(context, low, CpuTopBit(static_cast<T>(~(a ^ b) & (a ^ sum))));
    return sum;
}

template <typename T>
[[gnu::always_inline]] inline T CpuSubValues(CpuContext* context, T a, T b, bool withBorrow,
                                             bool updateCf) {
    T borrow = withBorrow ? static_cast<T>(context->rflags & kCpuFlagCf) : 0;
    T difference = static_cast<T>(a - b - borrow);
    bool cf =
        updateCf ? (borrow ? difference >= a : difference > a) : (context->rflags & kCpuFlagCf);
    auto low =
        static_cast<uint8_t>(CpuResultFlags(difference) | ((a ^ b ^ difference) & kCpuFlagAf) | cf);
    CpuSetArithmeticFlags(context, low, CpuTopBit(static_cast<T>((a ^ b) & (a ^ difference))));
    return difference;
}

// SUB, SBB and CMP subtract, ADC and SBB take CF in, CMP keeps only the flags.
template <bool kSubtract, bool kWithCarry, bool kStore>
struct CpuArithmeticOperation {
    static constexpr bool kStores = kStore;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return kSubtract ? CpuSubValues(context, a, b, kWithCarry, true)
                         : CpuAddValues(context, a, b, kWithCarry, true);
    }
};

using CpuAddOperation = CpuArithmeticOperation<false, false, true>;
using CpuAdcOperation = CpuArithmeticOperation<false, true, true>;
using CpuSubOperation = CpuArithmeticOperation<true, false, true>;
using CpuSbbOperation = CpuArithmeticOperation<true, true, true>;
using CpuCmpOperation = CpuArithmeticOperation<true, false, false>;

// INC and DEC: CF keeps its value; the second operand is unused.
template <bool kDecrement>
struct CpuStepOperation {
    static constexpr bool kStores = true;
    template <typename T>
    static T Apply(CpuContext* context, T a, T) {
        return kDecrement ? CpuSubValues<T>(context, a, 1, false, false)
                          : CpuAddValues<T>(context, a, 1, false, false);
    }
};
