// The stream and file classes: byte streams over memory and files. One
// interface with an NT backend (streams/nt, the native program) and a Win32
// backend (the Win32 program). Every operation returns a result code of
// native/shared.h: 0, kResultShortRead (a short read the caller accepted by
// asking for the count) or a failure (top bit set).
#pragma once

#include <cstdint>

#include "native/shared.h"

// Access flags of ZamtorBasFileImplementation::Open; 0x2 and 0x4 also decide
// CanRead and CanWrite.
enum StreamAccess : uint32_t {
    StreamAccessReadAttributes = 0x1,
    StreamAccessRead = 0x2,
    StreamAccessWrite = 0x4,
    StreamAccessDelete = 0x8,
    StreamAccessExecute = 0x10,
    StreamAccessWriteDac = 0x20,
    StreamAccessWriteOwner = 0x40,
};

// Dispositions of ZamtorBasFileImplementation::Open; any other value supersedes.
enum StreamDisposition : uint32_t {
    StreamCreateNew = 0,
    StreamCreateAlways = 1,
    StreamOpenExisting = 2,
    StreamOpenAlways = 3,
    StreamTruncateExisting = 4,
    StreamSupersede = 5,
};

enum StreamShare : uint32_t {
    StreamShareRead = 0x1,
    StreamShareWrite = 0x2,
    StreamShareDelete = 0x4,
};

enum StreamOption : uint32_t {
    StreamDeleteOnClose = 0x1,
    StreamAsynchronous = 0x2,
    StreamRandomAccess = 0x4,
    StreamSequentialOnly = 0x8,
    // The path's last name is taken as it is: a link there is opened as
    // itself and refused (kResultIsLink), never followed, and a folder is
    // refused too (kResultIsFolder). For the files written under fixed names.
    StreamPlainFile = 0x10,
};

// Seek origins.
enum StreamOrigin : uint32_t {
    StreamFromStart = 0,
    StreamFromCurrent = 1,
    StreamFromEnd = 2,
};

// The result code of a Win32 error: 0xE0010000 plus the value of the error
// table, else 0xC0070000 | (error & 0xFFFF). Both backends map through it.
uint32_t StreamResultFromError(uint32_t error);

class ZamtorBasStream {
public:
    ZamtorBasStream() = default;
    ZamtorBasStream(const ZamtorBasStream&) = delete;
    ZamtorBasStream& operator=(const ZamtorBasStream&) = delete;
    virtual ~ZamtorBasStream() = default;

    virtual bool IsOpen();
    virtual bool GetStateFlag();
    virtual bool CanRead();
    virtual bool CanWrite();
    // Without `count`, anything short of `length` fails.
    virtual uint32_t Read(void* buffer, uint32_t length, uint32_t* count);
    virtual uint32_t Write(const void* data, uint32_t length, uint32_t* count);
    virtual bool IsFileBacked();
    virtual uint32_t ReservedA();
    virtual uint32_t ReservedB();
};

class ZamtorBasSeekableStream : public ZamtorBasStream {
public:
    // At the current position, which advances by what was done.
    uint32_t Read(void* buffer, uint32_t length, uint32_t* count) override;
    uint32_t Write(const void* data, uint32_t length, uint32_t* count) override;

    virtual uint32_t ReadAt(int64_t position, void* buffer, uint32_t length, uint32_t* count) = 0;
    virtual uint32_t WriteAt(int64_t position, const void* data, uint32_t length,
                             uint32_t* count) = 0;
    virtual uint32_t GetPosition(int64_t* position);
    virtual uint32_t Seek(int64_t offset, uint32_t origin);
    virtual uint32_t GetSize(uint64_t* size) = 0;
    virtual uint32_t SetSize(uint64_t size) = 0;
    virtual uint32_t ReservedC();

protected:
    int64_t position_ = 0;
};

class ZamtorBasMemoryStream : public ZamtorBasSeekableStream {
public:
    ZamtorBasMemoryStream() = default;
    ~ZamtorBasMemoryStream() override;

    bool IsOpen() override;
    bool GetStateFlag() override;
    bool CanRead() override;
    bool CanWrite() override;
    bool IsFileBacked() override;
    uint32_t ReadAt(int64_t position, void* buffer, uint32_t length, uint32_t* count) override;
    uint32_t WriteAt(int64_t position, const void* data, uint32_t length, uint32_t* count) override;
    uint32_t GetSize(uint64_t* size) override;
    uint32_t SetSize(uint64_t size) override;

    // Works on an outside buffer it does not own (and so cannot grow).
    uint32_t Attach(void* data, uint64_t used, uint64_t capacity);
    uint32_t Reserve(uint64_t size);
    uint64_t Capacity() const { return capacity_; }

private:
    uint8_t* buffer_ = nullptr;
    uint64_t used_ = 0;
    uint64_t capacity_ = 0;
    bool owns_ = true;
};

class ZamtorBasFileImplementation : public ZamtorBasSeekableStream {
public:
    ZamtorBasFileImplementation() = default;
    // Leaves the handle: ZamtorBasFile and ZamtorBasVirtualFile close their own.
    ~ZamtorBasFileImplementation() override = default;

    bool IsOpen() override;
    bool GetStateFlag() override;
    bool CanRead() override;
    bool CanWrite() override;
    bool IsFileBacked() override;
    uint32_t ReadAt(int64_t position, void* buffer, uint32_t length, uint32_t* count) override;
    uint32_t WriteAt(int64_t position, const void* data, uint32_t length, uint32_t* count) override;
    uint32_t GetSize(uint64_t* size) override;
    uint32_t SetSize(uint64_t size) override;
    virtual uint32_t Close();

    // `path` is an NT path when it starts with "\??\" or a backslash and a
    // letter, otherwise a DOS path. A file still open is closed first.
    uint32_t Open(const char16_t* path, uint32_t disposition, uint32_t access, uint32_t share,
                  uint32_t options);
    // Takes over a handle the caller opened (synchronous I/O) with the
    // access of `access` flags; a file still open is closed first.
    void Attach(void* handle, uint32_t access);
    // Gives the handle back to the caller, open, and forgets it.
    void* Detach();
    // The file's id on its volume (FileInternalInformation), which tells
    // whether two opens reached the same file.
    uint32_t GetFileId(uint64_t* id);
    // Writes the file through to its disk (a handle that may write it).
    uint32_t Flush();

protected:
    // The end of a positioned read that moved `done` of `length` bytes: a
    // short read is kResultShortRead for a caller that takes a count, else
    // the end of the file.
    static uint32_t ReadTail(uint32_t done, uint32_t length, uint32_t* count);

    uint32_t flags_ = 0;
    void* handle_ = nullptr;
    bool state_ = false;  // set by no operation of the native backend
};

class ZamtorBasFile : public ZamtorBasFileImplementation {
public:
    ~ZamtorBasFile() override;
};

struct PlatRecord;  // native/plat.h

// A temporary file, deleted when it is closed. A record names it while it
// is open (native/plat.h), so that a run cut short by a power loss leaves
// nothing the next run does not remove.
class ZamtorBasVirtualFile : public ZamtorBasFileImplementation {
public:
    ~ZamtorBasVirtualFile() override;

    bool GetStateFlag() override;
    uint32_t Close() override;
    // Creates the file under a fresh name with `size` bytes, readable and writable.
    uint32_t Create(uint64_t size);
    const char16_t* Path() const { return path_; }

private:
    char16_t path_[260] = {};
    PlatRecord* record_ = nullptr;
};
