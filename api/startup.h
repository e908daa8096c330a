// The pure routines behind the start-up handlers: the calendar of the time
// handlers and the C runtime's command-line splitting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// SYSTEMTIME as the guest writes and reads it: eight 16-bit fields.
struct ApiSystemTime {
    uint16_t year;
    uint16_t month;
    uint16_t dayOfWeek;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};
static_assert(sizeof(ApiSystemTime) == 16);

// The FILETIME of 1970-01-01.
constexpr uint64_t kApiUnixEpochFileTime = 116444736000000000ull;

// False for a field out of range or a date whose FILETIME does not fit in
// 64 bits; the day of the week is not read.
bool ApiCalendarToFileTime(const ApiSystemTime& time, uint64_t* fileTime);
// Every 64-bit value has a calendar date (up to the year 60,056).
ApiSystemTime ApiFileTimeToCalendar(uint64_t fileTime);

// The C runtime's splitting of a command line into argv: the program name
// to the first blank outside quotes, then the backslash and quote rules.
std::vector<std::string> ApiSplitCommandLine(std::string_view text);
