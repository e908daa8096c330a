// Events, mutants and semaphores: creation and opening by name, setting an
// event, releasing and abandoning mutants.
#include "machine/objects.h"
#include "machine/sync.h"
#include "machine/sync/mutants.h"

namespace {

void NoDestroy(EmuMachine* /*machine*/, EmuObject* /*object*/) {}

// Opens an existing object of the name for a create call, or makes a new one
// with a handle of the type's full access; `made` is null when an existing
// object was opened.
NTSTATUS CreateNamed(EmuProcess* process, const char* name, uint8_t type, uint64_t size,
                     uint32_t fullAccess, EmuObjectDestroy destroy, EmuObject** made,
                     EmuObject** opened, uint64_t* handle) {
    EmuMachine* machine = process->header.machine;
    *made = *opened = nullptr;
    *handle = 0;
    uint32_t access = kAccessMaximumAllowed;
    EmuObject* existing = nullptr;
    const NTSTATUS found = EmuObjectOpenByAnsiName(machine, name, &access, type, &existing);
    if (found == STATUS_SUCCESS) {
        if (NTSTATUS status = EmuHandleInsert(process, existing, access, 0, 0, handle)) {
            EmuObjectDereference(machine, existing);
            return status;
        }
        *opened = existing;
        return STATUS_OBJECT_NAME_EXISTS;
    }
    if (found != STATUS_OBJECT_NAME_NOT_FOUND)
        return found;
    if (process->handles.inUse >= process->handles.limit)
        return STATUS_INSUFFICIENT_RESOURCES;
    EmuObject* object = EmuObjectCreateAnsiName(machine, name, type, size);
    if (!object)
        return STATUS_NO_MEMORY;
    object->destroy = destroy;
    if (NTSTATUS status = EmuHandleInsert(process, object, fullAccess, 0, 0, handle)) {
        EmuObjectDereference(machine, object);
        return status;
    }
    *made = object;
    return STATUS_SUCCESS;
}

NTSTATUS OpenNamed(EmuProcess* process, uint32_t access, const char* name, uint8_t type,
                   uint64_t* handle) {
    EmuMachine* machine = process->header.machine;
    *handle = 0;
    EmuObject* object = nullptr;
    if (NTSTATUS status = EmuObjectOpenByAnsiName(machine, name, &access, type, &object))
        return status;
    if (NTSTATUS status = EmuHandleInsert(process, object, access, 0, 0, handle)) {
        EmuObjectDereference(machine, object);
        return status;
    }
    return STATUS_SUCCESS;
}

// A free mutant passes to its first waiter, whose wait ends with `status`.
void HandToWaiter(EmuMutant* mutant, NTSTATUS status) {
    if (EmuThread* waiter = EmuDequeueWaiter(&mutant->header)) {
        EmuMutantTake(mutant, waiter);
        // May free the mutant when the wait held its last reference.
        EmuEndWait(waiter, status);
    }
}

}  // namespace

NTSTATUS EmuCreateEvent(EmuProcess* process, uint8_t initialState, uint8_t manualReset,
                        const char* name, EmuEventObject** event, uint64_t* handle) {
    EmuObject* made = nullptr;
    EmuObject* opened = nullptr;
    const NTSTATUS status = CreateNamed(process, name, kEmuTypeEvent, sizeof(EmuEventObject),
                                        kEventAllAccess, NoDestroy, &made, &opened, handle);
    if (made) {
        made->signalState = initialState;
        reinterpret_cast<EmuEventObject*>(made)->manualReset = manualReset;
    }
    if (event)
        *event = reinterpret_cast<EmuEventObject*>(made ? made : opened);
    return status;
}

NTSTATUS EmuOpenEvent(EmuProcess* process, uint32_t access, const char* name, uint64_t* handle) {
    return OpenNamed(process, access, name, kEmuTypeEvent, handle);
}

NTSTATUS EmuCreateMutant(EmuThread* thread, uint8_t initialOwner, const char* name,
                         uint64_t* handle) {
    EmuObject* made = nullptr;
    EmuObject* opened = nullptr;
    const NTSTATUS status = CreateNamed(thread->process, name, kEmuTypeMutant, sizeof(EmuMutant),
                                        kMutantAllAccess, EmuMutantDestroy, &made, &opened, handle);
    if (made) {
        auto* mutant = reinterpret_cast<EmuMutant*>(made);
        if (initialOwner)
            EmuMutantTake(mutant, thread);
        else
            made->signalState = 1;
    }
    return status;
}

NTSTATUS EmuOpenMutant(EmuThread* thread, uint32_t access, const char* name, uint64_t* handle) {
    return OpenNamed(thread->process, access, name, kEmuTypeMutant, handle);
}

NTSTATUS EmuCreateSemaphore(EmuProcess* process, uint32_t initialCount, uint32_t maximum,
                            const char* name, uint64_t* handle) {
    EmuObject* made = nullptr;
    EmuObject* opened = nullptr;
    const NTSTATUS status = CreateNamed(process, name, kEmuTypeSemaphore, sizeof(EmuSemaphore),
                                        kSemaphoreAllAccess, NoDestroy, &made, &opened, handle);
    if (made) {
        // The count is not checked against the maximum here.
        auto* semaphore = reinterpret_cast<EmuSemaphore*>(made);
        semaphore->count = initialCount;
        semaphore->maximum = maximum;
        made->signalState = initialCount != 0;
    }
    return status;
}

NTSTATUS EmuOpenSemaphore(EmuProcess* process, uint32_t access, const char* name,
                          uint64_t* handle) {
    return OpenNamed(process, access, name, kEmuTypeSemaphore, handle);
}

NTSTATUS EmuEventObjectSet(EmuProcess* process, uint64_t handle, uint8_t state) {
    EmuObject* object = nullptr;
    if (NTSTATUS status =
            EmuHandleResolve(process, handle, kEmuTypeEvent, kEventModifyState, &object))
        return status;
    const bool wasSignalled = object->signalState != 0;
    object->signalState = state;
    if (wasSignalled || !state)
        return STATUS_SUCCESS;
    if (reinterpret_cast<EmuEventObject*>(object)->manualReset) {
        while (EmuThread* waiter = EmuDequeueWaiter(object))
            EmuEndWait(waiter, STATUS_SUCCESS);
    } else if (EmuThread* waiter = EmuDequeueWaiter(object)) {
        object->signalState = 0;
        EmuEndWait(waiter, STATUS_SUCCESS);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EmuMutantRelease(EmuThread* thread, uint64_t handle) {
    EmuObject* object = nullptr;
    if (NTSTATUS status = EmuHandleResolve(thread->process, handle, kEmuTypeMutant, 0, &object))
        return status;
    auto* mutant = reinterpret_cast<EmuMutant*>(object);
    if (mutant->owner != thread)
        return STATUS_MUTANT_NOT_OWNED;
    if (--mutant->recursion > 0)
        return STATUS_SUCCESS;
    EmuMutantDisown(mutant);
    HandToWaiter(mutant, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

void EmuAbandonMutants(EmuThread* thread) {
    while (EmuMutant* mutant = thread->firstOwnedMutant) {
        EmuMutantDisown(mutant);
        mutant->abandoned = 1;
        HandToWaiter(mutant, STATUS_ABANDONED_WAIT_0);
    }
}

void EmuMutantDestroy(EmuMachine* machine, EmuObject* object) {
    auto* mutant = reinterpret_cast<EmuMutant*>(object);
    // While the machine tears down, objects go in list order and the owner
    // may be gone already.
    if (mutant->owner && !machine->tearingDown)
        EmuMutantDisown(mutant);
}
