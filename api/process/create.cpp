// Starting processes: CreateProcess and CreateProcessInternal, and WinExec,
// LoadModule, ShellExecute(Ex) and StartService over the same core. The image
// is looked up in the machine's own file system: a URL or a document names no
// image there and runs nothing.
#include <cstring>

#include "api/api_ids.h"
#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/process/records.h"
#include "api/tables.h"
#include "api/text.h"
#include "machine/dispatch.h"
#include "machine/exceptions.h"
#include "machine/host.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/services.h"
#include "machine/structures.h"
#include "machine/threads.h"
#include "machine/vfs.h"
#include "machine/vm.h"

using namespace apiprocess;

namespace {

constexpr uint32_t kNameLimit = 260;         // characters of a name or directory
constexpr uint32_t kCommandLineLimit = 528;  // bytes, terminator included
constexpr uint32_t kImageNameLimit = 259;
constexpr uint64_t kMinimumImageSize = 248;
constexpr uint32_t kThreadAllAccess = 0x1F03FF;
constexpr uint32_t kDebugProcess = 0x1;
constexpr uint32_t kDebugOnlyThisProcess = 0x2;
constexpr uint32_t kCreateSuspended = 0x4;
constexpr uint32_t kCreateUnicodeEnvironment = 0x400;
constexpr uint8_t kPriorityClassIdle = 1;
constexpr uint8_t kPriorityClassNormal = 2;
constexpr ApiStatus kStopRequested = 53;
constexpr uint32_t kErrorInvalidParameter = 87;
// What a batch file run by its full path seems to get.
constexpr ApiProcessInformation kPretended = {0x7FFFFFFC, 0x7FFFFFF8, 0x7FFFFFF4, 0x7FFFFFF0};

// StartService.
constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceDisabled = 4;
constexpr uint32_t kServiceStartPending = 2;
// SERVICE_START; the block keeps the access as asked, and both generic
// rights that include starting grant it too.
constexpr uint32_t kServiceStartRights = 0x10 | 0x10000000 | 0x20000000;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;

// Command lines the internal callers build: the name in front, quoted.
constexpr uint32_t kPrefixName = 0x1;
constexpr uint32_t kPrefixQuoted = 0x2;

constexpr uint64_t kExecSuccess = 42;
constexpr uint64_t kExecFailure = 2;

// The fault of a read or write of address 0.
CpuStatus NullFault(CpuContext* context, uint32_t errorCode) {
    context->cr[2] = 0;
    context->errorCode = errorCode;
    context->lastStatus = kCpuStatusPageFault;
    return kCpuStatusPageFault;
}

CpuStatus ReadText(CpuContext* context, GuestStringMode mode, uint64_t address, char* buffer,
                   uint32_t capacity) {
    buffer[0] = 0;
    if (!address)
        return 0;
    const CpuStatus status = ApiReadStoredText(context, mode, address, capacity, buffer, nullptr);
    if (status)
        context->lastStatus = status;
    return status;
}

// The command line with the name in front: "NAME" + text, or with the quote
// flag "\"NAME\" " + text, cut to the limit.
void PrefixName(const char* name, const char* text, uint32_t prefix, char* out) {
    out[0] = 0;
    if ((prefix & kPrefixName) && name && name[0]) {
        const char* quote = (prefix & kPrefixQuoted) ? "\"" : "";
        std::strncat(out, quote, kCommandLineLimit - 1);
        std::strncat(out, name, kCommandLineLimit - 1 - std::strlen(out));
        std::strncat(out, quote, kCommandLineLimit - 1 - std::strlen(out));
        if (prefix & kPrefixQuoted)
            std::strncat(out, " ", kCommandLineLimit - 1 - std::strlen(out));
    }
    if (text)
        std::strncat(out, text, kCommandLineLimit - 1 - std::strlen(out));
}

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// The image the name (or command line) names: a quoted name up to its quote,
// else blank-separated words taken one more at a time until they resolve.
// `first` gets the first candidate, which decides the batch-file rule.
NTSTATUS ResolveImage(EmuProcess* process, const char* text, char* path, char* first) {
    while (*text && IsBlank(*text))
        ++text;
    char candidate[kImageNameLimit + 1];
    first[0] = 0;
    if (*text == '"') {
        const char* end = std::strchr(text + 1, '"');
        const size_t length = end ? static_cast<size_t>(end - text - 1) : std::strlen(text + 1);
        if (length > kImageNameLimit)
            return STATUS_OBJECT_PATH_INVALID;
        std::memcpy(candidate, text + 1, length);
        candidate[length] = 0;
        std::strcpy(first, candidate);
        return EmuVfsSearchPath(process, nullptr, candidate, ".exe", path, kVfsPathCapacity,
                                nullptr, nullptr);
    }
    const char* end = text;
    NTSTATUS status = STATUS_OBJECT_NAME_INVALID;
    while (*end) {
        while (*end && *end != ' ')
            ++end;
        const auto length = static_cast<size_t>(end - text);
        if (length > kImageNameLimit)
            return STATUS_OBJECT_PATH_INVALID;
        std::memcpy(candidate, text, length);
        candidate[length] = 0;
        if (!first[0])
            std::strcpy(first, candidate);
        status = EmuVfsSearchPath(process, nullptr, candidate, ".exe", path, kVfsPathCapacity,
                                  nullptr, nullptr);
        if (status == STATUS_SUCCESS)
            return status;
        while (*end == ' ')
            ++end;
    }
    return status;
}

bool IsBatchName(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (!dot)
        return false;
    const char* extension = dot + 1;
    for (const char* batch : {"bat", "cmd", "pif"}) {
        size_t i = 0;
        while (batch[i] && (extension[i] | 0x20) == batch[i])
            ++i;
        if (!batch[i] && !extension[i])
            return true;
    }
    return false;
}

// A debugger past its limit of debuggees leaves the new process undebugged.
void AttachDebugger(CpuContext* context, EmuProcess* created, uint32_t flags) {
    EmuProcess* caller = ApiCallerProcess(context);
    EmuThread* debugger = nullptr;
    if (flags & (kDebugProcess | kDebugOnlyThisProcess))
        debugger = ApiCallerThread(context);
    else if (caller->debugPort && caller->debugChildren)
        debugger = caller->debugPort;
    const bool children = (flags & (kDebugProcess | kDebugOnlyThisProcess)) != kDebugOnlyThisProcess;
    if (debugger && EmuDebugAttach(created, debugger, children) == STATUS_SUCCESS)
        EmuWritePeb(created);
}

// The new process and everything it queued go at once.
void Discard(EmuMachine* machine, EmuProcess* caller, EmuProcess* process, uint64_t handle) {
    if (handle)
        EmuHandleClose(caller, handle);
    process->endReason = kEmuEndTerminateProcess;
    EmuTerminateProcess(process, 0xFFFFFFFF, 0);
    EmuProcessTeardown(machine, process);
}

// Steps 5-7 of the core: the process, its first thread and the handles.
NTSTATUS Start(CpuContext* context, const ApiCreateProcessRequest& request, const char* image,
               ApiProcessInformation* out, EmuProcess** made) {
    EmuMachine* machine = ApiCallerMachine(context);
    EmuProcess* caller = ApiCallerProcess(context);
    ProcessCreateRecord record = {};
    record.imagePath = image;
    record.commandLine = request.commandLine ? request.commandLine : request.name;
    record.currentDirectory = request.currentDirectory && request.currentDirectory[0]
                                  ? request.currentDirectory
                                  : caller->currentDirectory;
    record.creator = caller;
    record.creatorThread = ApiCallerThread(context);
    record.parentProcessId = caller->processId;
    record.priorityClass = EmuPriorityClassFromFlags(request.creationFlags);
    if (!record.priorityClass)
        record.priorityClass =
            caller->priorityClass == kPriorityClassIdle ? kPriorityClassIdle : kPriorityClassNormal;
    if (request.environment) {
        record.environment = request.environment;
        record.unicodeEnvironment = (request.creationFlags & kCreateUnicodeEnvironment) != 0;
    } else {
        record.environment = caller->environment;
        record.environmentSize = caller->environmentSize;
        record.unicodeEnvironment = 1;
    }
    record.inheritHandles = request.inheritHandles ? 1 : 0;
    EmuProcess* process = nullptr;
    uint64_t processHandle = 0;
    if (NTSTATUS status = EmuCreateProcess(machine, &record, &process, &processHandle))
        return status;
    ThreadCreateRecord threadRecord = {};
    threadRecord.process = process;
    threadRecord.startRoutine = process->modules->slots[0].entryPoint;
    threadRecord.suspendCount = (request.creationFlags & kCreateSuspended) ? 1 : 0;
    threadRecord.creatorProcess = caller;
    threadRecord.creatorThread = record.creatorThread;
    EmuThread* thread = nullptr;
    uint64_t threadHandle = 0;
    NTSTATUS status = EmuCreateThread(machine, &threadRecord, &thread);
    if (status == STATUS_SUCCESS) {
        ++thread->header.pointerCount;
        status = EmuHandleInsert(caller, &thread->header, kThreadAllAccess, 0, thread->threadId,
                                 &threadHandle);
        if (status)
            --thread->header.pointerCount;
    }
    if (status) {
        Discard(machine, caller, process, processHandle);
        return status;
    }
    AttachDebugger(context, process, request.creationFlags);
    *out = {processHandle, threadHandle, process->processId, thread->threadId};
    *made = process;
    return STATUS_SUCCESS;
}

// The guest's PROCESS_INFORMATION: handles of the caller's pointer width.
CpuStatus WriteInformation(CpuContext* context, uint64_t address, const ApiProcessInformation& info) {
    const uint32_t width = ApiPointerWidth(context);
    uint8_t bytes[kProcessInformation64] = {};
    std::memcpy(bytes, &info.process, width);
    std::memcpy(bytes + width, &info.thread, width);
    std::memcpy(bytes + 2 * width, &info.processId, 4);
    std::memcpy(bytes + 2 * width + 4, &info.threadId, 4);
    const CpuStatus status = context->write(
        context, address, ApiLongMode(context) ? kProcessInformation64 : kProcessInformation32, bytes);
    if (status)
        context->lastStatus = status;
    return status;
}

// The new process keeps its creator's STARTUPINFO for GetStartupInfo.
CpuStatus KeepStartupInfo(CpuContext* context, uint64_t address, EmuProcess* process) {
    const uint32_t size = ApiLongMode(context) ? kStartupInfo64 : kStartupInfo32;
    const CpuStatus status = context->read(context, address, size, process->startupInfo);
    if (status) {
        context->lastStatus = status;
        return status;
    }
    process->startupInfoSize = size;
    return 0;
}

// WinExec, LoadModule and ShellExecute: 42 or 2, and no handle left open.
uint64_t ExecResult(CpuContext* context, ApiCreateProcessRequest& request, ApiStatus* status,
                    ApiProcessInformation* kept = nullptr) {
    ApiProcessInformation info = {};
    request.startupInfo = kApiInternalStartup;
    *status = EmuCreateProcessApi(context, request, &info);
    if (*status || context->gpr[kCpuRax] == 0)
        return kExecFailure;
    if (info.process != kPretended.process) {
        EmuProcess* caller = ApiCallerProcess(context);
        if (kept)
            *kept = info;
        else
            EmuHandleClose(caller, info.process);
        EmuHandleClose(caller, info.thread);
    }
    return kExecSuccess;
}

}  // namespace

