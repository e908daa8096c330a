// Thread creation: RtlCreateUserThread, CreateRemoteThread and CreateThread
// build the thread in the target process through the machine; a thread
// started in another process is how injected code shows itself (event 61).
#include "api/errors.h"
#include "api/tables.h"
#include "api/thread/common.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"

using namespace apithread;

namespace {

// PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE.
constexpr uint32_t kProcessCreateThreadRights = 0x2A;
constexpr uint32_t kCreateSuspended = 0x4;
constexpr uint32_t kStackSizeIsReservation = 0x10000;
// What the machine makes of the creation kind: RtlCreateUserThread's threads
// start at their routine, without kernel32's start thunk.
constexpr uint8_t kKindWin32 = 0;
constexpr uint8_t kKindNative = 2;

struct CreateRequest {
    uint64_t processHandle;
    uint64_t startRoutine;
    uint64_t startParameter;
    uint64_t stackReserve;
    uint64_t stackCommit;
    uint8_t suspended;
    uint8_t kind;
};

struct Created {
    EmuThread* thread;
    EmuProcess* target;
    uint64_t handle;
};

// A failed probe raises the write fault the handler would have met.
CpuStatus ProbeWritable(CpuContext* context, uint64_t address, uint64_t length) {
    EmuProcess* process = ApiCallerProcess(context);
    if (EmuVmProbeRange(process, address, length, kVmPageWrite) == 0)
        return 0;
    uint64_t fault = address;
    while (fault - address < length && EmuVmProbeRange(process, fault, 1, kVmPageWrite) == 0)
        fault = (fault | kVmPageMask) + 1;
    context->cr[2] = fault;
    const bool committed = EmuVmQueryPageFlags(&process->pageMap, fault) & kVmPageBacking;
    context->errorCode = committed ? kEmuFaultWriteRefused : kEmuFaultWriteAbsent;
    context->lastStatus = kCpuStatusPageFault;
    return kCpuStatusPageFault;
}

// The target process, or 50 in `deferred` when the call must run again once
// the target has started.
NTSTATUS ResolveTarget(CpuContext* context, uint64_t handle, EmuProcess** target, bool* deferred) {
    *deferred = false;
    EmuProcess* process = ApiCallerProcess(context);
    if (handle != kCurrentProcess) {
        EmuObject* object = nullptr;
        if (NTSTATUS status = EmuHandleResolve(process, handle, kEmuTypeProcess,
                                               kProcessCreateThreadRights, &object))
            return status;
        process = reinterpret_cast<EmuProcess*>(object);
    }
    // An ending process never starts: putting the call off would repeat it for ever.
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    if (!EmuRequireProcessStarted(context, process)) {
        *deferred = true;
        return STATUS_SUCCESS;
    }
    *target = process;
    return STATUS_SUCCESS;
}

// The new thread is ended and released at once; its events go unseen.
void Discard(EmuMachine* machine, EmuThread* thread) {
    EmuTerminateThread(thread, 0xFFFFFFFF, 0);
    EmuRecycleEvents(machine);
    thread->state = kEmuThreadEnded;
    if (machine->currentThread == thread)
        machine->currentThread = nullptr;
    thread->lifeFlags |= kEmuThreadReleased;
    EmuObjectDereference(machine, &thread->header);
}

// Steps shared by the three creators once the out-pointers are probed: the
// limits, the target, the thread and its handle.
NTSTATUS Create(CpuContext* context, const CreateRequest& request, Created* created,
                bool* deferred) {
    EmuMachine* machine = ApiCallerMachine(context);
    EmuProcess* caller = ApiCallerProcess(context);
    EmuProcess* target = nullptr;
    if (NTSTATUS status = ResolveTarget(context, request.processHandle, &target, deferred);
        status || *deferred)
        return status;
    if (caller->handles.inUse >= caller->handles.limit)
        return STATUS_INSUFFICIENT_RESOURCES;
    ThreadCreateRecord record = {};
    record.process = target;
    record.startRoutine = request.startRoutine;
    record.startParameter = request.startParameter;
    record.stackReserve = request.stackReserve;
    record.stackCommit = request.stackCommit;
    record.creationFlags = request.kind;
    record.suspendCount = request.suspended ? 1 : 0;
    record.creatorProcess = caller;
    record.creatorThread = ApiCallerThread(context);
    EmuThread* thread = nullptr;
    if (NTSTATUS status = EmuCreateThread(machine, &record, &thread))
        return status;
    // The slot records whose id the handle is; RtlCreateUserThread's records none.
    const uint32_t recorded = request.kind == kKindNative ? 0 : thread->threadId;
    ++thread->header.pointerCount;
    if (NTSTATUS status = EmuHandleInsert(caller, &thread->header, kThreadAllAccess, 0, recorded,
                                          &created->handle)) {
        --thread->header.pointerCount;
        Discard(machine, thread);
        return status;
    }
    created->thread = thread;
    created->target = target;
    return STATUS_SUCCESS;
}

bool AtThreadLimit(const CpuContext* context) {
    EmuMachine* machine = ApiCallerMachine(context);
    if (machine->threadsCreated < machine->settings.threadLimit)
        return false;
    machine->limitReached = kEmuLimitThreads;
    return true;
}

// The host learns that the machine ran out through event 53.
ApiStatus Finish(NTSTATUS status) {
    return status == STATUS_INSUFFICIENT_RESOURCES ? kStopRequested : 0;
}

ApiStatus CreateRemote(CpuContext* context, uint64_t processHandle, const uint64_t* args) {
    // args: lpThreadAttributes, dwStackSize, lpStartAddress, lpParameter,
    // dwCreationFlags, lpThreadId.
    const uint32_t flags = static_cast<uint32_t>(args[4]);
    const uint64_t threadIdOut = args[5];
    Created created = {};
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (!AtThreadLimit(context)) {
        if (threadIdOut)
            if (CpuStatus fault = ProbeWritable(context, threadIdOut, 4))
                return fault;
        CreateRequest request = {};
        request.processHandle = processHandle;
        request.startRoutine = args[2];
        request.startParameter = args[3];
        (flags & kStackSizeIsReservation ? request.stackReserve : request.stackCommit) = args[1];
        request.suspended = (flags & kCreateSuspended) != 0;
        request.kind = kKindWin32;
        bool deferred = false;
        status = Create(context, request, &created, &deferred);
        if (deferred)
            return kEndSlice;
    }
    if (status) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = 0;
        return Finish(status);
    }
    context->gpr[kCpuRax] = created.handle;
    if (threadIdOut)
        return WriteValue(context, threadIdOut, 4, created.thread->threadId);
    return 0;
}

}  // namespace

