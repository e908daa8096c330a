// What every device shares: opening its file object and control requests.
#include "nt/posix/device.h"

#include "nt/device.h"
#include "nt/posix/file.h"

namespace standin {

NTSTATUS OpenDeviceFile(Kernel& k, Object* device, DeviceFile* file, std::u16string_view remainder,
                        const CreateRequest& request) {
    std::unique_ptr<DeviceFile> owned(file);
    if (!remainder.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;  // a device holds no names below it
    }
    if (request.disposition == FILE_CREATE) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (request.disposition != FILE_OPEN && request.disposition != FILE_OPEN_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    const ACCESS_MASK access = MapGeneric(request.access & ~MAXIMUM_ALLOWED, kFileMapping) |
                               ((request.access & MAXIMUM_ALLOWED) != 0 ? FILE_ALL_ACCESS : 0);
    const NTSTATUS status =
        CheckFault(k, StandInOp::Open, device->name, access, request.disposition);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    file->device = device;
    Reference(device);
    file->options = request.options;
    request.io->Information = FILE_OPENED;
    return InsertHandle(k, owned.release(), access, request.handle);
}

void CloseDeviceFile(Kernel& k, DeviceFile* file) {
    if (file->device != nullptr) {
        Dereference(k, file->device);
    }
    delete file;
}

}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                     PVOID /*apc_context*/, IO_STATUS_BLOCK* io, ULONG code,
                                     PVOID input, ULONG input_length, PVOID output,
                                     ULONG output_length) {
    if (io == nullptr || (input == nullptr && input_length != 0) ||
        (output == nullptr && output_length != 0)) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (apc != nullptr) {
        return STATUS_NOT_SUPPORTED;  // every control completes at once
    }
    KernelLock lock;
    Kernel& k = lock.k;
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    NTSTATUS status = LookupHandle(k, file, nullptr, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!IsFileObject(object)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const ULONG required = (code >> 14) & 3;
    if (((required & FILE_READ_ACCESS) != 0 && (access & FILE_READ_DATA) == 0) ||
        ((required & FILE_WRITE_ACCESS) != 0 && (access & FILE_WRITE_DATA) == 0)) {
        return STATUS_ACCESS_DENIED;
    }
    if (object->type->control == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Object* signal = nullptr;
    status = BeginEvent(k, event, &signal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    io->Information = 0;
    status = object->type->control(k, object, code, input, input_length, output, output_length, io);
    io->Status = status;
    CompleteEvent(k, signal);
    return status;
}
