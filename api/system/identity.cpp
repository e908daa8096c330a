// Who and where the program runs: the machine's computer name, the user
// "Administrator" and the undocked hardware profile.
#include <cstring>
#include <string>
#include <vector>

#include "api/errors.h"
#include "api/startup/guest.h"
#include "api/tables.h"

using namespace startup;

namespace {

constexpr uint32_t kComputerNameLimit = 15;  // MAX_COMPUTERNAME_LENGTH
constexpr uint32_t kErrorBufferOverflow = 111;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr char kUserName[] = "Administrator";
constexpr uint32_t kUserNameSize = sizeof kUserName;  // characters with the terminator
constexpr uint32_t kUserNameSizeLimit = 32767;
constexpr char kProfileGuid[] = "{0f694440-6A70-11db-8eb3-806e6f6e6963}";
constexpr char kProfileName[] = "Undocked Profile";
constexpr uint32_t kGuidField = 39;
constexpr uint32_t kNameField = 80;
constexpr uint32_t kDockUndocked = 1;

// Text and terminator as bytes or UTF-16.
std::vector<uint8_t> Encode(std::string_view text, bool wide, size_t field) {
    std::vector<uint8_t> out((wide ? 2 : 1) * field, 0);
    for (size_t i = 0; i < text.size(); ++i)
        out[(wide ? 2 : 1) * i] = static_cast<uint8_t>(text[i]);
    return out;
}

ApiStatus ApiGetComputerNameWorker(CpuContext* context, const uint64_t* args, bool wide) {
    const char* configured = ApiCallerMachine(context)->settings.computerName;
    const std::string_view full = configured ? configured : "";
    const std::string_view name = full.substr(0, kComputerNameLimit);
    uint32_t size;
    if (CpuStatus status = Read(context, args[1], 4, &size))
        return status;
    if (CpuStatus status = Write32(context, args[1], static_cast<uint32_t>(name.size())))
        return status;
    context->gpr[kCpuRax] = 0;
    if (size < name.size() + 1) {
        ApiStoreLastError(context, kErrorBufferOverflow);
        return 0;
    }
    const std::vector<uint8_t> text = Encode(name, wide, name.size() + 1);
    if (CpuStatus status = Write(context, args[0], static_cast<uint32_t>(text.size()), text.data()))
        return status;
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus GetUserNameWorker(CpuContext* context, const uint64_t* args, bool wide) {
    uint32_t size;
    if (CpuStatus status = Read(context, args[1], 4, &size))
        return status;
    context->gpr[kCpuRax] = 0;
    if (size < kUserNameSize || size > kUserNameSizeLimit) {
        ApiStoreLastError(context, kErrorInsufficientBuffer);
    } else {
        const std::vector<uint8_t> text = Encode(kUserName, wide, kUserNameSize);
        if (CpuStatus status = Write(context, args[0], static_cast<uint32_t>(text.size()), text.data()))
            return status;
        context->gpr[kCpuRax] = 1;
    }
    return Write32(context, args[1], kUserNameSize);
}

ApiStatus GetCurrentHwProfileWorker(CpuContext* context, const uint64_t* args, bool wide) {
    std::vector<uint8_t> record(4, 0);
    const uint32_t dock = kDockUndocked;
    std::memcpy(record.data(), &dock, 4);
    for (const auto& field : {Encode(kProfileGuid, wide, kGuidField), Encode(kProfileName, wide, kNameField)})
        record.insert(record.end(), field.begin(), field.end());
    context->gpr[kCpuRax] = 1;
    return Write(context, args[0], static_cast<uint32_t>(record.size()), record.data());
}

}  // namespace

ApiStatus ApiGetComputerNameA(CpuContext* context, const uint64_t* args) {
    return ApiGetComputerNameWorker(context, args, false);
}

ApiStatus ApiGetComputerNameW(CpuContext* context, const uint64_t* args) {
    return ApiGetComputerNameWorker(context, args, true);
}

ApiStatus ApiGetUserNameA(CpuContext* context, const uint64_t* args) {
    return GetUserNameWorker(context, args, false);
}

ApiStatus ApiGetUserNameW(CpuContext* context, const uint64_t* args) {
    return GetUserNameWorker(context, args, true);
}

ApiStatus ApiGetCurrentHwProfileA(CpuContext* context, const uint64_t* args) {
    return GetCurrentHwProfileWorker(context, args, false);
}

ApiStatus ApiGetCurrentHwProfileW(CpuContext* context, const uint64_t* args) {
    return GetCurrentHwProfileWorker(context, args, true);
}
