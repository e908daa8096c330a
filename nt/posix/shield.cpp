// A stand-in for the resident shield's device, \Global??\Zamtor7Rs: a test
// facility. It exists only when the file $SCOUREX_ROOT/shield does; it
// answers the switch-off and switch-on controls, records every call in
// $SCOUREX_ROOT/shield.log and fails where the shield file says so.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "nt/device.h"
#include "nt/posix/device.h"

namespace standin {
namespace {

// The two controls of the shield: off hands back a 4-byte state, on takes it.
constexpr ULONG kShieldOff = 0x5349A00C;
constexpr ULONG kShieldOn = 0x5349A010;

struct ShieldConfig {
    uint32_t first_state = 1;
    NTSTATUS fail_open = STATUS_SUCCESS;
    NTSTATUS fail_off = STATUS_SUCCESS;
    NTSTATUS fail_on = STATUS_SUCCESS;
};

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    const size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// "name = value" lines, values in hex; read at every call, so that a test
// can change what the device does between calls.
ShieldConfig ReadConfig(const Kernel& k) {
    ShieldConfig config;
    std::string text;
    const int fd =
        k.root_fd >= 0 ? openat(k.root_fd, "shield", O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd >= 0) {
        char chunk[512];
        ssize_t got = 0;
        while ((got = read(fd, chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<size_t>(got));
        }
        close(fd);
    }
    std::istringstream file(text);
    std::string line;
    while (std::getline(file, line)) {
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) {
            continue;
        }
        const std::string name = Trim(line.substr(0, equals));
        const auto value =
            static_cast<uint32_t>(std::strtoul(Trim(line.substr(equals + 1)).c_str(), nullptr, 16));
        if (name == "state") {
            config.first_state = value;
        } else if (name == "fail-open") {
            config.fail_open = static_cast<NTSTATUS>(value);
        } else if (name == "fail-off") {
            config.fail_off = static_cast<NTSTATUS>(value);
        } else if (name == "fail-on") {
            config.fail_on = static_cast<NTSTATUS>(value);
        }
    }
    return config;
}

void Record(const Kernel& k, const char* format, uint32_t first, uint32_t second = 0) {
    char line[64];
    const int length = std::snprintf(line, sizeof(line), format, first, second);
    const int fd = k.root_fd >= 0
                       ? openat(k.root_fd, "shield.log",
                                O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600)
                       : -1;
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<size_t>(length));
        close(fd);
    }
}

struct ShieldDevice : Object {
    ShieldDevice();
    uint32_t switched_off = 0;  // how many states were handed out
};

NTSTATUS ControlShield(Kernel& k, Object* object, ULONG code, const void* input, ULONG input_length,
                       void* output, ULONG output_length, IO_STATUS_BLOCK* io) {
    auto& device = *static_cast<ShieldDevice*>(static_cast<DeviceFile*>(object)->device);
    const ShieldConfig config = ReadConfig(k);
    if (code == kShieldOff) {
        if (output_length < sizeof(uint32_t)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (!NT_SUCCESS(config.fail_off)) {
            Record(k, "off failed %08X\n", static_cast<uint32_t>(config.fail_off));
            return config.fail_off;
        }
        const uint32_t state = config.first_state + device.switched_off++;
        std::memcpy(output, &state, sizeof(state));
        io->Information = sizeof(state);
        Record(k, "off %08X\n", state);
        return STATUS_SUCCESS;
    }
    if (code == kShieldOn) {
        if (input_length < sizeof(uint32_t)) {
            return STATUS_INVALID_PARAMETER;
        }
        uint32_t state = 0;
        std::memcpy(&state, input, sizeof(state));
        if (!NT_SUCCESS(config.fail_on)) {
            Record(k, "on %08X failed %08X\n", state, static_cast<uint32_t>(config.fail_on));
            return config.fail_on;
        }
        Record(k, "on %08X\n", state);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

const ObjectType kShieldFileType = {
    .name = u"File",
    .destroy = [](Kernel& k,
                  Object* object) { CloseDeviceFile(k, static_cast<DeviceFile*>(object)); },
    .signalled = [](Kernel&, Object*) { return true; },
    .control = ControlShield};

NTSTATUS OpenShield(Kernel& k, Object* object, std::u16string_view remainder,
                    const CreateRequest& request) {
    const NTSTATUS failure = ReadConfig(k).fail_open;
    if (!NT_SUCCESS(failure)) {
        Record(k, "open failed %08X\n", static_cast<uint32_t>(failure));
        return failure;
    }
    return OpenDeviceFile(k, object, new DeviceFile(&kShieldFileType), remainder, request);
}

const ObjectType kShieldDeviceType = {.name = u"Device",
                                      .destroy = [](Kernel&, Object* object) { delete object; },
                                      .create = OpenShield};

ShieldDevice::ShieldDevice() : Object(&kShieldDeviceType) {}

}  // namespace

void AddShieldDevice(Kernel& k) {
    if (k.root_fd < 0 || faccessat(k.root_fd, "shield", F_OK, 0) != 0) {
        return;  // no shield installed: callers have nothing to switch
    }
    auto* device = new ShieldDevice;
    device->name = u"\\Device\\Zamtor7Rs";
    InsertName(k, device);
    auto* link = new SymbolicLink;
    link->name = u"\\??\\Zamtor7Rs";
    link->target = device->name;
    InsertName(k, link);
}

}  // namespace standin
