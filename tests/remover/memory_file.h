// Files of the engine's tests: memory streams holding built bytes.
#pragma once

#include <memory>

#include "streams/streams.h"
#include "tests/support/pe_kit.h"

namespace scx_test {

inline std::unique_ptr<ZamtorBasMemoryStream> MemoryFile(const Bytes& bytes) {
    auto stream = std::make_unique<ZamtorBasMemoryStream>();
    uint32_t count = 0;
    stream->WriteAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()), &count);
    return stream;
}

inline Bytes StreamBytes(ZamtorBasSeekableStream& stream) {
    uint64_t size = 0;
    stream.GetSize(&size);
    Bytes bytes(size);
    uint32_t count = 0;
    stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(size), &count);
    return bytes;
}

}  // namespace scx_test
