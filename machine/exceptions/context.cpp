// CONTEXT records to and from the processor: the AMD64 and i386 layouts,
// group by group as ContextFlags selects. x87 registers travel as 80-bit
// values in stack order (slot i holds ST(i)), the abridged tag byte has a bit
// per physical register: a CONTEXT's FXSAVE area reads as FXSAVE writes the
// same state, since guest code moves state between the two.
#include <cstring>

#include "cpu/x87/fpu.h"
#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"

namespace {

constexpr uint64_t kSetFlagsMask = 0x3E0DD5;
constexpr uint64_t kSetFlagsForced = 0x202;
constexpr uint32_t kMxcsrMask = 0xFFBF;  // DAZ cannot be set
constexpr uint64_t kHighestUser32 = 0x7FFEFFFF;
constexpr uint64_t kHighestUser64 = 0x7FFFFFEFFFF;

unsigned Physical(uint16_t status, unsigned slot) {
    return ((status >> 11) + slot) & 7;
}

uint16_t LoadControlWord(uint16_t value) {
    return static_cast<uint16_t>((value | 0x40) & 0x1F7F);
}

void StoreRegisters(const CpuContext* context, uint8_t* slots, unsigned stride) {
    for (unsigned i = 0; i < 8; ++i)
        FpuDoubleToExtended(context->fpuRegs[Physical(context->fpuStatus, i)][0], slots + stride * i);
}

// Loads the registers in the order of the status word already loaded.
void LoadRegisters(CpuContext* context, const uint8_t* slots, unsigned stride) {
    for (unsigned i = 0; i < 8; ++i)
        FpuExtendedToDouble(slots + stride * i, &context->fpuRegs[Physical(context->fpuStatus, i)][0]);
    // No exact copy of an earlier load describes the new values.
    std::memset(context->fpuSourceKind, 0, sizeof context->fpuSourceKind);
}

uint8_t AbridgedTags(uint16_t tagWord) {
    uint8_t tags = 0;
    for (unsigned p = 0; p < 8; ++p) {
        if (((tagWord >> (2 * p)) & 3) != kFpuTagEmpty)
            tags = static_cast<uint8_t>(tags | 1u << p);
    }
    return tags;
}

uint16_t RebuiltTagWord(const CpuContext* context, uint8_t abridged) {
    uint16_t tagWord = 0;
    for (unsigned p = 0; p < 8; ++p) {
        unsigned tag = (abridged >> p & 1) ? FpuTagForDouble(context->fpuRegs[p][0]) : kFpuTagEmpty;
        tagWord = static_cast<uint16_t>(tagWord | tag << (2 * p));
    }
    return tagWord;
}

void StoreFxsave(const CpuContext* context, GuestFxsave* area, bool wide) {
    area->controlWord = context->fpuControl;
    area->statusWord = context->fpuStatus;
    area->tagWord = AbridgedTags(context->fpuTag);
    area->errorOpcode = context->fpuOpcode;
    auto* bytes = reinterpret_cast<uint8_t*>(area);
    if (wide) {
        std::memcpy(bytes + offsetof(GuestFxsave, errorOffset), &context->fpuIp, 8);
        std::memcpy(bytes + offsetof(GuestFxsave, dataOffset), &context->fpuDp, 8);
    } else {
        area->errorOffset = static_cast<uint32_t>(context->fpuIp);
        area->errorSelector = context->fpuCs;
        area->dataOffset = static_cast<uint32_t>(context->fpuDp);
        area->dataSelector = context->fpuDs;
    }
    area->mxCsr = context->mxcsr;
    area->mxCsrMask = 0xFFFFFFFF;
    StoreRegisters(context, &area->floatRegisters[0][0], 16);
    std::memcpy(area->xmmRegisters, context->xmm, (wide ? 16 : 8) * sizeof context->xmm[0]);
}

void LoadFxsave(CpuContext* context, const GuestFxsave* area, bool wide) {
    context->fpuControl = LoadControlWord(area->controlWord);
    context->fpuStatus = area->statusWord;
    // As FXRSTOR does, the last-instruction record comes back with the rest.
    context->fpuOpcode = area->errorOpcode;
    if (wide) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(area);
        std::memcpy(&context->fpuIp, bytes + offsetof(GuestFxsave, errorOffset), 8);
        std::memcpy(&context->fpuDp, bytes + offsetof(GuestFxsave, dataOffset), 8);
    } else {
        context->fpuIp = area->errorOffset;
        context->fpuCs = area->errorSelector;
        context->fpuDp = area->dataOffset;
        context->fpuDs = area->dataSelector;
    }
    LoadRegisters(context, &area->floatRegisters[0][0], 16);
    context->fpuTag = RebuiltTagWord(context, area->tagWord);
    context->mxcsr = area->mxCsr & kMxcsrMask;
    std::memcpy(context->xmm, area->xmmRegisters, (wide ? 16 : 8) * sizeof context->xmm[0]);
}

