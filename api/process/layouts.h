// PROCESS_BASIC_INFORMATION in the two layouts NtQueryInformationProcess
// writes: every field pointer wide, the NTSTATUS and the LONG widened.
#pragma once

#include <cstddef>
#include <cstdint>

template <typename Pointer>
struct GuestProcessBasicInformation {
    Pointer exitStatus;
    Pointer pebBaseAddress;
    Pointer affinityMask;
    Pointer basePriority;
    Pointer uniqueProcessId;
    Pointer inheritedFromUniqueProcessId;
};
using GuestProcessBasicInformation32 = GuestProcessBasicInformation<uint32_t>;
using GuestProcessBasicInformation64 = GuestProcessBasicInformation<uint64_t>;
static_assert(sizeof(GuestProcessBasicInformation32) == 24);
static_assert(sizeof(GuestProcessBasicInformation64) == 48);
static_assert(offsetof(GuestProcessBasicInformation64, basePriority) == 24);
static_assert(offsetof(GuestProcessBasicInformation64, inheritedFromUniqueProcessId) == 40);
