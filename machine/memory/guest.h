// Page steps shared by the guest memory routines: each resolves the page of
// one chunk for a kind of access, with its checks and fault codes.
#pragma once

#include "machine/emu.h"

inline VmPageMap* GuestPageMap(CpuContext* context) {
    return reinterpret_cast<VmPageMap*>(context->userSlots[kEmuSlotPageMap]);
}

inline bool GuestUserRights(uint32_t flags) {
    return (flags & kVmPageRights) && !(flags & kVmPageSystem);
}

inline CpuStatus GuestFault(CpuContext* context, uint64_t address, uint32_t code) {
    context->errorCode = code;
    context->cr[2] = address;
    return kCpuStatusPageFault;
}

// The host bytes of the page that holds `address`: present, or a committed
// page brought in now.
uint8_t* GuestBringIn(VmPageMap* map, VmPageEntry* entry, uint64_t address);

// Makes the page private before a write when it is marked for it; the
// context forgets the page if it had it cached.
uint8_t* GuestMakePrivate(CpuContext* context, VmPageEntry* entry, uint64_t page);

// The page of `at` as the source of a read (special pages, any right, page-in;
// fault 1) or the destination of a write (special pages, write right,
// page-in, private copy; faults 3 and 2). Special-page refusals carry
// `start`, the first address of the whole access. They set the accessed,
// and for writes the dirty, bit.
CpuStatus GuestSourcePage(CpuContext* context, uint64_t at, uint64_t start, VmPageEntry** entry,
                          uint8_t** data);
CpuStatus GuestDestinationPage(CpuContext* context, uint64_t at, uint64_t start, uint8_t** data);
// A read source without the special-page routine (strings, memchr).
CpuStatus GuestPlainSourcePage(CpuContext* context, uint64_t at, uint8_t** data);

// Bytes of the chunk at `at`: up to the end of its page and of the length.
inline uint64_t GuestChunk(uint64_t at, uint64_t rest) {
    uint64_t room = kVmPageSize - (at & kVmPageMask);
    return rest < room ? rest : room;
}
