// Addition and subtraction: the primitives, the ADD, ADC, SUB, SBB and CMP
// rows in their six forms, group 1 (the eight operations with an immediate),
// INC/DEC of a register and group 4 (INC/DEC of a byte).
#include <array>

#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/alu_forms.h"
#include "cpu/integer/logic_ops.h"

namespace {

constexpr uint8_t MakeParity(unsigned value) {
    unsigned bits = 0;
    for (; value; value >>= 1)
        bits += value & 1;
    return bits % 2 ? 0 : static_cast<uint8_t>(kCpuFlagPf);
}

template <typename T>
constexpr bool TopBit(T value) {
    return (value >> (sizeof(T) * 8 - 1)) & 1;
}

template <typename T>
[[gnu::always_inline]] inline T Add(CpuContext* context, T a, T b, bool withCarry, bool updateCf) {
    T carry = withCarry ? static_cast<T>(context->rflags & kCpuFlagCf) : 0;
    T sum = static_cast<T>(a + b + carry);
    bool cf = updateCf ? (carry ? sum <= a : sum < a) : (context->rflags & kCpuFlagCf);
    auto low = static_cast<uint8_t>(CpuResultFlags(sum) | ((a ^ b ^ sum) & kCpuFlagAf) | cf);
    CpuSetArithmeticFlags(context, low, TopBit(static_cast<T>(~(a ^ b) & (a ^ sum))));
    return sum;
}

template <typename T>
[[gnu::always_inline]] inline T Sub(CpuContext* context, T a, T b, bool withBorrow, bool updateCf) {
    T borrow = withBorrow ? static_cast<T>(context->rflags & kCpuFlagCf) : 0;
    T difference = static_cast<T>(a - b - borrow);
    bool cf =
        updateCf ? (borrow ? difference >= a : difference > a) : (context->rflags & kCpuFlagCf);
    auto low =
        static_cast<uint8_t>(CpuResultFlags(difference) | ((a ^ b ^ difference) & kCpuFlagAf) | cf);
    CpuSetArithmeticFlags(context, low, TopBit(static_cast<T>((a ^ b) & (a ^ difference))));
    return difference;
}

// The operations of the six forms: SUB, SBB and CMP subtract, ADC and SBB
// take CF in, CMP keeps only the flags.
template <bool kSubtract, bool kWithCarry, bool kStore>
struct ArithmeticOp {
    static constexpr bool kStores = kStore;
    template <typename T>
    static T Apply(CpuContext* context, T a, T b) {
        return kSubtract ? Sub(context, a, b, kWithCarry, true)
                         : Add(context, a, b, kWithCarry, true);
    }
};
using AddOp = ArithmeticOp<false, false, true>;
using AdcOp = ArithmeticOp<false, true, true>;
using SubOp = ArithmeticOp<true, false, true>;
using SbbOp = ArithmeticOp<true, true, true>;
using CmpOp = ArithmeticOp<true, false, false>;

// INC and DEC r: rows 40-4F outside 64-bit mode (REX prefixes there), at the
// legacy width, CF kept.
template <typename T>
[[gnu::always_inline]] inline CpuStatus StepRegisterAt(CpuContext* context, uint64_t* slot,
                                                       bool increment) {
    T value = CpuLoadValue<T>(slot);
    value = increment ? Add<T>(context, value, 1, false, false)
                      : Sub<T>(context, value, 1, false, false);
    CpuStoreResult(context, slot, value);
    return kCpuStatusDone;
}

// Inline: each row's handler folds its register and direction in.
[[gnu::always_inline]] inline CpuStatus StepRegister(CpuContext* context, unsigned n,
                                                     bool increment) {
    return CpuLegacyWidth(context) == 2
               ? StepRegisterAt<uint16_t>(context, &context->gpr[n], increment)
               : StepRegisterAt<uint32_t>(context, &context->gpr[n], increment);
}

// Group 1: the operation by ModRM.reg (REX.R dropped), the immediate as
// source; LOCK CMP is refused before anything is read.
template <typename T>
CpuStatus Group1(CpuContext* context) {
    T source = static_cast<T>(context->immediate);
    switch (context->reg & 7) {
        case 0:
            return CpuFormEvWith<AddOp, T>(context, source);
        case 1:
            return CpuFormEvWith<CpuOrOperation, T>(context, source);
        case 2:
            return CpuFormEvWith<AdcOp, T>(context, source);
        case 3:
            return CpuFormEvWith<SbbOp, T>(context, source);
        case 4:
            return CpuFormEvWith<CpuAndOperation, T>(context, source);
        case 5:
            return CpuFormEvWith<SubOp, T>(context, source);
        case 6:
            return CpuFormEvWith<CpuXorOperation, T>(context, source);
        default:
            if (context->prefixes & kCpuPrefixLock)
                return kCpuStatusInvalidOpcode;
            return CpuFormEvWith<CmpOp, T>(context, source);
    }
}

}  // namespace

