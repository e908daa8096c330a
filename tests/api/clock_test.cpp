// The time handlers on the harness: every value from the machine's clock,
// and the conversions' edges.
#include <gtest/gtest.h>

#include <cstring>

#include "api/startup.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr char kKernel32[] = "kernel32.dll";

struct Clock : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    ApiSystemTime ReadSystemTime(uint64_t address) {
        ApiSystemTime time;
        const Bytes bytes = h.Peek(address, sizeof time);
        std::memcpy(&time, bytes.data(), sizeof time);
        return time;
    }
    uint64_t PokeSystemTime(const ApiSystemTime& time) {
        const uint64_t address = h.Room(sizeof time);
        h.Poke(address, Bytes(reinterpret_cast<const uint8_t*>(&time),
                              reinterpret_cast<const uint8_t*>(&time) + sizeof time));
        return address;
    }
    // FileTimeToDosDateTime's date and time words, or nothing on failure.
    bool Dos(uint64_t fileTime, uint16_t* date, uint16_t* time) {
        const uint64_t in = h.Room(8);
        const uint64_t out = h.Room(4);
        h.Poke64(in, fileTime);
        EXPECT_EQ(h.Call(kKernel32, "FileTimeToDosDateTime", {in, out, out + 2}), 0);
        *date = static_cast<uint16_t>(h.Peek32(out));
        *time = static_cast<uint16_t>(h.Peek32(out) >> 16);
        return h.Rax() == 1;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Clock, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Clock, EveryAnswerComesFromTheMachinesClock) {
    EmuMachine* machine = h.machine;
    machine->uptimeBase = 3600000;  // an hour since boot
    h.AddTicks(2500000000ull);
    const uint32_t uptime = EmuUptimeMs(machine);
    const uint64_t now = EmuCurrentFileTime(machine);
    ASSERT_EQ(now, machine->settings.bootFileTime + 10000ull * uptime);

    EXPECT_EQ(h.Call(kKernel32, "GetTickCount"), 0);
    EXPECT_EQ(h.Rax(), uptime);
    EXPECT_EQ(h.Call("winmm.dll", "timeGetTime"), 0);
    EXPECT_EQ(h.Rax(), uptime);

    const uint64_t fileTime = h.Room(8);
    EXPECT_EQ(h.Call(kKernel32, "GetSystemTimeAsFileTime", {fileTime}), 0);
    EXPECT_EQ(h.Peek64(fileTime), now);
    h.Poke64(fileTime, 0);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemTime", {fileTime}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek64(fileTime), now);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQuerySystemTime", {kReadOnly}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);

    for (const char* api : {"GetSystemTime", "GetLocalTime"}) {
        const uint64_t record = h.Room(16);
        EXPECT_EQ(h.Call(kKernel32, api, {record}), 0);
        const ApiSystemTime expected = ApiFileTimeToCalendar(now);
        const ApiSystemTime got = ReadSystemTime(record);
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << api;
    }

    const uint64_t seconds = (now - 116444736000000000ull) / 10000000;
    const uint64_t out = h.Room(8);
    h.Poke64(out, ~0ull);
    h.Cpu()->gpr[kCpuRax] = ~0ull;
    EXPECT_EQ(h.Call("msvcrt.dll", "time", {0}), 0);
    EXPECT_EQ(h.Rax(), seconds);
    EXPECT_EQ(h.Call("msvcrt.dll", "time", {out}), 0);
    EXPECT_EQ(h.Peek64(out), 0xFFFFFFFF00000000ull | seconds) << "4 bytes written";

    h.Cpu()->cycles = 0x123456789ull;
    EXPECT_EQ(h.Call(kKernel32, "QueryPerformanceCounter", {out}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek64(out), 0x123456789ull);
    EXPECT_EQ(h.Call(kKernel32, "QueryPerformanceCounter", {kReadOnly}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 998u);

    // Two calls with nothing between them differ by one call's charge.
    EXPECT_EQ(h.Invoke(kKernel32, "GetTickCount"), 0);
    const uint64_t first = h.Rax();
    EXPECT_EQ(h.Invoke(kKernel32, "GetTickCount"), 0);
    EXPECT_EQ(h.Rax(), first);
}

TEST_P(Clock, ConversionsTakeAndRefuseDates) {
    const uint64_t out = h.Room(8);
    EXPECT_EQ(h.Call(kKernel32, "SystemTimeToFileTime", {PokeSystemTime({2000, 2, 3, 29, 12, 30, 15, 250}), out}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek64(out), 125963010152500000ull);
    h.Poke64(out, 7);
    for (const ApiSystemTime& bad : {ApiSystemTime{1900, 2, 0, 29}, ApiSystemTime{2001, 13, 0, 1},
                                     ApiSystemTime{2001, 1, 0, 1, 24}, ApiSystemTime{1600, 12, 0, 31},
                                     ApiSystemTime{60056, 5, 0, 29}}) {
        EXPECT_EQ(h.Call(kKernel32, "SystemTimeToFileTime", {PokeSystemTime(bad), out}), 0);
        EXPECT_EQ(h.Rax(), 0u) << bad.year;
        EXPECT_EQ(h.LastError(), 87u);
        EXPECT_EQ(h.Peek64(out), 7u);
    }

    const uint64_t in = h.Room(8);
    const uint64_t record = h.Room(16);
    h.Poke64(in, 0);
    EXPECT_EQ(h.Call(kKernel32, "FileTimeToSystemTime", {in, record}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    const ApiSystemTime epoch = ReadSystemTime(record);
    EXPECT_EQ(epoch.year, 1601);
    EXPECT_EQ(epoch.dayOfWeek, 1);
    h.Poke64(in, 0x0123456789ABCDEFull);
    EXPECT_EQ(h.Call(kKernel32, "FileTimeToLocalFileTime", {in, out}), 0);
    EXPECT_EQ(h.Peek64(out), 0x0123456789ABCDEFull);
    EXPECT_EQ(h.Call(kKernel32, "FileTimeToSystemTime", {kUnmapped, record}), 30);
}

TEST_P(Clock, DosTimesRoundUpToEvenSeconds) {
    auto at = [](ApiSystemTime time) {
        uint64_t fileTime = 0;
        EXPECT_TRUE(ApiCalendarToFileTime(time, &fileTime));
        return fileTime;
    };
    uint16_t date = 0;
    uint16_t time = 0;
    EXPECT_FALSE(Dos(at({1979, 12, 0, 31, 23, 59, 57}), &date, &time));
    EXPECT_EQ(h.LastError(), 87u);
    // The odd last second rounds up into 1980.
    EXPECT_TRUE(Dos(at({1979, 12, 0, 31, 23, 59, 59}), &date, &time));
    EXPECT_EQ(date, (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(time, 0);
    EXPECT_TRUE(Dos(at({2004, 7, 0, 9, 13, 45, 31}), &date, &time));
    EXPECT_EQ(date, (24 << 9) | (7 << 5) | 9);
    EXPECT_EQ(time, (13 << 11) | (45 << 5) | 16) << "31 s rounds up to 32 s";
    EXPECT_TRUE(Dos(at({2107, 12, 0, 31, 23, 59, 58}), &date, &time));
    EXPECT_EQ(date, (127 << 9) | (12 << 5) | 31);
    EXPECT_FALSE(Dos(at({2107, 12, 0, 31, 23, 59, 59}), &date, &time));
    EXPECT_FALSE(Dos(at({2108, 1, 0, 1}), &date, &time));
}

}  // namespace
