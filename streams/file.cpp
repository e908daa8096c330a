// What the file backends share: everything but the system calls. A file of
// its own, so that only a program that links a backend (whose object holds the
// class's vtable) pulls these in.
#include "streams/streams.h"

bool ZamtorBasFileImplementation::GetStateFlag() {
    return state_;
}
bool ZamtorBasFileImplementation::CanRead() {
    return IsOpen() && (flags_ & StreamAccessRead) != 0;
}
bool ZamtorBasFileImplementation::CanWrite() {
    return IsOpen() && (flags_ & StreamAccessWrite) != 0;
}
bool ZamtorBasFileImplementation::IsFileBacked() {
    return true;
}
uint32_t ZamtorBasFileImplementation::ReadTail(uint32_t done, uint32_t length, uint32_t* count) {
    if (count != nullptr) {
        *count = done;
    }
    if (done < length) {
        return count != nullptr ? kResultShortRead : kResultEndOfFile;
    }
    return kResultSuccess;
}

void ZamtorBasFileImplementation::Attach(void* handle, uint32_t access) {
    Close();
    handle_ = handle;
    flags_ = access;
    position_ = 0;
}

void* ZamtorBasFileImplementation::Detach() {
    void* handle = handle_;
    handle_ = nullptr;
    return handle;
}
