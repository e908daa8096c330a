// The kernel32 folder, directory, path and search handlers.
#include <string_view>

#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"

using namespace apifiles;

namespace {

// Set at process creation and never changed.
constexpr std::string_view kTempFolder = "C:\\WINDOWS\\Temp\\";

// nBufferLength, lpBuffer. A write fault is the call's failure, not the
// guest's.
ApiStatus GetTempPath(CpuContext* context, const uint64_t* args, bool wide) {
    const auto size = static_cast<uint32_t>(args[0]);
    const auto length = static_cast<uint32_t>(kTempFolder.size());
    context->gpr[kCpuRax] = length + 1;
    if (size < length + 1)
        return 0;
    if (WriteText(context, args[1], kTempFolder, wide)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_ACCESS_VIOLATION));
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    context->gpr[kCpuRax] = length;
    return 0;
}

}  // namespace

ApiStatus ApiGetTempPathA(CpuContext* context, const uint64_t* args) {
    return GetTempPath(context, args, false);
}

ApiStatus ApiGetTempPathW(CpuContext* context, const uint64_t* args) {
    return GetTempPath(context, args, true);
}