constinit const std::array<uint8_t, 256> CpuParityTable = [] {
    std::array<uint8_t, 256> table{};
    for (unsigned i = 0; i < table.size(); ++i)
        table[i] = MakeParity(i);
    return table;
}();

CpuStatus CpuAluAdd8(CpuContext* context, uint8_t* destination, uint8_t source, bool withCarry,
                     bool updateCf) {
    *destination = Add<uint8_t>(context, *destination, source, withCarry, updateCf);
    return kCpuStatusDone;
}

CpuStatus CpuAluAdd(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                    bool withCarry, bool updateCf) {
    return CpuByWidth(width, [&](auto zero) {
        using T = decltype(zero);
        T sum =
            Add(context, CpuLoadValue<T>(destination), static_cast<T>(source), withCarry, updateCf);
        CpuStoreResult(context, destination, sum);
        return kCpuStatusDone;
    });
}

CpuStatus CpuAluSub(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                    bool withBorrow, bool updateCf, bool store) {
    return CpuByWidth(width, [&](auto zero) {
        using T = decltype(zero);
        T difference = Sub(context, CpuLoadValue<T>(destination), static_cast<T>(source),
                           withBorrow, updateCf);
        if (store)
            CpuStoreResult(context, destination, difference);
        return kCpuStatusDone;
    });
}

CpuStatus CpuOpAddEbGb(CpuContext* context) {
    return CpuFormEbGb<AddOp>(context);
}
CpuStatus CpuOpAddEvGv(CpuContext* context) {
    return CpuFormEvGv<AddOp>(context);
}
CpuStatus CpuOpAddGbEb(CpuContext* context) {
    return CpuFormGbEb<AddOp>(context);
}
CpuStatus CpuOpAddGvEv(CpuContext* context) {
    return CpuFormGvEv<AddOp>(context);
}
CpuStatus CpuOpAddAlIb(CpuContext* context) {
    return CpuFormAlIb<AddOp>(context);
}
CpuStatus CpuOpAddRaxIz(CpuContext* context) {
    return CpuFormRaxIz<AddOp>(context);
}

CpuStatus CpuOpAdcEbGb(CpuContext* context) {
    return CpuFormEbGb<AdcOp>(context);
}
CpuStatus CpuOpAdcEvGv(CpuContext* context) {
    return CpuFormEvGv<AdcOp>(context);
}
CpuStatus CpuOpAdcGbEb(CpuContext* context) {
    return CpuFormGbEb<AdcOp>(context);
}
CpuStatus CpuOpAdcGvEv(CpuContext* context) {
    return CpuFormGvEv<AdcOp>(context);
}
CpuStatus CpuOpAdcAlIb(CpuContext* context) {
    return CpuFormAlIb<AdcOp>(context);
}
CpuStatus CpuOpAdcRaxIz(CpuContext* context) {
    return CpuFormRaxIz<AdcOp>(context);
}

CpuStatus CpuOpSbbEbGb(CpuContext* context) {
    return CpuFormEbGb<SbbOp>(context);
}
CpuStatus CpuOpSbbEvGv(CpuContext* context) {
    return CpuFormEvGv<SbbOp>(context);
}
CpuStatus CpuOpSbbGbEb(CpuContext* context) {
    return CpuFormGbEb<SbbOp>(context);
}
CpuStatus CpuOpSbbGvEv(CpuContext* context) {
    return CpuFormGvEv<SbbOp>(context);
}
CpuStatus CpuOpSbbAlIb(CpuContext* context) {
    return CpuFormAlIb<SbbOp>(context);
}
CpuStatus CpuOpSbbRaxIz(CpuContext* context) {
    return CpuFormRaxIz<SbbOp>(context);
}

