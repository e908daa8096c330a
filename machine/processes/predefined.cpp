// The predefined processes: ids in the client-id bitmap that stand for the
// system and security processes a guest looks for, one of which the machine
// makes real (materialises) when the guest opens it, running the substitute
// image. Opening processes and threads by client id goes through here.
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/seeds.h"
#include "machine/threads.h"

namespace {

constexpr uint32_t kSeDebugPrivilege = 20;
// csrss.exe and its thread: opened only with the debug privilege enabled.
constexpr uint32_t kCsrssProcessId = 20;
constexpr uint32_t kCsrssThreadId = 24;
constexpr uint32_t kFirstUnreservedId = 1024;
constexpr uint32_t kPhantomAlertBelow = 500;  // explorer.exe ending is no sign
constexpr uint64_t kBehaviourServiceControl = 1ull << 62;
constexpr uint8_t kPriorityClassNormal = 2;

constexpr const char* kSubstituteImage = "C:\\WINDOWS\\system32\\avsys.exe";
constexpr const char* kSubstituteDirectory = "C:\\WINDOWS\\system32";
constexpr const char* kExplorerImage = "C:\\WINDOWS\\explorer.exe";
constexpr const char* kExplorerDirectory = "C:\\WINDOWS";

bool IdReserved(const EmuMachine* machine, uint32_t id) {
    return id >= kFirstUnreservedId || (machine->clientIdBitmap[id / 128] & (1u << (id / 4 % 32)));
}

EmuThread* FindThread(EmuMachine* machine, uint32_t threadId) {
    for (EmuProcess* process = machine->firstProcess; process; process = process->nextProcess)
        for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext)
            if (thread->threadId == threadId)
                return thread;
    return nullptr;
}

EmuProcess* FindProcess(EmuMachine* machine, uint32_t processId) {
    for (EmuProcess* process = machine->firstProcess; process; process = process->nextProcess)
        if (process->processId == processId)
            return process;
    return nullptr;
}

// The object the ids name among the machine's own, or null.
EmuObject* FindObject(EmuMachine* machine, uint32_t processId, uint32_t threadId, uint8_t type) {
    if (threadId) {
        EmuThread* thread = FindThread(machine, threadId);
        if (!thread || (processId && thread->process->processId != processId))
            return nullptr;
        return type == kEmuTypeThread ? &thread->header : &thread->process->header;
    }
    if (type == kEmuTypeThread)
        return nullptr;
    EmuProcess* process = FindProcess(machine, processId);
    return process ? &process->header : nullptr;
}

// A queued event 59 still carries the ids the process was created with.
void RenumberCreatedEvent(EmuMachine* machine, const EmuProcess* process, const EmuThread* thread) {
    for (EmuEvent* event = machine->firstEvent; event; event = event->link) {
        if (event->code == kEmuEventProcessCreated && event->payload.processCreated.process == process) {
            event->payload.processCreated.processId = process->processId;
            event->payload.processCreated.threadId = thread->threadId;
        }
    }
}

// The half-made process ends at once with everything it queued.
void Discard(EmuMachine* machine, EmuProcess* process) {
    process->endReason = kEmuEndTerminateProcess;
    EmuTerminateProcess(process, 0xFFFFFFFF, 0);
    EmuProcessTeardown(machine, process);
}

// The materialised process takes over a row's id the guest asked for.
NTSTATUS TakeOver(EmuMachine* machine, uint32_t processId, uint32_t threadId, uint8_t type,
                  EmuObject** object) {
    int32_t row = 0;
    if (NTSTATUS status = EmuValidateClientId(machine, processId, threadId, &row))
        return status;
    if (row == 0)
        return STATUS_INVALID_CID;
    if (type == kEmuTypeThread && threadId) {
        machine->phantomThread->threadId = threadId;
        *object = &machine->phantomThread->header;
        return STATUS_SUCCESS;
    }
    if (type == kEmuTypeThread)
        return STATUS_INVALID_CID;
    machine->phantomProcess->processId = kPredefinedProcesses[row].processId;
    machine->phantomRow = row;
    *object = &machine->phantomProcess->header;
    return STATUS_SUCCESS;
}

}  // namespace

bool EmuNeedsDebugPrivilege(CpuContext* context, uint32_t processId, uint32_t threadId) {
    return ((processId & ~3u) == kCsrssProcessId || (threadId & ~3u) == kCsrssThreadId) &&
           !EmuTokenHasPrivilege(context, kSeDebugPrivilege, kPrivilegeEnabled);
}

NTSTATUS EmuMaterializePhantom(CpuContext* context, uint32_t processId, uint32_t threadId) {
    EmuMachine* machine = reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
    auto* creator = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    int32_t row = 0;
    if (NTSTATUS status = EmuValidateClientId(machine, processId, threadId < 4 ? 0 : threadId, &row))
        return status;
    // The idle process has nothing to run.
    if (row == 0)
        return STATUS_INVALID_CID;
    const PredefinedProcessRow& entry = kPredefinedProcesses[row];
    const bool explorer = row == static_cast<int32_t>(kPredefinedExplorerRow);
    ProcessCreateRecord record = {};
    record.imagePath = explorer ? kExplorerImage : kSubstituteImage;
    record.currentDirectory = explorer ? kExplorerDirectory : kSubstituteDirectory;
    record.imageKind = explorer ? 0 : 1;
    record.creator = creator;
    record.creatorThread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    record.parentProcessId = entry.parentId;
    record.priorityClass = kPriorityClassNormal;
    record.inheritHandles = 1;
    EmuProcess* process = nullptr;
    uint64_t handle = 0;
    if (NTSTATUS status = EmuCreateProcess(machine, &record, &process, &handle))
        return status;
    // The opener receives its own handle from the open, not this one.
    if (handle)
        EmuHandleClose(creator, handle);
    process->firstCallVerdict = 1;
    ThreadCreateRecord threadRecord = {};
    threadRecord.process = process;
    threadRecord.startRoutine = process->modules->slots[0].entryPoint;
    threadRecord.creatorProcess = creator;
    threadRecord.creatorThread = record.creatorThread;
    EmuThread* thread = nullptr;
    if (NTSTATUS status = EmuCreateThread(machine, &threadRecord, &thread)) {
        Discard(machine, process);
        return status;
    }
    thread->flags |= kEmuThreadPhantom;
    EmuReleaseClientId(machine, process->processId);
    EmuReleaseClientId(machine, thread->threadId);
    process->processId = entry.processId;
    thread->threadId = entry.threadId;
    process->dllHost = 1;
    RenumberCreatedEvent(machine, process, thread);
    machine->phantomProcess = process;
    machine->phantomThread = thread;
    machine->phantomRow = row;
    return STATUS_SUCCESS;
}

