// Descriptors and segment registers: the descriptor loader, the data, stack
// and system segment rules, POP ES/SS/DS/FS/GS, MOV Sreg, LES/LDS/LSS/LFS/LGS
// and group 6 (SLDT, STR, LLDT, LTR, VERR, VERW).
#include "cpu/integer/segments.h"

#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/stack.h"

namespace {

constexpr uint32_t kMsrFsBase = 0xC0000100;
constexpr uint32_t kMsrGsBase = 0xC0000101;

CpuStatus Fault(CpuContext* context, CpuStatus status, uint32_t code) {
    context->errorCode = code;
    return status;
}

// A selector's error code: its RPL bits are the external and IDT bits there.
uint32_t SelectorCode(uint16_t selector) {
    return selector & 0xFFFCu;
}

bool IsNull(uint16_t selector) {
    return selector < 4;
}

// System types the loader refuses: reserved outside long mode; with EFER.LMA
// only the LDT, 64-bit TSS and gate types exist, and those are 16 bytes long.
bool IsLegacyReservedType(uint8_t type) {
    return type == 0 || type == 8 || type == 10 || type == 13;
}
bool IsLongSystemType(uint8_t type) {
    return type == 2 || type == 9 || type == 11 || type == 12 || type == 14 || type == 15;
}

void Decode(const uint8_t* bytes, bool longMode, CpuSegment* out) {
    uint8_t access = bytes[5];
    uint8_t flags = bytes[6];
    uint64_t limit = bytes[0] | bytes[1] << 8 | (flags & 0xFu) << 16;
    if (flags & 0x80)
        limit = limit * 4096 + 4095;
    uint32_t base = bytes[2] | bytes[3] << 8 | bytes[4] << 16 | uint32_t{bytes[7]} << 24;
    bool system = !(access & 0x10);
    if (!system) {
        // Bit 0 of a loaded code or data segment means writable.
        bool writable = (access & 0x1A) == 0x12;
        access = static_cast<uint8_t>((access & ~1u) | (writable ? 1 : 0));
    }
    out->base = static_cast<uint64_t>(int64_t{static_cast<int32_t>(base)});
    out->limit = limit;
    out->access = access;
    out->flags = flags;
    if (longMode && !system && (flags & 0x20)) {
        out->base = 0;
        out->limit = ~0ull;
    }
}

// Pops the selector of POP ES/SS/DS/FS/GS: the value is read first and RSP
// moves only after the segment has loaded.
CpuStatus PopSegment(CpuContext* context, uint8_t index) {
    unsigned width = CpuPushWidth(context);
    uint64_t value;
    CpuStatus status = CpuPeek(context, &context->gpr[kCpuRsp], width, &value);
    if (status)
        return status;
    CpuSegment segment;
    status = CpuLoadDataSegment(context, index, static_cast<uint16_t>(value), &segment);
    if (status)
        return status;
    CpuRaiseStackPointer(context, &context->gpr[kCpuRsp], width);
    context->segments[index] = segment;
    if (index == kCpuSegSs) {
        // A stack switch is one instruction pair: no trap between them.
        context->pendingTraps = static_cast<uint8_t>((context->pendingTraps & ~kCpuTrapSingleStep) |
                                                     kCpuTrapInterruptShadow);
    }
    return kCpuStatusDone;
}

CpuStatus PopLegacySegment(CpuContext* context, uint8_t index) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    return PopSegment(context, index);
}

CpuStatus StoreSelector(CpuContext* context, uint16_t selector) {
    if (context->rm < kCpuRmMemory) {
        if (context->operandSize >= 4) {
            context->gpr[context->rm] = selector;
        } else {
            CpuSetRegister(context, context->rm, 2, selector);
        }
        return kCpuStatusDone;
    }
    return CpuWriteOperand(context, 2, selector);
}

// VERR and VERW: ZF tells whether the segment could be read (written) at the
// current privilege; nothing faults.
bool Verifies(CpuContext* context, uint16_t selector, bool write) {
    uint32_t errorCode = context->errorCode;
    CpuSegment segment;
    CpuStatus status = CpuLoadDescriptor(context, selector, &segment);
    context->errorCode = errorCode;
    if (status)
        return false;
    uint8_t access = segment.access;
    unsigned cpl = CpuCurrentPrivilege(context);
    unsigned rpl = selector & 3;
    bool privileged = CpuDescriptorPrivilege(access) >= (cpl > rpl ? cpl : rpl);
    if (write)
        return (access & 0x1E) == 0x12 && privileged;
    if (CpuIsConformingCode(access) && CpuIsReadableCode(access))
        return true;
    return (CpuIsDataDescriptor(access) || CpuIsReadableCode(access)) && privileged;
}

}  // namespace

