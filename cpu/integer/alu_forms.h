// The six operand forms of the eight arithmetic and logic rows (Eb,Gb;
// Ev,Gv; Gb,Eb; Gv,Ev; AL,Ib; rAX,Iz), and Ev with any source, over an
// operation that sets RFLAGS and returns the result:
//   struct Operation {
//       static constexpr bool kStores;  // false for CMP and TEST: flags only
//       template <typename T> static T Apply(CpuContext*, T destination, T source);
//   };
// A memory destination goes through the read-modify-write path with its
// direct write-back; CMP only reads.
#pragma once

#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"

// Destination Ev, any source (a register, or the immediate of group 1).
template <typename Operation, typename T>
inline CpuStatus CpuFormEvWith(CpuContext* context, T source) {
    if constexpr (!Operation::kStores) {
        uint64_t destination;
        CpuStatus status = CpuReadOperand(context, sizeof(T), &destination);
        if (status)
            return status;
        Operation::Apply(context, static_cast<T>(destination), source);
        return kCpuStatusDone;
    } else {
        return CpuModifyOperand(context, sizeof(T), [context, source](uint64_t old) -> uint64_t {
            return Operation::Apply(context, static_cast<T>(old), source);
        });
    }
}

template <typename Operation, typename T>
inline CpuStatus CpuFormEvGvAt(CpuContext* context) {
    return CpuFormEvWith<Operation, T>(
        context, static_cast<T>(CpuGetRegister(context, context->reg, sizeof(T))));
}

template <typename Operation, typename T>
inline CpuStatus CpuFormGvEvAt(CpuContext* context) {
    uint64_t source;
    CpuStatus status = CpuReadOperand(context, sizeof(T), &source);
    if (status)
        return status;
    T destination = static_cast<T>(CpuGetRegister(context, context->reg, sizeof(T)));
    T result = Operation::Apply(context, destination, static_cast<T>(source));
    if constexpr (Operation::kStores)
        CpuSetRegisterResult(context, context->reg, sizeof(T), result);
    return kCpuStatusDone;
}

template <typename Operation, typename T>
inline CpuStatus CpuFormAccumulatorAt(CpuContext* context) {
    T result = Operation::Apply(context, static_cast<T>(context->gpr[kCpuRax]),
                                static_cast<T>(context->immediate));
    if constexpr (Operation::kStores)
        CpuSetRegisterResult(context, kCpuRax, sizeof(T), result);
    return kCpuStatusDone;
}

template <typename Operation>
inline CpuStatus CpuFormEbGb(CpuContext* context) {
    return CpuFormEvGvAt<Operation, uint8_t>(context);
}

template <typename Operation>
inline CpuStatus CpuFormGbEb(CpuContext* context) {
    return CpuFormGvEvAt<Operation, uint8_t>(context);
}

template <typename Operation>
inline CpuStatus CpuFormAlIb(CpuContext* context) {
    return CpuFormAccumulatorAt<Operation, uint8_t>(context);
}

template <typename Operation>
inline CpuStatus CpuFormEvGv(CpuContext* context) {
    return CpuByWidth(context->operandSize, [context](auto zero) {
        return CpuFormEvGvAt<Operation, decltype(zero)>(context);
    });
}

template <typename Operation>
inline CpuStatus CpuFormGvEv(CpuContext* context) {
    return CpuByWidth(context->operandSize, [context](auto zero) {
        return CpuFormGvEvAt<Operation, decltype(zero)>(context);
    });
}

template <typename Operation>
inline CpuStatus CpuFormRaxIz(CpuContext* context) {
    return CpuByWidth(context->operandSize, [context](auto zero) {
        return CpuFormAccumulatorAt<Operation, decltype(zero)>(context);
    });
}
