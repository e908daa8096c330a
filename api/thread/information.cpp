// Thread information and priorities: NtQueryInformationThread,
// NtSetInformationThread, GetThreadPriority and SetThreadPriority.
#include <cstddef>
#include <cstring>

#include "api/errors.h"
#include "api/tables.h"
#include "api/thread/common.h"
#include "api/threads.h"
#include "machine/objects.h"

using namespace apithread;

namespace {

constexpr uint32_t kClassLimit = 19;
constexpr uint32_t kThreadBasicInformation = 0;
constexpr uint32_t kThreadPriority = 2;
constexpr uint32_t kThreadBasePriority = 3;
constexpr uint32_t kThreadQuerySetWin32StartAddress = 9;
constexpr uint32_t kThreadAmILastThread = 12;
constexpr uint32_t kThreadHideFromDebugger = 17;

constexpr uint32_t kSeIncreaseBasePriorityPrivilege = 14;
constexpr uint8_t kPriorityClassRealtime = 4;
constexpr int kPriorityIdle = -15;
constexpr int kPriorityTimeCritical = 15;
// Increments that stand for THREAD_PRIORITY_IDLE and _TIME_CRITICAL.
constexpr int kIncrementIdle = -16;
constexpr int kIncrementSaturated = 16;

// THREAD_BASIC_INFORMATION.
struct BasicInformation32 {
    uint32_t exitStatus;
    uint32_t tebBaseAddress;
    uint32_t uniqueProcess;
    uint32_t uniqueThread;
    uint32_t affinityMask;
    int32_t priority;
    int32_t basePriority;
};
static_assert(sizeof(BasicInformation32) == 28);

struct BasicInformation64 {
    uint32_t exitStatus;
    uint32_t padding;
    uint64_t tebBaseAddress;
    uint64_t uniqueProcess;
    uint64_t uniqueThread;
    uint64_t affinityMask;
    int32_t priority;
    int32_t basePriority;
};
static_assert(sizeof(BasicInformation64) == 48);
static_assert(offsetof(BasicInformation64, affinityMask) == 32);
static_assert(offsetof(BasicInformation64, priority) == 40);

// The bytes a query class answers with; length 0 and no data for the
// classes that answer nothing.
struct Answer {
    uint8_t bytes[sizeof(BasicInformation64)];
    uint32_t length;
    bool exactLength;
};

void FillBasic(const CpuContext* context, const EmuThread* thread, Answer* answer) {
    const int32_t priority = static_cast<int8_t>(thread->priority);
    const int32_t increment = thread->relativePriority;
    if (ApiLongMode(context)) {
        const BasicInformation64 info = {thread->exitStatus, 0,
                                         thread->tebAddress, thread->process->processId,
                                         thread->threadId,   thread->affinity,
                                         priority,           increment};
        std::memcpy(answer->bytes, &info, sizeof info);
        answer->length = sizeof info;
    } else {
        const BasicInformation32 info = {thread->exitStatus,
                                         static_cast<uint32_t>(thread->tebAddress),
                                         thread->process->processId,
                                         thread->threadId,
                                         static_cast<uint32_t>(thread->affinity),
                                         priority,
                                         increment};
        std::memcpy(answer->bytes, &info, sizeof info);
        answer->length = sizeof info;
    }
}

NTSTATUS Query(CpuContext* context, uint64_t handle, uint32_t infoClass, Answer* answer) {
    *answer = {};
    if (infoClass >= kClassLimit)
        return STATUS_INVALID_INFO_CLASS;
    EmuThread* thread = ApiCallerThread(context);
    if (infoClass != kThreadAmILastThread)
        if (NTSTATUS status = ResolveThread(context, handle, kThreadQueryInformation, &thread))
            return status;
    answer->exactLength = true;
    switch (infoClass) {
        case kThreadBasicInformation:
            FillBasic(context, thread, answer);
            return STATUS_SUCCESS;
        case kThreadPriority:
        case kThreadBasePriority:
        case kThreadHideFromDebugger:
            return STATUS_INVALID_INFO_CLASS;
        case kThreadQuerySetWin32StartAddress:
            std::memcpy(answer->bytes, &thread->startRoutine, context->stackWidth);
            answer->length = context->stackWidth;
            return STATUS_SUCCESS;
        case kThreadAmILastThread: {
            const uint32_t last = thread->process->threadCount < 2 ? 1 : 0;
            std::memcpy(answer->bytes, &last, 4);
            answer->length = 4;
            return STATUS_SUCCESS;
        }
        default:
            answer->exactLength = false;
            return STATUS_SUCCESS;
    }
}

CpuStatus ReadValue(CpuContext* context, uint64_t address, uint32_t width, uint64_t* value) {
    *value = 0;
    return context->read(context, address, width, value);
}

NTSTATUS SetInformation(CpuContext* context, const uint64_t* args) {
    const uint32_t infoClass = static_cast<uint32_t>(args[1]);
    const uint64_t buffer = args[2];
    const uint32_t length = static_cast<uint32_t>(args[3]);
    if (infoClass >= kClassLimit)
        return STATUS_INVALID_INFO_CLASS;
    EmuThread* thread = nullptr;
    if (NTSTATUS status = ResolveThread(context, ApiSignExtended(context, args[0]),
                                        kThreadSetInformation, &thread))
        return status;
    uint64_t value = 0;
    switch (infoClass) {
        case kThreadPriority: {
            if (length != 4)
                return STATUS_INFO_LENGTH_MISMATCH;
            if (ReadValue(context, buffer, 4, &value))
                return STATUS_ACCESS_VIOLATION;
            const auto priority = static_cast<int32_t>(value);
            if (priority < 1 || priority > 31)
                return STATUS_INVALID_PARAMETER;
            if (priority >= 16 &&
                !EmuTokenHasPrivilege(context, kSeIncreaseBasePriorityPrivilege, kPrivilegeEnabled))
                return STATUS_PRIVILEGE_NOT_HELD;
            thread->priority = static_cast<uint8_t>(priority);
            return STATUS_SUCCESS;
        }
        case kThreadBasePriority: {
            if (length != 4)
                return STATUS_INFO_LENGTH_MISMATCH;
            if (ReadValue(context, buffer, 4, &value))
                return STATUS_ACCESS_VIOLATION;
            const auto increment = static_cast<int32_t>(value);
            if (thread->process->priorityClass != kPriorityClassRealtime) {
                static constexpr int32_t kAllowed[] = {-16, -2, -1, 0, 1, 2, 16};
                bool allowed = false;
                for (int32_t candidate : kAllowed)
                    allowed |= candidate == increment;
                if (!allowed)
                    return STATUS_INVALID_PARAMETER;
            }
            thread->relativePriority = static_cast<int8_t>(increment);
            ApiRecomputeThreadPriority(thread);
            return STATUS_SUCCESS;
        }
        case kThreadQuerySetWin32StartAddress:
            if (length != context->stackWidth)
                return STATUS_INFO_LENGTH_MISMATCH;
            if (ReadValue(context, buffer, context->stackWidth, &value))
                return STATUS_ACCESS_VIOLATION;
            thread->startRoutine = value;
            return STATUS_SUCCESS;
        default:
            return STATUS_SUCCESS;
    }
}

}  // namespace

