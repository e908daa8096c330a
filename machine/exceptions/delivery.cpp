// Exception delivery: the frame Windows pushes on the faulting thread's stack
// (the EXCEPTION_RECORD and the CONTEXT, with the pointer pair on 32-bit
// stacks) and the jump to the process's user-mode exception dispatcher.
#include <cstring>
#include <initializer_list>

#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"
#include "machine/processes.h"

namespace {

constexpr uint32_t kMsrFsBase = 0xC0000100;
constexpr uint64_t kFlagIf = 0x200;
constexpr uint64_t kFlagReserved = 0x2;
constexpr uint32_t kFrameFlagsAmd64 = CONTEXT_AMD64 | 0x1F;
constexpr uint32_t kFrameFlagsI386 = CONTEXT_i386 | 0x3F;

void UserSegments(CpuContext* context, uint64_t teb) {
    CpuSegment* segments = context->segments;
    if (context->mode == kCpuModeLong) {
        for (uint8_t s : {kCpuSegEs, kCpuSegSs, kCpuSegDs, kCpuSegGs})
            segments[s].selector = 0x2B;
        segments[kCpuSegCs].selector = 0x33;
        segments[kCpuSegFs].selector = 0x53;
        const CpuMsrEntry* fsBase = CpuFindMsr(context, kMsrFsBase);
        segments[kCpuSegFs].base = fsBase ? fsBase->value : 0;
        segments[kCpuSegGs].base = teb;
        return;
    }
    CpuSegment& code = segments[kCpuSegCs];
    code.base = 0;
    code.limit = 0xFFFFFFFF;
    code.access = 0xFA;
    code.selector = 0x1B;
    for (uint8_t s : {kCpuSegEs, kCpuSegSs, kCpuSegDs}) {
        segments[s].base = 0;
        segments[s].limit = 0xFFFFFFFF;
        segments[s].access = 0xF3;
        segments[s].selector = 0x23;
    }
    CpuSegment& fs = segments[kCpuSegFs];
    fs.base = teb;
    fs.limit = 0xFFF;
    fs.access = 0xF3;
    fs.selector = 0x3B;
    segments[kCpuSegGs].selector = 0;
    segments[kCpuSegGs].access = 0;
}

CpuStatus Write(CpuContext* context, uint64_t address, const void* bytes, uint32_t length) {
    return context->write(context, address, length, const_cast<void*>(bytes));
}

// 48 when the context's thread cannot take the exception: it is ending, or a
// second chance ended its process (end reason 5) with `exitCode`. 0 otherwise.
CpuStatus Undeliverable(CpuContext* context, uint8_t firstChance, uint32_t exitCode) {
    auto* thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    if (!thread || !process || thread->state >= kEmuThreadEnding)
        return kCpuAnswerFirstStop;
    if (!firstChance) {
        process->endReason = kEmuEndUnhandledException;
        EmuTerminateProcess(process, exitCode, kEndQueueProcessEvent);
        return kCpuAnswerFirstStop;
    }
    return kCpuStatusDone;
}

// What a second chance ends the process with: the exception's code, as
// Windows' default handling ends it; 0 for a status that has no record.
uint32_t SecondChanceExit(const void* record, uint32_t length) {
    uint32_t code = 0;
    if (length >= sizeof code)
        std::memcpy(&code, record, sizeof code);
    return code;
}

}  // namespace

CpuStatus EmuPushExceptionFrame(CpuContext* context, const void* record, uint32_t recordLength,
                                bool atExceptionAddress) {
    auto* thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    bool wide = context->mode == kCpuModeLong;
    uint8_t image[kContextSizeAmd64] = {};
    uint32_t flags = wide ? kFrameFlagsAmd64 : kFrameFlagsI386;
    std::memcpy(image + (wide ? offsetof(GuestContextAmd64, contextFlags) : 0), &flags, 4);
    uint32_t contextSize =
        wide ? EmuGetContextAmd64(context, image) : EmuGetContextI386(context, image);
    if (!contextSize || !process)
        return kCpuAnswerFirstStop;
    if (atExceptionAddress) {
        const auto* bytes = static_cast<const uint8_t*>(record);
        if (wide) {
            std::memcpy(image + offsetof(GuestContextAmd64, rip),
                        bytes + offsetof(GuestExceptionRecord64, exceptionAddress), 8);
        } else {
            std::memcpy(image + offsetof(GuestContextI386, eip),
                        bytes + offsetof(GuestExceptionRecord32, exceptionAddress), 4);
        }
    }
    UserSegments(context, thread ? thread->tebAddress : 0);

    uint64_t stack = context->gpr[kCpuRsp];
    uint64_t top;
    if (wide) {
        // The record is 16-aligned too, so the CONTEXT below it always is:
        // NtContinue refuses a misaligned one.
        uint64_t recordAt = ((stack & ~15ull) - recordLength) & ~15ull;
        uint64_t contextAt = recordAt - contextSize;
        CpuStatus status = Write(context, contextAt, image, contextSize);
        if (!status)
            status = Write(context, recordAt, record, recordLength);
        if (status)
            return status;
        top = contextAt;
    } else {
        uint64_t contextAt = ((stack & ~3ull) - contextSize) & 0xFFFFFFFF;
        uint64_t recordAt = contextAt - recordLength;
        uint32_t pair[2] = {static_cast<uint32_t>(recordAt), static_cast<uint32_t>(contextAt)};
        CpuStatus status = Write(context, contextAt, image, contextSize);
        if (!status)
            status = Write(context, recordAt, record, recordLength);
        if (!status)
            status = Write(context, recordAt - 8, pair, sizeof pair);
        if (status)
            return status;
        top = recordAt - 8;
    }
    context->gpr[kCpuRsp] = top;
    context->rip = process->exceptionDispatcher;
    context->rflags = (context->rflags & ~kCpuFlagTf) | kFlagIf | kFlagReserved;
    return kCpuStatusDone;
}

CpuStatus EmuDeliverExceptionRecord(CpuContext* context, const void* record, uint32_t length,
                                    uint8_t firstChance, bool atExceptionAddress) {
    if (CpuStatus refused = Undeliverable(context, firstChance, SecondChanceExit(record, length)))
        return refused;
    if (!length)
        return kCpuAnswerFirstStop;
    return EmuPushExceptionFrame(context, record, length, atExceptionAddress);
}

CpuStatus EmuDeliverException(CpuContext* context, CpuStatus status, uint8_t firstChance) {
    uint8_t record[kExceptionRecordSize64];
    const uint32_t length = context->mode == kCpuModeLong
                                ? EmuBuildExceptionRecord64(context, status, record)
                                : EmuBuildExceptionRecord32(context, status, record);
    if (CpuStatus refused = Undeliverable(context, firstChance, SecondChanceExit(record, length)))
        return refused;
    if (!length)
        return kCpuAnswerFirstStop;
    return EmuPushExceptionFrame(context, record, length, status == kCpuStatusBreakpoint);
}
