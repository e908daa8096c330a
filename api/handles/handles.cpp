// NtClose and CloseHandle, NtDuplicateObject and DuplicateHandle over the
// caller's handle table.
#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "machine/objects.h"
#include "machine/processes.h"

using namespace apifiles;

namespace {

constexpr uint32_t kProcessDupHandle = 0x40;
// What process creation hands out for a batch or PIF file; in no table.
constexpr uint64_t kPlaceholderProcess = 0x7FFFFFFC;
constexpr uint64_t kPlaceholderThread = 0x7FFFFFF8;
constexpr ApiStatus kStopOutOfMemory = 53;

NTSTATUS ResolveProcess(CpuContext* context, uint64_t handle, EmuProcess** process) {
    EmuProcess* caller = ApiCallerProcess(context);
    *process = caller;
    if (ApiSignExtended(context, handle) != ~0ull) {
        EmuObject* object = nullptr;
        if (NTSTATUS status =
                EmuHandleResolve(caller, handle, kEmuTypeProcess, kProcessDupHandle, &object))
            return status;
        *process = reinterpret_cast<EmuProcess*>(object);
    }
    return EmuProcessIsExiting(*process) ? STATUS_PROCESS_IS_TERMINATING : STATUS_SUCCESS;
}

// The part NtDuplicateObject and DuplicateHandle share: the output variable
// checked, the core run and the new handle written.
NTSTATUS Duplicate(CpuContext* context, const uint64_t* args, uint32_t attributes) {
    const uint64_t targetProcess = args[2];
    const uint64_t output = args[3];
    const bool writes = targetProcess != 0 && output != 0;
    if (writes &&
        EmuVmProbeRange(ApiCallerProcess(context), output, ApiPointerWidth(context), kVmPageRead))
        return STATUS_ACCESS_VIOLATION;
    uint64_t handle = 0;
    const NTSTATUS status = ApiDuplicateObject(context, args[0], args[1], targetProcess, &handle,
                                               static_cast<uint32_t>(args[4]), attributes,
                                               static_cast<uint32_t>(args[6]));
    if (status == STATUS_SUCCESS && writes)
        WriteValue(context, output, ApiPointerWidth(context), handle);
    return status;
}

}  // namespace

uint64_t ApiTranslateStandardHandle(CpuContext* context, uint64_t handle) {
    if (handle < kStdErrorHandle || handle > kStdInputHandle)
        return handle;
    // StandardInput, StandardOutput and StandardError follow one another.
    const uint32_t index = static_cast<uint32_t>(kStdInputHandle - handle);
    const uint32_t width = ApiPointerWidth(context);
    const uint64_t field = ApiCallerProcess(context)->processParameters +
                           (ApiLongMode(context) ? 0x20 : 0x18) + index * width;
    uint64_t value;
    // A fault leaves 0, which names nothing.
    ReadValue(context, field, width, &value);
    return value;
}

bool ApiHasConsole(const EmuProcess* process) {
    return process->creationFlags & kCreateConsole;
}

NTSTATUS ApiDuplicateObject(CpuContext* context, uint64_t sourceProcess, uint64_t sourceHandle,
                            uint64_t targetProcess, uint64_t* newHandle, uint32_t desiredAccess,
                            uint32_t attributes, uint32_t options) {
    EmuProcess* source = nullptr;
    if (NTSTATUS status = ResolveProcess(context, sourceProcess, &source))
        return status;
    sourceHandle = ApiSignExtended(context, sourceHandle);
    if (targetProcess == 0) {
        if (!(options & kDuplicateCloseSource))
            return STATUS_INVALID_PARAMETER;
        return EmuHandleClose(source, sourceHandle);
    }
    EmuProcess* target = nullptr;
    if (NTSTATUS status = ResolveProcess(context, targetProcess, &target))
        return status;
    return EmuDuplicateHandle(source, sourceHandle, target, newHandle, desiredAccess, attributes,
                              options);
}

ApiStatus ApiNtClose(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] =
        static_cast<uint32_t>(EmuHandleClose(ApiCallerProcess(context), args[0]));
    return 0;
}

ApiStatus ApiCloseHandle(CpuContext* context, const uint64_t* args) {
    uint64_t handle = args[0];
    context->gpr[kCpuRax] = 1;
    if (handle == kPlaceholderProcess || handle == kPlaceholderThread)
        return 0;
    // Only a 32-bit caller's standard-handle values name the standard handles here.
    if (!ApiLongMode(context))
        handle = ApiTranslateStandardHandle(context, handle);
    if (handle == kConsoleInput || handle == kConsoleOutput || handle == kConsoleError)
        return 0;
    if (NTSTATUS status = EmuHandleClose(ApiCallerProcess(context), handle)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = 0;
    }
    return 0;
}

ApiStatus ApiNtDuplicateObject(CpuContext* context, const uint64_t* args) {
    const NTSTATUS status = Duplicate(context, args, static_cast<uint32_t>(args[5]));
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return status == STATUS_INSUFFICIENT_RESOURCES ? kStopOutOfMemory : 0;
}

ApiStatus ApiDuplicateHandle(CpuContext* context, const uint64_t* args) {
    const uint32_t attributes = static_cast<uint32_t>(args[5]) ? kHandleInherit : 0;
    const NTSTATUS status = Duplicate(context, args, attributes);
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    if (status == STATUS_SUCCESS)
        return 0;
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return status == STATUS_INSUFFICIENT_RESOURCES ? kStopOutOfMemory : 0;
}