void ApiRecomputeThreadPriority(EmuThread* thread) {
    // Summed as ints: a byte-wrapped sum would turn 24 + 127 into 1.
    int priority = static_cast<int8_t>(thread->process->basePriority) + thread->relativePriority;
    if (priority < 1)
        priority = 1;
    if (priority > 31)
        priority = 31;
    thread->priority = static_cast<uint8_t>(priority);
}

ApiStatus ApiNtQueryInformationThread(CpuContext* context, const uint64_t* args) {
    const uint32_t infoClass = static_cast<uint32_t>(args[1]);
    const uint64_t buffer = args[2];
    const uint32_t length = static_cast<uint32_t>(args[3]);
    const uint64_t returnLength = args[4];
    Answer answer;
    NTSTATUS status = Query(context, ApiSignExtended(context, args[0]), infoClass, &answer);
    if (!status && answer.exactLength && length != answer.length)
        status = STATUS_INFO_LENGTH_MISMATCH;
    if (!status) {
        if (infoClass == kThreadAmILastThread && answer.bytes[0])
            ApiCallerThread(context)->flags |= kEmuThreadLastThread;
        if ((returnLength && WriteValue(context, returnLength, 4, answer.length)) ||
            (answer.length && context->write(context, buffer, answer.length, answer.bytes)))
            status = STATUS_ACCESS_VIOLATION;
    }
    SetRax(context, status);
    return 0;
}

ApiStatus ApiNtSetInformationThread(CpuContext* context, const uint64_t* args) {
    SetRax(context, SetInformation(context, args));
    return 0;
}

ApiStatus ApiGetThreadPriority(CpuContext* context, const uint64_t* args) {
    EmuThread* thread = ResolveThreadOrFail(context, ApiSignExtended(context, args[0]),
                                            kThreadQueryInformation, 0xFFFFFFFF);
    if (!thread)
        return 0;
    int64_t priority = thread->relativePriority;
    if (priority == kIncrementIdle)
        priority = kPriorityIdle;
    else if (priority == kIncrementSaturated)
        priority = kPriorityTimeCritical;
    context->gpr[kCpuRax] = static_cast<uint64_t>(priority);
    return 0;
}

ApiStatus ApiSetThreadPriority(CpuContext* context, const uint64_t* args) {
    EmuThread* thread =
        ResolveThreadOrFail(context, ApiSignExtended(context, args[0]), kThreadSetInformation, 0);
    if (!thread)
        return 0;
    int8_t increment = static_cast<int8_t>(args[1]);
    if (increment == kPriorityIdle)
        increment = kIncrementIdle;
    else if (increment == kPriorityTimeCritical)
        increment = kIncrementSaturated;
    thread->relativePriority = increment;
    ApiRecomputeThreadPriority(thread);
    context->gpr[kCpuRax] = 1;
    return 0;
}
