// The console a process may hold: its handles in the process parameters,
// its title and the control events sent to its own control routine. Nothing
// reaches a host console: writes are counted, reads that would wait for a
// person stop the machine.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/tables.h"
#include "api/threads.h"
#include "machine/objects.h"

namespace {

constexpr ApiStatus kWaitsForUser = 54;
constexpr uint64_t kConsoleHandle32 = 0x00380002;
constexpr uint64_t kConsoleHandle64 = 0x01E40004;
constexpr uint64_t kStandardInput = 3;
constexpr uint64_t kStandardOutput = 7;
constexpr uint64_t kStandardError = 11;
constexpr uint32_t kParametersConsoleHandle = 0x10;  // then flags and the three standard handles
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidAccess = 12;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kLowestCodePage = 37;
constexpr uint32_t kHighestCodePage = 65001;
constexpr uint64_t kDebuggerAnswer = 0x0012ED84;

uint64_t ConsoleField(const CpuContext* context, uint32_t index) {
    return ApiCallerProcess(context)->processParameters + kParametersConsoleHandle +
           index * ApiPointerWidth(context);
}

// The process has a console while its parameters hold a console handle, so a
// console program has one from its start and GetStdHandle agrees with it.
CpuStatus ReadConsoleHandle(CpuContext* context, uint64_t* handle) {
    if (CpuStatus status = ApiReadPointer(context, ConsoleField(context, 0), handle))
        return ApiFault(context, status);
    return 0;
}

ApiStatus Failure(CpuContext* context, uint32_t error) {
    ApiStoreLastError(context, error);
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus StatusFailure(CpuContext* context, NTSTATUS status) {
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus SetConsoleTitleWorker(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    EmuProcess* process = ApiCallerProcess(context);
    char title[sizeof process->consoleTitle] = {};
    uint32_t stored = 0;
    if (EmuReadGuestString(context, mode, args[0], sizeof title, title, &stored))
        return Failure(context, kErrorInvalidAccess);
    std::memcpy(process->consoleTitle, title, sizeof title);
    uint64_t console = 0;
    if (CpuStatus status = ReadConsoleHandle(context, &console))
        return status;
    if (!console)
        return Failure(context, kErrorInvalidHandle);
    context->gpr[kCpuRax] = 1;
    return 0;
}

}  // namespace

ApiStatus ApiAllocConsole(CpuContext* context, const uint64_t*) {
    uint64_t fields[5] = {};
    for (uint32_t i = 0; i < 5; ++i)
        if (CpuStatus status = ApiReadPointer(context, ConsoleField(context, i), &fields[i]))
            return ApiFault(context, status);
    if (fields[0])
        return Failure(context, kErrorAccessDenied);
    const uint64_t values[5] = {ApiLongMode(context) ? kConsoleHandle64 : kConsoleHandle32, 0,
                                kStandardInput, kStandardOutput, kStandardError};
    for (uint32_t i = 0; i < 5; ++i)
        if (CpuStatus status = ApiWritePointer(context, ConsoleField(context, i), values[i]))
            return ApiFault(context, status);
    EmuProcess* process = ApiCallerProcess(context);
    const char* image = process->imagePath ? process->imagePath : "";
    std::strncpy(process->consoleTitle, image, sizeof process->consoleTitle - 1);
    process->consoleTitle[sizeof process->consoleTitle - 1] = 0;
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiFreeConsole(CpuContext* context, const uint64_t*) {
    uint64_t console = 0;
    if (CpuStatus status = ReadConsoleHandle(context, &console))
        return status;
    if (!console)
        return Failure(context, kErrorInvalidParameter);
    if (CpuStatus status = ApiWritePointer(context, ConsoleField(context, 0), 0))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiSetConsoleTitleA(CpuContext* context, const uint64_t* args) {
    return SetConsoleTitleWorker(context, args, kGuestString8);
}

ApiStatus ApiSetConsoleTitleW(CpuContext* context, const uint64_t* args) {
    return SetConsoleTitleWorker(context, args, kGuestString16To8);
}

ApiStatus ApiSetConsoleCP(CpuContext* context, const uint64_t* args) {
    uint64_t console = 0;
    if (CpuStatus status = ReadConsoleHandle(context, &console))
        return status;
    if (!console)
        return StatusFailure(context, STATUS_INVALID_HANDLE);
    const auto codePage = static_cast<uint32_t>(args[0]);
    if (codePage < kLowestCodePage || codePage > kHighestCodePage)
        return StatusFailure(context, STATUS_INVALID_PARAMETER);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiReadConsoleA(CpuContext* context, const uint64_t* args) {
    uint64_t console = 0;
    if (CpuStatus status = ReadConsoleHandle(context, &console))
        return status;
    context->gpr[kCpuRax] = 0;
    if (!console || ApiSignExtended(context, args[0]) != kStandardInput)
        return 0;
    if (static_cast<uint32_t>(args[2]) != 0)
        return kWaitsForUser;
    if (args[3]) {
        uint32_t none = 0;
        if (CpuStatus status = context->write(context, args[3], 4, &none))
            return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiWriteConsoleA(CpuContext* context, const uint64_t* args) {
    uint64_t console = 0;
    if (CpuStatus status = ReadConsoleHandle(context, &console))
        return status;
    context->gpr[kCpuRax] = 0;
    const uint64_t handle = ApiSignExtended(context, args[0]);
    if (!console || (handle != kStandardOutput && handle != kStandardError))
        return 0;
    if (args[3]) {
        auto count = static_cast<uint32_t>(args[2]);
        if (CpuStatus status = context->write(context, args[3], 4, &count))
            return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiOutputDebugString(CpuContext* context, const uint64_t*) {
    context->gpr[kCpuRax] = ApiCallerProcess(context)->debugPort ? kDebuggerAnswer : 1;
    return 0;
}

ApiStatus ApiGenerateConsoleCtrlEvent(CpuContext* context, const uint64_t* args) {
    uint64_t console = 0;
    if (CpuStatus status = ReadConsoleHandle(context, &console))
        return status;
    context->gpr[kCpuRax] = 0;
    if (!console || static_cast<uint32_t>(args[1]) != 0)
        return StatusFailure(context, STATUS_INVALID_HANDLE);
    const auto event = static_cast<uint32_t>(args[0]);
    // CTRL_C_EVENT and CTRL_BREAK_EVENT would reach the caller's own
    // handlers; only the later codes go to the control routine.
    if (event < 2)
        return Failure(context, kErrorInvalidParameter);
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t create[7] = {~0ull, 0, 0, process->consoleControlRoutine, event, 0, 0};
    const ApiStatus status = ApiCreateRemoteThread(context, create);
    if (const uint64_t handle = context->gpr[kCpuRax]) {
        EmuHandleClose(process, handle);
        context->gpr[kCpuRax] = 1;
    }
    return status;
}
