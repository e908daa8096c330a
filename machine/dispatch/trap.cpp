// The trap dispatcher: every instruction of a guest thread ends here.
#include <initializer_list>

#include "api/api_image_labels.h"
#include "api/api_layout.h"
#include "machine/dispatch.h"
#include "machine/dispatch/internal.h"
#include "machine/exceptions.h"
#include "machine/processes.h"

namespace {

constexpr uint32_t kCr0MathPresentAndTaskSwitched = 0xA;
constexpr uint32_t kBadExceptionFrameExit = 0xBADC0DEE;
constexpr uint8_t kLastTransferMarker = 17;

uint64_t CodeAddress(const CpuContext* context) {
    return context->segments[kCpuSegCs].base + context->rip;
}

// Instruction bytes at RIP without rights; short reads leave zeros.
void PeekCode(CpuContext* context, uint8_t* bytes, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        if (context->systemAccess(context, kCpuKindFetch, CodeAddress(context) + i, 1, bytes + i,
                                  nullptr))
            return;
    }
}

bool Wide(const CpuContext* context) {
    return context->mode == kCpuModeLong;
}

// The slice ends: null selectors with an RPL become 0, and outside long mode
// the next x87 instruction raises #NM so the state can follow the thread.
void EndOfSlice(CpuContext* context) {
    for (uint8_t segment : {kCpuSegEs, kCpuSegDs, kCpuSegFs, kCpuSegGs}) {
        if (context->segments[segment].selector < 4)
            context->segments[segment].selector = 0;
    }
    if (!Wide(context))
        context->cr[0] |= kCr0MathPresentAndTaskSwitched;
}

CpuStatus Report(CpuContext* context, CpuStatus status) {
    EmuMachine* machine = MachineOf(context);
    const bool transfer = status == kCpuStatusRipSet;
    EmuEvent* event =
        EmuQueueContextEvent(context, transfer ? kEmuEventTransfer : kEmuEventProcessorStop);
    if (!event)
        return kCpuAnswerFirstStop;
    EmuEventAccess& access = event->payload.access;
    if ((machine->runMode & kRunAccessDetails) && context->accessKinds) {
        access.readAddress = context->readAddress;
        access.writeAddress = context->writeAddress;
        access.readLength = context->readLength;
        access.writeLength = context->writeLength;
        access.portNumber = context->portNumber;
        access.portSize = context->portSize;
        access.accessKinds = context->accessKinds;
    }
    if (transfer && (machine->runMode & kRunBranchDetails)) {
        access.lastBranchSource = context->lastBranchSource;
        access.branchMarker = context->branchMarker;
    }
    const uint32_t filterBit = transfer ? kRunFilterTransfers : kRunFilterStops;
    EmuEventFilter filter = machine->filters[transfer ? 1 : 0];
    if (!(machine->runMode & filterBit) || !filter)
        return kCpuAnswerFirstStop;
    if (filter(context, event, &machine->runMode))
        return kCpuAnswerFirstStop;
    EmuRecycleEvents(machine);
    return status;
}

CpuStatus ReportStop(CpuContext* context, CpuStatus status) {
    return MachineOf(context)->runMode & kRunReportStops ? Report(context, status) : status;
}

CpuStatus ReportTransfer(CpuContext* context) {
    const uint32_t mode = MachineOf(context)->runMode;
    if ((mode & (kRunReportStops | kRunReportTransfers)) ||
        ((mode & kRunReportCalls) && context->branchMarker <= kLastTransferMarker))
        return Report(context, kCpuStatusRipSet);
    return kCpuStatusRipSet;
}

void CountService(CpuContext* context) {
    ++MachineOf(context)->serviceCallCount;
    ++ProcessOf(context)->serviceCallCount;
    if (EmuThread* thread = ThreadOf(context))
        ++thread->serviceCallCount;
}

// A service number without a pair: the kernel's answer, and on.
CpuStatus InvalidService(CpuContext* context) {
    context->gpr[kCpuRax] = kStatusInvalidSystemService;
    return 0;
}

