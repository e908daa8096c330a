#include "native/crt.h"
#include "streams/streams.h"

namespace {

// A new buffer starts at 1024 bytes and doubles until it holds what is asked.
constexpr uint64_t kFirstCapacity = 1024;

}  // namespace

ZamtorBasMemoryStream::~ZamtorBasMemoryStream() {
    if (owns_) {
        CrtFree(buffer_);
    }
}

bool ZamtorBasMemoryStream::IsOpen() {
    return true;
}
bool ZamtorBasMemoryStream::GetStateFlag() {
    return false;
}
bool ZamtorBasMemoryStream::CanRead() {
    return true;
}
bool ZamtorBasMemoryStream::CanWrite() {
    return true;
}
bool ZamtorBasMemoryStream::IsFileBacked() {
    return false;
}

uint32_t ZamtorBasMemoryStream::Reserve(uint64_t size) {
    if (capacity_ >= size) {
        return kResultSuccess;
    }
    if (buffer_ != nullptr && !owns_) {
        return kResultBufferNotOwned;
    }
    uint64_t capacity = capacity_ > kFirstCapacity ? capacity_ : kFirstCapacity;
    while (capacity < size) {
        capacity = capacity > UINT64_MAX / 2 ? size : capacity * 2;
    }
    if (capacity > SIZE_MAX) {
        return kResultOutOfMemory;
    }
    auto* grown = static_cast<uint8_t*>(CrtAlloc(static_cast<size_t>(capacity)));
    if (grown == nullptr) {
        return kResultOutOfMemory;
    }
    if (used_ != 0) {
        CrtMemCpy(grown, buffer_, static_cast<size_t>(used_));
    }
    if (owns_) {
        CrtFree(buffer_);
    }
    buffer_ = grown;
    capacity_ = capacity;
    owns_ = true;
    return kResultSuccess;
}

uint32_t ZamtorBasMemoryStream::ReadAt(int64_t position, void* buffer, uint32_t length,
                                       uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (position < 0 || static_cast<uint64_t>(position) > used_) {
        return kResultEndOfFile;
    }
    const uint64_t available = used_ - static_cast<uint64_t>(position);
    if (available >= length) {
        CrtMemCpy(buffer, buffer_ + position, length);
        if (count != nullptr) {
            *count = length;
        }
        return kResultSuccess;
    }
    if (available == 0 || count == nullptr) {
        return kResultEndOfFile;
    }
    CrtMemCpy(buffer, buffer_ + position, static_cast<size_t>(available));
    *count = static_cast<uint32_t>(available);
    return kResultShortRead;
}

uint32_t ZamtorBasMemoryStream::WriteAt(int64_t position, const void* data, uint32_t length,
                                        uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    int64_t end = 0;
    if (position < 0 || __builtin_add_overflow(position, static_cast<int64_t>(length), &end)) {
        return kResultEndOfFile;
    }
    if (const uint32_t result = Reserve(static_cast<uint64_t>(end)); result != kResultSuccess) {
        return result;
    }
    // The gap before a write beyond the end reads as zeros, never as old bytes.
    if (static_cast<uint64_t>(position) > used_) {
        CrtMemSet(buffer_ + used_, 0, static_cast<size_t>(static_cast<uint64_t>(position) - used_));
    }
    if (length != 0) {
        CrtMemCpy(buffer_ + position, data, length);
    }
    if (count != nullptr) {
        *count = length;
    }
    if (static_cast<uint64_t>(end) > used_) {
        used_ = static_cast<uint64_t>(end);
    }
    return kResultSuccess;
}

uint32_t ZamtorBasMemoryStream::GetSize(uint64_t* size) {
    *size = used_;
    return kResultSuccess;
}

uint32_t ZamtorBasMemoryStream::SetSize(uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        return kResultInvalidArgument;
    }
    if (const uint32_t result = Reserve(size); result != kResultSuccess) {
        return result;
    }
    if (size > used_) {
        CrtMemSet(buffer_ + used_, 0, static_cast<size_t>(size - used_));
    }
    used_ = size;
    if (static_cast<uint64_t>(position_) > size) {
        position_ = static_cast<int64_t>(size);
    }
    return kResultSuccess;
}

uint32_t ZamtorBasMemoryStream::Attach(void* data, uint64_t used, uint64_t capacity) {
    // A used size beyond the buffer would let reads run past it.
    if (used > capacity || (data == nullptr && capacity != 0)) {
        return kResultInvalidArgument;
    }
    if (owns_) {
        CrtFree(buffer_);
    }
    buffer_ = static_cast<uint8_t*>(data);
    used_ = used;
    capacity_ = capacity;
    owns_ = false;
    position_ = 0;
    return kResultSuccess;
}
