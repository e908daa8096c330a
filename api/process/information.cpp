// Process information and priorities: NtQueryInformationProcess,
// NtSetInformationProcess, IsWow64Process, GetPriorityClass and
// SetPriorityClass.
#include <cstring>
#include <iterator>

#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/process/layouts.h"
#include "api/tables.h"
#include "api/threads.h"
#include "machine/exceptions.h"
#include "machine/objects.h"
#include "machine/threads.h"

namespace {

constexpr uint32_t kProcessBasicInformation = 0;
constexpr uint32_t kProcessBasePriority = 5;
constexpr uint32_t kProcessDebugPort = 7;
constexpr uint32_t kProcessDefaultHardErrorMode = 12;
constexpr uint32_t kProcessPriorityClass = 18;
constexpr uint32_t kProcessSessionInformation = 24;
constexpr uint32_t kProcessDebugObjectHandle = 30;
constexpr uint32_t kProcessDebugFlags = 31;
constexpr uint32_t kInfoClassCount = 38;

constexpr uint32_t kSeIncreaseBasePriorityPrivilege = 14;
constexpr uint32_t kSystemProcessId = 4;
constexpr uint32_t kErrorInvalidParameter = 87;

constexpr uint8_t kClassHigh = 3;
constexpr uint8_t kClassRealtime = 4;
constexpr uint8_t kClassAboveNormal = 6;

// The class flags of codes 1-6.
constexpr uint32_t kClassFlags[] = {0, 0x40, 0x20, 0x80, 0x100, 0x4000, 0x8000};

void SetRax(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
}

bool MayRaisePriority(CpuContext* context) {
    return EmuTokenHasPrivilege(context, kSeIncreaseBasePriorityPrivilege, kPrivilegeEnabled);
}

// A query's answer as the guest receives it.
struct Answer {
    uint8_t bytes[sizeof(GuestProcessBasicInformation64)];
    uint32_t size;

    void Value(uint64_t value, uint32_t width) {
        std::memcpy(bytes, &value, width);
        size = width;
    }
    template <typename Layout>
    void Record(const Layout& record) {
        std::memcpy(bytes, &record, sizeof record);
        size = sizeof record;
    }
};

template <typename Pointer>
GuestProcessBasicInformation<Pointer> BasicInformation(const EmuProcess* process, uint64_t peb) {
    return {
        static_cast<Pointer>(process->exitStatus), static_cast<Pointer>(peb),
        static_cast<Pointer>(process->affinity),   process->basePriority,
        static_cast<Pointer>(process->processId),  static_cast<Pointer>(process->parentProcessId)};
}

NTSTATUS Query(CpuContext* context, const EmuProcess* process, uint32_t recordedId,
               uint32_t infoClass, Answer* answer) {
    const uint32_t pointer = ApiPointerWidth(context);
    const EmuThread* debugger = process->debugPort;
    switch (infoClass) {
        case kProcessBasicInformation: {
            const uint64_t peb = recordedId == kSystemProcessId ? 0 : process->peb;
            if (ApiLongMode(context))
                answer->Record(BasicInformation<uint64_t>(process, peb));
            else
                answer->Record(BasicInformation<uint32_t>(process, peb));
            return STATUS_SUCCESS;
        }
        case kProcessBasePriority:
            return STATUS_INVALID_INFO_CLASS;
        case kProcessDebugPort:
            answer->Value(debugger ? ~0ull : 0, pointer);
            return STATUS_SUCCESS;
        case kProcessDefaultHardErrorMode:
            answer->Value(process->hardErrorMode, 4);
            return STATUS_SUCCESS;
        case kProcessPriorityClass:
            // Foreground 0 in the first byte, the class code in the second.
            answer->Value(uint64_t(process->priorityClass) << 8, 2);
            return STATUS_SUCCESS;
        case kProcessSessionInformation:
            answer->Value(0, 4);
            return STATUS_SUCCESS;
        case kProcessDebugObjectHandle:
            // The debugger thread's id stands for the debug object: no host
            // address reaches the guest.
            if (!debugger)
                return STATUS_PORT_NOT_SET;
            answer->Value(debugger->threadId, pointer);
            return STATUS_SUCCESS;
        case kProcessDebugFlags:
            answer->Value(debugger ? 0 : 1, 4);
            return STATUS_SUCCESS;
        default:
            answer->size = 0;
            return STATUS_SUCCESS;
    }
}

NTSTATUS WriteAnswer(CpuContext* context, Answer* answer, uint64_t buffer, uint64_t returnLength) {
    uint32_t size = answer->size;
    if (returnLength && context->write(context, returnLength, 4, &size))
        return STATUS_ACCESS_VIOLATION;
    if (size && context->write(context, buffer, size, answer->bytes))
        return STATUS_ACCESS_VIOLATION;
    return STATUS_SUCCESS;
}

// A 32-bit setting of exactly four bytes.
NTSTATUS ReadSetting(CpuContext* context, uint64_t buffer, uint32_t length, uint32_t expected,
                     uint32_t* value) {
    if (length != expected)
        return STATUS_INFO_LENGTH_MISMATCH;
    *value = 0;
    return context->read(context, buffer, expected, value) ? STATUS_ACCESS_VIOLATION
                                                           : STATUS_SUCCESS;
}

void SetClass(EmuProcess* process, uint8_t code) {
    process->priorityClass = code;
    const uint8_t base = EmuPriorityClassToBase(code);
    if (base != process->basePriority)
        ApiApplyProcessPriority(process, base);
}

NTSTATUS Set(CpuContext* context, EmuProcess* process, uint32_t infoClass, uint64_t buffer,
             uint32_t length) {
    uint32_t value = 0;
    switch (infoClass) {
        case kProcessBasePriority: {
            if (NTSTATUS status = ReadSetting(context, buffer, length, 4, &value))
                return status;
            if (value >= 32)
                return STATUS_INVALID_PARAMETER;
            if (value > process->basePriority && !MayRaisePriority(context))
                return STATUS_PRIVILEGE_NOT_HELD;
            if (value != process->basePriority)
                ApiApplyProcessPriority(process, static_cast<uint8_t>(value));
            return STATUS_SUCCESS;
        }
        case kProcessDefaultHardErrorMode:
            if (NTSTATUS status = ReadSetting(context, buffer, length, 4, &value))
                return status;
            process->hardErrorMode = value;
            return STATUS_SUCCESS;
        case kProcessPriorityClass: {
            if (NTSTATUS status = ReadSetting(context, buffer, length, 2, &value))
                return status;
            const uint8_t code = static_cast<uint8_t>(value >> 8);
            if (code > kClassAboveNormal)
                return STATUS_INVALID_PARAMETER;
            if (code == kClassRealtime && !MayRaisePriority(context))
                return STATUS_PRIVILEGE_NOT_HELD;
            SetClass(process, code);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_SUCCESS;
    }
}

}  // namespace

void ApiApplyProcessPriority(EmuProcess* process, uint8_t basePriority) {
    process->basePriority = basePriority;
    for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext)
        ApiRecomputeThreadPriority(thread);
}

