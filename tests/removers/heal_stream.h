// A memory file for heal tests: it counts the heal's writes, and a write
// that covers one chosen offset fails as a full disk would.
#pragma once

#include "tests/remover/memory_file.h"

namespace scx_test {

class HealStream : public ZamtorBasMemoryStream {
public:
    // `failAt` 0: every write goes through.
    explicit HealStream(const Bytes& bytes, uint64_t failAt = 0) : failAt_(failAt) {
        ZamtorBasMemoryStream::WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                       nullptr);
    }
    uint32_t WriteAt(int64_t position, const void* data, uint32_t length,
                     uint32_t* count) override {
        const uint64_t at = static_cast<uint64_t>(position);
        if (failAt_ != 0 && at <= failAt_ && failAt_ - at < length) {
            return kResultAccessDenied;
        }
        ++writes;
        return ZamtorBasMemoryStream::WriteAt(position, data, length, count);
    }
    Bytes Contents() { return StreamBytes(*this); }

    uint32_t writes = 0;

private:
    uint64_t failAt_;
};

}  // namespace scx_test
