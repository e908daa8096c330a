// The kernel32 opens by name: CreateFileA/W, OpenFile, _lopen and _lcreat.
#include "api/api_ids.h"
#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "machine/files.h"
#include "machine/host.h"
#include "native/crt.h"

using namespace apifiles;

CpuStatus ApiReadPathName(CpuContext* context, GuestStringMode mode, uint64_t address,
                          ApiPathName& name, bool* fits, uint64_t failure) {
    constexpr uint32_t kErrorFilenameExcedRange = 206;
    uint32_t stored = 0;
    const CpuStatus status = ApiReadStoredText(context, mode, address, sizeof name, name, &stored);
    *fits = stored < kVfsPathCapacity;
    if (status)
        return ApiFault(context, status);
    if (!*fits) {
        ApiStoreLastError(context, kErrorFilenameExcedRange);
        context->gpr[kCpuRax] = failure;
    }
    return 0;
}

namespace {

constexpr uint64_t kInvalidHandle = ~0ull;  // INVALID_HANDLE_VALUE and HFILE_ERROR
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kOfCreate = 0x1000;
constexpr uint32_t kShareBoth = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr uint32_t kLcreatAttributes = 0x7FB7;

// RAX = the handle, or -1 with the last error from the status. As on
// Windows, success sets the last error too: ERROR_ALREADY_EXISTS when
// CREATE_ALWAYS or OPEN_ALWAYS found the file there, else 0; and CREATE_NEW
// on an existing file fails with ERROR_FILE_EXISTS.
void Open(CpuContext* context, const char* name, uint32_t access, uint32_t share,
          uint32_t disposition, uint32_t attributes) {
    uint64_t handle = 0;
    uint64_t information = 0;
    if (NTSTATUS status = EmuFileOpen(ApiCallerProcess(context), name, access, share, disposition,
                                      attributes, &handle, &information, 0)) {
        if (status == STATUS_OBJECT_NAME_COLLISION && disposition == kFileCreateNew)
            ApiStoreLastError(context, kErrorFileExists);
        else
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        handle = kInvalidHandle;
    } else {
        const bool found = information != kFileCreated &&
                           (disposition == kFileCreateAlways || disposition == kFileOpenAlways);
        ApiStoreLastError(context, found ? kErrorAlreadyExists : 0);
    }
    context->gpr[kCpuRax] = handle;
}

// OF_SHARE_EXCLUSIVE, OF_SHARE_DENY_WRITE, OF_SHARE_DENY_READ; the
// compatible and deny-none modes share both.
uint32_t ShareFromStyle(uint32_t style) {
    switch (style & 0x70) {
        case 0x10:
            return 0;
        case 0x20:
            return FILE_SHARE_READ;
        case 0x30:
            return FILE_SHARE_WRITE;
        default:
            return kShareBoth;
    }
}

// lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes,
// dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile.
ApiStatus CreateFile(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    const auto disposition = static_cast<uint32_t>(args[4]);
    context->gpr[kCpuRax] = kInvalidHandle;
    if (!args[0]) {
        ApiStoreLastError(context, kErrorPathNotFound);
        return 0;
    }
    if (disposition == 0 || disposition > kFileTruncateExisting) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    ApiPathName name;
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, mode, args[0], name, &fits, kInvalidHandle);
        status || !fits)
        return status;
    // Both forms trace as the A form.
    TraceOpen(context, kApiTraceKernel32_CreateFileA, name, disposition);
    const bool input = CrtStrICmp(name, "CONIN$") == 0;
    if (input || CrtStrICmp(name, "CONOUT$") == 0) {
        if (ApiHasConsole(ApiCallerProcess(context)))
            context->gpr[kCpuRax] = input ? kConsoleInput : kConsoleOutput;
        else
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_ACCESS_DENIED));
    } else {
        Open(context, name, static_cast<uint32_t>(args[1]), static_cast<uint32_t>(args[2]),
             disposition, static_cast<uint32_t>(args[5]));
    }
    Trace(context, static_cast<uint16_t>(context->gpr[kCpuRax]));
    return 0;
}

// _lopen and _lcreat: the name read, the last error cleared, the open made.
ApiStatus OpenByPath(CpuContext* context, uint64_t address, uint32_t access, uint32_t share,
                     uint32_t disposition, uint32_t attributes) {
    ApiPathName name;
    bool fits;
    if (CpuStatus status =
            ApiReadPathName(context, kGuestString8, address, name, &fits, kInvalidHandle);
        status || !fits)
        return status;
    ApiStoreLastError(context, 0);
    Open(context, name, access, share, disposition, attributes);
    return 0;
}

}  // namespace

ApiStatus ApiCreateFileA(CpuContext* context, const uint64_t* args) {
    return CreateFile(context, args, kGuestString8);
}

ApiStatus ApiCreateFileW(CpuContext* context, const uint64_t* args) {
    return CreateFile(context, args, kGuestString16To8);
}

// lpFileName, lpReOpenBuff (never written), uStyle.
ApiStatus ApiOpenFile(CpuContext* context, const uint64_t* args) {
    const auto style = static_cast<uint32_t>(args[2]);
    ApiPathName name;
    bool fits;
    if (CpuStatus status =
            ApiReadPathName(context, kGuestString8, args[0], name, &fits, kInvalidHandle);
        status || !fits)
        return status;
    ApiStoreLastError(context, 0);
    TraceOpen(context, kApiTraceKernel32_OpenFile, name, style);
    static constexpr uint32_t kAccess[] = {GENERIC_READ, GENERIC_WRITE,
                                           GENERIC_READ | GENERIC_WRITE};
    uint32_t access = (style & 0xF) < 3 ? kAccess[style & 0xF] : 0;
    uint32_t disposition = kFileOpenExisting;
    if (style & kOfCreate) {
        access |= GENERIC_WRITE;
        disposition = kFileCreateAlways;
    }
    Open(context, name, access, ShareFromStyle(style), disposition, 0);
    Trace(context, static_cast<uint16_t>(context->gpr[kCpuRax]));
    return 0;
}

// lpPathName, iReadWrite.
ApiStatus ApiLopen(CpuContext* context, const uint64_t* args) {
    const auto mode = static_cast<uint32_t>(args[1]);
    const uint32_t access = mode & 0x2   ? GENERIC_READ | GENERIC_WRITE
                            : mode & 0x1 ? GENERIC_WRITE
                                         : GENERIC_READ;
    return OpenByPath(context, args[0], access, ShareFromStyle(mode), kFileOpenExisting, 0);
}

// lpPathName, iAttribute.
ApiStatus ApiLcreat(CpuContext* context, const uint64_t* args) {
    return OpenByPath(context, args[0], GENERIC_READ | GENERIC_WRITE, kShareBoth, kFileCreateAlways,
                      static_cast<uint32_t>(args[1]) & kLcreatAttributes);
}
