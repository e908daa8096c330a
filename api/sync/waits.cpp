// Waits on one or several objects: the two workers and the native, kernel32
// and user32 handlers over them.
#include <cstring>

#include "api/errors.h"
#include "api/sync.h"
#include "api/sync/internal.h"
#include "machine/objects.h"
#include "machine/sync.h"

using namespace apisync;

namespace {

constexpr uint32_t kSynchronize = 0x100000;
constexpr uint32_t kStatusInvalidParameter1 = 0xC00000EF;
constexpr uint32_t kStatusInvalidParameter3 = 0xC00000F1;
constexpr uint64_t kUnrunProcessHandle = 0x7FFFFFFC;
constexpr uint64_t kUnrunThreadHandle = 0x7FFFFFF8;
constexpr int64_t kAbsoluteTimeout = 1000000;  // 100 ms for any absolute time

// -1 is the calling process, -2 the calling thread; other handles need
// SYNCHRONIZE, whatever their type.
NTSTATUS WaitObject(CpuContext* context, uint64_t handle, EmuObject** object) {
    handle = ApiSignExtended(context, handle);
    if (handle == ~0ull) {
        *object = &ApiCallerProcess(context)->header;
        return STATUS_SUCCESS;
    }
    if (handle == ~1ull) {
        *object = &ApiCallerThread(context)->header;
        return STATUS_SUCCESS;
    }
    return EmuHandleResolve(ApiCallerProcess(context), handle, 0, kSynchronize, object);
}

bool Acquirable(const EmuThread* thread, const EmuObject* object) {
    if (object->type == kEmuTypeMutant)
        return reinterpret_cast<const EmuMutant*>(object)->owner == thread || object->signalState;
    return object->signalState != 0;
}

// The handles of the caller's array, widened (32-bit callers' sign-extended).
CpuStatus ReadHandles(CpuContext* context, uint64_t address, uint32_t count, uint64_t* handles) {
    if (ApiLongMode(context))
        return context->read(context, address, 8 * count, handles);
    uint32_t narrow[kEmuMaxWaitObjects];
    if (CpuStatus status = context->read(context, address, 4 * count, narrow))
        return status;
    for (uint32_t i = 0; i < count; ++i)
        handles[i] = narrow[i];
    return 0;
}

// A native handler's end: a pending wait ends the slice, else the status.
ApiStatus NativeResult(CpuContext* context, uint32_t status) {
    if (status == kStatusPending)
        return kEndSlice;
    context->gpr[kCpuRax] = status;
    return 0;
}

// A Win32 wait's end: failures become WAIT_FAILED and a last error.
ApiStatus Win32Result(CpuContext* context, uint32_t status) {
    if (status == kStatusPending)
        return kEndSlice;
    if (static_cast<int32_t>(status) < 0) {
        ApiSetLastErrorFromStatus(context, status);
        status = kWaitFailed;
    }
    context->gpr[kCpuRax] = status;
    return 0;
}

ApiStatus WaitForMultipleEx(CpuContext* context, uint64_t count64, uint64_t array, uint64_t all,
                            uint64_t milliseconds, bool alertable) {
    const auto count = static_cast<uint32_t>(count64);
    if (count < 1 || count > kEmuMaxWaitObjects)
        return Win32Result(context, kStatusInvalidParameter1);
    if (static_cast<int32_t>(all) > 1)
        return Win32Result(context, kStatusInvalidParameter3);
    uint64_t handles[kEmuMaxWaitObjects];
    if (ReadHandles(context, array, count, handles))
        return Win32Result(context, kStatusAccessViolation);
    return Win32Result(context,
                       ApiWaitMultiple(context, count, handles, static_cast<uint32_t>(all) != 0,
                                       alertable, Win32Timeout(milliseconds)));
}

ApiStatus MsgWait(CpuContext* context, uint64_t count64, uint64_t array, bool waitAll,
                  uint64_t milliseconds, bool alertable) {
    const auto count = static_cast<uint32_t>(count64);
    if (count < 1 || count > kEmuMaxWaitObjects) {
        context->gpr[kCpuRax] = kWaitFailed;
        return 0;
    }
    uint64_t handles[kEmuMaxWaitObjects];
    if (CpuStatus status = ReadHandles(context, array, count, handles))
        return ApiFault(context, status);
    return Win32Result(context, ApiWaitMultiple(context, count, handles, waitAll, alertable,
                                                Win32Timeout(milliseconds)));
}

}  // namespace

namespace apisync {

bool EndsAlertably(EmuThread* thread, bool alertable, uint32_t* status) {
    if (!alertable)
        return false;
    if (thread->alerted) {
        thread->alerted = 0;
        *status = kStatusAlerted;
        return true;
    }
    if (thread->apcCount) {
        thread->alertable = 0;
        thread->apcPending = 1;
        thread->context.gpr[kCpuRax] = kStatusUserApc;
        *status = kStatusPending;
        return true;
    }
    return false;
}

// Null waits forever, a relative time by its magnitude, -1 and 0 stay, an
// absolute time is 100 ms.
CpuStatus ReadNativeTimeout(CpuContext* context, uint64_t address, int64_t* timeout) {
    *timeout = kApiWaitInfinite;
    if (!address)
        return 0;
    int64_t value = 0;
    if (CpuStatus status = context->read(context, address, 8, &value))
        return status;
    if (value < -1)
        *timeout = value == INT64_MIN ? INT64_MAX : -value;
    else if (value > 0)
        *timeout = kAbsoluteTimeout;
    else
        *timeout = value;
    return 0;
}

int64_t Win32Timeout(uint64_t milliseconds) {
    const auto ms = static_cast<uint32_t>(milliseconds);
    return ms == 0xFFFFFFFF ? kApiWaitInfinite : int64_t(ms) * 10000;
}

}  // namespace apisync

