// The small kernel32, ntdll, user32 and C-runtime calls of no family of their
// own: MulDiv, the per-thread rand, message formatting without message tables,
// activation-context queries, job sets, object permanence, hard errors,
// shutting down and the local descriptor table. Several of them are how
// samples tell an emulator from Windows, so their edges follow Windows'.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/tables.h"
#include "machine/heap.h"
#include "machine/objects.h"
#include "native/format.h"

namespace {

constexpr ApiStatus kStopForHost = 53;
constexpr NTSTATUS STATUS_INVALID_PARAMETER_5 = NtStatus(0xC00000F3);
constexpr NTSTATUS STATUS_INVALID_LDT_DESCRIPTOR = NtStatus(0xC000011A);

constexpr uint32_t kSeShutdownPrivilege = 19;
constexpr uint32_t kFormatAllocateBuffer = 0x100;
constexpr uint32_t kFormatBlockSize = 0x10000;
constexpr uint32_t kFormatTextSize = 12;  // "MID%08X" and its terminator
constexpr uint32_t kResponseCancel = 3;
constexpr uint32_t kHardErrorParameterLimit = 5;
constexpr uint32_t kHardErrorOptionLimit = 8;
constexpr uint32_t kJobSetCountLimit64 = 0x15555555;

constexpr uint32_t kActCtxUseActive = 0x4;
constexpr uint32_t kActCtxIsModule = 0x8;
constexpr uint32_t kActCtxIsAddress = 0x10;
constexpr uint32_t kActCtxNoAddRef = 0x80000000;
constexpr uint32_t kActCtxKinds = kActCtxUseActive | kActCtxIsModule | kActCtxIsAddress;

constexpr uint64_t kLdtBase = 0xF711AD60;
constexpr uint64_t kLdtSize = 0x10000;
constexpr uint16_t kLdtSelector = 0x48;

uint64_t Result32(int32_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

ApiStatus NtResult(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return 0;
}

ApiStatus Win32Failure(CpuContext* context, NTSTATUS status) {
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus FormatMessageWorker(CpuContext* context, const uint64_t* args, bool wide) {
    char text[kFormatTextSize + 1];
    CrtFormatNarrow(text, sizeof text, "MID%08X", static_cast<uint32_t>(args[3]));
    uint8_t encoded[2 * kFormatTextSize] = {};
    const uint32_t unit = wide ? 2 : 1;
    for (uint32_t i = 0; i < kFormatTextSize; ++i)
        encoded[unit * i] = static_cast<uint8_t>(text[i]);
    const bool allocate = static_cast<uint32_t>(args[0]) & kFormatAllocateBuffer;
    uint64_t target = args[4];
    uint64_t capacity = uint64_t{unit} * static_cast<uint32_t>(args[5]);
    if (allocate) {
        EmuProcess* process = ApiCallerProcess(context);
        target = EmuHeapAlloc(process, process->defaultHeap, kFormatBlockSize, 0);
        if (target == 0)
            return kStopForHost;
        capacity = kFormatBlockSize;
    }
    const uint32_t bytes = static_cast<uint32_t>(
        capacity < unit * kFormatTextSize ? capacity : unit * kFormatTextSize);
    if (bytes != 0)
        if (CpuStatus status = context->write(context, target, bytes, encoded))
            return ApiFault(context, status);
    if (allocate)
        if (CpuStatus status = ApiWritePointer(context, args[4], target))
            return ApiFault(context, status);
    context->gpr[kCpuRax] = bytes / unit;
    return 0;
}

bool JobSetValid(const CpuContext* context, const uint64_t* args) {
    const auto count = static_cast<uint32_t>(args[0]);
    if (static_cast<uint32_t>(args[2]) != 0 || count < 2)
        return false;
    return !ApiLongMode(context) || count <= kJobSetCountLimit64;
}

ApiStatus SetPermanence(CpuContext* context, const uint64_t* args, bool permanent) {
    const uint64_t handle = ApiSignExtended(context, args[0]);
    EmuObject* object = nullptr;
    if (handle == ~0ull) {
        object = &ApiCallerProcess(context)->header;
    } else if (handle == ~1ull) {
        object = &ApiCallerThread(context)->header;
    } else {
        const HandleEntry* entry = EmuHandleLookup(ApiCallerProcess(context), handle);
        if (!entry || !entry->object)
            return NtResult(context, STATUS_INVALID_HANDLE);
        object = entry->object;
    }
    if (permanent)
        object->flags |= kEmuObjectPermanent;
    else
        object->flags &= ~kEmuObjectPermanent;
    return NtResult(context, STATUS_SUCCESS);
}

// Ends the calling process as NtTerminateProcess(-1, status) does.
ApiStatus EndCaller(CpuContext* context, uint32_t exitStatus) {
    const uint64_t args[2] = {~0ull, exitStatus};
    return ApiNtTerminateProcess(context, args);
}

// Windows takes a ring-3 code or data descriptor that lies in user space,
// neither expand-down nor conforming.
bool LdtEntryValid(const EmuProcess* process, uint32_t selector, uint32_t low, uint32_t high) {
    if (!(selector & 0x4))
        return false;
    if (!(high & 0x1000) || (high & 0x6000) != 0x6000 || (high & 0x400))
        return false;
    if (!(high & 0x8000))
        return true;
    const uint64_t base = (high & 0xFF000000) | ((high & 0xFF) << 16) | (low >> 16);
    uint64_t limit = (high & 0xF0000) | (low & 0xFFFF);
    if (high & 0x800000)
        limit = limit * 4096 + 4095;
    const uint64_t end = base + limit;
    return base <= process->highestUserAddress && end <= 0xFFFFFFFF &&
           end <= process->highestUserAddress;
}

NTSTATUS MakeLdt(EmuProcess* process) {
    if (process->ldtSelector)
        return STATUS_SUCCESS;
    if (EmuVmCommit(process, kLdtBase, kLdtSize, kVmPageRead | kVmPageWrite) != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    const uint64_t first = kLdtBase & ~kVmPageMask;
    const uint64_t pages = (kLdtBase + kLdtSize - 1 - first) / kVmPageSize + 1;
    EmuVmSetPageFlags(&process->pageMap, first, pages, 0, kVmPageSystem);
    process->ldtSelector = kLdtSelector;
    auto point = [](CpuContext* context) {
        context->ldtr.selector = kLdtSelector;
        context->ldtr.base = kLdtBase;
        context->ldtr.limit = kLdtSize - 1;
    };
    point(&process->templateContext);
    for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext)
        point(&thread->context);
    return STATUS_SUCCESS;
}

}  // namespace

// The 64-bit product rounded to the nearest quotient, halves away from zero;
// -1 for a zero divisor or a result beyond +-0x7FFFFFFF.
ApiStatus ApiMulDiv(CpuContext* context, const uint64_t* args) {
    const int64_t product = int64_t{static_cast<int32_t>(args[0])} * static_cast<int32_t>(args[1]);
    const int64_t denominator = static_cast<int32_t>(args[2]);
    int64_t result = -1;
    if (denominator != 0) {
        const bool negative = (product < 0) != (denominator < 0);
        const uint64_t size = product < 0 ? 0 - static_cast<uint64_t>(product) : product;
        const uint64_t divisor = denominator < 0 ? -denominator : denominator;
        const uint64_t quotient = (size + divisor / 2) / divisor;
        if (quotient <= 0x7FFFFFFF)
            result = negative ? -static_cast<int64_t>(quotient) : static_cast<int64_t>(quotient);
    }
    context->gpr[kCpuRax] = Result32(static_cast<int32_t>(result));
    return 0;
}

ApiStatus ApiSrand(CpuContext* context, const uint64_t* args) {
    ApiCallerThread(context)->randSeed = static_cast<uint32_t>(args[0]);
    return 0;
}

ApiStatus ApiRand(CpuContext* context, const uint64_t*) {
    EmuThread* thread = ApiCallerThread(context);
    thread->randSeed = thread->randSeed * 214013u + 2531011u;
    context->gpr[kCpuRax] = (thread->randSeed >> 16) & 0x7FFF;
    return 0;
}

ApiStatus ApiFormatMessageA(CpuContext* context, const uint64_t* args) {
    return FormatMessageWorker(context, args, false);
}

ApiStatus ApiFormatMessageW(CpuContext* context, const uint64_t* args) {
    return FormatMessageWorker(context, args, true);
}

ApiStatus ApiQueryActCtxW(CpuContext* context, const uint64_t* args) {
    const uint64_t buffer = args[4];
    const uint64_t bufferSize = args[5];
    const uint64_t written = args[6];
    if (written)
        if (CpuStatus status = ApiWritePointer(context, written, 0))
            return ApiFault(context, status);
    static constexpr uint32_t kLowBits[4] = {0, kActCtxUseActive, kActCtxIsModule,
                                             kActCtxIsAddress};
    uint32_t flags = static_cast<uint32_t>(args[0]);
    flags = (flags & ~3u) | kLowBits[flags & 3];
    const auto kind = static_cast<uint32_t>(args[3]);
    NTSTATUS status = STATUS_SUCCESS;
    if (!(flags & (kActCtxKinds | kActCtxNoAddRef)))
        status = STATUS_INVALID_PARAMETER_1;
    else if (kind == 0 || kind > 4)
        status = STATUS_INVALID_PARAMETER_2;
    else if ((kind == 3 || kind == 4) && args[2] == 0)
        status = STATUS_INVALID_PARAMETER_3;
    else if (buffer || (bufferSize == 0 && written)) {
        const uint32_t kinds = flags & kActCtxKinds;
        if (kinds & (kinds - 1))
            status = STATUS_INVALID_PARAMETER_1;
    } else if (bufferSize) {
        status = STATUS_INVALID_PARAMETER_4;
    } else {
        status = STATUS_INVALID_PARAMETER_5;
    }
    if (status)
        return Win32Failure(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiFindActCtxSectionString(CpuContext* context, const uint64_t*) {
    ApiStoreLastError(context, 87);
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus ApiNtCreateJobSet(CpuContext* context, const uint64_t* args) {
    return NtResult(context,
                    JobSetValid(context, args) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
}

ApiStatus ApiCreateJobSet(CpuContext* context, const uint64_t* args) {
    if (!JobSetValid(context, args))
        return Win32Failure(context, STATUS_INVALID_PARAMETER);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiNtMakePermanentObject(CpuContext* context, const uint64_t* args) {
    return SetPermanence(context, args, true);
}

ApiStatus ApiNtMakeTemporaryObject(CpuContext* context, const uint64_t* args) {
    return SetPermanence(context, args, false);
}

ApiStatus ApiNtAcceptConnectPort(CpuContext* context, const uint64_t* args) {
    if (ApiWritePointer(context, args[0], 0))
        context->gpr[kCpuRax] = static_cast<uint32_t>(STATUS_ACCESS_VIOLATION);
    return 0;
}

ApiStatus ApiNtRaiseHardError(CpuContext* context, const uint64_t* args) {
    const auto count = static_cast<uint32_t>(args[1]);
    const uint64_t parameters = args[3];
    if (count > kHardErrorParameterLimit || (parameters && count == 0))
        return NtResult(context, STATUS_INVALID_PARAMETER_2);
    if (static_cast<uint32_t>(args[4]) > kHardErrorOptionLimit)
        return NtResult(context, STATUS_INVALID_PARAMETER_4);
    uint8_t values[8 * kHardErrorParameterLimit];
    const uint32_t bytes = count * ApiPointerWidth(context);
    if (bytes && context->read(context, parameters, bytes, values))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    uint32_t response = kResponseCancel;
    if (context->write(context, args[5], 4, &response))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    return 0;
}

ApiStatus ApiNtShutdownSystem(CpuContext* context, const uint64_t*) {
    if (EmuTokenHasPrivilege(context, kSeShutdownPrivilege, kPrivilegeEnabled))
        return EndCaller(context, 0xFFFFFFFF);
    return NtResult(context, STATUS_PRIVILEGE_NOT_HELD);
}

ApiStatus ApiExitWindowsEx(CpuContext* context, const uint64_t* args) {
    if (static_cast<uint32_t>(args[0]) == 0 ||
        EmuTokenHasPrivilege(context, kSeShutdownPrivilege, kPrivilegePresent))
        return EndCaller(context, static_cast<uint32_t>(args[1]));
    return Win32Failure(context, STATUS_PRIVILEGE_NOT_HELD);
}

ApiStatus ApiNtSetLdtEntries(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    if (ApiLongMode(context) || process->wow64)
        return NtResult(context, STATUS_NOT_IMPLEMENTED);
    struct Entry {
        uint32_t selector;
        uint32_t low;
        uint32_t high;
    };
    const Entry entries[2] = {
        {static_cast<uint32_t>(args[0]), static_cast<uint32_t>(args[1]),
         static_cast<uint32_t>(args[2])},
        {static_cast<uint32_t>(args[3]), static_cast<uint32_t>(args[4]),
         static_cast<uint32_t>(args[5])},
    };
    for (const Entry& entry : entries)
        if (entry.selector >= 0x10000)
            return NtResult(context, STATUS_INVALID_LDT_DESCRIPTOR);
    for (const Entry& entry : entries)
        if (entry.selector && !LdtEntryValid(process, entry.selector, entry.low, entry.high))
            return NtResult(context, STATUS_INVALID_LDT_DESCRIPTOR);
    if (!entries[0].selector && !entries[1].selector)
        return NtResult(context, STATUS_SUCCESS);
    if (NTSTATUS status = MakeLdt(process))
        return NtResult(context, status);
    for (const Entry& entry : entries) {
        if (!entry.selector)
            continue;
        uint32_t descriptor[2] = {entry.low, entry.high};
        context->systemAccess(context, 2, kLdtBase + 8 * (entry.selector >> 3), 8, descriptor,
                              nullptr);
    }
    return NtResult(context, STATUS_SUCCESS);
}

ApiStatus ApiReturnZero(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = 0;
    return 0;
}
