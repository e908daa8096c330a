// Debug events: DEBUG_EVENT records queued for the debugger thread of a
// process, in the debugger's layout, with the debuggee frozen until the
// debugger continues.
#include <cstring>

#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kRecordHead32 = 20;
constexpr uint32_t kRecordHead64 = 32;
constexpr uint32_t kPebBeingDebugged = 2;

// The exception of the thread's last stop in the debuggee's own terms,
// widened for either layout.
struct Exception {
    uint32_t code;
    uint32_t flags;
    uint64_t address;
    uint32_t count;
    uint64_t parameters[15];
};

// The record of the thread's last stop, or a raised record's image.
bool BuildException(EmuThread* thread, const EmuDebugRecord* held, Exception* out) {
    CpuContext* context = &thread->context;
    *out = Exception{};
    if (context->mode == kCpuModeLong) {
        GuestExceptionRecord64 record{};
        if (held->raisedLength)
            std::memcpy(&record, held->raised, held->raisedLength);
        else if (!EmuBuildExceptionRecord64(context, context->lastStatus, &record))
            return false;
        out->code = record.exceptionCode;
        out->flags = record.exceptionFlags;
        out->address = record.exceptionAddress;
        out->count = record.numberParameters;
        std::memcpy(out->parameters, record.exceptionInformation,
                    sizeof record.exceptionInformation);
    } else {
        GuestExceptionRecord32 record{};
        if (held->raisedLength)
            std::memcpy(&record, held->raised, held->raisedLength);
        else if (!EmuBuildExceptionRecord32(context, context->lastStatus, &record))
            return false;
        out->code = record.exceptionCode;
        out->flags = record.exceptionFlags;
        out->address = record.exceptionAddress;
        out->count = record.numberParameters;
        for (uint32_t i = 0; i < 15; ++i)
            out->parameters[i] = record.exceptionInformation[i];
    }
    return true;
}

// A handle to the debuggee's object in the debugger's process, with its own
// reference.
NTSTATUS HandleFor(EmuThread* debugger, EmuObject* object, uint32_t access, uint64_t* handle) {
    ++object->pointerCount;
    NTSTATUS status =
        EmuHandleInsert(debugger->process, object, access, 0, debugger->threadId, handle);
    if (status != STATUS_SUCCESS)
        --object->pointerCount;
    return status;
}