ApiStatus EmuCreateProcessArgs(CpuContext* context, const uint64_t* args, GuestStringMode mode,
                               uint16_t trace) {
    // lpApplicationName, lpCommandLine, lpProcessAttributes, lpThreadAttributes,
    // bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory,
    // lpStartupInfo, lpProcessInformation.
    if (!args[8])
        return NullFault(context, kEmuFaultRead);
    if ((!args[0] && !args[1]) || !args[9]) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    char name[kNameLimit + 1];
    char commandLine[kCommandLineLimit];
    char directory[kNameLimit + 1];
    if (CpuStatus status = ReadText(context, mode, args[0], name, sizeof name))
        return status;
    if (CpuStatus status = ReadText(context, mode, args[1], commandLine, sizeof commandLine))
        return status;
    if (CpuStatus status = ReadText(context, mode, args[7], directory, sizeof directory))
        return status;
    ApiCreateProcessRequest request = {};
    request.name = args[0] ? name : nullptr;
    request.commandLine = args[1] ? commandLine : nullptr;
    request.inheritHandles = static_cast<uint32_t>(args[4]);
    request.creationFlags = static_cast<uint32_t>(args[5]);
    request.environment = args[6];
    request.currentDirectory = args[7] ? directory : nullptr;
    request.startupInfo = args[8];
    request.processInformation = args[9];
    request.trace = trace;
    return EmuCreateProcessApi(context, request, nullptr);
}

