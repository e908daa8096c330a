// The kernel32 reads and writes through handles: ReadFile, WriteFile and the
// 16-bit-era _lread, _hread, _lwrite and _hwrite, GetOverlappedResult,
// CancelIo and FlushFileBuffers, and the two pipe APIs. Every transfer
// completes at once.
#include <cstring>

#include "api/api_ids.h"
#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "machine/files.h"
#include "machine/objects.h"
#include "machine/sync.h"

using namespace apifiles;

namespace {

constexpr uint64_t kHfileError = ~0ull;
constexpr ApiStatus kWaitsForUser = 54;
// CreatePipe's read and write ends; nothing stands behind them.
constexpr uint64_t kPipeReadEnd = 1;
constexpr uint64_t kPipeWriteEnd = 2;

// OVERLAPPED in the caller's layout, each field widened.
struct Overlapped {
    uint64_t internal;
    uint64_t internalHigh;
    uint32_t offset;
    uint32_t offsetHigh;
    uint64_t event;
};

CpuStatus ReadOverlapped(CpuContext* context, uint64_t address, Overlapped* overlapped) {
    uint8_t raw[32];
    const uint32_t width = ApiPointerWidth(context);
    if (CpuStatus status = context->read(context, address, ApiLongMode(context) ? 32 : 20, raw))
        return status;
    *overlapped = {};
    std::memcpy(&overlapped->internal, raw, width);
    std::memcpy(&overlapped->internalHigh, raw + width, width);
    std::memcpy(&overlapped->offset, raw + 2 * width, 4);
    std::memcpy(&overlapped->offsetHigh, raw + 2 * width + 4, 4);
    std::memcpy(&overlapped->event, raw + 2 * width + 8, width);
    return 0;
}

// Internal 0 and InternalHigh the count; the rest as it was read.
void CompleteOverlapped(CpuContext* context, uint64_t address, const Overlapped& overlapped,
                        uint32_t count) {
    uint8_t raw[32] = {};
    const uint32_t width = ApiPointerWidth(context);
    std::memcpy(raw + width, &count, 4);
    std::memcpy(raw + 2 * width, &overlapped.offset, 4);
    std::memcpy(raw + 2 * width + 4, &overlapped.offsetHigh, 4);
    std::memcpy(raw + 2 * width + 8, &overlapped.event, width);
    context->write(context, address, ApiLongMode(context) ? 32 : 20, raw);
}

// ReadFile and WriteFile once the console is out of the way: hFile, lpBuffer,
// the count, the count's variable and lpOverlapped.
ApiStatus TransferFile(CpuContext* context, uint64_t handle, const uint64_t* args,
                       Transfer transfer) {
    Overlapped overlapped{};
    uint64_t position = ~0ull;  // the file object's own
    if (args[4]) {
        if (CpuStatus status = ReadOverlapped(context, args[4], &overlapped))
            return ApiFault(context, status);
        position = static_cast<uint64_t>(overlapped.offsetHigh) << 32 | overlapped.offset;
    }
    uint32_t count = 0;
    const NTSTATUS status =
        transfer(context, handle, position, args[1], static_cast<uint32_t>(args[2]), &count);
    if (args[3])
        WriteValue(context, args[3], 4, count);
    if (args[4]) {
        if (overlapped.event)
            EmuEventObjectSet(ApiCallerProcess(context), overlapped.event, 1);
        CompleteOverlapped(context, args[4], overlapped, count);
    }
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    if (status)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

// The console handles move nothing: a console reports the whole count, and
// without one the call fails without a last error.
ApiStatus ConsoleTransfer(CpuContext* context, uint64_t countVariable, uint32_t count) {
    const bool console = ApiHasConsole(ApiCallerProcess(context));
    if (console && countVariable)
        WriteValue(context, countVariable, 4, count);
    context->gpr[kCpuRax] = console;
    return 0;
}

// _hread and _hwrite: RAX = the count moved at the file's position, or -1.
ApiStatus LegacyTransfer(CpuContext* context, uint64_t handle, const uint64_t* args,
                         Transfer transfer) {
    uint32_t count = 0;
    if (NTSTATUS status =
            transfer(context, handle, ~0ull, args[1], static_cast<uint32_t>(args[2]), &count)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = kHfileError;
        return 0;
    }
    context->gpr[kCpuRax] = count;
    return 0;
}

// The console's count, or 0 without a console.
ApiStatus LegacyConsole(CpuContext* context, uint64_t count) {
    context->gpr[kCpuRax] =
        ApiHasConsole(ApiCallerProcess(context)) ? static_cast<uint32_t>(count) : 0;
    return 0;
}

// Succeeds for a file object, else fails with the status of the lookup.
ApiStatus AnswerForFile(CpuContext* context, uint64_t handle, uint32_t access) {
    EmuObject* object = nullptr;
    const NTSTATUS status =
        EmuHandleResolve(ApiCallerProcess(context), handle, kEmuTypeFile, access, &object);
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    if (status)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

}  // namespace

// hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped.
ApiStatus ApiReadFile(CpuContext* context, const uint64_t* args) {
    Trace(context, kApiTraceKernel32_ReadFile);
    Trace(context, static_cast<uint16_t>(args[0]));
    const uint64_t handle = ApiTranslateStandardHandle(context, args[0]);
    if (handle == kConsoleInput) {
        // Console input would wait for a person.
        if (ApiHasConsole(ApiCallerProcess(context)) && static_cast<uint32_t>(args[2]))
            return kWaitsForUser;
        return ConsoleTransfer(context, args[3], 0);
    }
    return TransferFile(context, handle, args, Read);
}

// hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped.
ApiStatus ApiWriteFile(CpuContext* context, const uint64_t* args) {
    Trace(context, kApiTraceKernel32_WriteFile);
    Trace(context, static_cast<uint16_t>(args[0]));
    const uint64_t handle = ApiTranslateStandardHandle(context, args[0]);
    if (handle == kConsoleOutput || handle == kConsoleError)
        return ConsoleTransfer(context, args[3], static_cast<uint32_t>(args[2]));
    return TransferFile(context, handle, args, Write);
}

// _hread and _lread: hFile, lpBuffer, count.
ApiStatus ApiHread(CpuContext* context, const uint64_t* args) {
    const uint64_t handle = ApiTranslateStandardHandle(context, args[0]);
    if (handle == kConsoleInput)
        return LegacyConsole(context, args[2]);
    return LegacyTransfer(context, handle, args, Read);
}

// _hwrite and _lwrite: hFile, lpBuffer, count; a count of 0 sets the end of
// file at the position.
ApiStatus ApiHwrite(CpuContext* context, const uint64_t* args) {
    if (static_cast<uint32_t>(args[2]) == 0) {
        const NTSTATUS status = EmuFileSetEnd(ApiCallerProcess(context), args[0]);
        context->gpr[kCpuRax] = status ? kHfileError : 0;
        if (status)
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    const uint64_t handle = ApiTranslateStandardHandle(context, args[0]);
    if (handle == kConsoleOutput || handle == kConsoleError)
        return LegacyConsole(context, args[2]);
    return LegacyTransfer(context, handle, args, Write);
}

// hFile, lpOverlapped, lpNumberOfBytesTransferred; bWait never waits.
ApiStatus ApiGetOverlappedResult(CpuContext* context, const uint64_t* args) {
    EmuObject* object = nullptr;
    context->gpr[kCpuRax] = 0;
    if (!args[1] || EmuHandleResolve(ApiCallerProcess(context), args[0], kEmuTypeFile, 0, &object))
        return 0;
    Overlapped overlapped;
    if (CpuStatus status = ReadOverlapped(context, args[1], &overlapped))
        return ApiFault(context, status);
    if (args[2])
        WriteValue(context, args[2], 4, static_cast<uint32_t>(overlapped.internalHigh));
    context->gpr[kCpuRax] = 1;
    return 0;
}

// CancelIo and FlushFileBuffers: nothing is pending or buffered.
ApiStatus ApiCancelIo(CpuContext* context, const uint64_t* args) {
    return AnswerForFile(context, args[0], 0);
}

// hReadPipe, hWritePipe, lpPipeAttributes, nSize.
ApiStatus ApiCreatePipe(CpuContext* context, const uint64_t* args) {
    WriteValue(context, args[0], ApiPointerWidth(context), kPipeReadEnd);
    WriteValue(context, args[1], ApiPointerWidth(context), kPipeWriteEnd);
    context->gpr[kCpuRax] = 1;
    return 0;
}

// hNamedPipe, lpOverlapped.
ApiStatus ApiConnectNamedPipe(CpuContext* context, const uint64_t* args) {
    return AnswerForFile(context, args[0], FILE_READ_DATA);
}
