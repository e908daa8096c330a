// Opening processes and threads by id: NtOpenProcess and NtOpenThread with
// their CLIENT_ID and OBJECT_ATTRIBUTES, OpenProcess and OpenThread. An id of
// the predefined table that no process holds makes the machine's stand-in
// for it real.
#include "api/errors.h"
#include "api/guest.h"
#include "api/tables.h"
#include "machine/objects.h"
#include "machine/processes.h"

namespace {

constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = NtStatus(0x80000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_MIX = NtStatus(0xC0000030);
constexpr ApiStatus kRegistersFinal = 0x80;
constexpr ApiStatus kStopRequested = 53;
constexpr uint32_t kObjectAttributesSize32 = 24;
constexpr uint32_t kObjectAttributesSize64 = 48;

struct OpenRequest {
    uint32_t access;
    uint32_t attributes;
    uint32_t processId;
    uint32_t threadId;
    uint8_t type;
};

// The handle records the id asked for: the materialised process takes it
// over again when it is ended through this handle.
NTSTATUS OpenAndInsert(CpuContext* context, OpenRequest request, uint64_t* handle) {
    EmuObject* object = nullptr;
    uint32_t access = request.access;
    if (NTSTATUS status = EmuOpenByClientId(context, &access, request.attributes, request.processId,
                                            request.threadId, request.type, true, &object))
        return status;
    const uint32_t recorded = (request.type == kEmuTypeThread ? request.threadId : request.processId) & ~3u;
    if (NTSTATUS status = EmuHandleInsert(ApiCallerProcess(context), object, access,
                                          request.attributes & kHandleInherit, recorded, handle)) {
        EmuObjectDereference(ApiCallerMachine(context), object);
        return status;
    }
    return STATUS_SUCCESS;
}

ApiStatus NativeOpen(CpuContext* context, const uint64_t* args, uint8_t type) {
    // ProcessHandle / ThreadHandle, DesiredAccess, ObjectAttributes, ClientId.
    const uint64_t handleOut = args[0];
    const uint64_t attributesAddress = args[2];
    const uint64_t clientId = args[3];
    const bool wide = ApiLongMode(context);
    const uint32_t width = ApiPointerWidth(context);
    auto finish = [context](NTSTATUS status) -> ApiStatus {
        context->gpr[kCpuRax] = static_cast<uint32_t>(status);
        return status == STATUS_INSUFFICIENT_RESOURCES ? kStopRequested : 0;
    };
    if ((clientId | attributesAddress) & 3) {
        context->gpr[kCpuRax] = static_cast<uint32_t>(STATUS_DATATYPE_MISALIGNMENT);
        return kRegistersFinal;
    }
    OpenRequest request = {};
    request.access = static_cast<uint32_t>(args[1]);
    request.type = type;
    if (attributesAddress) {
        uint32_t length = 0;
        if (context->read(context, attributesAddress, 4, &length) ||
            context->read(context, attributesAddress + 3 * width, 4, &request.attributes))
            return finish(STATUS_ACCESS_VIOLATION);
        if (length != (wide ? kObjectAttributesSize64 : kObjectAttributesSize32))
            return finish(STATUS_INVALID_PARAMETER);
    }
    if (!clientId)
        return finish(STATUS_INVALID_PARAMETER_MIX);
    uint64_t ids[2] = {};
    if (context->read(context, clientId, width, &ids[0]) ||
        context->read(context, clientId + width, width, &ids[1]))
        return finish(STATUS_ACCESS_VIOLATION);
    request.processId = static_cast<uint32_t>(ids[0]);
    request.threadId = static_cast<uint32_t>(ids[1]);
    uint64_t handle = 0;
    if (NTSTATUS status = OpenAndInsert(context, request, &handle))
        return finish(status);
    if (context->write(context, handleOut, width, &handle)) {
        EmuHandleClose(ApiCallerProcess(context), handle);
        return finish(STATUS_ACCESS_VIOLATION);
    }
    return finish(STATUS_SUCCESS);
}

ApiStatus Win32Open(CpuContext* context, const uint64_t* args, uint8_t type) {
    // dwDesiredAccess, bInheritHandle, dwProcessId / dwThreadId.
    OpenRequest request = {};
    request.access = static_cast<uint32_t>(args[0]);
    request.attributes = static_cast<uint32_t>(args[1]) ? kHandleInherit : 0;
    (type == kEmuTypeThread ? request.threadId : request.processId) = static_cast<uint32_t>(args[2]);
    request.type = type;
    uint64_t handle = 0;
    if (NTSTATUS status = OpenAndInsert(context, request, &handle)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        handle = 0;
    }
    context->gpr[kCpuRax] = handle;
    return 0;
}

}  // namespace

ApiStatus ApiNtOpenProcess(CpuContext* context, const uint64_t* args) {
    return NativeOpen(context, args, kEmuTypeProcess);
}

ApiStatus ApiNtOpenThread(CpuContext* context, const uint64_t* args) {
    return NativeOpen(context, args, kEmuTypeThread);
}

ApiStatus ApiOpenProcess(CpuContext* context, const uint64_t* args) {
    return Win32Open(context, args, kEmuTypeProcess);
}

ApiStatus ApiOpenThread(CpuContext* context, const uint64_t* args) {
    return Win32Open(context, args, kEmuTypeThread);
}