namespace {

ApiStatus ShellExecuteWorker(CpuContext* context, uint64_t file, uint64_t parameters,
                             uint64_t directory, GuestStringMode mode, uint64_t* result,
                             ApiProcessInformation* kept) {
    char name[kNameLimit + 1];
    char tail[kCommandLineLimit];
    char folder[kNameLimit + 1];
    if (CpuStatus status = ReadText(context, mode, file, name, sizeof name))
        return status;
    if (CpuStatus status = ReadText(context, mode, parameters, tail, sizeof tail))
        return status;
    if (CpuStatus status = ReadText(context, mode, directory, folder, sizeof folder))
        return status;
    char commandLine[kCommandLineLimit];
    PrefixName(name, tail, kPrefixName | kPrefixQuoted, commandLine);
    ApiCreateProcessRequest request = {};
    request.name = name;
    request.commandLine = commandLine;
    request.currentDirectory = folder[0] ? folder : nullptr;
    request.trace = kApiTraceShell32_ShellExecuteA;
    ApiStatus status = 0;
    *result = ExecResult(context, request, &status, kept);
    return status;
}

constexpr uint32_t kSeeMaskNoCloseProcess = 0x40;

ApiStatus ShellExecuteEx(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    const uint64_t info = args[0];
    const bool wide = ApiLongMode(context);
    const ShellExecuteLayout& l = wide ? kShellExecute64 : kShellExecute32;
    uint8_t record[112] = {};
    if (CpuStatus status = context->read(context, info, 4, record))
        return ApiFault(context, status);
    uint32_t size = 0;
    std::memcpy(&size, record, 4);
    if (size != l.size) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    if (CpuStatus status = context->read(context, info, l.size, record))
        return ApiFault(context, status);
    const uint32_t width = ApiPointerWidth(context);
    auto pointer = [&](uint32_t at) {
        uint64_t value = 0;
        std::memcpy(&value, record + at, width);
        return value;
    };
    uint32_t mask = 0;
    std::memcpy(&mask, record + l.mask, 4);
    ApiProcessInformation kept = {};
    uint64_t result = 0;
    if (ApiStatus status = ShellExecuteWorker(context, pointer(l.file), pointer(l.parameters),
                                              pointer(l.directory), mode, &result, &kept))
        return status;
    uint64_t process = kept.process;
    if (process && !(mask & kSeeMaskNoCloseProcess)) {
        EmuHandleClose(ApiCallerProcess(context), process);
        process = 0;
    }
    std::memcpy(record + l.instance, &result, width);
    std::memcpy(record + l.process, &process, width);
    if (CpuStatus status = context->write(context, info, l.size, record))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = result == kExecSuccess ? 1 : 0;
    return 0;
}

ApiStatus ShellExecute(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    // hwnd, lpOperation, lpFile, lpParameters, lpDirectory, nShowCmd.
    uint64_t result = 0;
    if (ApiStatus status = ShellExecuteWorker(context, args[2], args[3], args[4], mode, &result,
                                              nullptr))
        return status;
    context->gpr[kCpuRax] = result;
    return 0;
}

}  // namespace