uint32_t ApiWaitSingle(CpuContext* context, uint64_t handle, bool alertable, int64_t timeout) {
    EmuThread* thread = ApiCallerThread(context);
    EmuObject* object = nullptr;
    if (NTSTATUS status = WaitObject(context, handle, &object))
        return status;
    if (Acquirable(thread, object))
        return EmuSatisfyWait(thread, object);
    uint32_t status = 0;
    if (EndsAlertably(thread, alertable, &status))
        return status;
    if (timeout == 0)
        return kStatusTimeout;
    thread->waitObjects[0] = object;
    thread->waitCount = 1;
    thread->waitAll = 0;
    thread->alertable = alertable;
    EmuEnterWait(thread, static_cast<uint64_t>(timeout));
    return kStatusPending;
}

uint32_t ApiWaitMultiple(CpuContext* context, uint32_t count, const uint64_t* handles, bool waitAll,
                         bool alertable, int64_t timeout) {
    if (count == 1)
        return ApiWaitSingle(context, handles[0], alertable, timeout);
    EmuThread* thread = ApiCallerThread(context);
    EmuObject* objects[kEmuMaxWaitObjects];
    bool all = true;
    for (uint32_t i = 0; i < count; ++i) {
        if (NTSTATUS status = WaitObject(context, handles[i], &objects[i]))
            return status;
        const bool acquirable = Acquirable(thread, objects[i]);
        if (acquirable && !waitAll) {
            EmuSatisfyWait(thread, objects[i]);
            return i;
        }
        all = all && acquirable;
    }
    std::memcpy(thread->waitObjects, objects, count * sizeof objects[0]);
    thread->waitAll = waitAll;
    if (waitAll && all) {
        thread->waitCount = count;
        EmuAcquireWaitObjects(thread, 0);
        thread->waitCount = 0;
        return STATUS_SUCCESS;
    }
    uint32_t status = 0;
    if (EndsAlertably(thread, alertable, &status))
        return status;
    if (timeout == 0)
        return kStatusTimeout;
    thread->waitCount = count;
    thread->alertable = alertable;
    EmuEnterWait(thread, static_cast<uint64_t>(timeout));
    return kStatusPending;
}

ApiStatus ApiNtWaitForSingleObject(CpuContext* context, const uint64_t* args) {
    int64_t timeout = 0;
    if (ReadNativeTimeout(context, args[2], &timeout))
        return NativeResult(context, kStatusAccessViolation);
    return NativeResult(
        context, ApiWaitSingle(context, args[0], static_cast<uint8_t>(args[1]) != 0, timeout));
}

ApiStatus ApiNtWaitForMultipleObjects(CpuContext* context, const uint64_t* args) {
    const auto count = static_cast<uint32_t>(args[0]);
    const auto waitType = static_cast<uint32_t>(args[2]);
    if (count < 1 || count > kEmuMaxWaitObjects)
        return NativeResult(context, kStatusInvalidParameter1);
    if (waitType > 1)
        return NativeResult(context, kStatusInvalidParameter3);
    int64_t timeout = 0;
    uint64_t handles[kEmuMaxWaitObjects];
    if (ReadNativeTimeout(context, args[4], &timeout) ||
        ReadHandles(context, args[1], count, handles))
        return NativeResult(context, kStatusAccessViolation);
    return NativeResult(context, ApiWaitMultiple(context, count, handles, waitType == 0,
                                                 static_cast<uint8_t>(args[3]) != 0, timeout));
}

ApiStatus ApiWaitForSingleObjectEx(CpuContext* context, const uint64_t* args) {
    if (args[0] == kUnrunProcessHandle || args[0] == kUnrunThreadHandle) {
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    return Win32Result(context, ApiWaitSingle(context, args[0], static_cast<uint32_t>(args[2]) != 0,
                                              Win32Timeout(args[1])));
}

ApiStatus ApiWaitForSingleObject(CpuContext* context, const uint64_t* args) {
    const uint64_t ex[] = {args[0], args[1], 0};
    return ApiWaitForSingleObjectEx(context, ex);
}

ApiStatus ApiWaitForMultipleObjectsEx(CpuContext* context, const uint64_t* args) {
    return WaitForMultipleEx(context, args[0], args[1], args[2], args[3],
                             static_cast<uint32_t>(args[4]) != 0);
}

ApiStatus ApiWaitForMultipleObjects(CpuContext* context, const uint64_t* args) {
    return WaitForMultipleEx(context, args[0], args[1], args[2], args[3], false);
}

ApiStatus ApiMsgWaitForMultipleObjects(CpuContext* context, const uint64_t* args) {
    return MsgWait(context, args[0], args[1], static_cast<uint32_t>(args[2]) != 0, args[3], false);
}

ApiStatus ApiMsgWaitForMultipleObjectsEx(CpuContext* context, const uint64_t* args) {
    const auto flags = static_cast<uint32_t>(args[4]);
    return MsgWait(context, args[0], args[1], flags & 0x1, args[2], flags & 0x2);
}