uint64_t HighestUserAddress(const CpuContext* context, bool wide) {
    auto* process = reinterpret_cast<const EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    if (process && process->highestUserAddress)
        return process->highestUserAddress;
    return wide ? kHighestUser64 : kHighestUser32;
}

// Breakpoints outside user space are dropped, global enables too; the
// write-watch switch follows the local enables as MOV DR7 sets it.
void LoadDebugRegisters(CpuContext* context, const uint64_t address[4], uint64_t dr6, uint64_t dr7,
                        uint64_t dropped, bool wide) {
    uint64_t highest = HighestUserAddress(context, wide);
    for (unsigned i = 0; i < 4; ++i)
        context->dr[i] = address[i] > highest ? 0 : address[i];
    context->dr[6] = (dr6 & 0xE00F) | 0xFFFF0FF0;
    context->dr[7] = (dr7 & ~dropped) | 0x400;
    if (CpuDr7WatchesWrites(context->dr[7])) {
        context->accessFlags |= kCpuAccessWriteWatched;
    } else {
        context->accessFlags &= ~kCpuAccessWriteWatched;
    }
}

uint32_t FlagsOf(const CpuContext* context) {
    return static_cast<uint32_t>(context->rflags & ~kCpuFlagTf);
}

uint64_t LoadedFlags(uint32_t eFlags) {
    return (eFlags & kSetFlagsMask) | kSetFlagsForced;
}

}  // namespace

uint32_t EmuGetContextAmd64(const CpuContext* context, void* record) {
    uint32_t flags;
    std::memcpy(&flags, static_cast<uint8_t*>(record) + offsetof(GuestContextAmd64, contextFlags), 4);
    if (!(flags & CONTEXT_AMD64))
        return 0;
    GuestContextAmd64 image{};
    image.contextFlags = flags;
    const CpuSegment* segments = context->segments;
    if (flags & CONTEXT_CONTROL) {
        image.gpr[kCpuRsp] = context->gpr[kCpuRsp];
        image.rip = context->rip;
        image.eFlags = FlagsOf(context);
        image.segCs = segments[kCpuSegCs].selector;
        image.segSs = segments[kCpuSegSs].selector;
    }
    if (flags & CONTEXT_SEGMENTS) {
        image.segGs = segments[kCpuSegGs].selector;
        image.segFs = segments[kCpuSegFs].selector;
        image.segEs = segments[kCpuSegEs].selector;
        image.segDs = segments[kCpuSegDs].selector;
    }
    if (flags & CONTEXT_INTEGER) {
        for (unsigned r = 0; r < 16; ++r) {
            if (r != kCpuRsp)
                image.gpr[r] = context->gpr[r];
        }
    }
    if ((flags & CONTEXT_DEBUG_REGISTERS) && (context->dr[7] & 0xFF)) {
        image.dr0 = context->dr[0];
        image.dr1 = context->dr[1];
        image.dr2 = context->dr[2];
        image.dr3 = context->dr[3];
        image.dr6 = context->dr[6];
        image.dr7 = context->dr[7];
    }
    if (flags & CONTEXT_FLOATING_POINT) {
        image.mxCsr = context->mxcsr;
        StoreFxsave(context, &image.fltSave, true);
    }
    std::memcpy(record, &image, sizeof image);
    return kContextSizeAmd64;
}

