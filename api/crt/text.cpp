// The bounded string reads and default-heap blocks the string, character and
// locale handlers share.
#include "api/crt/text.h"

#include "machine/heap.h"

namespace {

bool HostWide(GuestStringMode mode) {
    return mode == kGuestString16 || mode == kGuestString8To16;
}

HeapRecord* DefaultHeap(const CpuContext* context) {
    const EmuProcess* process = ApiCallerProcess(context);
    return process ? process->defaultHeap : nullptr;
}

}  // namespace

CpuStatus ApiReadText(CpuContext* context, GuestStringMode mode, uint64_t address, uint32_t limit,
                      uint8_t* buffer, uint32_t* count) {
    const uint32_t unit = HostWide(mode) ? 2 : 1;
    uint32_t stored = 0;
    const CpuStatus status =
        EmuReadGuestString(context, mode, address, (limit + 1) * unit, buffer, &stored);
    // A cut string reports one character more than it keeps.
    *count = stored / unit > limit ? limit : stored / unit;
    return status;
}

uint64_t ApiDefaultHeapAlloc(CpuContext* context, uint64_t size) {
    HeapRecord* heap = DefaultHeap(context);
    if (!heap || size > 0xFFFFFFFF)
        return 0;
    return EmuHeapAlloc(ApiCallerProcess(context), heap, static_cast<uint32_t>(size), 0);
}

bool ApiDefaultHeapFree(CpuContext* context, uint64_t address) {
    HeapRecord* heap = DefaultHeap(context);
    return heap && EmuHeapFree(ApiCallerProcess(context), heap, address);
}