ApiStatus ApiRtlCreateUserThread(CpuContext* context, const uint64_t* args) {
    // ProcessHandle, SecurityDescriptor, CreateSuspended, StackZeroBits,
    // StackReserved, StackCommit, StartAddress, StartParameter, ThreadHandle,
    // ClientId.
    const uint32_t width = context->stackWidth;
    const uint64_t handleOut = args[8];
    const uint64_t clientIdOut = args[9];
    Created created = {};
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (!AtThreadLimit(context)) {
        if (handleOut)
            if (CpuStatus fault = ProbeWritable(context, handleOut, width))
                return fault;
        if (clientIdOut)
            if (CpuStatus fault = ProbeWritable(context, clientIdOut, 2 * width))
                return fault;
        CreateRequest request = {};
        request.processHandle = ApiSignExtended(context, args[0]);
        request.suspended = static_cast<uint8_t>(args[2]) != 0;
        request.stackReserve = args[4];
        request.stackCommit = args[5];
        request.startRoutine = args[6];
        request.startParameter = args[7];
        request.kind = kKindNative;
        bool deferred = false;
        status = Create(context, request, &created, &deferred);
        if (deferred)
            return kEndSlice;
    }
    SetRax(context, status);
    if (status)
        return Finish(status);
    if (handleOut)
        if (CpuStatus fault = WriteValue(context, handleOut, width, created.handle))
            return fault;
    if (clientIdOut) {
        if (CpuStatus fault = WriteValue(context, clientIdOut, width, created.target->processId))
            return fault;
        return WriteValue(context, clientIdOut + width, width, created.thread->threadId);
    }
    return 0;
}

ApiStatus ApiCreateRemoteThread(CpuContext* context, const uint64_t* args) {
    return CreateRemote(context, ApiSignExtended(context, args[0]), args + 1);
}

ApiStatus ApiCreateThread(CpuContext* context, const uint64_t* args) {
    return CreateRemote(context, kCurrentProcess, args);
}
