// AND, OR and XOR: the primitives and the rows in their six forms.
#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/alu_forms.h"

namespace {

// PF, ZF and SF from the result; CF, AF and OF cleared.
template <typename T>
T LogicResult(CpuContext* context, T result) {
    CpuSetArithmeticFlags(context, CpuResultFlags(result), false);
    return result;
}

struct AndOp {
    static constexpr bool kStores = true;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return LogicResult<T>(context, a & b);
    }
};

struct OrOp {
    static constexpr bool kStores = true;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return LogicResult<T>(context, a | b);
    }
};

struct XorOp {
    static constexpr bool kStores = true;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return LogicResult<T>(context, a ^ b);
    }
};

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
    return Logic<AndOp>(context, destination, source, width, store);
}

CpuStatus CpuAluOr(CpuContext* context, void* destination, uint64_t source, uint8_t width) {
    return Logic<OrOp>(context, destination, source, width, true);
}

CpuStatus CpuAluXor(CpuContext* context, void* destination, uint64_t source, uint8_t width) {
    return Logic<XorOp>(context, destination, source, width, true);
}

CpuStatus CpuOpAndEbGb(CpuContext* context) {
    return CpuFormEbGb<AndOp>(context);
}
CpuStatus CpuOpAndEvGv(CpuContext* context) {
    return CpuFormEvGv<AndOp>(context);
}
CpuStatus CpuOpAndGbEb(CpuContext* context) {
    return CpuFormGbEb<AndOp>(context);
}
CpuStatus CpuOpAndGvEv(CpuContext* context) {
    return CpuFormGvEv<AndOp>(context);
}
CpuStatus CpuOpAndAlIb(CpuContext* context) {
    return CpuFormAlIb<AndOp>(context);
}
CpuStatus CpuOpAndRaxIz(CpuContext* context) {
    return CpuFormRaxIz<AndOp>(context);
}

CpuStatus CpuOpOrEbGb(CpuContext* context) {
    return CpuFormEbGb<OrOp>(context);
}
CpuStatus CpuOpOrEvGv(CpuContext* context) {
    return CpuFormEvGv<OrOp>(context);
}
CpuStatus CpuOpOrGbEb(CpuContext* context) {
    return CpuFormGbEb<OrOp>(context);
}
CpuStatus CpuOpOrGvEv(CpuContext* context) {
    return CpuFormGvEv<OrOp>(context);
}
CpuStatus CpuOpOrAlIb(CpuContext* context) {
    return CpuFormAlIb<OrOp>(context);
}
CpuStatus CpuOpOrRaxIz(CpuContext* context) {
    return CpuFormRaxIz<OrOp>(context);
}

CpuStatus CpuOpXorEbGb(CpuContext* context) {
    return CpuFormEbGb<XorOp>(context);
}
CpuStatus CpuOpXorEvGv(CpuContext* context) {
    return CpuFormEvGv<XorOp>(context);
}
CpuStatus CpuOpXorGbEb(CpuContext* context) {
    return CpuFormGbEb<XorOp>(context);
}
CpuStatus CpuOpXorGvEv(CpuContext* context) {
    return CpuFormGvEv<XorOp>(context);
}
CpuStatus CpuOpXorAlIb(CpuContext* context) {
    return CpuFormAlIb<XorOp>(context);
}
CpuStatus CpuOpXorRaxIz(CpuContext* context) {
    return CpuFormRaxIz<XorOp>(context);
}
