// FILETIME to calendar and back, in integer arithmetic over the proleptic
// Gregorian calendar from 1601.
#include "api/startup.h"

namespace {

constexpr uint64_t kTicksPerMs = 10000;
constexpr uint64_t kMsPerDay = 86400000;
constexpr uint64_t kTicksPerDay = kTicksPerMs * kMsPerDay;
constexpr uint64_t kTicksPer400Years = 146097 * kTicksPerDay;

constexpr uint16_t kDaysBefore[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool IsLeap(uint64_t year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

// Days from 1601-01-01 to the first day of year 1601 + y.
uint64_t DaysToYear(uint64_t y) {
    return 365 * y + y / 4 - y / 100 + y / 400;
}

}  // namespace

bool ApiCalendarToFileTime(const ApiSystemTime& time, uint64_t* fileTime) {
    if (time.year < 1601 || time.month < 1 || time.month > 12 || time.hour > 23 ||
        time.minute > 59 || time.second > 59 || time.milliseconds > 999)
        return false;
    const bool leap = IsLeap(time.year);
    const uint16_t monthDays = kDaysBefore[leap][time.month] - kDaysBefore[leap][time.month - 1];
    if (time.day < 1 || time.day > monthDays)
        return false;
    const uint64_t days =
        DaysToYear(time.year - 1601u) + kDaysBefore[leap][time.month - 1] + time.day - 1;
    const uint64_t ms =
        days * kMsPerDay +
        (uint64_t{time.hour} * 3600 + uint64_t{time.minute} * 60 + time.second) * 1000 +
        time.milliseconds;
    // Dates from the year 60,056 on do not fit: invalid, not wrapped.
    if (ms > ~0ull / kTicksPerMs)
        return false;
    *fileTime = ms * kTicksPerMs;
    return true;
}

ApiSystemTime ApiFileTimeToCalendar(uint64_t fileTime) {
    ApiSystemTime out{};
    const uint64_t days = fileTime / kTicksPerDay;
    out.dayOfWeek = static_cast<uint16_t>((days + 1) % 7);
    const uint64_t ms = (fileTime / kTicksPerMs) % kMsPerDay;

    const uint64_t q = fileTime / kTicksPer400Years;
    const uint64_t r = days - 146097 * q;
    const uint64_t c = (100 * r + 75) / 3652425;
    const uint64_t s = r - 36524 * c;
    const uint64_t y = 4 * (100 * q + 25 * c + s / 1461) + ((s % 1461) * 4 + 3) / 1461;

    const uint64_t dayOfYear = days - DaysToYear(y);
    const uint64_t year = y + 1601;
    const uint16_t* before = kDaysBefore[IsLeap(year)];
    uint16_t month = 1;
    while (month < 12 && before[month] <= dayOfYear)
        ++month;
    out.year = static_cast<uint16_t>(year);
    out.month = month;
    out.day = static_cast<uint16_t>(dayOfYear - before[month - 1] + 1);
    out.hour = static_cast<uint16_t>(ms / 3600000);
    out.minute = static_cast<uint16_t>((ms / 60000) % 60);
    out.second = static_cast<uint16_t>((ms / 1000) % 60);
    out.milliseconds = static_cast<uint16_t>(ms % 1000);
    return out;
}
