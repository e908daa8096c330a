// The eight x87 escapes: each ModRM form of D8-DF as data (what the protocol
// checks, reads or probes and records, and the form that then runs), and the
// protocol, written once: #UD, #NM, a pending #MF, the memory access, the
// record, the operation. The arithmetic, compare and transcendental forms
// still answer #UD.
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

constexpr std::array<FpuForm, 8> kNoMemory = {kUndefined, kUndefined, kUndefined, kUndefined,
                                              kUndefined, kUndefined, kUndefined, kUndefined};
constexpr FpuEscapeForms kUndefinedEscape =
    Escape(kNoMemory, {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone});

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
     {kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, kUndefined, Reg(FpuDecrementTop),
      Reg(FpuIncrementTop)},
     kNone});

constexpr FpuEscapeForms kDB =
    Escape({Load(FpuLoadInt32, 4), Store(FpuStoreTruncInt32, 4), Store(FpuStoreInt32, 4),
            Store(FpuStorePopInt32, 4), kUndefined, Load(FpuLoadReal80, 10), kUndefined,
            Store(FpuStorePopReal80, 10)},
           {kNone,
            kNone,
            kNone,
            kNone,
            {Control(FpuNothing), Control(FpuNothing), Control(FpuClearExceptions),
             Control(FpuInitialise), Control(FpuNothing), kUndefined, kUndefined, kUndefined},
            kNone,
            kNone,
            kNone});

constexpr FpuEscapeForms kDD =
    Escape({Early(Load(FpuLoadReal64, 8)), Early(Store(FpuStoreTruncInt64, 8)),
            Early(Store(FpuStoreReal64, 8)), Early(Store(FpuStorePopReal64, 8)),
            Control(FpuRestoreState, kFpuChecks | kFpuRead | kFpuState), kUndefined,
            Control(FpuSaveState), Control(FpuStoreStatus)},
           {All(Reg(FpuFree)), All(Reg(FpuExchangeAlias)), All(Reg(FpuStoreRegister)),
            All(Reg(FpuStorePopRegister)), kNone, kNone, kNone, kNone});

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
            kNone,
            kNone,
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
        FpuRecordLastInstruction(
            context, memory ? kFpuRecordInstruction | kFpuRecordData : kFpuRecordInstruction,
            context->segment, context->effectiveAddress);
    }
    return form.run(context, operand);
}

CpuStatus FpuEscapeD8(CpuContext* context) {
    return FpuRunEscape(context, kUndefinedEscape);
}

CpuStatus FpuEscapeD9(CpuContext* context) {
    return FpuRunEscape(context, kD9);
}

CpuStatus FpuEscapeDA(CpuContext* context) {
    return FpuRunEscape(context, kUndefinedEscape);
}

CpuStatus FpuEscapeDB(CpuContext* context) {
    return FpuRunEscape(context, kDB);
}

CpuStatus FpuEscapeDC(CpuContext* context) {
    return FpuRunEscape(context, kUndefinedEscape);
}

CpuStatus FpuEscapeDD(CpuContext* context) {
    return FpuRunEscape(context, kDD);
}

CpuStatus FpuEscapeDE(CpuContext* context) {
    return FpuRunEscape(context, kUndefinedEscape);
}

CpuStatus FpuEscapeDF(CpuContext* context) {
    return FpuRunEscape(context, kDF);
}