CpuStatus Int2e(CpuContext* context) {
    CountService(context);
    const auto eax = static_cast<uint32_t>(context->gpr[kCpuRax]);
    const ApiId id = ApiSyscallLookup(kSyscallTablesX86, 4, (eax >> 12) & 3, eax & 0xFFF);
    if (!id) {
        context->rip += context->length;
        context->gpr[kCpuRcx] = static_cast<uint32_t>(context->gpr[kCpuRsp]);
        context->gpr[kCpuRdx] = context->rip;
        return InvalidService(context);
    }
    return EmuDispatchApi(context, id, static_cast<uint32_t>(context->gpr[kCpuRdx]));
}

CpuStatus Interrupt(CpuContext* context) {
    const auto vector = static_cast<uint8_t>(context->immediate);
    if (vector == 3 || vector == 0x2D)
        return kCpuStatusBreakpoint;
    if (vector == 4)
        return kCpuStatusOverflow;
    uint64_t* gpr = context->gpr;
    if (Wide(context)) {
        if (vector != 0x2C)
            return kCpuStatusGeneralProtection;
        gpr[kCpuRax] = 0xC0000420;  // STATUS_ASSERTION_FAILURE
        context->rip += context->length;
        return 0;
    }
    switch (vector) {
        case 0x2A:
            gpr[kCpuRax] = context->instructionCount;
            gpr[kCpuRdx] = context->stringElementCount;
            context->rip += context->length;
            return 0;
        case 0x2B:
            gpr[kCpuRax] = 0xC0000258;  // STATUS_NO_CALLBACK_ACTIVE
            gpr[kCpuRcx] = 0;
            context->rip += context->length;
            return 0;
        case 0x2C:
            gpr[kCpuRax] = 0xC000014E;  // STATUS_NO_EVENT_PAIR
            gpr[kCpuRcx] = static_cast<uint32_t>(gpr[kCpuRsp]);
            context->rip += context->length;
            gpr[kCpuRdx] = context->rip;
            return 0;
        case 0x2E:
            return Int2e(context);
        default:
            return kCpuStatusGeneralProtection;
    }
}

CpuStatus Syscall(CpuContext* context) {
    if (!Wide(context)) {
        context->rip += context->length;
        return kCpuStatusInvalidOpcode;
    }
    const auto eax = static_cast<uint32_t>(context->gpr[kCpuRax]);
    const ApiId id = ApiSyscallLookup(kSyscallTablesX64, 2, (eax >> 12) & 1, eax & 0xFFF);
    if (!id) {
        context->rip += context->length;
        context->gpr[kCpuRcx] = context->rip;
        return InvalidService(context);
    }
    context->gpr[kCpuRcx] = context->gpr[10];
    return EmuDispatchApi(context, id, context->gpr[kCpuRsp] + 8);
}

CpuStatus Sysenter(CpuContext* context) {
    if (Wide(context))
        return kCpuStatusInvalidOpcode;
    EmuProcess* process = ProcessOf(context);
    // The SYSENTER inside ntdll's own routine is how its stubs enter.
    const uint64_t ownSysenter = process->fastSystemCall + (kApiRvaX86Ntdll_FastSystemCallSysenter -
                                                            kApiRvaX86Ntdll_FastSystemCall);
    if (!process->fastSystemCall || context->rip != ownSysenter)
        CountService(context);
    const auto eax = static_cast<uint32_t>(context->gpr[kCpuRax]);
    const uint64_t edx = static_cast<uint32_t>(context->gpr[kCpuRdx]);
    const ApiId id = ApiSyscallLookup(kSyscallTablesX86, 4, (eax >> 12) & 3, eax & 0xFFF);
    if (!id) {
        context->gpr[kCpuRsp] = edx;
        context->rip = process->fastSystemCallReturn;
        context->gpr[kCpuRdx] = context->rip;
        return InvalidService(context);
    }
    const uint64_t returned = context->rip + context->length;
    const CpuStatus status = EmuDispatchApi(context, id, edx + 8);
    // A call that ran returns to ntdll even when it stopped for the host or
    // ended the slice; one that did not run, runs again or set RIP itself
    // stays where it left RIP.
    if (status == kCpuStatusRipSet || context->rip != returned)
        return status;
    context->gpr[kCpuRsp] = edx;
    context->rip = process->fastSystemCallReturn;
    return status;
}

