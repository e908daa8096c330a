// Events, mutants and semaphores: native create, open and query, the Win32
// create and open workers with their A and W thunks, setting and releasing.
#include <cstdint>

#include "api/errors.h"
#include "api/files.h"
#include "api/sync.h"
#include "api/sync/internal.h"
#include "machine/dispatch.h"
#include "machine/host.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "machine/vm.h"

using namespace apisync;

namespace {

constexpr uint32_t kNameLimit = 260;  // characters
constexpr uint32_t kQueryState = 0x1;
constexpr uint32_t kModifyState = 0x2;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusSemaphoreLimitExceeded = 0xC0000047;
constexpr uint32_t kBasicInformationSize = 8;

enum class Kind : uint8_t { Event, Mutant, Semaphore };

struct KindTraits {
    uint8_t type;
    uint16_t createTrace;  // 0: not traced
    uint16_t openTrace;
};

constexpr KindTraits kTraits[] = {
    {kEmuTypeEvent, 0x104B, 0x126B},
    {kEmuTypeMutant, 0x105C, 0x1272},
    {kEmuTypeSemaphore, 0, 0},
};

bool HandleOutWritable(CpuContext* context, uint64_t address) {
    return EmuVmProbeRange(ApiCallerProcess(context), address, context->stackWidth, kVmPageWrite) ==
           0;
}

// Writes a new handle through the native out-pointer; RAX = the status.
ApiStatus NativeResult(CpuContext* context, NTSTATUS status, uint64_t out, uint64_t handle) {
    SetStatus(context, status);
    if (status != STATUS_SUCCESS && status != STATUS_OBJECT_NAME_EXISTS)
        return 0;
    if (CpuStatus fault = context->write(context, out, context->stackWidth, &handle))
        return ApiFault(context, fault);
    return 0;
}

NTSTATUS Create(CpuContext* context, Kind kind, const char* name, uint64_t first, uint64_t second,
                uint64_t* handle) {
    if (name && !name[0])
        name = nullptr;
    switch (kind) {
        case Kind::Event:
            return EmuCreateEvent(ApiCallerProcess(context), static_cast<uint8_t>(second != 0),
                                  static_cast<uint8_t>(first != 0), name, nullptr, handle);
        case Kind::Mutant:
            return EmuCreateMutant(ApiCallerThread(context), static_cast<uint8_t>(first != 0), name,
                                   handle);
        case Kind::Semaphore:
            return EmuCreateSemaphore(ApiCallerProcess(context), static_cast<uint32_t>(first),
                                      static_cast<uint32_t>(second), name, handle);
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS Open(CpuContext* context, Kind kind, uint32_t access, const char* name, uint64_t* handle) {
    switch (kind) {
        case Kind::Event:
            return EmuOpenEvent(ApiCallerProcess(context), access, name, handle);
        case Kind::Mutant:
            return EmuOpenMutant(ApiCallerThread(context), access, name, handle);
        case Kind::Semaphore:
            return EmuOpenSemaphore(ApiCallerProcess(context), access, name, handle);
    }
    return STATUS_INVALID_PARAMETER;
}

// Native create: `first` and `second` are the EventType and InitialState,
// the InitialOwner, or the InitialCount and MaximumCount.
ApiStatus NativeCreate(CpuContext* context, const uint64_t* args, Kind kind, uint64_t first,
                       uint64_t second) {
    if (!HandleOutWritable(context, args[0])) {
        context->gpr[kCpuRax] = kStatusAccessViolation;
        return 0;
    }
    char name[kNameLimit + 1] = {};
    bool tooLong = false;
    if (args[2]) {
        if (NTSTATUS status = ApiReadObjectName(context, args[2], name, kNameLimit, &tooLong)) {
            SetStatus(context, status);
            return 0;
        }
    }
    uint64_t handle = 0;
    const NTSTATUS status = Create(context, kind, tooLong ? nullptr : name, first, second, &handle);
    return NativeResult(context, status, args[0], handle);
}

ApiStatus NativeOpen(CpuContext* context, const uint64_t* args, Kind kind) {
    if (!HandleOutWritable(context, args[0])) {
        context->gpr[kCpuRax] = kStatusAccessViolation;
        return 0;
    }
    char name[kNameLimit + 1] = {};
    bool tooLong = false;
    NTSTATUS status = ApiReadObjectName(context, args[2], name, kNameLimit, &tooLong);
    if (!status && tooLong)
        status = kStatusBufferOverflow;
    uint64_t handle = 0;
    if (!status)
        status = Open(context, kind, static_cast<uint32_t>(args[1]), name, &handle);
    return NativeResult(context, status, args[0], handle);
}

ApiStatus NativeQuery(CpuContext* context, const uint64_t* args, Kind kind) {
    EmuObject* object = nullptr;
    NTSTATUS status = EmuHandleResolve(ApiCallerProcess(context), args[0], kTraits[int(kind)].type,
                                       kQueryState, &object);
    if (!status && static_cast<uint32_t>(args[1]) != 0)
        status = STATUS_INVALID_INFO_CLASS;
    if (status) {
        SetStatus(context, status);
        return 0;
    }
    if (args[4]) {
        uint32_t size = kBasicInformationSize;
        if (CpuStatus fault = context->write(context, args[4], 4, &size))
            return ApiFault(context, fault);
    }
    if (static_cast<uint32_t>(args[3]) != kBasicInformationSize) {
        SetStatus(context, STATUS_INFO_LENGTH_MISMATCH);
        return 0;
    }
    uint32_t record[2] = {};
    uint32_t length = kBasicInformationSize;
    switch (kind) {
        case Kind::Event:
            record[0] = !reinterpret_cast<EmuEventObject*>(object)->manualReset;
            record[1] = object->signalState;
            break;
        case Kind::Mutant: {
            auto* mutant = reinterpret_cast<EmuMutant*>(object);
            record[0] = 1u - mutant->recursion;
            record[1] = uint32_t(mutant->owner == ApiCallerThread(context)) |
                        uint32_t(mutant->abandoned) << 8;
            length = 6;
            break;
        }
        case Kind::Semaphore: {
            auto* semaphore = reinterpret_cast<EmuSemaphore*>(object);
            record[0] = semaphore->count;
            record[1] = semaphore->maximum;
            break;
        }
    }
    if (CpuStatus fault = context->write(context, args[2], length, record))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = STATUS_SUCCESS;
    return 0;
}

void Trace(CpuContext* context, uint16_t code, const char* name) {
    if (!code || !(ApiCallerMachine(context)->runMode & kRunTrace))
        return;
    EmuTraceWord(context, code);
    EmuTraceHashString(context, name && name[0] ? name : nullptr);
}

// A Win32 name in the thunk's reading mode, cut to 259 characters.
CpuStatus Win32Name(CpuContext* context, uint64_t address, GuestStringMode mode, char* name) {
    uint32_t stored = 0;
    if (CpuStatus fault = EmuReadGuestString(context, mode, address, kNameLimit, name, &stored))
        return ApiFault(context, fault);
    return 0;
}

// CreateEvent (manual reset, initial state, name), CreateMutex (initial
// owner, name) and CreateSemaphore (initial count, maximum, name): the last
// error is written on success too.
ApiStatus Win32Create(CpuContext* context, Kind kind, uint64_t first, uint64_t second,
                      uint64_t nameAddress, GuestStringMode mode) {
    char name[kNameLimit] = {};
    if (nameAddress)
        if (CpuStatus fault = Win32Name(context, nameAddress, mode, name))
            return fault;
    Trace(context, kTraits[int(kind)].createTrace, name);
    uint64_t handle = 0;
    const NTSTATUS status = Create(context, kind, name, first, second, &handle);
    ApiSetLastErrorFromStatus(context, status);
    context->gpr[kCpuRax] = handle;
    return 0;
}

ApiStatus Win32Open(CpuContext* context, const uint64_t* args, Kind kind, GuestStringMode mode) {
    char name[kNameLimit] = {};
    if (CpuStatus fault = Win32Name(context, args[2], mode, name))
        return fault;
    Trace(context, kTraits[int(kind)].openTrace, name);
    uint64_t handle = 0;
    const NTSTATUS status = Open(context, kind, static_cast<uint32_t>(args[0]), name, &handle);
    if (status)
        ApiSetLastErrorFromStatus(context, status);
    context->gpr[kCpuRax] = handle;
    return 0;
}

// Win32 results: TRUE, or FALSE with the status as the last error.
ApiStatus Win32Done(CpuContext* context, NTSTATUS status) {
    if (status)
        ApiSetLastErrorFromStatus(context, status);
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    return 0;
}

}  // namespace

ApiStatus ApiNtCreateEvent(CpuContext* context, const uint64_t* args) {
    // EventType 0 is a notification (manual-reset) event.
    return NativeCreate(context, args, Kind::Event, static_cast<uint32_t>(args[3]) == 0,
                        static_cast<uint8_t>(args[4]));
}

ApiStatus ApiNtCreateMutant(CpuContext* context, const uint64_t* args) {
    return NativeCreate(context, args, Kind::Mutant, static_cast<uint8_t>(args[3]), 0);
}

ApiStatus ApiNtCreateSemaphore(CpuContext* context, const uint64_t* args) {
    return NativeCreate(context, args, Kind::Semaphore, static_cast<uint32_t>(args[3]),
                        static_cast<uint32_t>(args[4]));
}

ApiStatus ApiNtOpenEvent(CpuContext* context, const uint64_t* args) {
    return NativeOpen(context, args, Kind::Event);
}

ApiStatus ApiNtOpenMutant(CpuContext* context, const uint64_t* args) {
    return NativeOpen(context, args, Kind::Mutant);
}

ApiStatus ApiNtOpenSemaphore(CpuContext* context, const uint64_t* args) {
    return NativeOpen(context, args, Kind::Semaphore);
}

ApiStatus ApiNtQueryEvent(CpuContext* context, const uint64_t* args) {
    return NativeQuery(context, args, Kind::Event);
}

ApiStatus ApiNtQueryMutant(CpuContext* context, const uint64_t* args) {
    return NativeQuery(context, args, Kind::Mutant);
}

ApiStatus ApiNtQuerySemaphore(CpuContext* context, const uint64_t* args) {
    return NativeQuery(context, args, Kind::Semaphore);
}

ApiStatus ApiCreateEventA(CpuContext* context, const uint64_t* args) {
    return Win32Create(context, Kind::Event, static_cast<uint32_t>(args[1]),
                       static_cast<uint32_t>(args[2]), args[3], kGuestString8);
}

ApiStatus ApiCreateEventW(CpuContext* context, const uint64_t* args) {
    return Win32Create(context, Kind::Event, static_cast<uint32_t>(args[1]),
                       static_cast<uint32_t>(args[2]), args[3], kGuestString16To8);
}

// A manual-reset event, unsignalled and unnamed, traced as CreateEvent.
ApiStatus ApiWSACreateEvent(CpuContext* context, const uint64_t* /*args*/) {
    return Win32Create(context, Kind::Event, 1, 0, 0, kGuestString8);
}

ApiStatus ApiCreateMutexA(CpuContext* context, const uint64_t* args) {
    return Win32Create(context, Kind::Mutant, static_cast<uint32_t>(args[1]), 0, args[2],
                       kGuestString8);
}

ApiStatus ApiCreateMutexW(CpuContext* context, const uint64_t* args) {
    return Win32Create(context, Kind::Mutant, static_cast<uint32_t>(args[1]), 0, args[2],
                       kGuestString16To8);
}

ApiStatus ApiCreateSemaphoreA(CpuContext* context, const uint64_t* args) {
    return Win32Create(context, Kind::Semaphore, static_cast<uint32_t>(args[1]),
                       static_cast<uint32_t>(args[2]), args[3], kGuestString8);
}

ApiStatus ApiCreateSemaphoreW(CpuContext* context, const uint64_t* args) {
    return Win32Create(context, Kind::Semaphore, static_cast<uint32_t>(args[1]),
                       static_cast<uint32_t>(args[2]), args[3], kGuestString16To8);
}

ApiStatus ApiOpenEventA(CpuContext* context, const uint64_t* args) {
    return Win32Open(context, args, Kind::Event, kGuestString8);
}

ApiStatus ApiOpenEventW(CpuContext* context, const uint64_t* args) {
    return Win32Open(context, args, Kind::Event, kGuestString16To8);
}

ApiStatus ApiOpenMutexA(CpuContext* context, const uint64_t* args) {
    return Win32Open(context, args, Kind::Mutant, kGuestString8);
}

ApiStatus ApiOpenMutexW(CpuContext* context, const uint64_t* args) {
    return Win32Open(context, args, Kind::Mutant, kGuestString16To8);
}

ApiStatus ApiOpenSemaphoreA(CpuContext* context, const uint64_t* args) {
    return Win32Open(context, args, Kind::Semaphore, kGuestString8);
}

ApiStatus ApiOpenSemaphoreW(CpuContext* context, const uint64_t* args) {
    return Win32Open(context, args, Kind::Semaphore, kGuestString16To8);
}

// Failures leave the last error as it was.
ApiStatus ApiSetEvent(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] =
        EmuEventObjectSet(ApiCallerProcess(context), args[0], 1) == STATUS_SUCCESS;
    return 0;
}

ApiStatus ApiResetEvent(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] =
        EmuEventObjectSet(ApiCallerProcess(context), args[0], 0) == STATUS_SUCCESS;
    return 0;
}