ApiStatus EmuCreateProcessApi(CpuContext* context, const ApiCreateProcessRequest& request,
                               ApiProcessInformation* internal) {
    EmuMachine* machine = ApiCallerMachine(context);
    EmuProcess* caller = ApiCallerProcess(context);
    if (machine->runMode & kRunTrace) {
        EmuTraceWord(context, request.trace);
        EmuTraceHashString(context, request.name);
        EmuTraceHashString(context, request.commandLine);
    }
    const bool guest = request.startupInfo != kApiInternalStartup;
    NTSTATUS status = STATUS_SUCCESS;
    if (machine->liveThreads >= machine->settings.threadLimit) {
        machine->limitReached = kEmuLimitThreads;
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (guest) {
        // Zeroed first, as Windows does, which also proves it writable.
        if (CpuStatus fault = WriteInformation(context, request.processInformation, {}))
            return fault;
    }
    char image[kVfsPathCapacity];
    char first[kImageNameLimit + 1] = {};
    if (!status)
        status = ResolveImage(caller, request.name ? request.name : request.commandLine, image, first);
    if (!status) {
        VfsNodeInfo node;
        status = EmuVfsQueryNode(caller, image, &node);
        if (!status && node.size < kMinimumImageSize)
            status = STATUS_INVALID_IMAGE_NOT_MZ;
    }
    ApiProcessInformation info = {};
    EmuProcess* process = nullptr;
    if (!status)
        status = Start(context, request, image, &info, &process);
    if (status && status != STATUS_NO_SUCH_FILE && IsBatchName(first))
        info = kPretended;
    else if (status) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = 0;
        return status == STATUS_INSUFFICIENT_RESOURCES ? kStopRequested : 0;
    }
    if (!guest) {
        *internal = info;
    } else {
        if (CpuStatus fault = WriteInformation(context, request.processInformation, info))
            return fault;
        if (process)
            if (CpuStatus fault = KeepStartupInfo(context, request.startupInfo, process))
                return fault;
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiCreateProcessA(CpuContext* context, const uint64_t* args) {
    return EmuCreateProcessArgs(context, args, kGuestString8, kApiTraceKernel32_CreateProcessA);
}

ApiStatus ApiCreateProcessW(CpuContext* context, const uint64_t* args) {
    return EmuCreateProcessArgs(context, args, kGuestString16To8, kApiTraceKernel32_CreateProcessA);
}

// The same after the leading token argument.
ApiStatus ApiCreateProcessInternalA(CpuContext* context, const uint64_t* args) {
    return EmuCreateProcessArgs(context, args + 1, kGuestString8, kApiTraceKernel32_CreateProcessA);
}

ApiStatus ApiCreateProcessInternalW(CpuContext* context, const uint64_t* args) {
    return EmuCreateProcessArgs(context, args + 1, kGuestString16To8, kApiTraceKernel32_CreateProcessA);
}

ApiStatus ApiWinExec(CpuContext* context, const uint64_t* args) {
    char commandLine[kCommandLineLimit];
    if (CpuStatus status = ReadText(context, kGuestString8, args[0], commandLine, sizeof commandLine))
        return status;
    ApiCreateProcessRequest request = {};
    request.commandLine = commandLine;
    request.trace = kApiTraceKernel32_WinExec;
    ApiStatus status = 0;
    context->gpr[kCpuRax] = ExecResult(context, request, &status);
    return status;
}

ApiStatus ApiLoadModule(CpuContext* context, const uint64_t* args) {
    // lpModuleName, LOADPARMS32 {lpEnvAddress, lpCmdLine, lpCmdShow, dwReserved}.
    char name[kNameLimit + 1];
    if (CpuStatus status = ReadText(context, kGuestString8, args[0], name, sizeof name))
        return status;
    char tail[256] = {};
    if (args[1]) {
        const uint32_t width = ApiPointerWidth(context);
        uint64_t tailAddress = 0;
        uint8_t length = 0;
        if (CpuStatus status = context->read(context, args[1] + width, width, &tailAddress))
            return ApiFault(context, status);
        if (tailAddress) {
            if (CpuStatus status = context->read(context, tailAddress, 1, &length))
                return ApiFault(context, status);
            if (CpuStatus status = ReadText(context, kGuestString8, tailAddress + 1, tail,
                                            static_cast<uint32_t>(length) + 1))
                return status;
        }
    }
    char commandLine[kCommandLineLimit];
    PrefixName(name, tail, kPrefixName, commandLine);
    ApiCreateProcessRequest request = {};
    request.name = name;
    request.commandLine = commandLine;
    request.trace = kApiTraceKernel32_LoadModule;
    ApiStatus status = 0;
    context->gpr[kCpuRax] = ExecResult(context, request, &status);
    return status;
}

ApiStatus ApiShellExecuteA(CpuContext* context, const uint64_t* args) {
    return ShellExecute(context, args, kGuestString8);
}

ApiStatus ApiShellExecuteW(CpuContext* context, const uint64_t* args) {
    return ShellExecute(context, args, kGuestString16To8);
}

ApiStatus ApiShellExecuteEx(CpuContext* context, const uint64_t* args) {
    return ShellExecuteEx(context, args, kGuestString8);
}

ApiStatus ApiShellExecuteExW(CpuContext* context, const uint64_t* args) {
    return ShellExecuteEx(context, args, kGuestString16To8);
}

ApiStatus ApiStartService(CpuContext* context, const uint64_t* args) {
    // hService (the guest's 28-byte handle block), dwNumServiceArgs, lpServiceArgVectors.
    uint8_t block[kSvcHandleBlockSize];
    if (CpuStatus status = context->read(context, args[0], kSvcHandleBlockSize, block))
        return ApiFault(context, status);
    uint32_t id = 0;
    uint32_t access = 0;
    std::memcpy(&id, block, 4);
    std::memcpy(&access, block + 4, 4);
    SvcRecord* record = EmuSvcFindId(ApiCallerMachine(context), id);
    uint32_t error = 0;
    if (!record || id == kSvcManagerId)
        error = kErrorServiceDoesNotExist;
    else if (!(access & kServiceStartRights))
        error = kErrorAccessDenied;
    else if (record->start == kServiceDisabled)
        error = kErrorServiceDisabled;
    else if (record->state == kServiceRunning || record->state == kServiceStartPending)
        error = kErrorServiceAlreadyRunning;
    if (error) {
        ApiStoreLastError(context, error);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    if (record->type & kServiceOwnProcess) {
        ApiCreateProcessRequest request = {};
        request.commandLine = record->imagePath;
        request.startupInfo = kApiInternalStartup;
        request.trace = kApiTraceAdvapi32_StartServiceA;
        ApiProcessInformation info = {};
        if (ApiStatus status = EmuCreateProcessApi(context, request, &info);
            status || context->gpr[kCpuRax] == 0)
            return status;
        EmuProcess* caller = ApiCallerProcess(context);
        if (info.process != kPretended.process) {
            EmuObject* object = nullptr;
            if (EmuHandleResolve(caller, info.process, kEmuTypeProcess, 0, &object) == STATUS_SUCCESS)
                reinterpret_cast<EmuProcess*>(object)->serviceId = id;
            EmuHandleClose(caller, info.process);
            EmuHandleClose(caller, info.thread);
        }
    }
    record->state = kServiceRunning;
    context->gpr[kCpuRax] = 1;
    return 0;
}
