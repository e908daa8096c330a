// The eight x87 escapes: each ModRM form of D8-DF as data (what the protocol
// checks, reads or probes and records, and the form that then runs), and the
// protocol, written once: #UD, #NM, a pending #MF, the memory access, the
// record, the operation.
#include <array>

#include "cpu/core/memory.h"
#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/segments.h"
#include "cpu/x87/forms.h"

namespace {

constexpr FpuForm kUndefined{};

// Register forms that check and record; the control forms that do neither.
constexpr FpuForm Reg(FpuFormHandler run) {
    return {run, kFpuChecks | kFpuRecord, 0};
}
constexpr FpuForm Control(FpuFormHandler run, uint8_t protocol = 0, uint8_t size = 0) {
    return {run, protocol, size};
}
constexpr FpuForm Load(FpuFormHandler run, uint8_t size) {
    return {run, kFpuChecks | kFpuRead | kFpuRecord, size};
}
constexpr FpuForm Store(FpuFormHandler run, uint8_t size) {
    return {run, kFpuChecks | kFpuProbe | kFpuRecord, size};
}
// FCOMI and its kin record the data pointer of the decode state as well.
constexpr FpuForm RegWithData(FpuFormHandler run) {
    return {run, kFpuChecks | kFpuRecord | kFpuRecordBoth, 0};
}
// The DD forms with a double or 64-bit integer record FOP, FCS and FIP
// before their memory access, so a fault leaves those updated.
constexpr FpuForm Early(FpuForm form) {
    form.protocol |= kFpuEarlyRecord;
    return form;
}

using Group = std::array<FpuForm, 8>;  // the register forms of one reg, by rm

constexpr Group All(FpuForm form) {
    return {form, form, form, form, form, form, form, form};
}
constexpr Group kNone = All(kUndefined);

constexpr FpuEscapeForms Escape(const std::array<FpuForm, 8>& memory,
                                const std::array<Group, 8>& groups) {
    FpuEscapeForms forms{};
    for (unsigned reg = 0; reg < 8; ++reg) {
        forms.memory[reg] = memory[reg];
        for (unsigned rm = 0; rm < 8; ++rm)
            forms.registers[reg * 8 + rm] = groups[reg][rm];
    }
    return forms;
}

using O = FpuOperation;
using S = FpuShape;

// The operation of each reg, in the order of the forms that write ST(0);
// reg 3 pops once more than reg 2.
template <FpuShape kShape, unsigned kPops>
constexpr FpuFormHandler Arithmetic(unsigned reg) {
    switch (reg) {
        case 0:
            return FpuArithmeticForm<O::Add, kShape, kPops>;
        case 1:
            return FpuArithmeticForm<O::Multiply, kShape, kPops>;
        case 2:
            return FpuArithmeticForm<O::Compare, kShape, kPops>;
        case 3:
            return FpuArithmeticForm<O::Compare, kShape, kPops + 1>;
        case 4:
            return FpuArithmeticForm<O::Subtract, kShape, kPops>;
        case 5:
            return FpuArithmeticForm<O::SubtractReverse, kShape, kPops>;
        case 6:
            return FpuArithmeticForm<O::Divide, kShape, kPops>;
        default:
            return FpuArithmeticForm<O::DivideReverse, kShape, kPops>;
    }
}

// The forms that write ST(i) swap the plain and reversed operations (DC E0+i
// is FSUBR ST(i), ST(0)).
constexpr unsigned ToRegisterReg(unsigned reg) {
    return reg < 4 ? reg : reg ^ 1;
}

template <FpuShape kShape>
constexpr std::array<FpuForm, 8> ArithmeticMemory(uint8_t size) {
    std::array<FpuForm, 8> forms{};
    for (unsigned reg = 0; reg < 8; ++reg)
        forms[reg] = Load(Arithmetic<kShape, 0>(reg), size);
    return forms;
}

template <FpuShape kShape, unsigned kPops>
constexpr std::array<Group, 8> ArithmeticRegisters() {
    std::array<Group, 8> groups{};
    for (unsigned reg = 0; reg < 8; ++reg) {
        unsigned operation = kShape == S::ToRegister ? ToRegisterReg(reg) : reg;
        groups[reg] = All(Reg(Arithmetic<kShape, kPops>(operation)));
    }
    return groups;
}

constexpr FpuEscapeForms kD8 =
    Escape(ArithmeticMemory<S::Real32>(4), ArithmeticRegisters<S::Register, 0>());

constexpr FpuEscapeForms kDC =
    Escape(ArithmeticMemory<S::Real64>(8), ArithmeticRegisters<S::ToRegister, 0>());

// DE: every register form pops; reg 3 is FCOMPP (rm 1 only).
constexpr std::array<Group, 8> DeRegisters() {
    std::array<Group, 8> groups = ArithmeticRegisters<S::ToRegister, 1>();
    groups[3] = kNone;
    groups[3][1] = Reg(Arithmetic<S::ToRegister, 1>(3));
    return groups;
}
constexpr FpuEscapeForms kDE = Escape(ArithmeticMemory<S::Int16>(2), DeRegisters());

template <bool kNegated>
constexpr Group Move(unsigned condition) {
    switch (condition) {
        case 0:
            return All(Reg(FpuConditionalMoveForm<0, kNegated>));
        case 1:
            return All(Reg(FpuConditionalMoveForm<1, kNegated>));
        case 2:
            return All(Reg(FpuConditionalMoveForm<2, kNegated>));
        default:
            return All(Reg(FpuConditionalMoveForm<3, kNegated>));
    }
}

constexpr FpuEscapeForms kDA = Escape(ArithmeticMemory<S::Int32>(4),
                                      {Move<false>(0),
                                       Move<false>(1),
                                       Move<false>(2),
                                       Move<false>(3),
                                       kNone,
                                       {kUndefined, Reg(FpuUnorderedComparePop2), kUndefined,
                                        kUndefined, kUndefined, kUndefined, kUndefined, kUndefined},
                                       kNone,
                                       kNone});

constexpr FpuEscapeForms kD9 = Escape(
    {Load(FpuLoadReal32, 4), kUndefined, Store(FpuStoreReal32, 4), Store(FpuStorePopReal32, 4),
     Control(FpuLoadEnvironment, kFpuChecks | kFpuRead | kFpuImage),
     Control(FpuLoadControl, kFpuChecks | kFpuRead, 2), Control(FpuStoreEnvironment),
     Control(FpuStoreControl)},
    {All(Reg(FpuLoadRegister)),
     All(Reg(FpuExchange)),
     {Reg(FpuNothing), kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,
      kUndefined},
     All(Reg(FpuStorePopRegisterQuietly)),
     {Reg(FpuChangeSign), Reg(FpuAbsolute), kUndefined, kUndefined, Reg(FpuTest), Reg(FpuExamine),
      kUndefined, kUndefined},
     {Reg(FpuLoadOne), Reg(FpuLoadL2T), Reg(FpuLoadL2E), Reg(FpuLoadPi), Reg(FpuLoadLg2),
      Reg(FpuLoadLn2), Reg(FpuLoadZero), kUndefined},
     {Reg(FpuTwoToXMinusOne), Reg(FpuLogarithm), Reg(FpuTangent), Reg(FpuArcTangent),
      Reg(FpuExtract), Reg(FpuRemainder), Reg(FpuDecrementTop), Reg(FpuIncrementTop)},
     {Reg(FpuRemainder), Reg(FpuLogarithmPlusOne), Reg(FpuSquareRoot), Reg(FpuSineCosine),
      Reg(FpuRoundToInteger), Reg(FpuScale), Reg(FpuSine), Reg(FpuCosine)}});

constexpr FpuEscapeForms kDB =
    Escape({Load(FpuLoadInt32, 4), Store(FpuStoreTruncInt32, 4), Store(FpuStoreInt32, 4),
            Store(FpuStorePopInt32, 4), kUndefined, Load(FpuLoadReal80, 10), kUndefined,
            Store(FpuStorePopReal80, 10)},
           {Move<true>(0),
            Move<true>(1),
            Move<true>(2),
            Move<true>(3),
            {Control(FpuNothing), Control(FpuNothing), Control(FpuClearExceptions),
             Control(FpuInitialise), Control(FpuNothing), kUndefined, kUndefined, kUndefined},
            All(RegWithData(FpuUnorderedCompareFlags)),
            All(RegWithData(FpuCompareFlags)),
            kNone});

constexpr FpuEscapeForms kDD =
    Escape({Early(Load(FpuLoadReal64, 8)), Early(Store(FpuStoreTruncInt64, 8)),
            Early(Store(FpuStoreReal64, 8)), Early(Store(FpuStorePopReal64, 8)),
            Control(FpuRestoreState, kFpuChecks | kFpuRead | kFpuState), kUndefined,
            Control(FpuSaveState), Control(FpuStoreStatus)},
           {All(Reg(FpuFree)), All(Reg(FpuExchangeAlias)), All(Reg(FpuStoreRegister)),
            All(Reg(FpuStorePopRegister)), All(Reg(FpuUnorderedCompare)),
            All(Reg(FpuUnorderedComparePop)), kNone, kNone});

constexpr FpuEscapeForms kDF =
    Escape({Load(FpuLoadInt16, 2), Store(FpuStoreTruncInt16, 2), Store(FpuStoreInt16, 2),
            Store(FpuStorePopInt16, 2), Load(FpuLoadBcd, 10), Load(FpuLoadInt64, 8),
            Store(FpuStorePopBcd, 10), Store(FpuStorePopInt64, 8)},
           {All(Reg(FpuFreePop)),
            All(Reg(FpuExchangeAlias)),
            All(Reg(FpuStorePopRegister)),
            All(Reg(FpuStorePopRegister)),
            {Control(FpuStoreStatusAx), kUndefined, kUndefined, kUndefined, kUndefined, kUndefined,
             kUndefined, kUndefined},
            All(RegWithData(FpuUnorderedCompareFlagsPop)),
            All(RegWithData(FpuCompareFlagsPop)),
            kNone});

uint32_t OperandSize(const CpuContext* context, const FpuForm& form) {
    bool small = context->operandSize == 2;
    if (form.protocol & kFpuImage)
        return small ? 14 : 28;
    if (form.protocol & kFpuState)
        return small ? 94 : 108;
    return form.size;
}

}  // namespace

