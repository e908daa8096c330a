// The forms of the x87 escapes that the escape table binds (load_store.cpp,
// control.cpp, arith.cpp, transcend.cpp). Each runs after the protocol's checks, memory access and
// record, and returns 0, an exception number 1-7 or a fault status.
#pragma once

#include "cpu/x87/x87.h"

// Loads, stores, constants and stack instructions.
CpuStatus FpuLoadReal32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadReal64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadReal80(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadInt16(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadInt32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadInt64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadBcd(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreReal32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopReal32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreReal64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopReal64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopReal80(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreInt16(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopInt16(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreTruncInt16(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreInt32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopInt32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreTruncInt32(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopInt64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreTruncInt64(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopBcd(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadRegister(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadOne(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadL2T(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadL2E(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadPi(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadLg2(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadLn2(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadZero(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreRegister(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopRegister(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStorePopRegisterQuietly(CpuContext* context, FpuOperand& operand);
CpuStatus FpuExchange(CpuContext* context, FpuOperand& operand);
CpuStatus FpuExchangeAlias(CpuContext* context, FpuOperand& operand);
CpuStatus FpuFree(CpuContext* context, FpuOperand& operand);
CpuStatus FpuFreePop(CpuContext* context, FpuOperand& operand);
CpuStatus FpuDecrementTop(CpuContext* context, FpuOperand& operand);
CpuStatus FpuIncrementTop(CpuContext* context, FpuOperand& operand);
CpuStatus FpuChangeSign(CpuContext* context, FpuOperand& operand);
CpuStatus FpuAbsolute(CpuContext* context, FpuOperand& operand);

// Control, environment and examination.
CpuStatus FpuStoreControl(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadControl(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreStatus(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreStatusAx(CpuContext* context, FpuOperand& operand);
CpuStatus FpuStoreEnvironment(CpuContext* context, FpuOperand& operand);
CpuStatus FpuLoadEnvironment(CpuContext* context, FpuOperand& operand);
CpuStatus FpuSaveState(CpuContext* context, FpuOperand& operand);
CpuStatus FpuRestoreState(CpuContext* context, FpuOperand& operand);
CpuStatus FpuClearExceptions(CpuContext* context, FpuOperand& operand);
CpuStatus FpuInitialise(CpuContext* context, FpuOperand& operand);
CpuStatus FpuNothing(CpuContext* context, FpuOperand& operand);
CpuStatus FpuTest(CpuContext* context, FpuOperand& operand);
CpuStatus FpuExamine(CpuContext* context, FpuOperand& operand);

// Arithmetic and compares. An operation of D (the destination) and S (the
// source); the compares compare ST(0) with the other operand.
enum class FpuOperation : uint8_t {
    Add,
    Multiply,
    Compare,
    Subtract,         // D - S
    SubtractReverse,  // S - D
    Divide,           // D / S
    DivideReverse,    // S / D
};
// Where D and S come from.
enum class FpuShape : uint8_t {
    Real32,      // D ST(0), S m32real
    Real64,      // D ST(0), S m64real
    Int16,       // D ST(0), S m16int
    Int32,       // D ST(0), S m32int
    Register,    // D ST(0), S ST(i)
    ToRegister,  // D ST(i), S ST(0) (a compare still compares ST(0) with ST(i))
};
// The four operations and the FCOM and FICOM families, popping `pops` times
// after writing.
CpuStatus FpuArithmetic(CpuContext* context, const FpuOperand& operand, FpuOperation operation,
                        FpuShape shape, unsigned pops);
template <FpuOperation kOperation, FpuShape kShape, unsigned kPops>
CpuStatus FpuArithmeticForm(CpuContext* context, FpuOperand& operand) {
    return FpuArithmetic(context, operand, kOperation, kShape, kPops);
}
CpuStatus FpuUnorderedCompare(CpuContext* context, FpuOperand& operand);          // FUCOM
CpuStatus FpuUnorderedComparePop(CpuContext* context, FpuOperand& operand);       // FUCOMP
CpuStatus FpuUnorderedComparePop2(CpuContext* context, FpuOperand& operand);      // FUCOMPP
CpuStatus FpuCompareFlags(CpuContext* context, FpuOperand& operand);              // FCOMI
CpuStatus FpuCompareFlagsPop(CpuContext* context, FpuOperand& operand);           // FCOMIP
CpuStatus FpuUnorderedCompareFlags(CpuContext* context, FpuOperand& operand);     // FUCOMI
CpuStatus FpuUnorderedCompareFlagsPop(CpuContext* context, FpuOperand& operand);  // FUCOMIP
// FCMOVcc: the condition on RFLAGS by the low two bits of reg (B, E, BE, U),
// negated for the DB forms.
CpuStatus FpuConditionalMove(CpuContext* context, const FpuOperand& operand, unsigned condition,
                             bool negated);
template <unsigned kCondition, bool kNegated>
CpuStatus FpuConditionalMoveForm(CpuContext* context, FpuOperand& operand) {
    return FpuConditionalMove(context, operand, kCondition, kNegated);
}

// D9 F0-FF but FDECSTP and FINCSTP (transcend.cpp).
CpuStatus FpuTwoToXMinusOne(CpuContext* context, FpuOperand& operand);    // F2XM1
CpuStatus FpuLogarithm(CpuContext* context, FpuOperand& operand);         // FYL2X
CpuStatus FpuTangent(CpuContext* context, FpuOperand& operand);           // FPTAN
CpuStatus FpuArcTangent(CpuContext* context, FpuOperand& operand);        // FPATAN
CpuStatus FpuExtract(CpuContext* context, FpuOperand& operand);           // FXTRACT
CpuStatus FpuRemainder(CpuContext* context, FpuOperand& operand);         // FPREM, FPREM1
CpuStatus FpuLogarithmPlusOne(CpuContext* context, FpuOperand& operand);  // FYL2XP1
CpuStatus FpuSquareRoot(CpuContext* context, FpuOperand& operand);        // FSQRT
CpuStatus FpuSineCosine(CpuContext* context, FpuOperand& operand);        // FSINCOS
CpuStatus FpuRoundToInteger(CpuContext* context, FpuOperand& operand);    // FRNDINT
CpuStatus FpuScale(CpuContext* context, FpuOperand& operand);             // FSCALE
CpuStatus FpuSine(CpuContext* context, FpuOperand& operand);              // FSIN
CpuStatus FpuCosine(CpuContext* context, FpuOperand& operand);            // FCOS
