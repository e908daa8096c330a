// A memory file for heal tests: it counts the heal's writes, and fails a
// write that covers one chosen offset (as a full disk would), the write with
// a chosen number, or the reads that reach past a chosen offset.
#pragma once

#include <cstdint>

#include "tests/remover/memory_file.h"

namespace scx_test {

class HealStream : public ZamtorBasMemoryStream {
public:
    // `failAt` 0: no write fails for its offset.
    explicit HealStream(const Bytes& bytes, uint64_t failAt = 0) : failAt_(failAt) {
        ZamtorBasMemoryStream::WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                       nullptr);
    }
    uint32_t WriteAt(int64_t position, const void* data, uint32_t length,
                     uint32_t* count) override {
        const uint64_t at = static_cast<uint64_t>(position);
        ++tried_;
        if ((failAt_ != 0 && at <= failAt_ && failAt_ - at < length) || tried_ == refusedWrite) {
            return kResultAccessDenied;
        }
        ++writes;
        return ZamtorBasMemoryStream::WriteAt(position, data, length, count);
    }
    uint32_t ReadAt(int64_t position, void* buffer, uint32_t length, uint32_t* count) override {
        if (static_cast<uint64_t>(position) + length > readableTo) {
            return kResultAccessDenied;
        }
        return ZamtorBasMemoryStream::ReadAt(position, buffer, length, count);
    }
    Bytes Contents() { return StreamBytes(*this); }

    // The writes that went through.
    uint32_t writes = 0;
    // The write that fails, counted from 1; 0: none by its number.
    uint32_t refusedWrite = 0;
    // Reads that reach past this fail.
    uint64_t readableTo = UINT64_MAX;

private:
    uint64_t failAt_;
    uint32_t tried_ = 0;
};

}  // namespace scx_test