CpuStatus FpuRunEscape(CpuContext* context, const FpuEscapeForms& forms) {
    bool memory = context->rm == kCpuRmMemory;
    unsigned reg = context->reg & 7;  // REX.R does not extend an escape's reg
    const FpuForm& form = memory ? forms.memory[reg] : forms.registers[reg * 8 + (context->rm & 7)];
    if (!form.run)
        return kCpuStatusInvalidOpcode;
    if (form.protocol & kFpuChecks) {
        // The machine sets CR0.TS at every time slice: nothing may change
        // before this answer.
        if (context->cr[0] & (kCpuCr0Em | kCpuCr0Ts))
            return kCpuStatusNoMathUnit;
        if (context->fpuStatus & ~context->fpuControl & 0x3F)
            return kCpuStatusMathFault;
    }
    FpuOperand operand;
    operand.i = context->rm & 7;
    operand.size = OperandSize(context, form);
    if (form.protocol & kFpuEarlyRecord)
        FpuRecordLastInstruction(context, kFpuRecordInstruction, 0, 0);
    CpuStatus status = kCpuStatusDone;
    if (form.protocol & kFpuRead) {
        // The exact copy of a load keeps 16 bytes, of which only the operand's count.
        std::memset(operand.bytes, 0, 16);
        status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8,
                               operand.size, operand.bytes, 0, 0);
    } else if (form.protocol & kFpuProbe) {
        status =
            CpuProbeMemory(context, context->segment, &context->effectiveAddress, 8, operand.size);
    }
    if (status)
        return status;
    if (form.protocol & kFpuRecord) {
        bool data = memory || (form.protocol & kFpuRecordBoth);
        FpuRecordLastInstruction(
            context, data ? kFpuRecordInstruction | kFpuRecordData : kFpuRecordInstruction,
            context->segment, context->effectiveAddress);
    }
    return form.run(context, operand);
}

CpuStatus FpuEscapeD8(CpuContext* context) {
    return FpuRunEscape(context, kD8);
}

CpuStatus FpuEscapeD9(CpuContext* context) {
    return FpuRunEscape(context, kD9);
}

CpuStatus FpuEscapeDA(CpuContext* context) {
    return FpuRunEscape(context, kDA);
}

CpuStatus FpuEscapeDB(CpuContext* context) {
    return FpuRunEscape(context, kDB);
}

CpuStatus FpuEscapeDC(CpuContext* context) {
    return FpuRunEscape(context, kDC);
}

CpuStatus FpuEscapeDD(CpuContext* context) {
    return FpuRunEscape(context, kDD);
}

CpuStatus FpuEscapeDE(CpuContext* context) {
    return FpuRunEscape(context, kDE);
}

CpuStatus FpuEscapeDF(CpuContext* context) {
    return FpuRunEscape(context, kDF);
}