CpuStatus CpuOpSubEbGb(CpuContext* context) {
    return CpuFormEbGb<SubOp>(context);
}
CpuStatus CpuOpSubEvGv(CpuContext* context) {
    return CpuFormEvGv<SubOp>(context);
}
CpuStatus CpuOpSubGbEb(CpuContext* context) {
    return CpuFormGbEb<SubOp>(context);
}
CpuStatus CpuOpSubGvEv(CpuContext* context) {
    return CpuFormGvEv<SubOp>(context);
}
CpuStatus CpuOpSubAlIb(CpuContext* context) {
    return CpuFormAlIb<SubOp>(context);
}
CpuStatus CpuOpSubRaxIz(CpuContext* context) {
    return CpuFormRaxIz<SubOp>(context);
}

CpuStatus CpuOpCmpEbGb(CpuContext* context) {
    return CpuFormEbGb<CmpOp>(context);
}
CpuStatus CpuOpCmpEvGv(CpuContext* context) {
    return CpuFormEvGv<CmpOp>(context);
}
CpuStatus CpuOpCmpGbEb(CpuContext* context) {
    return CpuFormGbEb<CmpOp>(context);
}
CpuStatus CpuOpCmpGvEv(CpuContext* context) {
    return CpuFormGvEv<CmpOp>(context);
}
CpuStatus CpuOpCmpAlIb(CpuContext* context) {
    return CpuFormAlIb<CmpOp>(context);
}
CpuStatus CpuOpCmpRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CmpOp>(context);
}

CpuStatus CpuOpIncEax(CpuContext* context) {
    return StepRegister(context, kCpuRax, true);
}
CpuStatus CpuOpIncEcx(CpuContext* context) {
    return StepRegister(context, kCpuRcx, true);
}
CpuStatus CpuOpIncEdx(CpuContext* context) {
    return StepRegister(context, kCpuRdx, true);
}
CpuStatus CpuOpIncEbx(CpuContext* context) {
    return StepRegister(context, kCpuRbx, true);
}
CpuStatus CpuOpIncEsp(CpuContext* context) {
    return StepRegister(context, kCpuRsp, true);
}
CpuStatus CpuOpIncEbp(CpuContext* context) {
    return StepRegister(context, kCpuRbp, true);
}
CpuStatus CpuOpIncEsi(CpuContext* context) {
    return StepRegister(context, kCpuRsi, true);
}
CpuStatus CpuOpIncEdi(CpuContext* context) {
    return StepRegister(context, kCpuRdi, true);
}
CpuStatus CpuOpDecEax(CpuContext* context) {
    return StepRegister(context, kCpuRax, false);
}
CpuStatus CpuOpDecEcx(CpuContext* context) {
    return StepRegister(context, kCpuRcx, false);
}
CpuStatus CpuOpDecEdx(CpuContext* context) {
    return StepRegister(context, kCpuRdx, false);
}
CpuStatus CpuOpDecEbx(CpuContext* context) {
    return StepRegister(context, kCpuRbx, false);
}
CpuStatus CpuOpDecEsp(CpuContext* context) {
    return StepRegister(context, kCpuRsp, false);
}
CpuStatus CpuOpDecEbp(CpuContext* context) {
    return StepRegister(context, kCpuRbp, false);
}
CpuStatus CpuOpDecEsi(CpuContext* context) {
    return StepRegister(context, kCpuRsi, false);
}
CpuStatus CpuOpDecEdi(CpuContext* context) {
    return StepRegister(context, kCpuRdi, false);
}

CpuStatus CpuOpGroup1EbIb(CpuContext* context) {
    return Group1<uint8_t>(context);
}

CpuStatus CpuOpGroup1EbIb82(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    return Group1<uint8_t>(context);
}

CpuStatus CpuOpGroup1EvImm(CpuContext* context) {
    return CpuByWidth(context->operandSize,
                      [context](auto zero) { return Group1<decltype(zero)>(context); });
}

// INC and DEC of Eb; CF keeps its value.
CpuStatus CpuOpGroup4(CpuContext* context) {
    unsigned operation = context->reg & 7;
    if (operation > 1)
        return kCpuStatusInvalidOpcode;
    return CpuModifyOperand(context, 1, [context, operation](uint64_t old) -> uint64_t {
        auto value = static_cast<uint8_t>(old);
        return operation == 0 ? Add<uint8_t>(context, value, 1, false, false)
                              : Sub<uint8_t>(context, value, 1, false, false);
    });
}
