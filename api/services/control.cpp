// The service control manager of advapi32 over the machine's service
// records: handles as guest blocks in the caller's default heap, services
// created, opened, changed, stopped, deleted and listed, and a service
// process's dispatcher and status reports, which call its guest code.
#include <cstring>

#include "api/api_ids.h"
#include "api/errors.h"
#include "api/guest.h"
#include "api/services/records.h"
#include "api/tables.h"
#include "machine/dispatch.h"
#include "machine/heap.h"
#include "machine/host.h"
#include "machine/services.h"
#include "machine/vm.h"
#include "native/crt.h"

using namespace apiservices;

namespace {

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorNoAccess = 998;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorInvalidLevel = 124;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorInvalidAddress = 487;
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
constexpr uint32_t kErrorServiceExists = 1073;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr NTSTATUS STATUS_INSUFF_SERVER_RESOURCES = NtStatus(0xC0000205);
constexpr ApiStatus kStopForHost = 48;
constexpr ApiStatus kStopNoMemory = 53;

constexpr uint32_t kAccessChangeConfig = 0x2;  // also SC_MANAGER_CREATE_SERVICE
constexpr uint32_t kAccessStop = 0x20;
constexpr uint32_t kAccessPauseContinue = 0x40;
constexpr uint32_t kAcceptPauseContinue = 0x2;
constexpr uint32_t kServicePaused = 7;
constexpr uint32_t kServiceDisabled = 4;
constexpr uint32_t kServiceNoChange = 0xFFFFFFFF;
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kCreatedControls = 0x11F;
constexpr uint32_t kKnownControls = 7;
constexpr uint32_t kShareProcess = 0x20;
constexpr uint32_t kEnumTypeMask = 0x13F;

constexpr uint32_t kNameLimit = 256;
constexpr uint32_t kOpenNameLimit = 254;
constexpr uint32_t kChangeDisplayLimit = 255;

constexpr uint64_t kBehaviourServiceControl = 1ull << 62;
constexpr uint64_t kBehaviourAlertFloor = 1ull << 60;

constexpr uint32_t kHandleTag[4] = {0x76AB0150, 0x4767D7B8, 0x23E1D6AE, 0xEEA8C6AA};

ApiStatus Fail(CpuContext* context, uint32_t error) {
    context->gpr[kCpuRax] = 0;
    ApiStoreLastError(context, error);
    return 0;
}

ApiStatus FailStatus(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = 0;
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

GuestStringMode Mode(bool wide) {
    return wide ? kGuestString16To8 : kGuestString8;
}

// At most `limit` characters of a guest string, terminated.
CpuStatus ReadName(CpuContext* context, bool wide, uint64_t address, uint32_t limit, char* out) {
    uint32_t stored = 0;
    out[0] = 0;
    return EmuReadGuestString(context, Mode(wide), address, limit + 1, out, &stored);
}

struct Block {
    uint32_t id;
    uint32_t access;
};

CpuStatus ReadBlock(CpuContext* context, uint64_t handle, Block* block) {
    *block = {};
    uint32_t words[2] = {};
    const CpuStatus status =
        context->read(context, ApiSignExtended(context, handle), sizeof words, words);
    if (status == 0)
        *block = {words[0], words[1]};
    return status;
}

// The service record of a handle block: none for the manager's.
SvcRecord* ServiceOf(CpuContext* context, const Block& block) {
    if (block.id == kSvcManagerId)
        return nullptr;
    return EmuSvcFindId(ApiCallerMachine(context), block.id);
}

SvcRecord* ServiceOfProcess(CpuContext* context) {
    const uint32_t id = ApiCallerProcess(context)->serviceId;
    return id ? EmuSvcFindId(ApiCallerMachine(context), id) : nullptr;
}

// The rows whose stub's tail takes their answer back from below the frame
// (x86 `pop eax`, x64 `mov rax, [rsp + 0x70]`) keep it there on every path
// that calls no guest code.
ApiStatus KeepAnswer(CpuContext* context) {
    uint64_t rax = context->gpr[kCpuRax];
    if (ApiLongMode(context))
        return context->write(context, context->gpr[kCpuRsp] + 0x70, 8, &rax);
    const uint64_t stack = static_cast<uint32_t>(context->gpr[kCpuRsp] - 4);
    if (CpuStatus status = context->write(context, stack, 4, &rax))
        return status;
    context->gpr[kCpuRsp] = stack;
    return 0;
}

ApiStatus KeepFailure(CpuContext* context, uint32_t error) {
    Fail(context, error);
    return KeepAnswer(context);
}

// The stub's own frame carries the call; RAX 1 is taken back on its return.
ApiStatus CallFromStub(CpuContext* context, const uint64_t* record, uint32_t count) {
    context->gpr[kCpuRax] = 1;
    if (EmuPushGuestCall(context, record, count, kGuestCallSaveRax | kGuestCallStubFrame))
        return KeepAnswer(context);
    return 0;
}

void PutWord(uint8_t* out, uint32_t at, uint32_t value) {
    std::memcpy(out + at, &value, 4);
}

}  // namespace

uint64_t ApiWriteServiceHandle(CpuContext* context, SvcRecord* record, uint32_t access) {
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t address = EmuHeapAlloc(process, process->defaultHeap, kSvcHandleBlockSize, 0);
    if (!address)
        return 0;
    uint8_t block[kSvcHandleBlockSize] = {};
    PutWord(block, 0, record->id);
    PutWord(block, 4, access);
    std::memcpy(block + 12, kHandleTag, sizeof kHandleTag);
    if (context->write(context, address, sizeof block, block)) {
        EmuHeapFree(process, process->defaultHeap, address);
        return 0;
    }
    ++record->openCount;
    return address;
}

namespace {

ApiStatus Opened(CpuContext* context, SvcRecord* record, uint32_t access) {
    const uint64_t handle = ApiWriteServiceHandle(context, record, access);
    if (!handle)
        return FailStatus(context, STATUS_INSUFFICIENT_RESOURCES);
    context->gpr[kCpuRax] = handle;
    return 0;
}

ApiStatus CreateService(CpuContext* context, const uint64_t* args, bool wide) {
    // hSCManager, lpServiceName, lpDisplayName, dwDesiredAccess,
    // dwServiceType, dwStartType, dwErrorControl, lpBinaryPathName.
    if (!args[1] || !args[7])
        return Fail(context, kErrorInvalidAddress);
    EmuMachine* machine = ApiCallerMachine(context);
    Block block;
    if (ReadBlock(context, args[0], &block) || block.id != kSvcManagerId ||
        !EmuSvcFindId(machine, kSvcManagerId))
        return FailStatus(context, STATUS_INVALID_HANDLE);
    if (!(block.access & kAccessChangeConfig))
        return Fail(context, kErrorAccessDenied);
    char name[kNameLimit + 1];
    if (CpuStatus status = ReadName(context, wide, args[1], kNameLimit, name))
        return ApiFault(context, status);
    if (!name[0])
        return Fail(context, kErrorInvalidName);
    if (EmuSvcFind(machine, name) || EmuSvcIsKnownName(name))
        return Fail(context, kErrorServiceExists);
    char display[kNameLimit + 1];
    char path[kSvcImagePathLimit + 1];
    if (!args[2])
        std::memcpy(display, name, sizeof name);
    else if (CpuStatus status = ReadName(context, wide, args[2], kNameLimit, display))
        return ApiFault(context, status);
    if (CpuStatus status = ReadName(context, wide, args[7], kSvcImagePathLimit, path))
        return ApiFault(context, status);
    if (machine->runMode & kRunTrace) {
        EmuTraceWord(context, kApiTraceAdvapi32_CreateServiceA);
        EmuTraceHashString(context, name);
        EmuTraceHashString(context, display);
        EmuTraceHashString(context, path);
    }
    SvcRecord* record = EmuSvcCreate(machine, name, display, path, kCreatedControls,
                                     static_cast<uint32_t>(args[4]), static_cast<uint32_t>(args[5]),
                                     kServiceStopped, static_cast<uint32_t>(args[6]), true);
    if (!record)
        return FailStatus(context, STATUS_INSUFFICIENT_RESOURCES);
    return Opened(context, record, static_cast<uint32_t>(args[3]));
}

ApiStatus OpenService(CpuContext* context, const uint64_t* args, bool wide) {
    // hSCManager, lpServiceName, dwDesiredAccess.
    if (!args[1]) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_ACCESS_VIOLATION));
        return Fail(context, kErrorNoAccess);
    }
    char name[kOpenNameLimit + 1];
    if (CpuStatus status = ReadName(context, wide, args[1], kOpenNameLimit, name))
        return ApiFault(context, status);
    if (!name[0])
        return FailStatus(context, STATUS_INVALID_PARAMETER);
    EmuMachine* machine = ApiCallerMachine(context);
    const bool known = EmuSvcIsKnownName(name);
    SvcRecord* record = EmuSvcFind(machine, name);
    if (record) {
        record->known = known;
    } else if (known) {
        // Security products always appear installed and running.
        record = EmuSvcCreate(machine, name, name, name, kKnownControls, kShareProcess, 1,
                              kServiceRunning, 0, true);
        if (!record)
            return FailStatus(context, STATUS_INSUFFICIENT_RESOURCES);
        record->known = 1;
    } else {
        return Fail(context, kErrorServiceDoesNotExist);
    }
    return Opened(context, record, static_cast<uint32_t>(args[2]));
}