template <typename Event, typename Pointer>
NTSTATUS Fill(EmuThread* debugger, EmuThread* thread, uint32_t code, uint64_t value,
              const EmuDebugRecord* held, Event* event) {
    EmuProcess* process = thread->process;
    event->debugEventCode = code;
    event->processId = process->processId;
    event->threadId = thread->threadId;
    uint64_t start = thread->context.rip;
    uint64_t threadHandle = 0;
    uint64_t processHandle = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (code) {
        case EXCEPTION_DEBUG_EVENT: {
            Exception exception;
            BuildException(thread, held, &exception);
            auto& record = event->u.exception.exceptionRecord;
            record.exceptionCode = exception.code;
            record.exceptionFlags = exception.flags;
            record.exceptionAddress = static_cast<Pointer>(exception.address);
            record.numberParameters = exception.count;
            for (uint32_t i = 0; i < exception.count; ++i)
                record.exceptionInformation[i] = static_cast<Pointer>(exception.parameters[i]);
            event->u.exception.firstChance = static_cast<uint32_t>(value);
            break;
        }
        case CREATE_THREAD_DEBUG_EVENT:
            status = HandleFor(debugger, &thread->header, kDebugThreadAccess, &threadHandle);
            event->u.createThread.thread = static_cast<Pointer>(threadHandle);
            event->u.createThread.threadLocalBase = static_cast<Pointer>(thread->tebAddress);
            event->u.createThread.startAddress = static_cast<Pointer>(start);
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            status = HandleFor(debugger, &process->header, kDebugProcessAccess, &processHandle);
            if (status != STATUS_SUCCESS)
                break;
            status = HandleFor(debugger, &thread->header, kDebugThreadAccess, &threadHandle);
            if (status != STATUS_SUCCESS) {
                EmuHandleClose(debugger->process, processHandle);
                break;
            }
            event->u.createProcess.process = static_cast<Pointer>(processHandle);
            event->u.createProcess.thread = static_cast<Pointer>(threadHandle);
            event->u.createProcess.baseOfImage = static_cast<Pointer>(process->imageBase);
            event->u.createProcess.threadLocalBase = static_cast<Pointer>(thread->tebAddress);
            event->u.createProcess.startAddress = static_cast<Pointer>(start);
            break;
        case EXIT_THREAD_DEBUG_EVENT:
            event->u.exitThread.exitCode = thread->exitStatus;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            event->u.exitProcess.exitCode = process->exitStatus;
            break;
        case LOAD_DLL_DEBUG_EVENT:
            event->u.loadDll.baseOfDll = static_cast<Pointer>(value);
            break;
        case UNLOAD_DLL_DEBUG_EVENT:
            event->u.unloadDll.baseOfDll = static_cast<Pointer>(value);
            break;
        default:
            status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

bool IsEnding(const EmuThread* thread) {
    return thread->state >= kEmuThreadEnding;
}

NTSTATUS Queue(EmuThread* thread, uint32_t code, uint64_t value, const void* raised,
               uint32_t raisedLength) {
    EmuThread* debugger = thread->process->debugPort;
    if (!debugger)
        return STATUS_PORT_NOT_SET;
    if (debugger->debugEventCount >= kDebugEventLimit)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* record = static_cast<EmuDebugRecord*>(CrtHeapAlloc(sizeof(EmuDebugRecord)));
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(record, 0, sizeof *record);
    if (raisedLength) {
        std::memcpy(record->raised, raised, raisedLength);
        record->raisedLength = raisedLength;
    }
    record->lastStatus = thread->context.lastStatus;
    record->firstChance = code == EXCEPTION_DEBUG_EVENT && value;
    NTSTATUS status;
    if (debugger->flags & kEmuThread64Bit) {
        GuestDebugEvent64 event{};
        status = Fill<GuestDebugEvent64, uint64_t>(debugger, thread, code, value, record, &event);
        std::memcpy(record->event, &event, sizeof event);
        record->eventSize = sizeof event;
    } else {
        GuestDebugEvent32 event{};
        status = Fill<GuestDebugEvent32, uint32_t>(debugger, thread, code, value, record, &event);
        std::memcpy(record->event, &event, sizeof event);
        record->eventSize = sizeof event;
    }
    if (status != STATUS_SUCCESS) {
        CrtHeapFree(record);
        return status;
    }
    if (debugger->lastDebugEvent)
        debugger->lastDebugEvent->next = record;
    else
        debugger->firstDebugEvent = record;
    debugger->lastDebugEvent = record;
    ++debugger->debugEventCount;
    EmuDebugFreezeProcess(thread->process);
    if (debugger->state == kEmuThreadWaiting)
        EmuEndWait(debugger, 1);
    return STATUS_SUCCESS;
}

// Debuggee threads that no event holds any more run on; a waiter rejoins
// its object's queue.
void Thaw(EmuThread* thread, uint8_t count) {
    thread->freezeCount = static_cast<uint8_t>(thread->freezeCount - count);
    if (thread->freezeCount == 0 && thread->suspendCount == 0)
        EmuRelinkWaiter(thread);
}

}  // namespace

NTSTATUS EmuDebugQueueEvent(EmuThread* thread, uint32_t code, uint64_t value) {
    return Queue(thread, code, value, nullptr, 0);
}

NTSTATUS EmuDebugQueueException(EmuThread* thread, const void* record, uint32_t length,
                                uint8_t firstChance) {
    const bool wide = thread->context.mode == kCpuModeLong;
    const uint32_t head = wide ? kRecordHead64 : kRecordHead32;
    const uint32_t each = wide ? 8 : 4;
    if (length < head || length > head + 15 * each || (length - head) % each)
        return STATUS_INVALID_PARAMETER;
    return Queue(thread, EXCEPTION_DEBUG_EVENT, firstChance, record, length);
}

NTSTATUS EmuDebugFreezeProcess(EmuProcess* process) {
    for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext) {
        if (IsEnding(thread))
            continue;
        // Signals must not wake a frozen waiter: it leaves the object's queue.
        if (thread->freezeCount == 0 && thread->state == kEmuThreadWaiting &&
            thread->waitCount == 1)
            EmuUnlinkWaiter(thread);
        // Sixteen pending events per debugger keep the count far from its end.
        if (thread->freezeCount < 0xFF)
            ++thread->freezeCount;
    }
    return STATUS_SUCCESS;
}

