// File objects of devices (the keyboard, the shield): what NtCreateFile on a
// device's name gives, and the checks every device shares.
#pragma once

#include <string_view>

#include "nt/posix/kernel.h"

namespace standin {

struct DeviceFile : Object {
    using Object::Object;
    Object* device = nullptr;  // referenced while the file is open
    ULONG options = 0;
};

// Opens `file` (new, of its device's file type) on `device` for a create
// request; `remainder` must be empty. Takes over `file`.
NTSTATUS OpenDeviceFile(Kernel& k, Object* device, DeviceFile* file, std::u16string_view remainder,
                        const CreateRequest& request);
// Drops the file's device reference; for the file types' destroy slots.
void CloseDeviceFile(Kernel& k, DeviceFile* file);

// Reserves descriptors 0, 1 and 2 (on /dev/null) when the process started
// with them closed, so that no file opened later becomes the keyboard or the
// console.
void ReserveStandardDescriptors();

// Devices of the machine, put into the namespace when it is set up.
void AddKeyboardDevices(Kernel& k);
// The shield's test device, when $SCOUREX_ROOT/shield exists.
void AddShieldDevice(Kernel& k);

}  // namespace standin