CpuStatus CpuReadSystemTable(CpuContext* context, uint64_t linear, uint32_t length, void* buffer) {
    if (CpuLongModeActive(context)) {
        // The tables of a long-mode processor lie at 64-bit linear addresses,
        // in compatibility mode too.
        if (!CpuIsCanonical(linear) || !CpuIsCanonical(linear + length - 1))
            return Fault(context, kCpuStatusGeneralProtection, 0);
    } else {
        linear &= 0xFFFFFFFF;
    }
    ++context->memoryStamp;
    return context->systemAccess(context, 1, linear, length, buffer, nullptr);
}

CpuStatus CpuLoadDescriptorIn(CpuContext* context, uint8_t mode, uint16_t selector,
                              CpuSegment* out) {
    out->selector = selector;
    if (mode <= kCpuModeV86) {
        out->base = uint64_t{selector} * 16;
        out->limit = 0xFFFF;
        out->access = mode == kCpuModeReal ? 0x9F : 0xFF;
        out->flags = 0;
        return kCpuStatusDone;
    }
    bool local = selector & 4;
    if (IsNull(selector) || (local && context->ldtr.selector < 8))
        return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
    const CpuSegment& table = local ? context->ldtr : context->gdtr;
    uint64_t offset = selector & ~7u;
    if (offset + 7 > table.limit)
        return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
    uint8_t bytes[16];
    CpuStatus status = CpuReadSystemTable(context, table.base + offset, 8, bytes);
    if (status)
        return status;
    bool longMode = CpuLongModeActive(context);
    uint8_t type = bytes[5] & 0x1F;
    bool system = !(type & 0x10);
    if (system && !longMode && IsLegacyReservedType(type))
        return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
    if (system && longMode) {
        if (!IsLongSystemType(type))
            return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
        status = CpuReadSystemTable(context, table.base + offset + 8, 8, bytes + 8);
        if (status)
            return status;
        if (bytes[13] & 0x1F)
            return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
    }
    Decode(bytes, longMode, out);
    return kCpuStatusDone;
}

CpuStatus CpuLoadDescriptor(CpuContext* context, uint16_t selector, CpuSegment* out) {
    return CpuLoadDescriptorIn(context, context->mode, selector, out);
}

CpuStatus CpuLoadDataSegmentAs(CpuContext* context, uint8_t index, uint16_t selector, uint8_t mode,
                               unsigned cpl, CpuSegment* out, uint8_t* stackWidth) {
    if (mode <= kCpuModeV86)
        return CpuLoadDescriptorIn(context, mode, selector, out);
    bool longMode = mode == kCpuModeLong;
    bool stack = index == kCpuSegSs;
    if (IsNull(selector) && index != kCpuSegCs) {
        if (stack && (!longMode || cpl == 3))
            return Fault(context, kCpuStatusGeneralProtection, 0);
        // Outside 64-bit mode a null selector makes the register unusable:
        // its next use faults.
        *out = context->segments[index];
        out->selector = selector;
        if (!longMode)
            out->access &= 0x7F;
        return kCpuStatusDone;
    }
    CpuStatus status = CpuLoadDescriptorIn(context, mode, selector, out);
    if (status)
        return status;
    uint8_t access = out->access;
    unsigned rpl = selector & 3;
    unsigned dpl = CpuDescriptorPrivilege(access);
    if (stack) {
        if ((access & 0x1A) != 0x12 || dpl != cpl || dpl != rpl)
            return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
        if (!(access & 0x80))
            return Fault(context, kCpuStatusStackFault, SelectorCode(selector));
        out->access |= 1;
    } else {
        bool usable = CpuIsDataDescriptor(access) || CpuIsReadableCode(access);
        bool allowed = CpuIsConformingCode(access) || dpl >= (cpl > rpl ? cpl : rpl);
        if (!usable || !allowed)
            return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
        if (!(access & 0x80))
            return Fault(context, kCpuStatusNotPresent, SelectorCode(selector));
    }
    if (longMode) {
        out->limit = ~0ull;
        out->base = index == kCpuSegFs   ? CpuMsrValue(context, kMsrFsBase)
                    : index == kCpuSegGs ? CpuMsrValue(context, kMsrGsBase)
                                         : 0;
    } else if (stack) {
        *stackWidth = out->flags & 0x40 ? 4 : 2;
    }
    return kCpuStatusDone;
}

CpuStatus CpuLoadDataSegment(CpuContext* context, uint8_t index, uint16_t selector,
                             CpuSegment* out) {
    uint8_t stackWidth = context->stackWidth;
    CpuStatus status = CpuLoadDataSegmentAs(context, index, selector, context->mode,
                                            CpuCurrentPrivilege(context), out, &stackWidth);
    if (status == kCpuStatusDone)
        context->stackWidth = stackWidth;
    return status;
}

