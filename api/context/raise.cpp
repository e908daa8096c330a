// Software exceptions raised in the guest: NtRaiseException, RtlRaiseException
// and RaiseException build the EXCEPTION_RECORD in the caller's layout and
// push the frame the user-mode dispatcher takes, unless the process's
// debugger sees the exception first.
#include <algorithm>
#include <cstring>

#include "api/api_ids.h"
#include "api/guest.h"
#include "machine/exceptions.h"
#include "machine/processes.h"

namespace {

constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kParameterLimit = 15;
constexpr uint32_t kCodeReservedBit = 0x10000000;
constexpr uint32_t kNonContinuable = 0x1;  // EXCEPTION_NONCONTINUABLE

// An EXCEPTION_RECORD image in the caller's layout: the header (20 or 32
// bytes) and its parameters (4 or 8 bytes each).
struct Record {
    uint8_t bytes[kExceptionRecordSize64] = {};
    uint32_t head = 0;
    uint32_t width = 0;

    explicit Record(const CpuContext* context)
        : head(ApiLongMode(context) ? 32 : 20), width(ApiPointerWidth(context)) {}
    uint32_t CountOffset() const { return width == 8 ? 24 : 16; }
    uint32_t Count() const {
        uint32_t count;
        std::memcpy(&count, bytes + CountOffset(), 4);
        return count;
    }
    void SetCount(uint32_t count) { std::memcpy(bytes + CountOffset(), &count, 4); }
    uint32_t Length() const { return head + width * std::min(Count(), kParameterLimit); }
    // The header from guest memory.
    CpuStatus ReadHead(CpuContext* context, uint64_t address) {
        return context->read(context, address, head, bytes);
    }
    // Count parameters from guest memory at `from`.
    CpuStatus ReadParameters(CpuContext* context, uint64_t from, uint32_t count) {
        return count ? context->read(context, from, width * count, bytes + head) : kCpuStatusDone;
    }
};

// What the raise comes to before its frame: 50 when the process's debugger
// takes the exception (the debuggee freezes), 48 when the calling thread has
// ended, 0 when the frame is to be pushed.
CpuStatus Intercepted(CpuContext* context, uint8_t firstChance) {
    EmuThread* thread = ApiCallerThread(context);
    if (!thread)
        return kCpuAnswerFirstStop;
    if (ApiCallerProcess(context)->debugPort) {
        EmuDebugQueueEvent(thread, EXCEPTION_DEBUG_EVENT, firstChance);
        return 50;
    }
    return thread->state >= kEmuThreadEnding ? kCpuAnswerFirstStop : kCpuStatusDone;
}

CpuStatus Raise(CpuContext* context, const Record& record) {
    const CpuStatus status = Intercepted(context, 1);
    if (status)
        return status;
    return EmuPushExceptionFrame(context, record.bytes, record.Length(), false);
}

}  // namespace

ApiStatus ApiNtRaiseException(CpuContext* context, const uint64_t* args) {
    Record record(context);
    uint64_t& rax = context->gpr[kCpuRax];
    if (record.ReadHead(context, args[0])) {
        rax = kStatusAccessViolation;
        return 0;
    }
    if (record.Count() > kParameterLimit) {
        rax = kStatusInvalidParameter;
        return 0;
    }
    if (record.ReadParameters(context, args[0] + record.head, record.Count())) {
        rax = kStatusAccessViolation;
        return 0;
    }
    uint32_t code;
    std::memcpy(&code, record.bytes, 4);
    code &= ~kCodeReservedBit;
    std::memcpy(record.bytes, &code, 4);
    if (args[1]) {
        alignas(16) uint8_t image[kContextSizeAmd64];
        const bool wide = ApiLongMode(context);
        const CpuStatus fault = context->read(
            context, args[1], wide ? kContextSizeAmd64 : kContextSizeI386Extended, image);
        if (fault)
            return fault;
        if (wide)
            EmuSetContextAmd64(context, image);
        else
            EmuSetContextI386(context, image);
    }
    const auto firstChance = static_cast<uint8_t>(args[2]);
    if (const CpuStatus status = Intercepted(context, firstChance))
        return status;
    if (firstChance == 1)
        return EmuPushExceptionFrame(context, record.bytes, record.Length(), false);
    // No handler took it: the exception's code is the process's exit code, as
    // Windows' default handling ends it.
    EmuProcess* process = ApiCallerProcess(context);
    process->endReason = kEmuEndUnhandledException;
    EmuTerminateProcess(process, code, kEndQueueProcessEvent);
    return kCpuAnswerFirstStop;
}

// The record as given, its parameters cut to 15, raised over the current
// registers: a handler that continues returns from the call.
ApiStatus ApiRtlRaiseException(CpuContext* context, const uint64_t* args) {
    Record record(context);
    if (const CpuStatus fault = record.ReadHead(context, args[0]))
        return fault;
    record.SetCount(std::min(record.Count(), kParameterLimit));
    if (const CpuStatus fault =
            record.ReadParameters(context, args[0] + record.head, record.Count()))
        return fault;
    return Raise(context, record);
}

// A 32-bit caller's record is built by ntdll's own code; a 64-bit caller's
// here. As on Windows, only the non-continuable flag is kept and a null
// argument list gives no parameters, alike in both.
ApiStatus ApiRaiseException(CpuContext* context, const uint64_t* args) {
    if (!ApiLongMode(context))
        return ApiContinueAt(context, ApiCallerProcess(context)->ntdllBase, kApiNtdll_z4);
    Record record(context);
    const auto code = static_cast<uint32_t>(args[0]);
    const auto flags = static_cast<uint32_t>(args[1]) & kNonContinuable;
    std::memcpy(record.bytes, &code, 4);
    std::memcpy(record.bytes + 4, &flags, 4);
    std::memcpy(record.bytes + 16, &context->rip, 8);
    const uint64_t arguments = args[3];
    record.SetCount(arguments ? std::min(static_cast<uint32_t>(args[2]), kParameterLimit) : 0);
    if (const CpuStatus fault = record.ReadParameters(context, arguments, record.Count()))
        return fault;
    return Raise(context, record);
}