uint32_t EmuSetContextAmd64(CpuContext* context, const void* record) {
    GuestContextAmd64 image;
    std::memcpy(&image, record, sizeof image);
    uint32_t flags = image.contextFlags;
    if (!(flags & CONTEXT_AMD64))
        return 0;
    CpuSegment* segments = context->segments;
    if (flags & CONTEXT_CONTROL) {
        context->gpr[kCpuRsp] = image.gpr[kCpuRsp];
        context->rip = image.rip;
        context->rflags = LoadedFlags(image.eFlags);
        segments[kCpuSegCs].selector = image.segCs | 3;
        segments[kCpuSegSs].selector = image.segSs | 3;
    }
    if (flags & CONTEXT_SEGMENTS) {
        segments[kCpuSegGs].selector = image.segGs;
        segments[kCpuSegFs].selector = image.segFs;
        segments[kCpuSegEs].selector = image.segEs;
        segments[kCpuSegDs].selector = image.segDs;
    }
    if (flags & CONTEXT_INTEGER) {
        for (unsigned r = 0; r < 16; ++r) {
            if (r != kCpuRsp)
                context->gpr[r] = image.gpr[r];
        }
    }
    if (flags & CONTEXT_DEBUG_REGISTERS) {
        const uint64_t address[4] = {image.dr0, image.dr1, image.dr2, image.dr3};
        LoadDebugRegisters(context, address, image.dr6, image.dr7, 0xFEAA, true);
    }
    if (flags & CONTEXT_FLOATING_POINT) {
        context->mxcsr = image.mxCsr & kMxcsrMask;
        // The FXSAVE area's MXCSR is the one that stays.
        LoadFxsave(context, &image.fltSave, true);
    }
    return kContextSizeAmd64;
}

uint32_t EmuGetContextI386(const CpuContext* context, void* record) {
    uint32_t flags;
    std::memcpy(&flags, record, 4);
    if (!(flags & CONTEXT_i386))
        return 0;
    GuestContextI386 image{};
    image.contextFlags = flags;
    const CpuSegment* segments = context->segments;
    const uint64_t* gpr = context->gpr;
    if (flags & CONTEXT_CONTROL) {
        image.ebp = static_cast<uint32_t>(gpr[kCpuRbp]);
        image.eip = static_cast<uint32_t>(context->rip);
        image.eFlags = FlagsOf(context);
        image.esp = static_cast<uint32_t>(gpr[kCpuRsp]);
        image.segCs = segments[kCpuSegCs].selector;
        image.segSs = segments[kCpuSegSs].selector;
    }
    if (flags & CONTEXT_SEGMENTS) {
        image.segGs = segments[kCpuSegGs].selector;
        image.segFs = segments[kCpuSegFs].selector;
        image.segEs = segments[kCpuSegEs].selector;
        image.segDs = segments[kCpuSegDs].selector;
    }
    if (flags & CONTEXT_INTEGER) {
        image.edi = static_cast<uint32_t>(gpr[kCpuRdi]);
        image.esi = static_cast<uint32_t>(gpr[kCpuRsi]);
        image.ebx = static_cast<uint32_t>(gpr[kCpuRbx]);
        image.edx = static_cast<uint32_t>(gpr[kCpuRdx]);
        image.ecx = static_cast<uint32_t>(gpr[kCpuRcx]);
        image.eax = static_cast<uint32_t>(gpr[kCpuRax]);
    }
    if (flags & CONTEXT_FLOATING_POINT) {
        GuestFloatSave& save = image.floatSave;
        save.controlWord = context->fpuControl;
        save.statusWord = context->fpuStatus;
        save.tagWord = context->fpuTag;
        save.errorOffset = static_cast<uint32_t>(context->fpuIp);
        save.errorSelector = context->fpuCs;
        save.dataOffset = static_cast<uint32_t>(context->fpuDp);
        save.dataSelector = context->fpuDs;
        StoreRegisters(context, save.registerArea, 10);
    }
    if ((flags & CONTEXT_DEBUG_REGISTERS) && (context->dr[7] & 0xFF)) {
        image.dr0 = static_cast<uint32_t>(context->dr[0]);
        image.dr1 = static_cast<uint32_t>(context->dr[1]);
        image.dr2 = static_cast<uint32_t>(context->dr[2]);
        image.dr3 = static_cast<uint32_t>(context->dr[3]);
        image.dr6 = static_cast<uint32_t>(context->dr[6]);
        image.dr7 = static_cast<uint32_t>(context->dr[7]);
    }
    uint32_t size = kContextSizeI386;
    if (flags & CONTEXT_EXTENDED_REGISTERS) {
        StoreFxsave(context, &image.extendedRegisters, false);
        size = kContextSizeI386Extended;
    }
    std::memcpy(record, &image, size);
    return size;
}