CpuStatus InvalidOpcode(CpuContext* context) {
    uint8_t bytes[6] = {};
    PeekCode(context, bytes, sizeof bytes);
    if (bytes[0] == context->trapMarker[0] && bytes[1] == context->trapMarker[1]) {
        const uint32_t immediate =
            bytes[2] | bytes[3] << 8 | bytes[4] << 16 | static_cast<uint32_t>(bytes[5]) << 24;
        if (IsApiId(immediate)) {
            const uint64_t rsp = context->gpr[kCpuRsp];
            return EmuDispatchApi(context, immediate,
                                  context->stackWidth == 8 ? rsp + 0x80 : rsp + 8);
        }
    }
    if (bytes[0] == 0x0F && bytes[1] == 0x3F && bytes[2] == 0x07 && bytes[3] == 0x0B)
        MachineOf(context)->behaviourFlags[0] |= kEmuBehaviourVmProbe;
    return kCpuStatusInvalidOpcode | 0x80;
}

CpuStatus GeneralProtection(CpuContext* context) {
    uint8_t opcode = 0;
    PeekCode(context, &opcode, 1);
    if (opcode == 0xED && static_cast<uint16_t>(context->gpr[kCpuRdx]) == 0x5658 &&
        static_cast<uint32_t>(context->gpr[kCpuRax]) == 0x564D5868)
        MachineOf(context)->behaviourFlags[0] |= kEmuBehaviourVmProbe;
    return kCpuStatusGeneralProtection | 0x80;
}

bool ClaimExhaustedFrames(CpuContext* context) {
    VmFramePool& pool = MachineOf(context)->framePool;
    if (!(pool.flags & kVmPoolExhausted))
        return false;
    pool.flags &= ~kVmPoolExhausted;
    EmuQueueOutOfFramesEvent(context);
    return true;
}

CpuStatus PageFault(CpuContext* context) {
    EmuThread* thread = ThreadOf(context);
    const uint64_t planted = Wide(context) ? kGuestCallReturn64 : kGuestCallReturn32;
    if (thread && thread->currentCall && context->rip == planted) {
        EmuFinishHostCall(MachineOf(context), thread);
        return kCpuAnswerFirstStop;
    }
    if (ClaimExhaustedFrames(context))
        return kCpuAnswerFirstStop;
    return kCpuStatusPageFault | 0x80;
}

CpuStatus Fatal(CpuContext* context) {
    if (EmuThread* thread = ThreadOf(context))
        thread->endReason = kEmuEndUnhandledException;
    ProcessOf(context)->endReason = kEmuEndUnhandledException;
    EmuTerminateProcess(ProcessOf(context), kBadExceptionFrameExit, kEndQueueProcessEvent);
    return kCpuAnswerFirstStop;
}

CpuStatus Fault(CpuContext* context, CpuStatus status) {
    EmuMachine* machine = MachineOf(context);
    context->lastStatus = status;
    const uint64_t faultAddress = context->rip;
    if (status == kCpuStatusBreakpoint) {
        const bool int3 =
            context->instructionBytes[0] == 0xCC || static_cast<uint8_t>(context->immediate) == 3;
        context->rip += context->length + (int3 ? 0 : 1);
    } else if (status == kCpuStatusOverflow) {
        context->rip += context->length;
    }
    if (machine->runMode & kRunReportFaults) {
        if (EmuEvent* event = EmuQueueContextEvent(context, kEmuEventFault)) {
            event->payload.fault.address = faultAddress;
            event->payload.fault.cr2 = context->cr[2];
            event->payload.fault.status = status;
        }
        return kCpuAnswerFirstStop;
    }
    context->cycles += 1000;
    machine->totalTicks += 500;
    machine->runTicks += 500;
    EmuThread* thread = ThreadOf(context);
    EmuProcess* process = ProcessOf(context);
    if (process->debugPort && thread) {
        EmuDebugQueueEvent(thread, EXCEPTION_DEBUG_EVENT, 1);
        return 50;
    }
    if (!thread || thread->state >= kEmuThreadEnding)
        return Fatal(context);
    const CpuStatus delivered = EmuDeliverException(context, status, 1);
    if (delivered == 0 || delivered == 50)
        return delivered;
    return Fatal(context);
}