ApiStatus ApiReleaseMutex(CpuContext* context, const uint64_t* args) {
    return Win32Done(context, EmuMutantRelease(ApiCallerThread(context), args[0]));
}

// Each woken waiter takes one unit of the release. The sum is taken in 64
// bits: a count the guest raised to 0xFFFFFFFF fails instead of wrapping.
ApiStatus ApiReleaseSemaphore(CpuContext* context, const uint64_t* args) {
    EmuObject* object = nullptr;
    if (NTSTATUS status = EmuHandleResolve(ApiCallerProcess(context), args[0], kEmuTypeSemaphore,
                                           kModifyState, &object))
        return Win32Done(context, status);
    const auto release = static_cast<int32_t>(args[1]);
    if (release < 0)
        return Win32Done(context, kStatusUnsuccessful);
    auto* semaphore = reinterpret_cast<EmuSemaphore*>(object);
    const uint32_t previous = semaphore->count;
    uint64_t count = uint64_t(previous) + uint32_t(release);
    if (count > semaphore->maximum)
        return Win32Done(context, kStatusSemaphoreLimitExceeded);
    while (count > 0) {
        EmuThread* waiter = EmuDequeueWaiter(object);
        if (!waiter)
            break;
        EmuEndWait(waiter, STATUS_SUCCESS);
        --count;
    }
    semaphore->count = static_cast<uint32_t>(count);
    object->signalState = count != 0;
    context->gpr[kCpuRax] = 1;
    if (args[2]) {
        uint32_t value = previous;
        if (CpuStatus fault = context->write(context, args[2], 4, &value))
            return ApiFault(context, fault);
    }
    return 0;
}
