// AND, OR, XOR and TEST as operations of the operand forms (alu_forms.h):
// PF, ZF and SF from the result; CF, AF and OF cleared.
#pragma once

#include "cpu/integer/alu.h"

template <typename T>
inline T CpuLogicResult(CpuContext* context, T result) {
    CpuSetArithmeticFlags(context, CpuResultFlags(result), false);
    return result;
}

struct CpuAndOperation {
    static constexpr bool kStores = true;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return CpuLogicResult<T>(context, a & b);
    }
};

struct CpuTestOperation {
    static constexpr bool kStores = false;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return CpuLogicResult<T>(context, a & b);
    }
};

struct CpuOrOperation {
    static constexpr bool kStores = true;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return CpuLogicResult<T>(context, a | b);
    }
};

struct CpuXorOperation {
    static constexpr bool kStores = true;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return CpuLogicResult<T>(context, a ^ b);
    }
};