void EmuDebugThawProcess(EmuProcess* process) {
    for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext) {
        if (!IsEnding(thread) && thread->freezeCount)
            Thaw(thread, 1);
    }
}

NTSTATUS EmuDebugQueueModuleEvent(EmuMachine* machine, EmuProcess* process, uint8_t eventCode,
                                  uint64_t imageBase) {
    if (!process->debugPort)
        return STATUS_SUCCESS;
    EmuThread* thread = machine->currentThread;
    if (!thread || thread->process != process) {
        thread = process->firstThread;
        while (thread && IsEnding(thread))
            thread = thread->processNext;
    }
    if (!thread)
        return STATUS_SUCCESS;
    uint32_t code =
        eventCode == kEmuEventModuleLoaded ? LOAD_DLL_DEBUG_EVENT : UNLOAD_DLL_DEBUG_EVENT;
    return EmuDebugQueueEvent(thread, code, imageBase);
}

NTSTATUS EmuDebugAttach(EmuProcess* process, EmuThread* debugger, bool children) {
    if (process->debugPort)
        return STATUS_PORT_ALREADY_SET;
    // A debugger frozen by its own events would wait for itself.
    if (process == debugger->process)
        return STATUS_ACCESS_DENIED;
    if (debugger->debuggeeCount >= kDebuggeeLimit)
        return STATUS_INSUFFICIENT_RESOURCES;
    process->debugPort = debugger;
    process->debugChildren = children;
    ++debugger->debuggeeCount;
    process->beingDebugged = 1;
    if (process->peb) {
        CpuContext* context = &process->templateContext;
        uint8_t one = 1;
        context->systemAccess(context, 2, process->peb + kPebBeingDebugged, 1, &one, nullptr);
    }
    return STATUS_SUCCESS;
}

void EmuDebugDetach(EmuProcess* process) {
    EmuThread* debugger = process->debugPort;
    if (!debugger)
        return;
    if (debugger->debuggeeCount)
        --debugger->debuggeeCount;
    process->debugPort = nullptr;
    process->debugChildren = 0;
}

EmuDebugRecord* EmuDebugTakeEvent(EmuThread* debugger) {
    EmuDebugRecord* record = debugger->firstDebugEvent;
    if (!record)
        return nullptr;
    debugger->firstDebugEvent = record->next;
    if (!record->next)
        debugger->lastDebugEvent = nullptr;
    record->next = nullptr;
    --debugger->debugEventCount;
    return record;
}

CpuStatus EmuDebugDeliver(EmuThread* thread, const EmuDebugRecord* record) {
    CpuContext* context = &thread->context;
    if (record->raisedLength)
        return EmuDeliverExceptionRecord(context, record->raised, record->raisedLength,
                                         record->firstChance, false);
    return EmuDeliverException(context, record->lastStatus, record->firstChance);
}

void EmuDebugFreeEvents(EmuThread* thread) {
    EmuDebugRecord* record = thread->firstDebugEvent;
    while (record) {
        EmuDebugRecord* next = record->next;
        CrtHeapFree(record);
        record = next;
    }
    thread->firstDebugEvent = nullptr;
    thread->lastDebugEvent = nullptr;
    thread->debugEventCount = 0;
    CrtHeapFree(thread->heldDebugException);
    thread->heldDebugException = nullptr;
    EmuMachine* machine = thread->header.machine;
    if (!thread->debuggeeCount || machine->tearingDown)
        return;
    for (EmuProcess* process = machine->firstProcess; process; process = process->nextProcess) {
        if (process->debugPort != thread)
            continue;
        EmuDebugDetach(process);
        for (EmuThread* debuggee = process->firstThread; debuggee;
             debuggee = debuggee->processNext) {
            if (!IsEnding(debuggee) && debuggee->freezeCount)
                Thaw(debuggee, debuggee->freezeCount);
        }
    }
}
