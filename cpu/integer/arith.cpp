// Addition and subtraction: the primitives, the ADD, ADC, SUB, SBB and CMP
// rows in their six forms, group 1 (the eight operations with an immediate),
// INC/DEC of a register and group 4 (INC/DEC of a byte).
#include <array>

#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/alu_forms.h"
#include "cpu/integer/arith_ops.h"
#include "cpu/integer/logic_ops.h"

namespace {

constexpr uint8_t MakeParity(unsigned value) {
    unsigned bits = 0;
    for (; value; value >>= 1)
        bits += value & 1;
    return bits % 2 ? 0 : static_cast<uint8_t>(kCpuFlagPf);
}

// INC and DEC r: rows 40-4F outside 64-bit mode (REX prefixes there), at the
// legacy width, CF kept.
template <typename T>
[[gnu::always_inline]] inline CpuStatus StepRegisterAt(CpuContext* context, uint64_t* slot,
                                                       bool increment) {
    T value = CpuLoadValue<T>(slot);
    value = increment ? CpuAddValues<T>(context, value, 1, false, false)
                      : CpuSubValues<T>(context, value, 1, false, false);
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
            return CpuFormEvWith<CpuAddOperation, T>(context, source);
        case 1:
            return CpuFormEvWith<CpuOrOperation, T>(context, source);
        case 2:
            return CpuFormEvWith<CpuAdcOperation, T>(context, source);
        case 3:
            return CpuFormEvWith<CpuSbbOperation, T>(context, source);
        case 4:
            return CpuFormEvWith<CpuAndOperation, T>(context, source);
        case 5:
            return CpuFormEvWith<CpuSubOperation, T>(context, source);
        case 6:
            return CpuFormEvWith<CpuXorOperation, T>(context, source);
        default:
            if (context->prefixes & kCpuPrefixLock)
                return kCpuStatusInvalidOpcode;
            return CpuFormEvWith<CpuCmpOperation, T>(context, source);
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
    *destination = CpuAddValues<uint8_t>(context, *destination, source, withCarry, updateCf);
    return kCpuStatusDone;
}

CpuStatus CpuAluAdd(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                    bool withCarry, bool updateCf) {
    return CpuByWidth(width, [&](auto zero) {
        using T = decltype(zero);
        T sum = CpuAddValues(context, CpuLoadValue<T>(destination), static_cast<T>(source),
                             withCarry, updateCf);
        CpuStoreResult(context, destination, sum);
        return kCpuStatusDone;
    });
}

CpuStatus CpuAluSub(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                    bool withBorrow, bool updateCf, bool store) {
    return CpuByWidth(width, [&](auto zero) {
        using T = decltype(zero);
        T difference = CpuSubValues(context, CpuLoadValue<T>(destination), static_cast<T>(source),
                                    withBorrow, updateCf);
        if (store)
            CpuStoreResult(context, destination, difference);
        return kCpuStatusDone;
    });
}

CpuStatus CpuOpAddEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuAddOperation>(context);
}
CpuStatus CpuOpAddEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuAddOperation>(context);
}
CpuStatus CpuOpAddGbEb(CpuContext* context) {
    return CpuFormGbEb<CpuAddOperation>(context);
}
CpuStatus CpuOpAddGvEv(CpuContext* context) {
    return CpuFormGvEv<CpuAddOperation>(context);
}
CpuStatus CpuOpAddAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuAddOperation>(context);
}
CpuStatus CpuOpAddRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuAddOperation>(context);
}

CpuStatus CpuOpAdcEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuAdcOperation>(context);
}
CpuStatus CpuOpAdcEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuAdcOperation>(context);
}
CpuStatus CpuOpAdcGbEb(CpuContext* context) {
    return CpuFormGbEb<CpuAdcOperation>(context);
}
CpuStatus CpuOpAdcGvEv(CpuContext* context) {
    return CpuFormGvEv<CpuAdcOperation>(context);
}
CpuStatus CpuOpAdcAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuAdcOperation>(context);
}
CpuStatus CpuOpAdcRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuAdcOperation>(context);
}

CpuStatus CpuOpSbbEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuSbbOperation>(context);
}
CpuStatus CpuOpSbbEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuSbbOperation>(context);
}
CpuStatus CpuOpSbbGbEb(CpuContext* context) {
    return CpuFormGbEb<CpuSbbOperation>(context);
}
CpuStatus CpuOpSbbGvEv(CpuContext* context) {
    return CpuFormGvEv<CpuSbbOperation>(context);
}
CpuStatus CpuOpSbbAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuSbbOperation>(context);
}
CpuStatus CpuOpSbbRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuSbbOperation>(context);
}

CpuStatus CpuOpSubEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuSubOperation>(context);
}
CpuStatus CpuOpSubEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuSubOperation>(context);
}
CpuStatus CpuOpSubGbEb(CpuContext* context) {
    return CpuFormGbEb<CpuSubOperation>(context);
}
CpuStatus CpuOpSubGvEv(CpuContext* context) {
    return CpuFormGvEv<CpuSubOperation>(context);
}
CpuStatus CpuOpSubAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuSubOperation>(context);
}
CpuStatus CpuOpSubRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuSubOperation>(context);
}

CpuStatus CpuOpCmpEbGb(CpuContext* context) {
    return CpuFormEbGb<CpuCmpOperation>(context);
}
CpuStatus CpuOpCmpEvGv(CpuContext* context) {
    return CpuFormEvGv<CpuCmpOperation>(context);
}
CpuStatus CpuOpCmpGbEb(CpuContext* context) {
    return CpuFormGbEb<CpuCmpOperation>(context);
}
CpuStatus CpuOpCmpGvEv(CpuContext* context) {
    return CpuFormGvEv<CpuCmpOperation>(context);
}
CpuStatus CpuOpCmpAlIb(CpuContext* context) {
    return CpuFormAlIb<CpuCmpOperation>(context);
}
CpuStatus CpuOpCmpRaxIz(CpuContext* context) {
    return CpuFormRaxIz<CpuCmpOperation>(context);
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
        return operation == 0 ? CpuAddValues<uint8_t>(context, value, 1, false, false)
                              : CpuSubValues<uint8_t>(context, value, 1, false, false);
    });
}
