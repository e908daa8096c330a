// System rows: group 7, LAR and LSL, SYSCALL/SYSRET, SYSENTER/SYSEXIT, CLTS,
// INVD/WBINVD, the prefetch group, MOV to and from control and debug
// registers, WRMSR/RDMSR, RDTSC, RDPMC and CPUID. System calls are not carried out
// here: SYSCALL and SYSENTER return their statuses and the machine's stop
// callback performs the service.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/segments.h"
#include "cpu/integer/stack.h"

namespace {

constexpr uint64_t kCr0Nw = 1ull << 29;
constexpr uint64_t kCr0Cd = 1ull << 30;
constexpr uint64_t kCr0Pg = 1ull << 31;
// RDPMC outside privilege is refused by CR4 bit 0, not by PCE (bit 8).
constexpr uint64_t kCr4CounterGuard = 1ull << 0;
constexpr uint64_t kCr4Tsd = 1ull << 2;
constexpr uint64_t kCr4Pae = 1ull << 5;

constexpr uint32_t kMsrTsc = 0x10;
constexpr uint32_t kMsrSysenterCs = 0x174;
constexpr uint32_t kMsrStar = 0xC0000081;
constexpr uint32_t kMsrGsBase = 0xC0000101;
constexpr uint32_t kMsrTscAux = 0xC0000103;
constexpr uint32_t kMsrPerformanceCounter0 = 0xC0010004;

CpuStatus GeneralProtection(CpuContext* context) {
    context->errorCode = 0;
    return kCpuStatusGeneralProtection;
}

// EDX:EAX = value, the upper halves of RAX and RDX cleared.
void SetEdxEax(CpuContext* context, uint64_t value) {
    context->gpr[kCpuRax] = value & 0xFFFFFFFF;
    context->gpr[kCpuRdx] = value >> 32;
}

uint64_t EdxEax(const CpuContext* context) {
    return (context->gpr[kCpuRdx] & 0xFFFFFFFF) << 32 | (context->gpr[kCpuRax] & 0xFFFFFFFF);
}

// The register of RDMSR and WRMSR (number in ECX): the cycle counter for the
// time-stamp counter, else the bank's slot; #GP(0) without one.
CpuStatus MsrOperand(CpuContext* context, uint64_t** value) {
    if (!CpuIsPrivileged(context))
        return GeneralProtection(context);
    auto number = static_cast<uint32_t>(context->gpr[kCpuRcx]);
    if (number == kMsrTsc) {
        *value = &context->cycles;
        return kCpuStatusDone;
    }
    CpuMsrEntry* entry = CpuFindMsr(context, number);
    if (!entry)
        return GeneralProtection(context);
    *value = &entry->value;
    return kCpuStatusDone;
}

void SetZf(CpuContext* context, bool set) {
    context->rflags = set ? context->rflags | kCpuFlagZf : context->rflags & ~kCpuFlagZf;
}

// The general register of MOV CR and MOV DR as a source: all 64 bits in
// 64-bit mode, the low 32 otherwise.
uint64_t SourceRegister(const CpuContext* context, unsigned n) {
    uint64_t value = context->gpr[n];
    return context->mode == kCpuModeLong ? value : value & 0xFFFFFFFF;
}

// The ModRM byte of MOV CR and MOV DR arrives as the immediate.
unsigned ControlNumber(const CpuContext* context) {
    return ((context->immediate >> 3) & 7) + (context->prefixes & kCpuPrefixRexR ? 8 : 0);
}
unsigned GeneralNumber(const CpuContext* context) {
    return (context->immediate & 7) + (context->prefixes & kCpuPrefixRexB ? 8 : 0);
}

bool ControlRegisterExists(unsigned n) {
    return n == 0 || n == 2 || n == 3 || n == 4 || n == 8;
}

// Real-mode caches after CR0.PE is cleared: base = selector * 16.
void EnterRealMode(CpuContext* context) {
    context->mode = kCpuModeReal;
    context->stackWidth = 2;
    context->runFlags |= kCpuRunPrivileged;
    for (int i = kCpuSegEs; i <= kCpuSegGs; ++i) {
        CpuSegment& segment = context->segments[i];
        segment.base = uint64_t{segment.selector} * 16;
        segment.flags = 0;
        segment.access = i == kCpuSegCs ? 0x9B : 0x93;
    }
}

// CR0.PE set: the data caches become plain writable segments and the mode
// 16-bit protected; CS waits for the next far jump.
void EnterProtectedMode(CpuContext* context) {
    for (int i = kCpuSegEs; i <= kCpuSegGs; ++i) {
        if (i != kCpuSegCs)
            context->segments[i].access = 0x93;
    }
    context->mode = kCpuModeProtected16;
}

void ChangeProtection(CpuContext* context, uint64_t old, uint64_t now) {
    if (!(old & kCpuCr0Pe) && (now & kCpuCr0Pe)) {
        EnterProtectedMode(context);
    } else if ((old & kCpuCr0Pe) && !(now & kCpuCr0Pe)) {
        EnterRealMode(context);
    }
}

CpuStatus WriteCr0(CpuContext* context, uint64_t value) {
    if (context->mode == kCpuModeLong && value > 0xFFFFFFFF)
        return GeneralProtection(context);
    if ((value & kCr0Nw) && !(value & kCr0Cd))
        return GeneralProtection(context);
    if ((value & kCr0Pg) && !(value & kCpuCr0Pe))
        return GeneralProtection(context);
    bool enterLongMode = (value & kCr0Pg) && (context->msrs[0].value & kCpuEferLme);
    if (enterLongMode && !(context->cr[4] & kCr4Pae))
        return GeneralProtection(context);
    uint64_t old = context->cr[0];
    context->cr[0] = (value & 0x3F) | 0x10 | (value & 0xE0050000);
    if (enterLongMode)
        context->msrs[0].value |= kCpuEferLma;
    ChangeProtection(context, old, context->cr[0]);
    return kCpuStatusDone;
}

CpuStatus WriteControl(CpuContext* context, unsigned n, uint64_t value) {
    switch (n) {
        case 0:
            return WriteCr0(context, value);
        case 3:
            if (CpuLongModeActive(context)) {
                value &= ~0xFE7ull;
            } else {
                value &= context->cr[4] & kCr4Pae ? ~7ull : ~0xFE7ull;
            }
            break;
        case 4:
            if (value > 0xFFFFFFFF || (value >> 11) ||
                (CpuLongModeActive(context) && !(value & kCr4Pae)))
                return GeneralProtection(context);
            break;
        case 8:
            if (value >> 4)
                return GeneralProtection(context);
            break;
        default:
            break;
    }
    context->cr[n] = value & 0xFFFFFFFF;
    return kCpuStatusDone;
}

// MOV CR: the register numbers, LOCK as the CR8 alias, then privilege.
CpuStatus ControlOperands(CpuContext* context, unsigned* cr) {
    unsigned n = ControlNumber(context);
    if (!ControlRegisterExists(n))
        return kCpuStatusInvalidOpcode;
    if (context->prefixes & kCpuPrefixLock) {
        if (n != 0 || CpuLongModeActive(context))
            return kCpuStatusInvalidOpcode;
        n = 8;
    }
    if (!CpuIsPrivileged(context))
        return GeneralProtection(context);
    *cr = n;
    return kCpuStatusDone;
}

// MOV DR: privilege, the register number (DR4 and DR5 alias DR6 and DR7
// unless CR4.DE), then general detect.
CpuStatus DebugOperands(CpuContext* context, unsigned* dr) {
    if (!CpuIsPrivileged(context))
        return GeneralProtection(context);
    unsigned n = ControlNumber(context);
    if (n >= 8)
        return kCpuStatusInvalidOpcode;
    if (n == 4 || n == 5) {
        if (context->cr[4] & kCpuCr4De)
            return kCpuStatusInvalidOpcode;
        n += 2;
    }
    if (context->dr[7] & (1u << 13)) {
        context->dr[6] |= 1u << 13;  // BD
        context->errorCode = 1;
        return kCpuStatusDebug;
    }
    *dr = n;
    return kCpuStatusDone;
}

CpuStatus WriteDebug(CpuContext* context, unsigned n, uint64_t value) {
    if (n < 4) {
        context->dr[n] = value;
        return kCpuStatusDone;
    }
    if (value > 0xFFFFFFFF)
        return GeneralProtection(context);
    if (n == 6) {
        context->dr[6] = (value & 0xE00F) | 0xFFFF0FF0;
        return kCpuStatusDone;
    }
    context->dr[7] = (value & 0xFFFF27FF) | 0x400;
    if (CpuDr7WatchesWrites(context->dr[7])) {
        context->accessFlags |= kCpuAccessWriteWatched;
    } else {
        context->accessFlags &= ~kCpuAccessWriteWatched;
    }
    return kCpuStatusDone;
}

// SGDT and SIDT: the limit, then the base (8 bytes in long mode, else 4).
CpuStatus StoreTableRegister(CpuContext* context, const CpuSegment& table) {
    uint16_t limit = static_cast<uint16_t>(table.limit);
    CpuStatus status =
        CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, 2, &limit, 0, 0);
    if (status)
        return status;
    unsigned baseLength = CpuLongModeActive(context) ? 8 : 4;
    return CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, baseLength,
                          &table.base, 2, 0);
}