ApiStatus ApiNtQueryInformationProcess(CpuContext* context, const uint64_t* args) {
    const uint32_t infoClass = static_cast<uint32_t>(args[1]);
    const uint32_t length = static_cast<uint32_t>(args[3]);
    if (infoClass >= kInfoClassCount) {
        SetRax(context, STATUS_INVALID_INFO_CLASS);
        return 0;
    }
    EmuProcess* process = nullptr;
    uint32_t recordedId = 0;
    if (NTSTATUS status = ApiResolveProcess(context, args[0], kApiProcessQueryInformation, &process,
                                            &recordedId)) {
        SetRax(context, status);
        return 0;
    }
    Answer answer{};
    NTSTATUS status = Query(context, process, recordedId, infoClass, &answer);
    if (!status && answer.size && length != answer.size)
        status = STATUS_INFO_LENGTH_MISMATCH;
    if (!status)
        status = WriteAnswer(context, &answer, args[2], args[4]);
    SetRax(context, status);
    return 0;
}

ApiStatus ApiNtSetInformationProcess(CpuContext* context, const uint64_t* args) {
    const uint32_t infoClass = static_cast<uint32_t>(args[1]);
    if (infoClass >= kInfoClassCount) {
        SetRax(context, STATUS_INVALID_INFO_CLASS);
        return 0;
    }
    EmuProcess* process = nullptr;
    NTSTATUS status = ApiResolveProcess(context, args[0], kApiProcessSetInformation, &process);
    if (!status)
        status = Set(context, process, infoClass, args[2], static_cast<uint32_t>(args[3]));
    SetRax(context, status);
    return 0;
}

// hProcess, Wow64Process: TRUE for a 32-bit process on the 64-bit machine.
ApiStatus ApiIsWow64Process(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiResolveProcessOrFail(context, args[0], kApiProcessQueryInformation);
    if (!process)
        return 0;
    uint32_t answer = process->wow64 ? 1 : 0;
    if (context->write(context, args[1], 4, &answer)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_ACCESS_VIOLATION));
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiGetPriorityClass(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiResolveProcessOrFail(context, args[0], kApiProcessQueryInformation);
    if (!process)
        return 0;
    const uint8_t code = process->priorityClass;
    context->gpr[kCpuRax] = code < std::size(kClassFlags) ? kClassFlags[code] : 0;
    return 0;
}

ApiStatus ApiSetPriorityClass(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiResolveProcessOrFail(context, args[0], kApiProcessSetInformation);
    if (!process)
        return 0;
    uint8_t code = EmuPriorityClassFromFlags(static_cast<uint32_t>(args[1]));
    if (!code) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    // As on Windows, realtime needs the privilege enabled and is otherwise high.
    if (code == kClassRealtime && !MayRaisePriority(context))
        code = kClassHigh;
    SetClass(process, code);
    context->gpr[kCpuRax] = 1;
    return 0;
}
