// GetThreadContext and SetThreadContext: a thread's registers through a
// CONTEXT in the caller's memory.
#include <cstring>

#include "machine/exceptions.h"
#include "machine/objects.h"
#include "machine/threads.h"

namespace {

constexpr uint64_t kCurrentThread = ~1ull;  // -2
constexpr uint32_t kFlagsPartAmd64 = 0x34;  // up to and including ContextFlags

NTSTATUS ResolveTarget(CpuContext* caller, uint64_t handle, uint32_t access, EmuThread** target) {
    if (caller->mode != kCpuModeLong)
        handle = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(handle)));
    auto* machine = reinterpret_cast<EmuMachine*>(caller->userSlots[kEmuSlotMachine]);
    auto* process = reinterpret_cast<EmuProcess*>(caller->userSlots[kEmuSlotProcess]);
    if (handle == kCurrentThread) {
        *target = machine ? machine->currentThread : nullptr;
        return *target ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    }
    EmuObject* object = nullptr;
    NTSTATUS status = EmuHandleResolve(process, handle, kEmuTypeThread, access, &object);
    *target = reinterpret_cast<EmuThread*>(object);
    return status;
}

bool Wide(const EmuThread* thread) {
    return thread->flags & kEmuThread64Bit;
}

bool Aligned(const EmuThread* target, uint64_t address) {
    return !(address & (Wide(target) ? 15 : 3));
}

bool Read(CpuContext* caller, uint64_t address, uint32_t length, void* buffer) {
    return caller->read(caller, address, length, buffer) == kCpuStatusDone;
}

}  // namespace

NTSTATUS EmuSetThreadContext(CpuContext* caller, uint64_t handle, uint64_t address, uint8_t* hint) {
    *hint = 0;
    EmuThread* target;
    NTSTATUS status = ResolveTarget(caller, handle, kThreadSetContext, &target);
    if (status != STATUS_SUCCESS)
        return status;
    if (!Aligned(target, address))
        return STATUS_DATATYPE_MISALIGNMENT;
    uint8_t image[kContextSizeAmd64] = {};
    uint8_t flagsByte;
    if (Wide(target)) {
        if (!Read(caller, address, kContextSizeAmd64, image))
            return STATUS_ACCESS_VIOLATION;
        EmuSetContextAmd64(&target->context, image);
        flagsByte = image[0x30];
    } else {
        if (!Read(caller, address, kContextSizeI386Extended, image)) {
            if (!Read(caller, address, kContextSizeI386, image))
                return STATUS_ACCESS_VIOLATION;
            // Extended registers that were not read are not loaded as zeros.
            image[0] &= ~CONTEXT_EXTENDED_REGISTERS;
        }
        EmuSetContextI386(&target->context, image);
        flagsByte = image[0];
    }
    auto* machine = reinterpret_cast<EmuMachine*>(caller->userSlots[kEmuSlotMachine]);
    if (machine && target == machine->currentThread) {
        *hint = static_cast<uint8_t>((flagsByte & CONTEXT_CONTROL ? kContextHintControl : 0) |
                                     (flagsByte & CONTEXT_INTEGER ? kContextHintFinal : 0));
    } else {
        target->process->statusFlags |= kEmuProcessContextSet;
    }
    target->idleWait = 0;
    return STATUS_SUCCESS;
}

NTSTATUS EmuGetThreadContext(CpuContext* caller, uint64_t handle, uint64_t address) {
    EmuThread* target;
    NTSTATUS status = ResolveTarget(caller, handle, kThreadGetContext, &target);
    if (status != STATUS_SUCCESS)
        return status;
    if (!Aligned(target, address))
        return STATUS_DATATYPE_MISALIGNMENT;
    uint8_t image[kContextSizeAmd64] = {};
    if (!Read(caller, address, Wide(target) ? kFlagsPartAmd64 : 4, image))
        return STATUS_ACCESS_VIOLATION;
    if (Wide(target)) {
        EmuGetContextAmd64(&target->context, image);
    } else {
        EmuGetContextI386(&target->context, image);
    }
    uint32_t length = kContextSizeAmd64;
    if (caller->mode != kCpuModeLong)
        length = image[0] & CONTEXT_EXTENDED_REGISTERS ? kContextSizeI386Extended : kContextSizeI386;
    if (caller->write(caller, address, length, image) != kCpuStatusDone)
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}
