// DebugActiveProcess: the calling thread becomes a running process's
// debugger, hears of the process, its threads and modules as if it had
// started it, and a thread of its own breaks into it.
#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/tables.h"
#include "machine/exceptions.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"

namespace {

constexpr uint32_t kAttachAccess = 0xC3A;
constexpr uint8_t kNativeThreadKind = 2;  // as RtlCreateUserThread makes it
constexpr ApiStatus kEndSlice = 50;

NTSTATUS OpenTarget(CpuContext* context, uint32_t processId, EmuProcess** target) {
    EmuProcess* process = ApiFindProcessById(ApiCallerMachine(context), processId & ~3u);
    if (!process || EmuProcessIsExiting(process))
        return STATUS_INVALID_CID;
    uint32_t access = kAttachAccess;
    if (NTSTATUS status = EmuCheckAccess(ApiCallerThread(context), &process->header, &access))
        return status;
    *target = process;
    return STATUS_SUCCESS;
}

// The events a debugger that started the process would have had: the
// process with its first live thread, its other threads, its modules.
void QueueStartEvents(EmuProcess* process) {
    process->debugCreateSent = 1;
    bool first = true;
    for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext) {
        if (thread->state >= kEmuThreadEnding)
            continue;
        thread->debugCreateSent = 1;
        EmuDebugQueueEvent(thread, first ? CREATE_PROCESS_DEBUG_EVENT : CREATE_THREAD_DEBUG_EVENT,
                           0);
        first = false;
    }
    EmuThread* reporter = process->firstThread;
    while (reporter && reporter->state >= kEmuThreadEnding)
        reporter = reporter->processNext;
    EmuModuleTable* modules = process->modules;
    if (!reporter || !modules)
        return;
    for (uint32_t slot = 1; slot < modules->count && slot < kModuleSlots; ++slot) {
        if (modules->slots[slot].loadCount)
            EmuDebugQueueEvent(reporter, LOAD_DLL_DEBUG_EVENT, modules->slots[slot].imageBase);
    }
}

// A thread of the debuggee at ntdll's remote break-in routine; a process at
// its thread limit goes without one.
void StartBreakIn(CpuContext* context, EmuProcess* process) {
    EmuModule* ntdll = EmuLdrFindModule(process, "ntdll.dll", true);
    uint8_t kind = 0;
    const uint64_t routine =
        ntdll ? EmuLdrGetProcByName(process, ntdll, "DbgUiRemoteBreakin", &kind) : 0;
    if (!routine)
        return;
    ThreadCreateRecord record{};
    record.process = process;
    record.startRoutine = routine;
    record.creationFlags = kNativeThreadKind;
    record.creatorProcess = ApiCallerProcess(context);
    record.creatorThread = ApiCallerThread(context);
    EmuThread* thread = nullptr;
    EmuCreateThread(ApiCallerMachine(context), &record, &thread);
}

}  // namespace

ApiStatus ApiDebugActiveProcess(CpuContext* context, const uint64_t* args) {
    EmuProcess* target = nullptr;
    NTSTATUS status = OpenTarget(context, static_cast<uint32_t>(args[0]), &target);
    // A process that has not started yet is attached once it has.
    if (!status && !EmuRequireProcessStarted(context, target))
        return kEndSlice;
    if (!status)
        status = EmuDebugAttach(target, ApiCallerThread(context), true);
    if (status) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    QueueStartEvents(target);
    StartBreakIn(context, target);
    context->gpr[kCpuRax] = 1;
    return kEndSlice;
}
