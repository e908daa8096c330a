// What the handle and file handlers share with other handler families: the
// duplication core, the NT I/O status block writer, the OBJECT_ATTRIBUTES
// name reader, the standard handles of the process parameters and the
// console test.
#pragma once

#include <cstdint>

#include "api/tables.h"
#include "cpu/cpu.h"
#include "machine/emu.h"
#include "machine/vm.h"
#include "nt/nt.h"

struct EmuProcess;

// Resolves both process handles in the caller's table (-1 the caller; 32-bit
// callers' handles sign-extended; PROCESS_DUP_HANDLE; neither may be
// exiting) and duplicates. A target of 0 only closes the source, and only
// with DUPLICATE_CLOSE_SOURCE.
NTSTATUS ApiDuplicateObject(CpuContext* context, uint64_t sourceProcess, uint64_t sourceHandle,
                            uint64_t targetProcess, uint64_t* newHandle, uint32_t desiredAccess,
                            uint32_t attributes, uint32_t options);

// One IO_STATUS_BLOCK in the layout of the calling process's bitness, not
// the context's mode; a write fault is ignored.
void ApiWriteIoStatus(CpuContext* context, uint64_t address, uint32_t status, uint32_t information);

// The fields of an OBJECT_ATTRIBUTES (caller's layout) the handlers use;
// STATUS_ACCESS_VIOLATION when the record cannot be read.
struct ApiObjectAttributes {
    uint64_t rootDirectory;
    uint64_t objectName;
};
NTSTATUS ApiReadObjectAttributes(CpuContext* context, uint64_t address,
                                 ApiObjectAttributes* attributes);
// The UNICODE_STRING at `address` as the low byte of each unit into `name`
// (limit + 1 bytes). A name over `limit` characters is `tooLong` and leaves
// `name` empty; a capture's failure is the result.
NTSTATUS ApiReadNarrowName(CpuContext* context, uint64_t address, char* name, uint32_t limit,
                           bool* tooLong);
// Both steps for an object's name; an OBJECT_ATTRIBUTES without an
// ObjectName gives an empty one.
NTSTATUS ApiReadObjectName(CpuContext* context, uint64_t attributes, char* name, uint32_t limit,
                           bool* tooLong);

// STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE as zero-extended
// 32-bit values.
constexpr uint64_t kStdInputHandle = 0xFFFFFFF6;
constexpr uint64_t kStdOutputHandle = 0xFFFFFFF5;
constexpr uint64_t kStdErrorHandle = 0xFFFFFFF4;
// The console handles of a process that has a console.
constexpr uint64_t kConsoleInput = 3;
constexpr uint64_t kConsoleOutput = 7;
constexpr uint64_t kConsoleError = 11;

// A standard-handle value becomes the handle the process parameters hold
// (one stack-width value; 0 when it cannot be read); any other is returned.
uint64_t ApiTranslateStandardHandle(CpuContext* context, uint64_t handle);
bool ApiHasConsole(const EmuProcess* process);

// Moves a file object's position by a signed distance from the start
// (FILE_BEGIN and any method above FILE_END), the position (FILE_CURRENT) or
// the size (FILE_END). STATUS_UNSUCCESSFUL for a position below 0 or beyond
// 2^63 - 1.
NTSTATUS ApiSeekFile(CpuContext* context, uint64_t handle, int64_t distance, uint32_t method,
                     uint64_t* position);

ApiStatus ApiCloseHandle(CpuContext* context, const uint64_t* args);
// hFile, lpCreationTime, lpLastAccessTime, lpLastWriteTime.
ApiStatus ApiSetFileTime(CpuContext* context, const uint64_t* args);

// One character more than a path holds, to tell a name that fits from one
// that would be cut.
using ApiPathName = char[kVfsPathCapacity + 1];

// The name reader of every handler that takes a path. A fault ends the call
// with its status. A name too long for a path does not fit: the last error is
// ERROR_FILENAME_EXCED_RANGE and RAX = failure, so the call fails whole
// rather than acting on a shorter name, another file.
CpuStatus ApiReadPathName(CpuContext* context, GuestStringMode mode, uint64_t address,
                          ApiPathName& name, bool* fits, uint64_t failure);
