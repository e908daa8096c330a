// AND, OR, XOR and TEST: the primitives and the rows in their forms.
#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/alu_forms.h"
#include "cpu/integer/logic_ops.h"

namespace {

template <typename Operation>
CpuStatus Logic(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                bool store) {
    return CpuByWidth(width, [&](auto zero) {
        using T = decltype(zero);
        T result = Operation::Apply(context, CpuLoadValue<T>(destination), static_cast<T>(source));
        if (store)
            CpuStoreResult(context, destination, result);
        return kCpuStatusDone;
    });
}

}  // namespace

CpuStatus CpuAluAnd(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                    bool store) {
    return Logic<CpuAndOperation>(context, destination, source, width, store);
}

CpuStatus CpuAluOr(CpuContext* context, void* destination, uint64_t source, uint8_t width) {
    return Logic<CpuOrOperation>(context, destination, source, width, true);
}

CpuStatus CpuAluXor(CpuContext* context, void* destination, uint64_t source, uint8_t width) {
    return Logic<CpuXorOperation>(context, destination, source, width, true);
}

CpuStatus CpuOpAndEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuAndOperation>(context);
}
CpuStatus CpuOpAndEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuAndOperation>(context);
}
CpuStatus CpuOpAndGbEb(CpuContext* context) {
    return CpuFormGbEb<CpuAndOperation>(context);
}
CpuStatus CpuOpAndGvEv(CpuContext* context) {
    return CpuFormGvEv<CpuAndOperation>(context);
}
CpuStatus CpuOpAndAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuAndOperation>(context);
}
CpuStatus CpuOpAndRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuAndOperation>(context);
}

CpuStatus CpuOpOrEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuOrOperation>(context);
}
CpuStatus CpuOpOrEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuOrOperation>(context);
}
CpuStatus CpuOpOrGbEb(CpuContext* context) {
    return CpuFormGbEb<CpuOrOperation>(context);
}
CpuStatus CpuOpOrGvEv(CpuContext* context) {
    return CpuFormGvEv<CpuOrOperation>(context);
}
CpuStatus CpuOpOrAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuOrOperation>(context);
}
CpuStatus CpuOpOrRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuOrOperation>(context);
}

CpuStatus CpuOpXorEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuXorOperation>(context);
}
CpuStatus CpuOpXorEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuXorOperation>(context);
}
CpuStatus CpuOpXorGbEb(CpuContext* context) {
    return CpuFormGbEb<CpuXorOperation>(context);
}
CpuStatus CpuOpXorGvEv(CpuContext* context) {
    return CpuFormGvEv<CpuXorOperation>(context);
}
CpuStatus CpuOpXorAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuXorOperation>(context);
}
CpuStatus CpuOpXorRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuXorOperation>(context);
}

CpuStatus CpuOpTestEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuTestOperation>(context);
}
CpuStatus CpuOpTestEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuTestOperation>(context);
}
CpuStatus CpuOpTestAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuTestOperation>(context);
}
CpuStatus CpuOpTestRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuTestOperation>(context);
}
