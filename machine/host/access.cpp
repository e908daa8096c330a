// What the remover engine reaches between events: a thread's processor and
// registers, the user slots, a thread snapshot, and the guest memory of a
// process through its template context.
#include "machine/emu.h"
#include "machine/machine.h"
#include "machine/vm.h"

namespace {

constexpr uint32_t kUserSlotCount = 8;
constexpr uint64_t kSharedUserPage = 0x7FFE0000;

}  // namespace

CpuContext* EmuThreadGetCpu(EmuThread* thread) {
    return thread ? &thread->context : nullptr;
}

uint64_t* EmuThreadGetRegisters(EmuThread* thread) {
    return thread ? thread->context.gpr : nullptr;
}

uint64_t* EmuCpuGetRegisters(CpuContext* context) {
    return context->gpr;
}

void* EmuCpuGetHostData(CpuContext* context) {
    auto* machine = reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
    return machine ? machine->settings.hostData : nullptr;
}

void EmuCpuSetUserSlot(CpuContext* context, uint32_t index, void* pointer) {
    if (index < kUserSlotCount)
        context->userSlots[index] = reinterpret_cast<uintptr_t>(pointer);
}

void* EmuCpuGetUserSlot(CpuContext* context, uint32_t index) {
    return index < kUserSlotCount ? reinterpret_cast<void*>(context->userSlots[index]) : nullptr;
}

void EmuGetThreadInfo(EmuThread* thread, EmuThreadInfo* info) {
    *info = {};
    if (!thread) {
        info->flags = kEmuThreadInfoEnding;
        info->state = kEmuThreadEnding;
        return;
    }
    info->teb = thread->tebAddress;
    info->threadId = thread->threadId;
    info->serviceCalls = thread->serviceCallCount;
    if (thread->state >= kEmuThreadEnding)
        info->flags |= kEmuThreadInfoEnding;
    if (thread->flags & kEmuThread64Bit)
        info->flags |= kEmuThreadInfo64Bit;
    info->state = thread->state;
}

bool EmuHostReadGuest(EmuProcess* process, uint64_t address, void* buffer, uint32_t length,
                      uint32_t* count, uint8_t mode) {
    *count = 0;
    if (!process)
        return false;
    CpuContext* context = &process->templateContext;
    if (mode >= kHostReadString)
        return EmuReadGuestString(context, mode, address, length, buffer, count) == kCpuStatusDone;
    if (mode & kHostReadSystem)
        return context->systemAccess(context, 1, address, length, buffer, count) == kCpuStatusDone;
    *count = static_cast<uint32_t>(EmuPeekGuest(context, address, length, buffer, 0));
    return true;
}

bool EmuHostWriteGuest(EmuProcess* process, uint64_t address, const void* data, uint32_t length,
                       uint32_t* count) {
    *count = 0;
    if (!process || EmuProcessIsExiting(process))
        return false;
    CpuContext* context = &process->templateContext;
    // The callback takes a mutable buffer for both directions; a write only reads it.
    return context->systemAccess(context, 2, address, length, const_cast<void*>(data), count) ==
           kCpuStatusDone;
}

uint64_t EmuHostAllocGuestMemory(EmuProcess* process, uint64_t address, uint64_t size,
                                 uint32_t flags, uint32_t protection) {
    if (!process || (address >> 12) == (kSharedUserPage >> 12))
        return 0;
    uint64_t offset = address & kVmPageMask;
    if (size > ~0ull - kVmPageMask - offset)
        return 0;
    uint64_t pages = (size + offset + kVmPageMask) & ~kVmPageMask;
    bool commit = flags & MEM_COMMIT;
    bool reserve = (flags & MEM_RESERVE) || (commit && address == 0);
    uint64_t base = address & ~kVmPageMask;
    NTSTATUS status = EmuVmAllocate(process, &base, reserve ? pages : 0, commit ? pages : 0,
                                    flags | MEM_PRIVATE, protection);
    return NT_SUCCESS(status) ? base : 0;
}
