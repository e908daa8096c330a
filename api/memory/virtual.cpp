// Virtual memory of a process: reserve, commit, protect, query, lock, free,
// the IsBad*Ptr probes and the system's memory figures.
#include <cstring>

#include "api/errors.h"
#include "api/memory/memory.h"
#include "api/tables.h"
#include "machine/vm.h"

namespace {

constexpr uint32_t MEM_RESET = 0x80000;
constexpr uint32_t MEM_FREE = 0x10000;
constexpr uint32_t kAllocationTypes = 0x00183000;
constexpr uint64_t kZeroBitsLimit = 22;
constexpr uint64_t kLowestAllocation = 0x10000;
constexpr uint32_t kRegionTypes = MEM_PRIVATE | MEM_MAPPED | MEM_IMAGE;
constexpr uint32_t kProtectWrite =
    PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr uint32_t kProtectExecute = 0xF0;
constexpr uint32_t kMemoryBasicInformation32 = 28;
// The x64 record's size with its closing padding, as Windows reports it.
constexpr uint32_t kMemoryBasicInformation64 = 48;
constexpr uint32_t kMaximumStringProbe = 0x10000;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_NOACCESS = 998;
constexpr uint32_t ERROR_NOT_LOCKED = 158;

CpuStatus NtResult(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return 0;
}

// A kernel32 failure: the status becomes the last error and the result 0.
CpuStatus Win32Failure(CpuContext* context, NTSTATUS status) {
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    context->gpr[kCpuRax] = 0;
    return 0;
}

bool AllocationTypeValid(uint32_t type) {
    if (type & ~kAllocationTypes)
        return false;
    if (!(type & (MEM_COMMIT | MEM_RESERVE | MEM_RESET)))
        return false;
    return !(type & MEM_RESET) || type == MEM_RESET;
}

bool Committed(uint32_t flags) {
    return (flags & kVmPageBacking) != 0;
}

// The PAGE_* value of a committed page's rights, write-copy and guard bits.
uint32_t PageProtection(uint32_t flags) {
    return EmuVmRightsToProtect(flags & kVmPageRightsGroup);
}

NTSTATUS ApiAllocateVirtualMemory(EmuProcess* process, uint64_t* base, uint64_t* size, uint32_t type,
                      uint32_t protection) {
    if ((*base & ~kVmPageMask) == kSharedUserPage)
        return STATUS_CONFLICTING_ADDRESSES;
    const uint64_t length = PageSpan(*base, *size);
    const uint64_t reserve = (type & MEM_RESERVE) || ((type & MEM_COMMIT) && *base == 0) ? length : 0;
    const uint64_t commit = type & MEM_COMMIT ? length : 0;
    const NTSTATUS status =
        EmuVmAllocate(process, base, reserve, commit, type | MEM_PRIVATE, protection);
    if (status == STATUS_SUCCESS)
        *size = commit ? commit : reserve;
    return status;
}

NTSTATUS ApiProtectVirtualMemory(EmuProcess* process, uint64_t* base, uint64_t* size, uint32_t protection,
                     uint32_t* old) {
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    const int32_t rights = EmuVmProtectToRights(protection);
    if (rights < 0)
        return STATUS_INVALID_PAGE_PROTECTION;
    const uint64_t start = *base & ~kVmPageMask;
    const uint64_t length = PageSpan(*base, *size);
    const uint64_t end = start + length;
    if (end > process->highestUserAddress)
        return STATUS_INVALID_PARAMETER_2;
    if (length == 0)
        return STATUS_INVALID_PARAMETER_3;
    if (start == kSharedUserPage)
        return STATUS_CONFLICTING_ADDRESSES;
    const VmRegion* region = EmuVmFindRegion(process, start);
    if (!region || end > region->end)
        return STATUS_CONFLICTING_ADDRESSES;
    if (region->type & MEM_MAPPED) {
        const bool addsWrite = (protection & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) &&
                               !(region->protection & kProtectWrite);
        const bool addsExecute =
            (protection & kProtectExecute) && !(region->protection & kProtectExecute);
        if (addsWrite || addsExecute)
            return STATUS_SECTION_PROTECTION;
    }
    VmPageMap* map = &process->pageMap;
    for (uint64_t page = start; page < end; page += kVmPageSize) {
        if (!Committed(EmuVmQueryPageFlags(map, page)))
            return STATUS_CONFLICTING_ADDRESSES;
    }
    *old = PageProtection(EmuVmQueryPageFlags(map, start));
    const uint32_t clear = kVmPageRightsGroup | (protection == PAGE_NOACCESS ? kVmPageLocked : 0);
    EmuVmSetPageFlags(map, start, length / kVmPageSize, clear, static_cast<uint32_t>(rights));
    *base = start;
    *size = length;
    return STATUS_SUCCESS;
}

NTSTATUS FreeCore(EmuProcess* process, uint64_t* base, uint64_t* size, uint32_t freeType) {
    const uint64_t start = *base & ~kVmPageMask;
    if (start == kSharedUserPage)
        return STATUS_CONFLICTING_ADDRESSES;
    if (freeType == MEM_RELEASE && (*base & 0xFFFF))
        return STATUS_MEMORY_NOT_ALLOCATED;
    uint64_t length;
    if (*size == 0) {
        const VmRegion* region = EmuVmFindRegion(process, start);
        if (!region)
            return STATUS_INVALID_PARAMETER_2;
        // A whole release names the reservation by its base.
        if (freeType == MEM_RELEASE && region->base != start)
            return STATUS_FREE_VM_NOT_AT_BASE;
        length = region->end - start;
    } else {
        length = PageSpan(*base, *size);
    }
    const NTSTATUS status = EmuVmFree(process, start, length, freeType);
    if (status == STATUS_SUCCESS) {
        *base = start;
        *size = length;
    }
    return status;
}

bool FreeTypeValid(uint32_t freeType) {
    return freeType == MEM_DECOMMIT || freeType == MEM_RELEASE;
}

struct BasicInformation {
    uint64_t base;
    uint64_t allocationBase;
    uint32_t allocationProtect;
    uint64_t regionSize;
    uint32_t state;
    uint32_t protect;
    uint32_t type;
};

NTSTATUS QueryCore(EmuProcess* process, uint64_t address, BasicInformation* info) {
    const uint64_t page = address & ~kVmPageMask;
    *info = BasicInformation{};
    info->base = page;
    const VmRegion* region = EmuVmFindRegion(process, address);
    if (!region) {
        const uint64_t top = process->regions.top;
        if (address >= top)
            return STATUS_INVALID_ADDRESS;
        uint64_t next = top;
        for (const VmRegion* r = process->regions.first; r; r = r->next) {
            if (r->base > address) {
                next = r->base;
                break;
            }
        }
        info->state = MEM_FREE;
        info->protect = PAGE_NOACCESS;
        info->regionSize = next - page;
        return STATUS_SUCCESS;
    }
    info->allocationBase = region->base;
    info->allocationProtect = region->protection;
    info->type = region->type & kRegionTypes;
    VmPageMap* map = &process->pageMap;
    const uint32_t flags = EmuVmQueryPageFlags(map, page);
    const bool committed = Committed(flags);
    uint64_t end = page + kVmPageSize;
    while (end < region->end) {
        const uint32_t next = EmuVmQueryPageFlags(map, end);
        if (Committed(next) != committed ||
            (committed && (next & kVmPageRightsGroup) != (flags & kVmPageRightsGroup)))
            break;
        end += kVmPageSize;
    }
    info->state = committed ? MEM_COMMIT : MEM_RESERVE;
    info->protect = committed ? PageProtection(flags) : 0;
    info->regionSize = end - page;
    return STATUS_SUCCESS;
}

uint32_t InformationSize(const CpuContext* context) {
    return ApiLongMode(context) ? kMemoryBasicInformation64 : kMemoryBasicInformation32;
}

// The caller's layout; the x64 padding after AllocationProtect and the last
// four bytes of the 48 are not written. Faults are ignored.
void WriteInformation(CpuContext* context, uint64_t address, const BasicInformation& info) {
    if (!ApiLongMode(context)) {
        const uint32_t image[7] = {static_cast<uint32_t>(info.base),
                                   static_cast<uint32_t>(info.allocationBase),
                                   info.allocationProtect,
                                   static_cast<uint32_t>(info.regionSize),
                                   info.state,
                                   info.protect,
                                   info.type};
        context->write(context, address, sizeof image, const_cast<uint32_t*>(image));
        return;
    }
    uint8_t head[20];
    std::memcpy(head, &info.base, 8);
    std::memcpy(head + 8, &info.allocationBase, 8);
    std::memcpy(head + 16, &info.allocationProtect, 4);
    uint8_t tail[20];
    std::memcpy(tail, &info.regionSize, 8);
    std::memcpy(tail + 8, &info.state, 4);
    std::memcpy(tail + 12, &info.protect, 4);
    std::memcpy(tail + 16, &info.type, 4);
    if (context->write(context, address, sizeof head, head) == 0)
        context->write(context, address + 0x18, sizeof tail, tail);
}

// The checks a query makes before it looks: length, buffer, the count's
// address (0 for none), then the process.
NTSTATUS QueryTarget(CpuContext* context, uint64_t handle, uint64_t buffer, uint64_t length,
                     uint64_t returnAt, EmuProcess** target) {
    const uint32_t size = InformationSize(context);
    if (length < size)
        return STATUS_INFO_LENGTH_MISMATCH;
    if (EmuVmProbeRange(ApiCallerProcess(context), buffer, size, kVmPageRead) != 0)
        return STATUS_ACCESS_VIOLATION;
    if (returnAt && !CallerCanReadWrite(context, returnAt, ApiPointerWidth(context)))
        return STATUS_ACCESS_VIOLATION;
    return MemoryTarget(context, handle, kProcessQueryInformation, true, target);
}

CpuStatus VirtualAllocWorker(CpuContext* context, uint64_t handle, uint64_t address,
                             uint64_t size, uint32_t type, uint32_t protection) {
    if (address != 0 && address < kLowestAllocation) {
        ApiStoreLastError(context, ERROR_INVALID_PARAMETER);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    if (!AllocationTypeValid(type))
        return Win32Failure(context, STATUS_INVALID_PARAMETER_5);
    EmuProcess* target;
    NTSTATUS status = MemoryTarget(context, handle, kProcessVmOperation, false, &target);
    if (status == kTargetNotStarted)
        return 50;
    if (status == STATUS_SUCCESS)
        status = ApiAllocateVirtualMemory(target, &address, &size, type, protection);
    if (status != STATUS_SUCCESS)
        return Win32Failure(context, status);
    context->gpr[kCpuRax] = address;
    return 0;
}

CpuStatus VirtualFreeWorker(CpuContext* context, uint64_t handle, uint64_t address, uint64_t size,
                            uint32_t freeType) {
    if (!FreeTypeValid(freeType))
        return Win32Failure(context, STATUS_INVALID_PARAMETER_4);
    // VirtualFree releases whole reservations only.
    if (freeType == MEM_RELEASE && size != 0)
        return Win32Failure(context, STATUS_INVALID_PARAMETER);
    EmuProcess* target;
    NTSTATUS status = MemoryTarget(context, handle, kProcessVmOperation, false, &target);
    if (status == kTargetNotStarted)
        return 50;
    if (status == STATUS_SUCCESS)
        status = FreeCore(target, &address, &size, freeType);
    if (status != STATUS_SUCCESS)
        return Win32Failure(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

CpuStatus VirtualProtectWorker(CpuContext* context, uint64_t handle, uint64_t address,
                               uint64_t size, uint32_t protection, uint64_t oldAt) {
    EmuProcess* target;
    NTSTATUS status = MemoryTarget(context, handle, kProcessVmOperation, false, &target);
    if (status == kTargetNotStarted)
        return 50;
    uint32_t old = 0;
    if (status == STATUS_SUCCESS)
        status = ApiProtectVirtualMemory(target, &address, &size, protection, &old);
    if (status != STATUS_SUCCESS)
        return Win32Failure(context, status);
    context->write(context, oldAt, 4, &old);
    context->gpr[kCpuRax] = 1;
    return 0;
}

CpuStatus VirtualQueryWorker(CpuContext* context, uint64_t handle, uint64_t address,
                             uint64_t buffer, uint64_t length) {
    EmuProcess* target;
    NTSTATUS status = QueryTarget(context, handle, buffer, length, 0, &target);
    if (status == kTargetNotStarted)
        return 50;
    BasicInformation info;
    if (status == STATUS_SUCCESS)
        status = QueryCore(target, address, &info);
    if (status != STATUS_SUCCESS)
        return Win32Failure(context, status);
    WriteInformation(context, buffer, info);
    context->gpr[kCpuRax] = InformationSize(context);
    return 0;
}

// Every page the range touches is committed with one of `rights`; nothing
// faults, and size 0 is always good.
uint64_t BadRange(CpuContext* context, uint64_t address, uint64_t size, uint32_t rights) {
    if (static_cast<int32_t>(size) < 0)
        return 1;
    if (size == 0)
        return 0;
    EmuProcess* process = ApiCallerProcess(context);
    VmPageMap* map = &process->pageMap;
    const uint64_t start = address & ~kVmPageMask;
    const uint64_t end = start + PageSpan(address, size);
    for (uint64_t page = start; page < end; page += kVmPageSize) {
        const uint32_t flags = EmuVmQueryPageFlags(map, page);
        if (!Committed(flags) || !(flags & rights))
            return 1;
    }
    return 0;
}

CpuStatus BadString(CpuContext* context, uint64_t address, uint64_t maximum, GuestStringMode mode) {
    if (maximum == 0) {
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    const uint32_t limit = maximum < kMaximumStringProbe ? static_cast<uint32_t>(maximum)
                                                         : kMaximumStringProbe;
    // A probe that faults tells the caller so and leaves no trace.
    const uint64_t cr2 = context->cr[2];
    const uint32_t errorCode = context->errorCode;
    const CpuStatus lastStatus = context->lastStatus;
    uint32_t length = 0;
    const CpuStatus status = EmuGuestStringLength(context, mode, address, limit, &length);
    context->cr[2] = cr2;
    context->errorCode = errorCode;
    context->lastStatus = lastStatus;
    context->gpr[kCpuRax] = status ? 1 : 0;
    return 0;
}

// *BaseAddress and *RegionSize of the Nt forms: one pointer each, readable
// and writable by the caller.
bool RangePointersUsable(CpuContext* context, uint64_t baseAt, uint64_t sizeAt) {
    const uint32_t width = ApiPointerWidth(context);
    return CallerCanReadWrite(context, baseAt, width) && CallerCanReadWrite(context, sizeAt, width);
}

// The rest of an Nt form once its own checks passed: the process, the core
// on host copies of the range, the range written back on success.
template <typename Core>
CpuStatus NativeRange(CpuContext* context, uint64_t handle, uint64_t baseAt, uint64_t sizeAt,
                      Core core) {
    EmuProcess* target;
    NTSTATUS status = MemoryTarget(context, handle, kProcessVmOperation, false, &target);
    if (status == kTargetNotStarted)
        return 50;
    if (status == STATUS_SUCCESS) {
        uint64_t base;
        uint64_t size;
        if (ApiReadPointer(context, baseAt, &base) || ApiReadPointer(context, sizeAt, &size))
            return NtResult(context, STATUS_ACCESS_VIOLATION);
        status = core(target, &base, &size);
        if (status == STATUS_SUCCESS) {
            ApiWritePointer(context, baseAt, base);
            ApiWritePointer(context, sizeAt, size);
        }
    }
    return NtResult(context, status);
}

}  // namespace

ApiStatus ApiNtAllocateVirtualMemory(CpuContext* context, const uint64_t* args) {
    if (!RangePointersUsable(context, args[1], args[3]))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    if (args[2] >= kZeroBitsLimit)
        return NtResult(context, STATUS_INVALID_PARAMETER_3);
    const uint32_t type = Low32(args[4]);
    if (!AllocationTypeValid(type))
        return NtResult(context, STATUS_INVALID_PARAMETER_5);
    const uint32_t protection = Low32(args[5]);
    return NativeRange(context, args[0], args[1], args[3],
                       [type, protection](EmuProcess* target, uint64_t* base, uint64_t* size) {
                           return ApiAllocateVirtualMemory(target, base, size, type, protection);
                       });
}

ApiStatus ApiVirtualAllocEx(CpuContext* context, const uint64_t* args) {
    return VirtualAllocWorker(context, args[0], args[1], args[2], Low32(args[3]), Low32(args[4]));
}

ApiStatus ApiVirtualAlloc(CpuContext* context, const uint64_t* args) {
    return VirtualAllocWorker(context, ~0ull, args[0], args[1], Low32(args[2]), Low32(args[3]));
}

ApiStatus ApiNtFreeVirtualMemory(CpuContext* context, const uint64_t* args) {
    if (!RangePointersUsable(context, args[1], args[2]))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    const uint32_t freeType = Low32(args[3]);
    if (!FreeTypeValid(freeType))
        return NtResult(context, STATUS_INVALID_PARAMETER_4);
    return NativeRange(context, args[0], args[1], args[2],
                       [freeType](EmuProcess* target, uint64_t* base, uint64_t* size) {
                           return FreeCore(target, base, size, freeType);
                       });
}

ApiStatus ApiVirtualFreeEx(CpuContext* context, const uint64_t* args) {
    return VirtualFreeWorker(context, args[0], args[1], args[2], Low32(args[3]));
}

ApiStatus ApiVirtualFree(CpuContext* context, const uint64_t* args) {
    return VirtualFreeWorker(context, ~0ull, args[0], args[1], Low32(args[2]));
}

// The old protection is written with the range; its fault is ignored.
ApiStatus ApiNtProtectVirtualMemory(CpuContext* context, const uint64_t* args) {
    const uint64_t oldAt = args[4];
    if (!RangePointersUsable(context, args[1], args[2]) || !CallerCanReadWrite(context, oldAt, 4))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    const uint32_t protection = Low32(args[3]);
    return NativeRange(context, args[0], args[1], args[2],
                       [context, protection, oldAt](EmuProcess* target, uint64_t* base,
                                                    uint64_t* size) {
                           uint32_t old = 0;
                           const NTSTATUS status =
                               ApiProtectVirtualMemory(target, base, size, protection, &old);
                           if (status == STATUS_SUCCESS)
                               context->write(context, oldAt, 4, &old);
                           return status;
                       });
}

ApiStatus ApiVirtualProtectEx(CpuContext* context, const uint64_t* args) {
    return VirtualProtectWorker(context, args[0], args[1], args[2], Low32(args[3]), args[4]);
}

ApiStatus ApiVirtualProtect(CpuContext* context, const uint64_t* args) {
    return VirtualProtectWorker(context, ~0ull, args[0], args[1], Low32(args[2]), args[3]);
}

ApiStatus ApiNtQueryVirtualMemory(CpuContext* context, const uint64_t* args) {
    const uint32_t informationClass = Low32(args[2]);
    if (informationClass > 2)
        return NtResult(context, STATUS_INVALID_INFO_CLASS);
    if (informationClass != 0)
        return NtResult(context, STATUS_INFO_LENGTH_MISMATCH);
    const uint64_t buffer = args[3];
    const uint64_t returnAt = args[5];
    EmuProcess* target;
    NTSTATUS status = QueryTarget(context, args[0], buffer, args[4], returnAt, &target);
    if (status == kTargetNotStarted)
        return 50;
    BasicInformation info;
    if (status == STATUS_SUCCESS)
        status = QueryCore(target, args[1], &info);
    if (status == STATUS_SUCCESS) {
        WriteInformation(context, buffer, info);
        if (returnAt)
            ApiWritePointer(context, returnAt, InformationSize(context));
    }
    return NtResult(context, status);
}

ApiStatus ApiVirtualQueryEx(CpuContext* context, const uint64_t* args) {
    return VirtualQueryWorker(context, args[0], args[1], args[2], args[3]);
}

ApiStatus ApiVirtualQuery(CpuContext* context, const uint64_t* args) {
    return VirtualQueryWorker(context, ~0ull, args[0], args[1], args[2]);
}

ApiStatus ApiVirtualLock(CpuContext* context, const uint64_t* args) {
    const uint64_t address = args[0];
    const uint64_t size = args[1];
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t start = address & ~kVmPageMask;
    const uint64_t length = PageSpan(address, size);
    if (size == 0 || EmuVmCheckAccess(process, start, length, kVmPageRights) != 0) {
        ApiStoreLastError(context, ERROR_NOACCESS);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    EmuVmSetPageFlags(&process->pageMap, start, length / kVmPageSize, 0, kVmPageLocked);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiVirtualUnlock(CpuContext* context, const uint64_t* args) {
    const uint64_t address = args[0];
    EmuProcess* process = ApiCallerProcess(context);
    VmPageMap* map = &process->pageMap;
    const uint64_t start = address & ~kVmPageMask;
    const uint64_t end = start + PageSpan(address, args[1]);
    for (uint64_t page = start; page < end; page += kVmPageSize) {
        if (!(EmuVmQueryPageFlags(map, page) & kVmPageLocked)) {
            ApiStoreLastError(context, ERROR_NOT_LOCKED);
            context->gpr[kCpuRax] = 0;
            return 0;
        }
    }
    EmuVmSetPageFlags(map, start, (end - start) / kVmPageSize, kVmPageLocked, 0);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiIsBadReadPtr(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = BadRange(context, args[0], args[1], kVmPageRead);
    return 0;
}

ApiStatus ApiIsBadWritePtr(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = BadRange(context, args[0], args[1], kVmPageWrite);
    return 0;
}

ApiStatus ApiIsBadCodePtr(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = BadRange(context, args[0], 1, kVmPageRead);
    return 0;
}

ApiStatus ApiIsBadStringPtrA(CpuContext* context, const uint64_t* args) {
    return BadString(context, args[0], args[1], kGuestString8);
}

ApiStatus ApiIsBadStringPtrW(CpuContext* context, const uint64_t* args) {
    return BadString(context, args[0], args[1], kGuestString16);
}

ApiStatus ApiGetSystemInfo(CpuContext* context, const uint64_t* args) {
    uint8_t image[48] = {};
    const bool wide = ApiLongMode(context);
    const uint16_t architecture = wide ? 9 : 0;
    const uint32_t pageSize = kVmPageSize;
    const uint64_t minimum = 0x10000;
    const uint64_t maximum = wide ? 0x7FFFFFEFFFFull : 0x7FFEFFFF;
    const uint64_t mask = 1;
    const uint32_t processors = 1;
    const uint32_t type = wide ? 8664 : 586;
    const uint32_t granularity = 0x10000;
    const uint16_t level = 15;
    const uint16_t revision = 0x0308;
    const uint32_t ptr = wide ? 8 : 4;
    std::memcpy(image, &architecture, 2);
    std::memcpy(image + 4, &pageSize, 4);
    std::memcpy(image + 8, &minimum, ptr);
    std::memcpy(image + 8 + ptr, &maximum, ptr);
    std::memcpy(image + 8 + 2 * ptr, &mask, ptr);
    const uint32_t rest = 8 + 3 * ptr;
    std::memcpy(image + rest, &processors, 4);
    std::memcpy(image + rest + 4, &type, 4);
    std::memcpy(image + rest + 8, &granularity, 4);
    std::memcpy(image + rest + 12, &level, 2);
    std::memcpy(image + rest + 14, &revision, 2);
    const CpuStatus status = context->write(context, args[0], rest + 16, image);
    if (status)
        context->lastStatus = status;
    return status;
}
