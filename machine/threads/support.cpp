// The run list, the TEB's descriptor and the priority maps.
#include "machine/threads.h"

namespace {

constexpr uint64_t kTebDescriptorOffset = 0x38;  // selector 0x3B

}  // namespace

void EmuThreadListAppend(EmuMachine* machine, EmuThread* thread) {
    thread->machineNext = nullptr;
    thread->machinePrev = machine->lastThread;
    if (machine->lastThread)
        machine->lastThread->machineNext = thread;
    else
        machine->firstThread = thread;
    machine->lastThread = thread;
    thread->lifeFlags |= kEmuThreadListed;
    ++machine->liveThreads;
}

void EmuThreadListUnlink(EmuMachine* machine, EmuThread* thread) {
    if (thread->machinePrev)
        thread->machinePrev->machineNext = thread->machineNext;
    else
        machine->firstThread = thread->machineNext;
    if (thread->machineNext)
        thread->machineNext->machinePrev = thread->machinePrev;
    else
        machine->lastThread = thread->machinePrev;
}

void EmuThreadListMoveAfter(EmuMachine* machine, EmuThread* thread, EmuThread* anchor) {
    if (thread == anchor || anchor->machineNext == thread)
        return;
    EmuThreadListUnlink(machine, thread);
    thread->machinePrev = anchor;
    thread->machineNext = anchor->machineNext;
    if (anchor->machineNext)
        anchor->machineNext->machinePrev = thread;
    else
        machine->lastThread = thread;
    anchor->machineNext = thread;
}

CpuStatus EmuWriteTebDescriptor(CpuContext* context) {
    auto* thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    if (!thread || !process)
        return kCpuStatusGeneralProtection;
    uint32_t base = static_cast<uint32_t>(thread->tebAddress);
    constexpr uint32_t kLimit = 0xFFF;
    // Present, ring 3, read/write data, accessed; 32-bit, byte granular.
    uint8_t descriptor[8] = {
        static_cast<uint8_t>(kLimit),
        static_cast<uint8_t>(kLimit >> 8),
        static_cast<uint8_t>(base),
        static_cast<uint8_t>(base >> 8),
        static_cast<uint8_t>(base >> 16),
        0xF3,
        0x40,
        static_cast<uint8_t>(base >> 24),
    };
    uint32_t moved = 0;
    CpuStatus status = context->systemAccess(context, 2, context->gdtr.base + kTebDescriptorOffset,
                                             sizeof descriptor, descriptor, &moved);
    if (status == kCpuStatusDone)
        process->fsDescriptorTeb = thread->tebAddress;
    return status;
}

uint8_t EmuPriorityClassToBase(uint32_t priorityClass) {
    static constexpr uint8_t kBases[] = {0, 4, 8, 13, 24, 6, 10};
    return priorityClass < sizeof kBases ? kBases[priorityClass] : 0;
}

uint8_t EmuPriorityClassFromFlags(uint32_t creationFlags) {
    static constexpr struct {
        uint32_t flag;
        uint8_t priorityClass;
    } kOrder[] = {{0x40, 1}, {0x4000, 5}, {0x20, 2}, {0x8000, 6}, {0x80, 3}, {0x100, 4}};
    for (const auto& row : kOrder) {
        if (creationFlags & row.flag)
            return row.priorityClass;
    }
    return 0;
}
