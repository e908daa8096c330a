// The host operations the machine does not carry yet: nothing runs and no
// guest memory can be reached. Each machine part that lands replaces its
// functions here with the real ones.
#include "machine/machine.h"
#include "native/shared.h"

CpuContext* EmuThreadGetCpu(EmuThread* /*thread*/) {
    return nullptr;
}

uint64_t* EmuThreadGetRegisters(EmuThread* /*thread*/) {
    return nullptr;
}

bool EmuHostReadGuest(EmuProcess* /*process*/, uint64_t /*address*/, void* /*buffer*/,
                      uint32_t /*length*/, uint32_t* count, uint8_t /*mode*/) {
    *count = 0;
    return false;
}

bool EmuHostWriteGuest(EmuProcess* /*process*/, uint64_t /*address*/, const void* /*data*/,
                       uint32_t /*length*/, uint32_t* count) {
    *count = 0;
    return false;
}