// LGDT and LIDT: 10 bytes in long mode, else 6 (5 with a 16-bit operand
// size: a 24-bit base).
CpuStatus LoadTableRegister(CpuContext* context, CpuSegment* table) {
    if (!CpuIsPrivileged(context))
        return GeneralProtection(context);
    bool longMode = CpuLongModeActive(context);
    unsigned length = longMode ? 10 : context->operandSize == 2 ? 5 : 6;
    uint8_t bytes[10] = {};
    CpuStatus status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8,
                                     length, bytes, 0, kCpuAccessNoAlign);
    if (status)
        return status;
    uint64_t base = 0;
    for (unsigned i = length; i-- > 2;)
        base = base << 8 | bytes[i];
    if (!CpuIsCanonical(base))
        return GeneralProtection(context);
    table->limit = bytes[0] | bytes[1] << 8;
    table->base = base;
    return kCpuStatusDone;
}

CpuStatus Smsw(CpuContext* context) {
    uint64_t cr0 = context->cr[0];
    if (context->rm < kCpuRmMemory) {
        if (context->operandSize == 2) {
            CpuSetRegister(context, context->rm, 2, cr0);
        } else {
            context->gpr[context->rm] = cr0;
        }
        return kCpuStatusDone;
    }
    return CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8,
                          context->operandSize, &cr0, 0, 0);
}

