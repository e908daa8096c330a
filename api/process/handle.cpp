// Process handle arguments as every process handler resolves them, and
// processes by id.
#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "machine/objects.h"

NTSTATUS ApiResolveProcess(CpuContext* context, uint64_t handle, uint32_t access,
                           EmuProcess** process, uint32_t* recordedId) {
    EmuProcess* caller = ApiCallerProcess(context);
    if (!ApiLongMode(context))
        handle = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(handle)));
    *process = nullptr;
    if (handle == ~0ull) {
        *process = caller;
        if (recordedId)
            *recordedId = caller->processId;
        return STATUS_SUCCESS;
    }
    EmuObject* object = nullptr;
    if (NTSTATUS status = EmuHandleResolve(caller, handle, kEmuTypeProcess, access, &object))
        return status;
    *process = reinterpret_cast<EmuProcess*>(object);
    if (recordedId)
        *recordedId = EmuHandleLookup(caller, handle)->extra;
    return STATUS_SUCCESS;
}

EmuProcess* ApiResolveProcessOrFail(CpuContext* context, uint64_t handle, uint32_t access) {
    EmuProcess* process = nullptr;
    if (NTSTATUS status = ApiResolveProcess(context, handle, access, &process)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = 0;
    }
    return process;
}

EmuProcess* ApiFindProcessById(EmuMachine* machine, uint32_t processId) {
    for (EmuProcess* process = machine->firstProcess; process; process = process->nextProcess) {
        if (process->processId == processId)
            return process;
    }
    return nullptr;
}