// QUERY_SERVICE_CONFIG: the fixed part, then the path and the display name.
ApiStatus QueryServiceConfig(CpuContext* context, const uint64_t* args, bool wide) {
    // hService, lpServiceConfig, cbBufSize, pcbBytesNeeded.
    Block block;
    if (CpuStatus status = ReadBlock(context, args[0], &block))
        return ApiFault(context, status);
    const SvcRecord* record = ServiceOf(context, block);
    if (!record)
        return Fail(context, kErrorServiceDoesNotExist);
    const bool x64 = ApiLongMode(context);
    const QueryConfigLayout& layout = x64 ? kQueryConfig64 : kQueryConfig32;
    const uint32_t fixed = layout.size;
    const uint32_t unit = wide ? 2 : 1;
    const uint32_t pathLength = static_cast<uint32_t>(std::strlen(record->imagePath)) + 1;
    const uint32_t displayLength = static_cast<uint32_t>(std::strlen(record->displayName)) + 1;
    const uint32_t size = fixed + unit * (pathLength + displayLength);
    if (static_cast<uint32_t>(args[2]) < size) {
        const uint32_t needed = size;
        if (CpuStatus status = context->write(context, args[3], 4, const_cast<uint32_t*>(&needed)))
            return ApiFault(context, status);
        return Fail(context, kErrorInsufficientBuffer);
    }
    auto* image = static_cast<uint8_t*>(CrtHeapAlloc(size));
    if (!image)
        return FailStatus(context, STATUS_INSUFF_SERVER_RESOURCES);
    std::memset(image, 0, size);
    const uint64_t base = args[1];
    const uint64_t path = base + fixed;
    const uint64_t display = path + unit * pathLength;
    PutWord(image, kQueryConfigServiceType, record->type);
    PutWord(image, kQueryConfigStartType, record->start);
    const uint32_t width = x64 ? 8 : 4;
    std::memcpy(image + layout.binaryPathName, &path, width);
    std::memcpy(image + layout.displayName, &display, width);
    uint8_t* text = image + fixed;
    for (const char* source : {record->imagePath, record->displayName}) {
        for (const char* c = source;; ++c) {
            *text = static_cast<uint8_t>(*c);
            text += unit;
            if (!*c)
                break;
        }
    }
    const CpuStatus status = context->write(context, base, size, image);
    CrtHeapFree(image);
    if (status)
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ChangeServiceConfig(CpuContext* context, const uint64_t* args, bool wide) {
    // hService, dwServiceType, dwStartType, dwErrorControl, lpBinaryPathName,
    // lpLoadOrderGroup, lpdwTagId, lpDependencies, lpServiceStartName,
    // lpPassword, lpDisplayName.
    Block block;
    if (CpuStatus status = ReadBlock(context, args[0], &block))
        return ApiFault(context, status);
    SvcRecord* record = ServiceOf(context, block);
    if (!record)
        return Fail(context, kErrorServiceDoesNotExist);
    if (!(block.access & kAccessChangeConfig))
        return Fail(context, kErrorAccessDenied);
    char path[kSvcImagePathLimit + 1] = {};
    char display[kChangeDisplayLimit + 1] = {};
    if (args[4])
        if (CpuStatus status = ReadName(context, wide, args[4], kSvcImagePathLimit, path))
            return ApiFault(context, status);
    if (args[10])
        if (CpuStatus status = ReadName(context, wide, args[10], kChangeDisplayLimit, display))
            return ApiFault(context, status);
    if (path[0] || display[0]) {
        // In the old record's place, with its id and open count: open
        // handles stay valid. Without memory nothing changes.
        record = EmuSvcReplace(ApiCallerMachine(context), record, display[0] ? display : nullptr,
                               path[0] ? path : nullptr);
        if (!record)
            return FailStatus(context, STATUS_INSUFFICIENT_RESOURCES);
    }
    uint32_t* fields[3] = {&record->type, &record->start, &record->errorControl};
    for (uint32_t i = 0; i < 3; ++i)
        if (static_cast<uint32_t>(args[1 + i]) != kServiceNoChange)
            *fields[i] = static_cast<uint32_t>(args[1 + i]);
    if (NTSTATUS status = EmuSvcWriteRegistry(ApiCallerMachine(context), record))
        return FailStatus(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus RegisterHandler(CpuContext* context, uint64_t handler, uint64_t handlerContext, bool ex) {
    SvcRecord* record = ServiceOfProcess(context);
    if (!record)
        return Fail(context, kErrorServiceDoesNotExist);
    record->controlHandler = handler;
    record->handlerContext = handlerContext;
    record->exHandler = ex;
    context->gpr[kCpuRax] = record->id;
    return 0;
}

// Appends the records taken to lpServices: the fixed entries first, then
// each record's two strings.
ApiStatus WriteEnumeration(CpuContext* context, SvcRecord* const* taken, uint32_t count,
                           uint32_t entrySize, uint32_t stringBytes, uint32_t flags,
                           uint64_t address) {
    const uint32_t fixed = count * entrySize;
    const uint32_t size = fixed + stringBytes;
    auto* image = static_cast<uint8_t*>(CrtHeapAlloc(size));
    if (!image)
        return kStopNoMemory;
    std::memset(image, 0, size);
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i)
        used += EmuSvcWriteEnumStatus(context, taken[i], image + i * entrySize, entrySize,
                                      image + fixed + used, stringBytes - used,
                                      address + fixed + used, flags);
    const CpuStatus status = context->write(context, address, size, image);
    CrtHeapFree(image);
    return status ? ApiFault(context, status) : 0;
}

struct EnumRequest {
    uint32_t type;
    uint32_t state;
    uint64_t services;
    uint32_t bufferSize;
    uint64_t bytesNeeded;
    uint64_t returned;
    uint64_t resume;
    bool wide;
    bool process;
};

ApiStatus EnumServices(CpuContext* context, const EnumRequest& request) {
    if ((request.type & ~kEnumTypeMask) || request.state > 3)
        return Fail(context, kErrorInvalidParameter);
    // SERVICE_ACTIVE lists the stopped services too; the state is matched as
    // a number, so SERVICE_INACTIVE takes every odd state.
    const uint32_t mask = request.state == 2 ? 1 : (request.state ? 7 : 0);
    EmuMachine* machine = ApiCallerMachine(context);
    SvcRecord* head = machine->services;
    uint32_t skip = 0;
    if (request.resume)
        if (CpuStatus status = context->read(context, request.resume, 4, &skip))
            return ApiFault(context, status);
    SvcRecord* record = head ? head->next : nullptr;
    uint32_t position = 0;
    for (; position < skip && record && record != head; ++position)
        record = record->next;
    if (!record || record == head) {
        if (skip) {
            const uint32_t zero = 0;
            if (CpuStatus status =
                    context->write(context, request.bytesNeeded, 4, const_cast<uint32_t*>(&zero)))
                return ApiFault(context, status);
            if (CpuStatus status =
                    context->write(context, request.returned, 4, const_cast<uint32_t*>(&zero)))
                return ApiFault(context, status);
            context->gpr[kCpuRax] = 1;
            return 0;
        }
        record = head;  // nothing to walk
    }
    const bool x64 = ApiLongMode(context);
    const uint32_t entrySize = request.process
                                   ? (x64 ? kSvcEnumProcessEntry64 : kSvcEnumProcessEntry32)
                                   : (x64 ? kSvcEnumEntry64 : kSvcEnumEntry32);
    const uint32_t unit = request.wide ? 2 : 1;
    uint32_t matched = 0;
    uint32_t count = 0;
    uint32_t used = 0;
    uint32_t stringBytes = 0;
    uint32_t missing = 0;
    uint32_t resumeAt = 0;
    bool left = false;
    for (SvcRecord* r = record; head && r != head; r = r->next)
        if ((r->type & request.type) && (r->state & mask))
            ++matched;
    SvcRecord** taken = nullptr;
    if (matched) {
        taken = static_cast<SvcRecord**>(CrtHeapAlloc(matched * sizeof(SvcRecord*)));
        if (!taken)
            return kStopNoMemory;
    }
    position = skip;
    for (SvcRecord* r = record; head && r != head; r = r->next, ++position) {
        if (!(r->type & request.type) || !(r->state & mask))
            continue;
        const uint32_t strings =
            unit * static_cast<uint32_t>(std::strlen(r->name) + std::strlen(r->displayName) + 2);
        const uint64_t size = static_cast<uint64_t>(entrySize) + strings;
        if (used + size <= request.bufferSize) {
            taken[count++] = r;
            used += static_cast<uint32_t>(size);
            stringBytes += strings;
        } else {
            // The next call starts at the first record not taken: a smaller
            // one taken after it comes again, none is lost.
            if (!left)
                resumeAt = position;
            left = true;
            missing += static_cast<uint32_t>(size);
        }
    }
    ApiStatus status = 0;
    if (count) {
        const uint32_t flags = unit | (request.process ? kSvcEnumProcess : 0);
        status = WriteEnumeration(context, taken, count, entrySize, stringBytes, flags,
                                  request.services);
        if (!status)
            status = context->write(context, request.returned, 4, &count);
    }
    CrtHeapFree(taken);
    if (status)
        return status == kStopNoMemory ? status : ApiFault(context, status);
    if (!left) {
        context->gpr[kCpuRax] = 1;
        return 0;
    }
    if (!count) {
        const uint32_t zero = 0;
        if (CpuStatus fault =
                context->write(context, request.returned, 4, const_cast<uint32_t*>(&zero)))
            return ApiFault(context, fault);
    }
    if (CpuStatus fault = context->write(context, request.bytesNeeded, 4, &missing))
        return ApiFault(context, fault);
    if (request.resume)
        if (CpuStatus fault = context->write(context, request.resume, 4, &resumeAt))
            return ApiFault(context, fault);
    return Fail(context, kErrorMoreData);
}

EnumRequest PlainEnum(const uint64_t* args, bool wide) {
    // hSCManager, dwServiceType, dwServiceState, lpServices, cbBufSize,
    // pcbBytesNeeded, lpServicesReturned, lpResumeHandle.
    return {static_cast<uint32_t>(args[1]),
            static_cast<uint32_t>(args[2]),
            args[3],
            static_cast<uint32_t>(args[4]),
            args[5],
            args[6],
            args[7],
            wide,
            false};
}

ApiStatus ProcessEnum(CpuContext* context, const uint64_t* args, bool wide) {
    // hSCManager, InfoLevel, dwServiceType, dwServiceState, lpServices,
    // cbBufSize, pcbBytesNeeded, lpServicesReturned, lpResumeHandle, pszGroupName.
    if (static_cast<uint32_t>(args[1]) != 0)
        return Fail(context, kErrorInvalidLevel);
    return EnumServices(context,
                        {static_cast<uint32_t>(args[2]), static_cast<uint32_t>(args[3]), args[4],
                         static_cast<uint32_t>(args[5]), args[6], args[7], args[8], wide, true});
}

}  // namespace

ApiStatus ApiOpenSCManager(CpuContext* context, const uint64_t* args) {
    // lpMachineName, lpDatabaseName, dwDesiredAccess.
    SvcRecord* manager = EmuSvcFindId(ApiCallerMachine(context), kSvcManagerId);
    if (!manager)
        return Fail(context, kErrorServiceDoesNotExist);
    return Opened(context, manager, static_cast<uint32_t>(args[2]));
}

ApiStatus ApiCreateServiceA(CpuContext* context, const uint64_t* args) {
    return CreateService(context, args, false);
}

ApiStatus ApiCreateServiceW(CpuContext* context, const uint64_t* args) {
    return CreateService(context, args, true);
}

ApiStatus ApiOpenServiceA(CpuContext* context, const uint64_t* args) {
    return OpenService(context, args, false);
}

ApiStatus ApiOpenServiceW(CpuContext* context, const uint64_t* args) {
    return OpenService(context, args, true);
}

ApiStatus ApiQueryServiceConfigA(CpuContext* context, const uint64_t* args) {
    return QueryServiceConfig(context, args, false);
}

ApiStatus ApiQueryServiceConfigW(CpuContext* context, const uint64_t* args) {
    return QueryServiceConfig(context, args, true);
}

ApiStatus ApiChangeServiceConfigA(CpuContext* context, const uint64_t* args) {
    return ChangeServiceConfig(context, args, false);
}

ApiStatus ApiChangeServiceConfigW(CpuContext* context, const uint64_t* args) {
    return ChangeServiceConfig(context, args, true);
}

ApiStatus ApiChangeServiceConfig2(CpuContext* context, const uint64_t* args) {
    // hService, dwInfoLevel, lpInfo.
    Block block;
    if (CpuStatus status = ReadBlock(context, args[0], &block))
        return ApiFault(context, status);
    if (!ServiceOf(context, block))
        return Fail(context, kErrorServiceDoesNotExist);
    if (!(block.access & kAccessChangeConfig))
        return Fail(context, kErrorAccessDenied);
    // SERVICE_CONFIG_DESCRIPTION and SERVICE_CONFIG_FAILURE_ACTIONS are
    // accepted and not kept.
    const uint32_t level = static_cast<uint32_t>(args[1]);
    if (level != 1 && level != 2)
        return Fail(context, kErrorInvalidLevel);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiStartServiceCtrlDispatcher(CpuContext* context, const uint64_t* args) {
    // lpServiceStartTable.
    if (!ApiCallerProcess(context)->serviceId)
        return KeepFailure(context, kErrorFailedServiceControllerConnect);
    SvcRecord* record = ServiceOfProcess(context);
    if (!record)
        return KeepFailure(context, kErrorServiceDoesNotExist);
    context->gpr[kCpuRax] = 1;
    if (record->dispatcherStarted)
        return KeepAnswer(context);
    // SERVICE_TABLE_ENTRY {lpServiceName, lpServiceProc}: only the first
    // entry's ServiceMain runs, with (0, NULL), and returns to our caller.
    const uint32_t width = ApiPointerWidth(context);
    uint64_t main = 0;
    if (CpuStatus status = context->read(context, args[0] + width, width, &main))
        return ApiFault(context, status);
    record->dispatcherStarted = 1;
    const uint64_t call[3] = {main, 0, 0};
    return CallFromStub(context, call, 2);
}

ApiStatus ApiRegisterServiceCtrlHandler(CpuContext* context, const uint64_t* args) {
    // lpServiceName, lpHandlerProc.
    return RegisterHandler(context, args[1], 0, false);
}

ApiStatus ApiRegisterServiceCtrlHandlerEx(CpuContext* context, const uint64_t* args) {
    // lpServiceName, lpHandlerProc, lpContext.
    return RegisterHandler(context, args[1], args[2], true);
}

ApiStatus ApiSetServiceStatus(CpuContext* context, const uint64_t* args) {
    // hServiceStatus, lpServiceStatus.
    SvcRecord* record = ServiceOfProcess(context);
    if (!record)
        return KeepFailure(context, kErrorServiceDoesNotExist);
    if (ApiSignExtended(context, args[0]) != record->id)
        return KeepFailure(context, kErrorInvalidHandle);
    if (!record->controlHandler)
        return KeepFailure(context, kErrorInvalidData);
    uint32_t status[kServiceStatusSize / 4];
    if (CpuStatus fault = context->read(context, args[1], sizeof status, status))
        return ApiFault(context, fault);
    const uint32_t state = status[kServiceStatusCurrentState / 4];
    if (state < 1 || state > 7)
        return KeepFailure(context, kErrorInvalidData);
    record->controlsAccepted = status[kServiceStatusControlsAccepted / 4];
    context->gpr[kCpuRax] = 1;
    if (state == record->state)
        return KeepAnswer(context);
    record->state = state;
    if (record->exHandler) {
        const uint64_t call[5] = {record->controlHandler, state, 0, 0, record->handlerContext};
        return CallFromStub(context, call, 4);
    }
    const uint64_t call[2] = {record->controlHandler, state};
    return CallFromStub(context, call, 1);
}

ApiStatus ApiControlService(CpuContext* context, const uint64_t* args) {
    // hService, dwControl, lpServiceStatus.
    if (!args[2])
        return Fail(context, kErrorInvalidAddress);
    Block block;
    if (ReadBlock(context, args[0], &block))
        return Fail(context, kErrorInvalidHandle);
    SvcRecord* record = ServiceOf(context, block);
    if (!record)
        return Fail(context, kErrorServiceDoesNotExist);
    if (record->start == kServiceDisabled)
        return Fail(context, kErrorServiceDisabled);
    const uint32_t control = static_cast<uint32_t>(args[1]);
    bool alert = false;
    uint32_t state = record->state;
    if (control == kControlStop) {
        if (record->known) {
            // The first request on a security product is noted; a later one
            // raises the alert.
            EmuMachine* machine = ApiCallerMachine(context);
            uint64_t& noted = machine->behaviourFlags[1];
            const bool before = noted & (kBehaviourServiceControl | kEmuBehaviourEndedEarly);
            noted |= kBehaviourServiceControl;
            if (before) {
                machine->behaviourFlags[0] |= noted;
                if (machine->behaviourFlags[0] >= kBehaviourAlertFloor) {
                    EmuQueueBehaviourAlert(context);
                    alert = true;
                }
            }
        }
        uint32_t error = 0;
        if (!(block.access & kAccessStop))
            error = kErrorAccessDenied;
        else if (!(record->controlsAccepted & kServiceAcceptStop))
            error = kErrorInvalidServiceControl;
        else if (record->state != kServiceRunning)
            error = kErrorServiceNotActive;
        if (error) {
            Fail(context, error);
            return alert ? kStopForHost : 0;
        }
        state = kServiceStopped;
    } else if (control == kControlPause || control == kControlContinue) {
        if (!(block.access & kAccessPauseContinue))
            return Fail(context, kErrorAccessDenied);
        if (!(record->controlsAccepted & kAcceptPauseContinue))
            return Fail(context, kErrorInvalidServiceControl);
        const uint32_t from = control == kControlPause ? kServiceRunning : kServicePaused;
        if (record->state != from)
            return Fail(context, kErrorServiceNotActive);
        state = control == kControlPause ? kServicePaused : kServiceRunning;
    } else {
        return Fail(context, kErrorInvalidServiceControl);
    }
    record->state = state;
    const uint32_t status[kServiceStatusSize / 4] = {record->type, state, record->controlsAccepted};
    context->gpr[kCpuRax] = 1;
    const CpuStatus write =
        context->write(context, args[2], sizeof status, const_cast<uint32_t*>(status));
    if (alert)
        return kStopForHost;
    return write ? ApiFault(context, write) : 0;
}

ApiStatus ApiDeleteService(CpuContext* context, const uint64_t* args) {
    // hService.
    if (!args[0])
        return Fail(context, kErrorInvalidHandle);
    Block block;
    if (CpuStatus status = ReadBlock(context, args[0], &block))
        return ApiFault(context, status);
    SvcRecord* record = ServiceOf(context, block);
    if (!record)
        return Fail(context, kErrorServiceDoesNotExist);
    if (record->state == kServiceStopped)
        record->deletePending = 1;
    else
        record->state = kServiceStopPending;
    EmuSvcDeleteRegistry(ApiCallerMachine(context), record);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiEnumServicesStatusA(CpuContext* context, const uint64_t* args) {
    return EnumServices(context, PlainEnum(args, false));
}

ApiStatus ApiEnumServicesStatusW(CpuContext* context, const uint64_t* args) {
    return EnumServices(context, PlainEnum(args, true));
}

ApiStatus ApiEnumServicesStatusExA(CpuContext* context, const uint64_t* args) {
    return ProcessEnum(context, args, false);
}

ApiStatus ApiEnumServicesStatusExW(CpuContext* context, const uint64_t* args) {
    return ProcessEnum(context, args, true);
}

ApiStatus ApiCloseServiceHandle(CpuContext* context, const uint64_t* args) {
    // hSCObject.
    if (!args[0])
        return Fail(context, kErrorInvalidHandle);
    // A block that cannot be read is a fault raised in the guest.
    Block block;
    if (CpuStatus fault = ReadBlock(context, args[0], &block))
        return ApiFault(context, fault);
    if (NTSTATUS status = EmuSvcCloseHandle(context, ApiSignExtended(context, args[0])))
        return FailStatus(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}
