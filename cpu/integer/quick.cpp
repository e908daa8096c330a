// The quick forms of the integer rows (cpu/core/quick.h): the eight
// arithmetic and logic operations in their register, memory and immediate
// forms, TEST, INC and DEC, MOV, MOVZX, LEA, the shifts and rotates by a
// constant, the short and near Jcc, JMP rel8 and LOOP; the MMX rows take
// their family's. Only instructions without prefixes in 32-bit protected
// mode and 64-bit mode have one, so the operand size is 4 and the byte
// registers 4-7 are AH-BH.
#include "cpu/core/quick.h"

#include "cpu/core/decode.h"
#include "cpu/core/memory.h"
#include "cpu/core/operands.h"
#include "cpu/core/quick_forms.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/arith_ops.h"
#include "cpu/integer/conditions.h"
#include "cpu/integer/logic_ops.h"

namespace {

using namespace cpuquick;

#if defined(__x86_64__)
// On an x86-64 host the status flags of these operations come from the host
// running the same operation on the same operands: LAHF gives SF, ZF, AF, PF
// and CF in the layout of the low byte of RFLAGS (bit 1 set, bits 3 and 5
// clear), SETO gives OF. The operations whose AF is undefined take it clear,
// as the row handlers do.
template <typename T>
struct HostResult {
    T value;
    uint8_t low;
    uint8_t overflow;
};

#define SCX_HOST_OPERATION(name, mnemonic)                          \
    struct name {                                                   \
        template <typename T>                                       \
        [[gnu::always_inline]] static HostResult<T> Run(T a, T b) { \
            uint16_t ax;                                            \
            uint8_t overflow;                                       \
            if constexpr (sizeof(T) == 1) {                         \
                asm(mnemonic "b %3, %0\n\tlahf\n\tseto %b2"         \
                    : "+r"(a), "=a"(ax), "=r"(overflow)             \
                    : "r"(b)                                        \
                    : "cc");                                        \
            } else {                                                \
                static_assert(sizeof(T) == 4);                      \
                asm(mnemonic "l %3, %0\n\tlahf\n\tseto %b2"         \
                    : "+r"(a), "=a"(ax), "=r"(overflow)             \
                    : "r"(b)                                        \
                    : "cc");                                        \
            }                                                       \
            return {a, static_cast<uint8_t>(ax >> 8), overflow};    \
        }                                                           \
    };
SCX_HOST_OPERATION(HostAdd, "add")
SCX_HOST_OPERATION(HostSub, "sub")
SCX_HOST_OPERATION(HostAnd, "and")
SCX_HOST_OPERATION(HostOr, "or")
SCX_HOST_OPERATION(HostXor, "xor")
#undef SCX_HOST_OPERATION

// An operation of the operand forms over a host operation; `kKeep` are the
// low flags the guest keeps (CF for INC and DEC), `kClear` those it clears.
// With `kOne` the second operand is 1.
template <typename Host, bool kStore, uint8_t kKeep, uint8_t kClear, bool kOne = false>
struct HostOperation {
    static constexpr bool kStores = kStore;
    template <typename T>
    [[gnu::always_inline]] static T Apply(CpuContext* context, T a, T b) {
        HostResult<T> result = Host::Run(a, kOne ? T{1} : b);
        uint64_t flags = context->rflags;
        uint8_t low = static_cast<uint8_t>((result.low & ~(kKeep | kClear)) | (flags & kKeep));
        context->rflags = (flags & ~(0xFFull | kCpuFlagOf)) | low | uint64_t{result.overflow} << 11;
        return result.value;
    }
};

constexpr uint8_t kAf = kCpuFlagAf, kCf = kCpuFlagCf;
using QuickAdd = HostOperation<HostAdd, true, 0, 0>;
using QuickSub = HostOperation<HostSub, true, 0, 0>;
using QuickCmp = HostOperation<HostSub, false, 0, 0>;
using QuickAnd = HostOperation<HostAnd, true, 0, kAf>;
using QuickTest = HostOperation<HostAnd, false, 0, kAf>;
using QuickOr = HostOperation<HostOr, true, 0, kAf>;
using QuickXor = HostOperation<HostXor, true, 0, kAf>;
using QuickInc = HostOperation<HostAdd, true, kCf, 0, true>;
using QuickDec = HostOperation<HostSub, true, kCf, 0, true>;
#else
using QuickAdd = CpuAddOperation;
using QuickSub = CpuSubOperation;
using QuickCmp = CpuCmpOperation;
using QuickAnd = CpuAndOperation;
using QuickTest = CpuTestOperation;
using QuickOr = CpuOrOperation;
using QuickXor = CpuXorOperation;
using QuickInc = CpuStepOperation<false>;
using QuickDec = CpuStepOperation<true>;
#endif

// Operation on registers: destination rm and source reg (Eb,Gb and Ev,Gv),
// or the other way round (Gb,Eb and Gv,Ev).
template <typename Operation, typename T, bool kLong, bool kIntoRm>
CpuStatus RegisterRegister(CpuContext* context, const Decoded* d) {
    unsigned destination = kIntoRm ? RmOf(d) : RegOf(d);
    unsigned source = kIntoRm ? RegOf(d) : RmOf(d);
    KeepFields<true>(context, d, d->displacement);
    T result = Operation::Apply(context, GetRegister<T>(context, destination),
                                GetRegister<T>(context, source));
    if constexpr (Operation::kStores)
        SetResult<T, kLong>(context, destination, result);
    return kCpuStatusDone;
}

// Operation on register rm (or the accumulator) with the immediate.
template <typename Operation, typename T, bool kLong, bool kAccumulator>
CpuStatus RegisterImmediate(CpuContext* context, const Decoded* d) {
    unsigned destination = kAccumulator ? kCpuRax : RmOf(d);
    KeepFields<!kAccumulator>(context, d, d->displacement);
    T result = Operation::Apply(context, GetRegister<T>(context, destination),
                                static_cast<T>(d->immediate));
    if constexpr (Operation::kStores)
        SetResult<T, kLong>(context, destination, result);
    return kCpuStatusDone;
}

// Gb,Eb and Gv,Ev with memory: register reg takes the result.
template <typename Operation, typename T, bool kLong>
CpuStatus RegisterMemory(CpuContext* context, const Decoded* d) {
    T source;
    if (!ReadMemoryOperand<kLong>(context, d, &source))
        return kCpuQuickDeclined;
    unsigned destination = RegOf(d);
    T result = Operation::Apply(context, GetRegister<T>(context, destination), source);
    if constexpr (Operation::kStores)
        SetResult<T, kLong>(context, destination, result);
    return kCpuStatusDone;
}

// Eb,Gb and Ev,Gv with memory, and the immediate groups on memory: read,
// operate, write back (CMP and TEST only read).
template <typename Operation, typename T, bool kLong, bool kImmediate>
CpuStatus MemoryOperation(CpuContext* context, const Decoded* d) {
    constexpr Access kAccess = Operation::kStores ? Access::Modify : Access::Read;
    Operand operand;
    if (!FindOperand<kLong, kAccess, T>(context, d, &operand))
        return kCpuQuickDeclined;
    KeepFields<true>(context, d, operand.offset);
    T source = kImmediate ? static_cast<T>(d->immediate) : GetRegister<T>(context, RegOf(d));
    T result = Operation::Apply(context, ReadOperand<T>(context, operand), source);
    if constexpr (Operation::kStores)
        return WriteBack<T>(context, operand, result);
    return kCpuStatusDone;
}

// MOV and MOVZX into register reg from register rm.
template <typename Source, typename T>
CpuStatus MoveRegister(CpuContext* context, const Decoded* d) {
    KeepFields<true>(context, d, d->displacement);
    SetMoved<T>(context, RegOf(d), static_cast<T>(GetRegister<Source>(context, RmOf(d))));
    return kCpuStatusDone;
}

// MOV Eb,Gb and Ev,Gv into register rm.
template <typename T>
CpuStatus MoveIntoRm(CpuContext* context, const Decoded* d) {
    KeepFields<true>(context, d, d->displacement);
    SetMoved<T>(context, RmOf(d), GetRegister<T>(context, RegOf(d)));
    return kCpuStatusDone;
}

// MOV and MOVZX into register reg from memory.
template <typename Source, typename T, bool kLong>
CpuStatus MoveFromMemory(CpuContext* context, const Decoded* d) {
    Source source;
    if (!ReadMemoryOperand<kLong>(context, d, &source))
        return kCpuQuickDeclined;
    SetMoved<T>(context, RegOf(d), static_cast<T>(source));
    return kCpuStatusDone;
}

// MOV Eb,Gb and Ev,Gv into memory.
template <typename T, bool kLong>
CpuStatus MoveToMemory(CpuContext* context, const Decoded* d) {
    Operand operand;
    if (!FindOperand<kLong, Access::Write, T>(context, d, &operand))
        return kCpuQuickDeclined;
    KeepFields<true>(context, d, operand.offset);
    return WriteOperand<T>(context, operand, GetRegister<T>(context, RegOf(d)));
}

// MOV r8,Ib (rows B0-B7).
CpuStatus MoveByteImmediate(CpuContext* context, const Decoded* d) {
    KeepFields<false>(context, d, d->displacement);
    SetByteRegister(context, d->row & 7, static_cast<uint8_t>(d->immediate));
    return kCpuStatusDone;
}

// MOV r32,Id (rows B8-BF): the immediate as decoded.
CpuStatus MoveImmediate(CpuContext* context, const Decoded* d) {
    KeepFields<false>(context, d, d->displacement);
    context->gpr[d->row & 7] = d->immediate;
    return kCpuStatusDone;
}

// LEA r32: the effective address, cut to 32 bits.
template <bool kLong>
CpuStatus LoadAddress(CpuContext* context, const Decoded* d) {
    uint64_t offset = EffectiveAddress<kLong>(context, d);
    KeepFields<true>(context, d, offset);
    context->gpr[RegOf(d)] = offset & 0xFFFFFFFF;
    return kCpuStatusDone;
}

// INC and DEC r32 (rows 40-4F outside 64-bit mode).
template <typename Operation>
CpuStatus StepRegister(CpuContext* context, const Decoded* d) {
    unsigned n = d->row & 7;
    KeepFields<false>(context, d, d->displacement);
    SetResult<uint32_t, false>(
        context, n, Operation::Apply(context, static_cast<uint32_t>(context->gpr[n]), 0u));
    return kCpuStatusDone;
}

// Condition cc of the flags, folded for each condition so that it costs a
// test or two (the shared table serves conditions known only at run time).
template <unsigned kCondition>
[[gnu::always_inline]] inline bool Holds(uint64_t rflags) {
    return CpuConditionOf(kCondition, rflags & kCpuFlagCf, rflags & kCpuFlagPf, rflags & kCpuFlagZf,
                          rflags & kCpuFlagSf, rflags & kCpuFlagOf);
}

// Jcc rel8 and rel32, JMP rel8 (condition 16: always) and LOOP (17). A
// target outside CS (or not canonical) is left to the handler's fault.
template <bool kLong, unsigned kCondition>
CpuStatus Jump(CpuContext* context, const Decoded* d) {
    KeepFields<false>(context, d, d->displacement);
    uint64_t target = context->rip + d->length + d->immediate;
    if (!kLong)
        target &= 0xFFFFFFFF;
    bool valid = kLong ? CpuIsCanonical(target) : target <= context->segments[kCpuSegCs].limit;
    bool taken;
    if constexpr (kCondition == 17) {
        uint64_t mask = kLong ? ~0ull : 0xFFFFFFFF;
        uint64_t count = (context->gpr[kCpuRcx] - 1) & mask;
        taken = count != 0;
        if (taken && !valid)
            return kCpuQuickDeclined;
        context->gpr[kCpuRcx] = (context->gpr[kCpuRcx] & ~mask) | count;
    } else {
        taken = kCondition == 16 || Holds<kCondition>(context->rflags);
    }
    if (!taken)
        return kCpuStatusDone;
    if (!valid)
        return kCpuQuickDeclined;
    if (context->runFlags & kCpuRunRecordBranches) {
        context->lastBranchSource = context->segments[kCpuSegCs].base + context->rip;
        context->branchMarker = static_cast<uint8_t>(d->row);
    }
    context->rip = target;
    return kCpuStatusRipSet;
}

// The operations of rows 00-3F by bits 3-5, and of group 1 by ModRM.reg.
template <typename T, bool kLong, template <typename, typename, bool> class Form>
struct ByOperation {
    template <typename... Arguments>
    static CpuQuickForm Pick(unsigned operation, Arguments... arguments) {
        switch (operation & 7) {
            case 0:
                return Form<QuickAdd, T, kLong>::Get(arguments...);
            case 1:
                return Form<QuickOr, T, kLong>::Get(arguments...);
            case 2:
                return Form<CpuAdcOperation, T, kLong>::Get(arguments...);
            case 3:
                return Form<CpuSbbOperation, T, kLong>::Get(arguments...);
            case 4:
                return Form<QuickAnd, T, kLong>::Get(arguments...);
            case 5:
                return Form<QuickSub, T, kLong>::Get(arguments...);
            case 6:
                return Form<QuickXor, T, kLong>::Get(arguments...);
            default:
                return Form<QuickCmp, T, kLong>::Get(arguments...);
        }
    }
};

// The forms of an operation with a register source (Eb,Gb to Gv,Ev), and
// with the immediate (group 1, or the accumulator's rows).
template <typename Operation, typename T, bool kLong>
struct OperationForms {
    static CpuQuickForm Get(bool memory, bool intoRm) {
        if (memory) {
            return intoRm ? MemoryOperation<Operation, T, kLong, false>
                          : RegisterMemory<Operation, T, kLong>;
        }
        return intoRm ? RegisterRegister<Operation, T, kLong, true>
                      : RegisterRegister<Operation, T, kLong, false>;
    }
};

template <typename Operation, typename T, bool kLong>
struct ImmediateForms {
    static CpuQuickForm Get(bool memory, bool accumulator) {
        if (memory)
            return MemoryOperation<Operation, T, kLong, true>;
        return accumulator ? RegisterImmediate<Operation, T, kLong, true>
                           : RegisterImmediate<Operation, T, kLong, false>;
    }
};

template <bool kLong, unsigned... kConditions>
CpuQuickForm JumpForm(unsigned condition, std::integer_sequence<unsigned, kConditions...>) {
    static constexpr CpuQuickForm kForms[] = {Jump<kLong, kConditions>...};
    return kForms[condition];
}

template <bool kLong>
CpuQuickForm FormFor(const Decoded& d) {
    const unsigned row = d.row, reg = RegOf(&d) & 7;
    const bool memory = RmOf(&d) >= kCpuRmMemory;
    // A byte register 4-7 that a primitive shifts in its slot would be AH-BH.
    const bool lowRm = memory || RmOf(&d) < 4;
    if (row < 0x40 && (row & 7) < 6) {
        unsigned form = row & 7;
        if (form < 4) {
            bool intoRm = form < 2;
            return form & 1 ? ByOperation<uint32_t, kLong, OperationForms>::Pick(row >> 3, memory,
                                                                                 intoRm)
                            : ByOperation<uint8_t, kLong, OperationForms>::Pick(row >> 3, memory,
                                                                                intoRm);
        }
        return form & 1 ? ByOperation<uint32_t, kLong, ImmediateForms>::Pick(row >> 3, false, true)
                        : ByOperation<uint8_t, kLong, ImmediateForms>::Pick(row >> 3, false, true);
    }
    if (row >= 0x40 && row < 0x50)
        return kLong ? nullptr : (row < 0x48 ? StepRegister<QuickInc> : StepRegister<QuickDec>);
    if ((row >= 0x70 && row < 0x80) || (row >= 0x180 && row < 0x190))
        return JumpForm<kLong>(row & 15, std::make_integer_sequence<unsigned, 16>());
    if (row >= 0xB0 && row < 0xB8)
        return MoveByteImmediate;
    if (row >= 0xB8 && row < 0xC0)
        return MoveImmediate;
    switch (row) {
        case 0x80:
            return ByOperation<uint8_t, kLong, ImmediateForms>::Pick(reg, memory, false);
        case 0x81:
        case 0x83:
            return ByOperation<uint32_t, kLong, ImmediateForms>::Pick(reg, memory, false);
        case 0x84:
            return OperationForms<QuickTest, uint8_t, kLong>::Get(memory, true);
        case 0x85:
            return OperationForms<QuickTest, uint32_t, kLong>::Get(memory, true);
        case 0xA8:
            return RegisterImmediate<QuickTest, uint8_t, kLong, true>;
        case 0xA9:
            return RegisterImmediate<QuickTest, uint32_t, kLong, true>;
        case 0x88:
            return memory ? MoveToMemory<uint8_t, kLong> : MoveIntoRm<uint8_t>;
        case 0x89:
            return memory ? MoveToMemory<uint32_t, kLong> : MoveIntoRm<uint32_t>;
        case 0x8A:
            return memory ? MoveFromMemory<uint8_t, uint8_t, kLong>
                          : MoveRegister<uint8_t, uint8_t>;
        case 0x8B:
            return memory ? MoveFromMemory<uint32_t, uint32_t, kLong>
                          : MoveRegister<uint32_t, uint32_t>;
        case 0x1B6:
            return memory ? MoveFromMemory<uint8_t, uint32_t, kLong>
                          : MoveRegister<uint8_t, uint32_t>;
        case 0x1B7:
            return memory ? MoveFromMemory<uint16_t, uint32_t, kLong>
                          : MoveRegister<uint16_t, uint32_t>;
        case 0x8D:
            return memory ? LoadAddress<kLong> : nullptr;
        case 0xC0:
        case 0xD0:
            return memory || !lowRm ? nullptr : CpuQuickShiftForm(reg, 1, row == 0xC0);
        case 0xC1:
        case 0xD1:
            return memory ? nullptr : CpuQuickShiftForm(reg, 4, row == 0xC1);
        case 0xFE:
            if (reg > 1)
                return nullptr;
            return reg ? ImmediateForms<QuickDec, uint8_t, kLong>::Get(memory, false)
                       : ImmediateForms<QuickInc, uint8_t, kLong>::Get(memory, false);
        case 0xEB:
            return Jump<kLong, 16>;
        case 0xE2:
            return Jump<kLong, 17>;
        case 0x16F:
        case 0x17F:
            return CpuQuickMmxMoveForm(row, memory, kLong);
        default:
            return CpuQuickMmxIntegerForm(row, memory, kLong);
    }
}

}  // namespace

CpuQuickForm CpuQuickFormFor(const CpuContext* context, const CpuDecodedInstruction& decoded) {
    if (static_cast<uint16_t>(decoded.fields) != 0)
        return nullptr;
    if (context->mode == kCpuModeProtected32)
        return FormFor<false>(decoded);
    if (context->mode == kCpuModeLong)
        return FormFor<true>(decoded);
    return nullptr;
}