CpuStatus Dispatch(CpuContext* context, CpuStatus status) {
    for (;;) {
        if (status > kEmuEventOutOfFrames)
            return status;
        switch (status) {
            case kCpuStatusHalt:
                context->rip += context->length;
                return ReportStop(context, status);
            case kCpuStatusRipSet:
                return ReportTransfer(context);
            case kCpuStatusInt:
                status = Interrupt(context);
                continue;
            case kCpuStatusSyscall:
                status = Syscall(context);
                continue;
            case kCpuStatusSysenter:
                status = Sysenter(context);
                continue;
            case kCpuStatusRepStop:
            case 48:
            case 49:
            case 50:
            case 51:
            case 52:
                return status;
            case kEmuEventOutOfFrames:
                MachineOf(context)->framePool.flags &= ~kVmPoolExhausted;
                EmuQueueOutOfFramesEvent(context);
                return kCpuAnswerFirstStop;
            case kCpuStatusInvalidOpcode:
                status = InvalidOpcode(context);
                if (!(status & 0x80))
                    continue;
                return Fault(context, status & 0x7F);
            case kCpuStatusGeneralProtection:
                return Fault(context, GeneralProtection(context) & 0x7F);
            case kCpuStatusPageFault:
                status = PageFault(context);
                return status & 0x80 ? Fault(context, status & 0x7F) : status;
            case kCpuStatusNoMathUnit:
                context->cr[0] &= ~static_cast<uint64_t>(kCr0MathPresentAndTaskSwitched);
                return 0;
            default:
                if (status < kCpuStatusException)
                    return ReportStop(context, status);
                return Fault(context, status);
        }
    }
}

// Plain instructions report nothing unless stops or transfers are reported,
// so the next ones may run unreported up to the last that can end neither
// the budget nor the slice: the run still ends at the same instruction. A
// host that wraps the dispatcher in a stop callback of its own sees every
// instruction, as before.
void LetPlainInstructionsPass(CpuContext* context) {
    EmuMachine* machine = MachineOf(context);
    if (context->event != EmuTrapDispatch ||
        (machine->runMode & (kRunReportStops | kRunReportTransfers | kRunReportCalls)))
        return;
    const uint32_t ticks = machine->totalTicks;
    // A service's cost may have taken the counters past either end.
    if (machine->runTicks >= machine->runBudget)
        return;
    uint32_t room = machine->runBudget - machine->runTicks;
    if (room > ~ticks)
        room = ~ticks;
    if (const EmuThread* thread = ThreadOf(context)) {
        if (thread->sliceDeadline < ticks)
            return;
        if (room > thread->sliceDeadline - ticks)
            room = thread->sliceDeadline - ticks;
    }
    CpuGrantQuietSteps(context, room);
}

}  // namespace

CpuStatus EmuTrapDispatch(CpuContext* context, CpuStatus status) {
    EmuCatchUpTicks(MachineOf(context), context);
    if (status != kCpuStatusRepPause) {
        EmuMachine* machine = MachineOf(context);
        ++machine->totalTicks;
        if (++machine->runTicks > machine->runBudget)
            return 49;
        EmuThread* thread = ThreadOf(context);
        if (thread && machine->totalTicks > thread->sliceDeadline) {
            EndOfSlice(context);
            if (machine->liveThreads > 1)
                return 50;
            thread->sliceDeadline = machine->totalTicks + machine->settings.timeSlice;
        }
    }
    const CpuStatus answer = Dispatch(context, status);
    if (answer < kCpuAnswerFirstStop || answer > kCpuAnswerLastStop)
        LetPlainInstructionsPass(context);
    return answer;
}

CpuStatus EmuPortIoFault(CpuContext* context, uint8_t /*kind*/, uint16_t /*port*/, uint8_t /*size*/,
                         uint32_t* /*value*/) {
    context->errorCode = 0;
    return kCpuStatusGeneralProtection;
}

void EmuQueueOutOfFramesEvent(CpuContext* context) {
    EmuQueueContextEvent(context, kEmuEventOutOfFrames);
}