// LMSW sets MP, EM and TS and can set PE but never clear it; ET stays set.
CpuStatus Lmsw(CpuContext* context) {
    if (!CpuIsPrivileged(context))
        return GeneralProtection(context);
    uint64_t source;
    CpuStatus status = CpuReadOperand(context, 2, &source);
    if (status)
        return status;
    uint64_t old = context->cr[0];
    uint64_t low = ((old & 0xF1) | (source & 0x0F) | 0x10) & 0xFF;
    context->cr[0] = (old & ~0xFFull) | low;
    ChangeProtection(context, old, context->cr[0]);
    return kCpuStatusDone;
}

CpuStatus Rdtscp(CpuContext* context) {
    if ((context->cr[4] & kCr4Tsd) && !CpuIsPrivileged(context))
        return GeneralProtection(context);
    SetEdxEax(context, context->cycles);
    context->gpr[kCpuRcx] = CpuMsrValue(context, kMsrTscAux) & 0xFFFFFFFF;
    return kCpuStatusDone;
}

CpuStatus Swapgs(CpuContext* context) {
    if (context->mode != kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    if (!CpuIsPrivileged(context))
        return GeneralProtection(context);
    CpuMsrEntry* entry = CpuFindMsr(context, kMsrGsBase);
    if (entry) {
        uint64_t base = context->segments[kCpuSegGs].base;
        context->segments[kCpuSegGs].base = entry->value;
        entry->value = base;
    }
    return kCpuStatusDone;
}

// LAR and LSL: the descriptor of a selector that the current privilege may
// see; ZF tells whether the result was written.
enum class Inquiry { AccessRights, Limit };

bool InquiryAccepts(Inquiry inquiry, uint8_t type, bool longMode) {
    if (type & 0x10)
        return true;  // code and data
    if (inquiry == Inquiry::AccessRights) {
        if (longMode)
            return type == 2 || type == 9 || type == 11 || type == 12;
        return !(type == 0 || type == 6 || type == 7 || type == 8 || type == 10 || type >= 13);
    }
    if (longMode)
        return type == 2 || type == 9 || type == 11;
    return type == 1 || type == 2 || type == 3 || type == 9 || type == 11;
}

CpuStatus InquireDescriptor(CpuContext* context, Inquiry inquiry) {
    if (context->mode <= kCpuModeV86)
        return kCpuStatusInvalidOpcode;
    uint64_t value;
    CpuStatus status = CpuReadOperand(context, 2, &value);
    if (status)
        return status;
    auto selector = static_cast<uint16_t>(value);
    bool local = selector & 4;
    const CpuSegment& table = local ? context->ldtr : context->gdtr;
    uint8_t bytes[8];
    if (selector < 4 || (local && context->ldtr.selector < 4) || selector >= table.limit ||
        CpuReadSystemTable(context, table.base + (selector & ~7u), 8, bytes)) {
        SetZf(context, false);
        return kCpuStatusDone;
    }
    uint8_t type = bytes[5] & 0x1F;
    bool longMode = CpuLongModeActive(context);
    bool wide =
        type == 2 || type == 9 || type == 11 || (type == 12 && inquiry == Inquiry::AccessRights);
    if (longMode && wide) {
        uint8_t upper[8];
        if (CpuReadSystemTable(context, table.base + (selector & ~7u) + 8, 8, upper)) {
            SetZf(context, false);
            return kCpuStatusDone;
        }
        if (upper[5] & 0x1F)
            return GeneralProtection(context);
    }
    unsigned cpl = CpuCurrentPrivilege(context);
    unsigned rpl = selector & 3;
    bool visible =
        CpuIsConformingCode(type) || CpuDescriptorPrivilege(bytes[5]) >= (cpl > rpl ? cpl : rpl);
    if (!visible || !InquiryAccepts(inquiry, type, longMode)) {
        SetZf(context, false);
        return kCpuStatusDone;
    }
    unsigned size = context->operandSize;
    uint64_t result;
    if (inquiry == Inquiry::AccessRights) {
        uint32_t high = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t{bytes[7]} << 24;
        result = high & 0x00FFFF00;
        if (size == 2)
            result &= 0xFF00;
    } else {
        result = bytes[0] | bytes[1] << 8;
        bool tss16 = type == 1 || type == 3;
        if (!tss16) {
            result |= (bytes[6] & 0xFu) << 16;
            if (bytes[6] & 0x80)
                result = result * 4096 + 4095;
        }
    }
    CpuSetRegister(context, context->reg, size, result);
    SetZf(context, true);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuOpGroup7(CpuContext* context) {
    bool memory = context->rm == kCpuRmMemory;
    switch (context->reg & 7) {
        case 0:
            return memory ? StoreTableRegister(context, context->gdtr) : kCpuStatusInvalidOpcode;
        case 1:
            return memory ? StoreTableRegister(context, context->idtr) : kCpuStatusInvalidOpcode;
        case 2:
            return memory ? LoadTableRegister(context, &context->gdtr) : kCpuStatusInvalidOpcode;
        case 3:
            return memory ? LoadTableRegister(context, &context->idtr) : kCpuStatusInvalidOpcode;
        case 4:
            return Smsw(context);
        case 6:
            return Lmsw(context);
        case 7:
            if (memory)  // INVLPG: no translation cache to drop
                return CpuIsPrivileged(context) ? kCpuStatusDone : GeneralProtection(context);
            if ((context->rm & 7) == 0)
                return Swapgs(context);
            if ((context->rm & 7) == 1)
                return Rdtscp(context);
            return kCpuStatusInvalidOpcode;
        default:
            return kCpuStatusInvalidOpcode;
    }
}

CpuStatus CpuOpLar(CpuContext* context) {
    return InquireDescriptor(context, Inquiry::AccessRights);
}
CpuStatus CpuOpLsl(CpuContext* context) {
    return InquireDescriptor(context, Inquiry::Limit);
}

CpuStatus CpuOpSyscall(CpuContext* context) {
    return context->msrs[0].value & kCpuEferSce ? kCpuStatusSyscall : kCpuStatusInvalidOpcode;
}

CpuStatus CpuOpSysret(CpuContext* context) {
    if (!(context->msrs[0].value & kCpuEferSce))
        return kCpuStatusInvalidOpcode;
    if (context->mode <= kCpuModeV86 || !CpuIsPrivileged(context))
        return GeneralProtection(context);
    CpuRecordBranch(context, kCpuBranchSysret);
    auto selectors = static_cast<uint16_t>(CpuMsrValue(context, kMsrStar) >> 48);
    CpuSegment& code = context->segments[kCpuSegCs];
    CpuSegment& stack = context->segments[kCpuSegSs];
    code.base = stack.base = 0;
    code.limit = stack.limit = ~0ull;
    stack.selector = static_cast<uint16_t>(selectors + 8);
    bool fromLongMode = context->mode == kCpuModeLong;
    if (fromLongMode && (context->prefixes & kCpuPrefixRexW)) {
        context->rip = context->gpr[kCpuRcx];
        code.access = 0xFB;
        code.flags = 0xEF;
        code.selector = static_cast<uint16_t>((selectors + 16) | 3);
    } else {
        context->rip = context->gpr[kCpuRcx] & 0xFFFFFFFF;
        code.access = 0xFA;
        code.flags = 0xCF;
        code.selector = static_cast<uint16_t>(selectors | 3);
        context->mode = kCpuModeProtected32;
    }
    if (fromLongMode) {
        context->rflags = (context->rflags & ~0xFFFFFFFFull) | CpuValidFlags(context->gpr[11]);
    } else {
        context->rflags |= kCpuFlagIf;
    }
    return kCpuStatusRipSet;
}

CpuStatus CpuOpSysenter(CpuContext* context) {
    if (CpuLongModeActive(context))
        return kCpuStatusInvalidOpcode;
    if (context->mode != kCpuModeReal && CpuMsrValue(context, kMsrSysenterCs) != 0)
        return kCpuStatusSysenter;
    return GeneralProtection(context);
}

CpuStatus CpuOpSysexit(CpuContext* context) {
    if (CpuLongModeActive(context))
        return kCpuStatusInvalidOpcode;
    uint64_t selectors = CpuMsrValue(context, kMsrSysenterCs);
    if (context->mode < kCpuModeProtected16 || !CpuIsPrivileged(context) || selectors == 0)
        return GeneralProtection(context);
    CpuRecordBranch(context, kCpuBranchSysexit);
    context->segments[kCpuSegCs] =
        CpuSegment{0, 0xFFFFFFFF, 0xFA, 0xCF, static_cast<uint16_t>((selectors + 16) | 3)};
    context->segments[kCpuSegSs] =
        CpuSegment{0, 0xFFFFFFFF, 0xF3, 0xCF, static_cast<uint16_t>((selectors + 24) | 3)};
    // The new SS has its B flag set: a 32-bit stack.
    context->stackWidth = 4;
    context->gpr[kCpuRsp] = context->gpr[kCpuRcx] & 0xFFFFFFFF;
    context->rip = (context->rip & ~0xFFFFFFFFull) | (context->gpr[kCpuRdx] & 0xFFFFFFFF);
    context->mode = kCpuModeProtected32;
    return kCpuStatusRipSet;
}

CpuStatus CpuOpClts(CpuContext* context) {
    if (!CpuIsPrivileged(context))
        return GeneralProtection(context);
    context->cr[0] &= ~kCpuCr0Ts;
    return kCpuStatusDone;
}

// INVD and WBINVD: there are no caches to drop or write back.
CpuStatus CpuOpInvd(CpuContext* context) {
    return CpuIsPrivileged(context) ? kCpuStatusDone : GeneralProtection(context);
}

CpuStatus CpuOpPrefetchW(CpuContext* context) {
    return context->rm < kCpuRmMemory ? kCpuStatusInvalidOpcode : kCpuStatusDone;
}

CpuStatus CpuOpMovRdCr(CpuContext* context) {
    unsigned cr;
    CpuStatus status = ControlOperands(context, &cr);
    if (status)
        return status;
    context->gpr[GeneralNumber(context)] = context->cr[cr];
    return kCpuStatusDone;
}

CpuStatus CpuOpMovCrRd(CpuContext* context) {
    unsigned cr;
    CpuStatus status = ControlOperands(context, &cr);
    if (status)
        return status;
    return WriteControl(context, cr, SourceRegister(context, GeneralNumber(context)));
}

CpuStatus CpuOpMovRdDr(CpuContext* context) {
    unsigned dr;
    CpuStatus status = DebugOperands(context, &dr);
    if (status)
        return status;
    context->gpr[GeneralNumber(context)] = context->dr[dr];
    return kCpuStatusDone;
}

CpuStatus CpuOpMovDrRd(CpuContext* context) {
    unsigned dr;
    CpuStatus status = DebugOperands(context, &dr);
    if (status)
        return status;
    return WriteDebug(context, dr, SourceRegister(context, GeneralNumber(context)));
}

CpuStatus CpuOpWrmsr(CpuContext* context) {
    uint64_t* value;
    CpuStatus status = MsrOperand(context, &value);
    if (status)
        return status;
    *value = EdxEax(context);
    return kCpuStatusDone;
}

CpuStatus CpuOpRdmsr(CpuContext* context) {
    uint64_t* value;
    CpuStatus status = MsrOperand(context, &value);
    if (status)
        return status;
    SetEdxEax(context, *value);
    return kCpuStatusDone;
}

CpuStatus CpuOpRdtsc(CpuContext* context) {
    if ((context->cr[4] & kCr4Tsd) && !CpuIsPrivileged(context))
        return GeneralProtection(context);
    SetEdxEax(context, context->cycles);
    return kCpuStatusDone;
}

CpuStatus CpuOpRdpmc(CpuContext* context) {
    auto counter = static_cast<uint32_t>(context->gpr[kCpuRcx]);
    if (counter >= 4 || ((context->cr[4] & kCr4CounterGuard) && !CpuIsPrivileged(context)))
        return GeneralProtection(context);
    SetEdxEax(context, CpuMsrValue(context, kMsrPerformanceCounter0 + counter));
    return kCpuStatusDone;
}

// CPUID answers from the context's table; ECX is not looked at. Leaf
// 0x8FFFFFFF gives a fixed 16-character text.
CpuStatus CpuOpCpuid(CpuContext* context) {
    auto leaf = static_cast<uint32_t>(context->gpr[kCpuRax]);
    uint32_t answer[4] = {};  // EAX, ECX, EDX, EBX
    if (leaf == 0x8FFFFFFF) {
        answer[0] = 0x53275449;
        answer[1] = 0x2052454D;
        answer[2] = 0x454D4954;
        answer[3] = 0x4D414820;
    } else {
        const CpuidTable* table = context->cpuid;
        bool extended = leaf & 0x80000000;
        uint32_t highest = extended ? table->maxExtendedLeaf : table->maxStandardLeaf;
        uint32_t row = extended ? leaf + 0x80000003u : leaf;
        // A table whose maxima reach past its rows answers zeros there.
        constexpr uint32_t kRows = sizeof table->rows / sizeof table->rows[0];
        if (leaf <= highest && row < kRows) {
            for (int i = 0; i < 4; ++i)
                answer[i] = table->rows[row][i];
        }
    }
    context->gpr[kCpuRax] = answer[0];
    context->gpr[kCpuRcx] = answer[1];
    context->gpr[kCpuRdx] = answer[2];
    context->gpr[kCpuRbx] = answer[3];
    return kCpuStatusDone;
}
