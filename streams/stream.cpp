#include "streams/streams.h"

namespace {

struct ErrorRow {
    uint32_t error;
    uint16_t value;
};

// Win32 errors with a code of their own, searched in this order.
constexpr ErrorRow kErrorTable[] = {
    {2, 0x3D},   {3, 0x3E},    {6, 0x3F},   {4306, 0x40}, {4307, 0x41}, {30, 0x42},
    {29, 0x43},  {122, 0x44},  {13, 0x45},  {18, 0x46},   {52, 0x47},   {1630, 0x48},
    {24, 0x49},  {23, 0x4A},   {123, 0x4B}, {4312, 0x4C}, {487, 0x4D},  {12, 0x4E},
    {183, 0x4F}, {87, 0x02},   {131, 0x51}, {998, 0x52},  {14, 0x01},   {32, 0x53},
    {50, 0x54},  {4317, 0x55}, {1, 0x56},   {995, 0x57},  {5, 0x58},
};
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == 29);

bool Failed(uint32_t result) {
    return (result & 0x80000000u) != 0;
}

}  // namespace

uint32_t StreamResultFromError(uint32_t error) {
    for (const ErrorRow& row : kErrorTable) {
        if (row.error == error) {
            return 0xE0010000u + row.value;
        }
    }
    return 0xC0070000u | (error & 0xFFFF);
}

bool ZamtorBasStream::IsOpen() {
    return false;
}
bool ZamtorBasStream::GetStateFlag() {
    return false;
}
bool ZamtorBasStream::CanRead() {
    return false;
}
bool ZamtorBasStream::CanWrite() {
    return false;
}
uint32_t ZamtorBasStream::Read(void*, uint32_t, uint32_t*) {
    return 0;
}
uint32_t ZamtorBasStream::Write(const void*, uint32_t, uint32_t*) {
    return 0;
}
bool ZamtorBasStream::IsFileBacked() {
    return false;
}
uint32_t ZamtorBasStream::ReservedA() {
    return kResultNotSupported;
}
uint32_t ZamtorBasStream::ReservedB() {
    return kResultNotSupported;
}

namespace {

// Runs a transfer at `*position` and, when it did not fail, moves the position
// on by the count done (the whole length when the caller asked for no count).
template <typename Transfer>
uint32_t AtPosition(int64_t* position, uint32_t length, uint32_t* count, Transfer transfer) {
    uint32_t done = 0;
    const uint32_t result = transfer(count != nullptr ? &done : nullptr);
    if (count != nullptr) {
        *count = done;
    }
    if (!Failed(result)) {
        *position += count != nullptr ? done : length;
    }
    return result;
}

}  // namespace

uint32_t ZamtorBasSeekableStream::Read(void* buffer, uint32_t length, uint32_t* count) {
    return AtPosition(&position_, length, count,
                      [&](uint32_t* done) { return ReadAt(position_, buffer, length, done); });
}

uint32_t ZamtorBasSeekableStream::Write(const void* data, uint32_t length, uint32_t* count) {
    return AtPosition(&position_, length, count,
                      [&](uint32_t* done) { return WriteAt(position_, data, length, done); });
}

uint32_t ZamtorBasSeekableStream::GetPosition(int64_t* position) {
    *position = position_;
    return kResultSuccess;
}

uint32_t ZamtorBasSeekableStream::Seek(int64_t offset, uint32_t origin) {
    int64_t base = 0;
    if (origin == StreamFromCurrent) {
        base = position_;
    } else if (origin == StreamFromEnd) {
        uint64_t size = 0;
        if (const uint32_t result = GetSize(&size); Failed(result)) {
            return result;
        }
        if (size > static_cast<uint64_t>(INT64_MAX)) {
            return kResultInvalidArgument;
        }
        base = static_cast<int64_t>(size);
    } else if (origin != StreamFromStart) {
        return kResultInvalidArgument;
    }
    int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target)) {
        return offset < 0 ? kResultNegativeSeek : kResultInvalidArgument;
    }
    if (target < 0) {
        return kResultNegativeSeek;
    }
    position_ = target;
    return kResultSuccess;
}

uint32_t ZamtorBasSeekableStream::ReservedC() {
    return kResultNotSupported;
}