uint32_t EmuSetContextI386(CpuContext* context, const void* record) {
    uint32_t flags;
    std::memcpy(&flags, record, 4);
    if (!(flags & CONTEXT_i386))
        return 0;
    GuestContextI386 image{};
    uint32_t size = flags & CONTEXT_EXTENDED_REGISTERS ? kContextSizeI386Extended : kContextSizeI386;
    std::memcpy(&image, record, size);
    CpuSegment* segments = context->segments;
    uint64_t* gpr = context->gpr;
    if (flags & CONTEXT_CONTROL) {
        gpr[kCpuRbp] = image.ebp;
        context->rip = image.eip;
        context->rflags = LoadedFlags(image.eFlags);
        segments[kCpuSegCs].selector = 0x1B;
        gpr[kCpuRsp] = image.esp;
    }
    if (flags & CONTEXT_SEGMENTS) {
        segments[kCpuSegGs].selector = 0;
        segments[kCpuSegFs].selector = static_cast<uint16_t>(image.segFs);
    }
    if (flags & CONTEXT_INTEGER) {
        gpr[kCpuRdi] = image.edi;
        gpr[kCpuRsi] = image.esi;
        gpr[kCpuRbx] = image.ebx;
        gpr[kCpuRdx] = image.edx;
        gpr[kCpuRcx] = image.ecx;
        gpr[kCpuRax] = image.eax;
    }
    if (flags & CONTEXT_FLOATING_POINT) {
        const GuestFloatSave& save = image.floatSave;
        context->fpuControl = static_cast<uint16_t>(save.controlWord);
        context->fpuStatus = static_cast<uint16_t>(save.statusWord);
        context->fpuTag = static_cast<uint16_t>(save.tagWord);
        context->fpuIp = save.errorOffset;
        context->fpuCs = static_cast<uint16_t>(save.errorSelector);
        context->fpuDp = save.dataOffset;
        context->fpuDs = static_cast<uint16_t>(save.dataSelector);
        LoadRegisters(context, save.registerArea, 10);
    }
    if (flags & CONTEXT_DEBUG_REGISTERS) {
        const uint64_t address[4] = {image.dr0, image.dr1, image.dr2, image.dr3};
        LoadDebugRegisters(context, address, image.dr6, image.dr7, 0xFAAA, false);
    }
    if (flags & CONTEXT_EXTENDED_REGISTERS)
        LoadFxsave(context, &image.extendedRegisters, false);
    return size;
}
