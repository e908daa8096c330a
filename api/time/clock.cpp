// The time handlers: every answer comes from the machine's clock (ticks,
// uptime base and boot time), so two runs of a sample see the same times.
// There is no time zone: local time is system time.
#include "api/errors.h"
#include "api/startup.h"
#include "api/startup/guest.h"
#include "api/tables.h"
#include "nt/nt.h"

using namespace startup;

namespace {

constexpr uint64_t kTicksPerSecond = 10000000;
// The earliest and latest years a DOS date holds.
constexpr uint16_t kDosFirstYear = 1980;
constexpr uint16_t kDosLastYear = 2107;
// Two-second DOS times round up.
constexpr uint64_t kDosRounding = 19999999;
constexpr uint32_t kErrorInvalidParameter = 87;

uint64_t SystemTime(const CpuContext* context) {
    return EmuCurrentFileTime(ApiCallerMachine(context));
}

ApiStatus InvalidParameter(CpuContext* context) {
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
    context->gpr[kCpuRax] = 0;
    return 0;
}

}  // namespace

ApiStatus ApiGetTickCount(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = EmuUptimeMs(ApiCallerMachine(context));
    return 0;
}

ApiStatus ApiQueryPerformanceCounter(CpuContext* context, const uint64_t* args) {
    uint64_t counter = context->cycles;
    // A bad pointer is answered, never raised.
    if (context->write(context, args[0], 8, &counter)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_ACCESS_VIOLATION));
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiGetSystemTimeAsFileTime(CpuContext* context, const uint64_t* args) {
    const uint64_t now = SystemTime(context);
    return Write(context, args[0], 8, &now);
}

ApiStatus ApiNtQuerySystemTime(CpuContext* context, const uint64_t* args) {
    uint64_t now = SystemTime(context);
    context->gpr[kCpuRax] =
        context->write(context, args[0], 8, &now) ? static_cast<uint32_t>(STATUS_ACCESS_VIOLATION) : 0;
    return 0;
}

ApiStatus ApiGetSystemTime(CpuContext* context, const uint64_t* args) {
    const ApiSystemTime now = ApiFileTimeToCalendar(SystemTime(context));
    return Write(context, args[0], sizeof now, &now);
}

ApiStatus ApiTime(CpuContext* context, const uint64_t* args) {
    const uint64_t seconds = (SystemTime(context) - kApiUnixEpochFileTime) / kTicksPerSecond;
    context->gpr[kCpuRax] = static_cast<uint32_t>(seconds);
    if (args[0] == 0)
        return 0;
    return Write32(context, args[0], static_cast<uint32_t>(seconds));
}

ApiStatus ApiSystemTimeToFileTime(CpuContext* context, const uint64_t* args) {
    ApiSystemTime time;
    if (CpuStatus status = Read(context, args[0], sizeof time, &time))
        return status;
    uint64_t fileTime;
    if (!ApiCalendarToFileTime(time, &fileTime))
        return InvalidParameter(context);
    context->gpr[kCpuRax] = 1;
    return Write(context, args[1], 8, &fileTime);
}

ApiStatus ApiFileTimeToSystemTime(CpuContext* context, const uint64_t* args) {
    uint64_t fileTime;
    if (CpuStatus status = Read(context, args[0], 8, &fileTime))
        return status;
    // Windows takes a FILETIME as a signed count: one at or above 2^63 is refused.
    if (fileTime >> 63) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    const ApiSystemTime time = ApiFileTimeToCalendar(fileTime);
    if (CpuStatus status = Write(context, args[1], sizeof time, &time))
        return status;
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiFileTimeToLocalFileTime(CpuContext* context, const uint64_t* args) {
    uint64_t fileTime;
    if (CpuStatus status = Read(context, args[0], 8, &fileTime))
        return status;
    if (CpuStatus status = Write(context, args[1], 8, &fileTime))
        return status;
    context->gpr[kCpuRax] = 1;
    return 0;
}

// -1, 0 or 1 as the first time is earlier, the same or later; both are
// compared unsigned, as Windows does.
ApiStatus ApiCompareFileTime(CpuContext* context, const uint64_t* args) {
    uint64_t first;
    uint64_t second;
    if (CpuStatus status = Read(context, args[0], 8, &first))
        return status;
    if (CpuStatus status = Read(context, args[1], 8, &second))
        return status;
    const int32_t order = first < second ? -1 : first > second ? 1 : 0;
    context->gpr[kCpuRax] = static_cast<uint32_t>(order);
    return 0;
}

ApiStatus ApiFileTimeToDosDateTime(CpuContext* context, const uint64_t* args) {
    uint64_t fileTime;
    if (CpuStatus status = Read(context, args[0], 8, &fileTime))
        return status;
    const ApiSystemTime time = ApiFileTimeToCalendar(fileTime + kDosRounding);
    if (time.year < kDosFirstYear || time.year > kDosLastYear)
        return InvalidParameter(context);
    const auto date = static_cast<uint16_t>(((time.year - kDosFirstYear) << 9) | (time.month << 5) | time.day);
    const auto dosTime = static_cast<uint16_t>((time.hour << 11) | (time.minute << 5) | (time.second >> 1));
    context->gpr[kCpuRax] = 1;
    if (CpuStatus status = Write(context, args[1], 2, &date))
        return status;
    return Write(context, args[2], 2, &dosTime);
}