CpuStatus CpuLoadSystemSegment(CpuContext* context, uint8_t kind, uint16_t selector) {
    bool ldt = kind == kCpuSystemLdt;
    if (ldt && IsNull(selector)) {
        context->ldtr.selector = selector;
        context->ldtr.base = 0;
        context->ldtr.limit = 0;
        return kCpuStatusDone;
    }
    if (selector == 0)
        return Fault(context, kCpuStatusGeneralProtection, 0);
    if (selector & 4)
        return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
    CpuSegment segment;
    CpuStatus status = CpuLoadDescriptor(context, selector, &segment);
    if (status)
        return status;
    uint8_t wanted = ldt ? 2 : 9;  // an LDT, or an available TSS
    if ((segment.access & 0x1F) != wanted || !CpuIsCanonical(segment.base))
        return Fault(context, kCpuStatusGeneralProtection, SelectorCode(selector));
    if (!(segment.access & 0x80))
        return Fault(context, kCpuStatusNotPresent, SelectorCode(selector));
    CpuSegment& target = ldt ? context->ldtr : context->tr;
    target.selector = selector;
    target.base = segment.base;
    target.limit = segment.limit;
    return kCpuStatusDone;
}

CpuStatus CpuLoadFarPointer(CpuContext* context, uint8_t index) {
    if (context->rm < kCpuRmMemory)
        return kCpuStatusInvalidOpcode;
    unsigned width = context->prefixes & kCpuPrefixRexW ? 8 : CpuLegacyWidth(context);
    uint64_t offset = 0;
    CpuStatus status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8,
                                     width, &offset, 0, 0);
    if (status)
        return status;
    uint16_t selector = 0;
    status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8, 2, &selector,
                           width, 0);
    if (status)
        return status;
    CpuSegment segment;
    status = CpuLoadDataSegment(context, index, selector, &segment);
    if (status)
        return status;
    CpuSetRegister(context, context->reg, width, offset);
    context->segments[index] = segment;
    return kCpuStatusDone;
}

CpuStatus CpuOpPopEs(CpuContext* context) {
    return PopLegacySegment(context, kCpuSegEs);
}
CpuStatus CpuOpPopSs(CpuContext* context) {
    return PopLegacySegment(context, kCpuSegSs);
}
CpuStatus CpuOpPopDs(CpuContext* context) {
    return PopLegacySegment(context, kCpuSegDs);
}
CpuStatus CpuOpPopFs(CpuContext* context) {
    return PopSegment(context, kCpuSegFs);
}
CpuStatus CpuOpPopGs(CpuContext* context) {
    return PopSegment(context, kCpuSegGs);
}

CpuStatus CpuOpMovSwEw(CpuContext* context) {
    uint8_t index = context->reg & 7;
    if (index == kCpuSegCs || index > kCpuSegGs)
        return kCpuStatusInvalidOpcode;
    uint64_t selector;
    CpuStatus status = CpuReadOperand(context, 2, &selector);
    if (status)
        return status;
    CpuSegment segment;
    status = CpuLoadDataSegment(context, index, static_cast<uint16_t>(selector), &segment);
    if (status)
        return status;
    context->segments[index] = segment;
    if (index == kCpuSegSs) {
        context->pendingTraps = static_cast<uint8_t>((context->pendingTraps & ~kCpuTrapSingleStep) |
                                                     kCpuTrapInterruptShadow);
    }
    return kCpuStatusDone;
}

CpuStatus CpuOpLes(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    return CpuLoadFarPointer(context, kCpuSegEs);
}
CpuStatus CpuOpLds(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    return CpuLoadFarPointer(context, kCpuSegDs);
}
CpuStatus CpuOpLss(CpuContext* context) {
    return CpuLoadFarPointer(context, kCpuSegSs);
}
CpuStatus CpuOpLfs(CpuContext* context) {
    return CpuLoadFarPointer(context, kCpuSegFs);
}
CpuStatus CpuOpLgs(CpuContext* context) {
    return CpuLoadFarPointer(context, kCpuSegGs);
}

CpuStatus CpuOpGroup6(CpuContext* context) {
    unsigned operation = context->reg & 7;
    if (context->mode <= kCpuModeV86 || operation > 5)
        return kCpuStatusInvalidOpcode;
    if (operation == 0)
        return StoreSelector(context, context->ldtr.selector);
    if (operation == 1)
        return StoreSelector(context, context->tr.selector);
    if ((operation == 2 || operation == 3) && !CpuIsPrivileged(context))
        return Fault(context, kCpuStatusGeneralProtection, 0);
    uint64_t value;
    CpuStatus status = CpuReadOperand(context, 2, &value);
    if (status)
        return status;
    auto selector = static_cast<uint16_t>(value);
    if (operation == 2)
        return CpuLoadSystemSegment(context, kCpuSystemLdt, selector);
    if (operation == 3)
        return CpuLoadSystemSegment(context, kCpuSystemTss, selector);
    bool verified = Verifies(context, selector, operation == 5);
    context->rflags = verified ? context->rflags | kCpuFlagZf : context->rflags & ~kCpuFlagZf;
    return kCpuStatusDone;
}