NTSTATUS EmuOpenByClientId(CpuContext* context, uint32_t* access, uint32_t attributes,
                           uint32_t processId, uint32_t threadId, uint8_t type, bool materialise,
                           EmuObject** object) {
    *object = nullptr;
    EmuMachine* machine = reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
    processId &= ~3u;
    threadId &= ~3u;
    EmuObject* found = FindObject(machine, processId, threadId, type);
    if (!found && EmuNeedsDebugPrivilege(context, processId, threadId))
        return STATUS_ACCESS_DENIED;
    if (!found && machine->phantomProcess) {
        if (NTSTATUS status = TakeOver(machine, processId, threadId, type, &found))
            return status;
    } else if (!found) {
        if (!materialise)
            return STATUS_INVALID_CID;
        if (NTSTATUS status = EmuMaterializePhantom(context, processId, threadId))
            return status;
        found = type == kEmuTypeThread ? &machine->phantomThread->header
                                       : &machine->phantomProcess->header;
    }
    if (attributes & EmuObjectTypeRow(type)->refusedAttributes)
        return STATUS_INVALID_PARAMETER;
    uint32_t granted = EmuMapGenericAccess(found, *access);
    auto* thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    if (NTSTATUS status = EmuCheckAccess(thread, found, &granted))
        return status;
    if (EmuNeedsDebugPrivilege(context, processId, threadId))
        return STATUS_ACCESS_DENIED;
    ++found->pointerCount;
    *access = granted;
    *object = found;
    return STATUS_SUCCESS;
}

NTSTATUS EmuOpenProcessByClientId(CpuContext* context, uint32_t* access, uint32_t processId,
                                  bool materialise, EmuProcess** process) {
    EmuObject* object = nullptr;
    const NTSTATUS status =
        EmuOpenByClientId(context, access, 0, processId, 0, kEmuTypeProcess, materialise, &object);
    *process = reinterpret_cast<EmuProcess*>(object);
    return status;
}

bool EmuPredefinedRowListed(const EmuMachine* machine, uint32_t row) {
    const uint32_t id = kPredefinedProcesses[row].processId;
    if (!IdReserved(machine, id))
        return false;
    for (const EmuProcess* process = machine->firstProcess; process; process = process->nextProcess)
        if (process->processId == id && EmuProcessIsExiting(process))
            return false;
    return true;
}

int32_t EmuPredefinedRowOf(const EmuMachine* machine, uint32_t processId) {
    for (uint32_t row = 0; row < kPredefinedProcessCount; ++row)
        if (kPredefinedProcesses[row].processId == processId && IdReserved(machine, processId))
            return static_cast<int32_t>(row);
    return -1;
}

void EmuTakeRecordedProcessId(EmuProcess* process, uint32_t recorded) {
    EmuMachine* machine = process->header.machine;
    recorded &= ~3u;
    if (process != machine->phantomProcess || recorded == 0)
        return;
    process->processId = recorded;
    const int32_t row = EmuPredefinedRowOf(machine, recorded);
    if (row >= 0)
        machine->phantomRow = row;
}

void EmuTakeRecordedThreadId(EmuThread* thread, uint32_t recorded) {
    EmuMachine* machine = thread->header.machine;
    recorded &= ~3u;
    if (thread != machine->phantomThread || recorded == 0)
        return;
    thread->threadId = recorded;
    for (uint32_t row = 0; row < kPredefinedProcessCount; ++row)
        if (kPredefinedProcesses[row].threadId == recorded)
            EmuTakeRecordedProcessId(thread->process, recorded - 4);
}

void EmuPhantomEnded(EmuThread* thread) {
    EmuProcess* process = thread->process;
    EmuMachine* machine = process->header.machine;
    if (process != machine->phantomProcess)
        return;
    const uint8_t reason = process->endReason;
    if (process->processId < kPhantomAlertBelow &&
        (reason == kEmuEndTerminateThread || reason == kEmuEndTerminateProcess)) {
        // Ending a system or security process is noted; a second sign raises the alert.
        uint64_t& noted = machine->behaviourFlags[1];
        const bool before = noted & (kBehaviourServiceControl | kEmuBehaviourEndedEarly);
        noted |= kEmuBehaviourEndedEarly;
        if (before) {
            machine->behaviourFlags[0] |= noted;
            EmuThread* current = machine->currentThread ? machine->currentThread : thread;
            EmuQueueBehaviourAlert(&current->context);
        }
    }
    machine->phantomProcess = nullptr;
    machine->phantomThread = nullptr;
    machine->phantomRow = 0;
}
