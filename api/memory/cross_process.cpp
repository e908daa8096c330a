// Reading and writing another process's memory. A copy of more than one
// chunk runs over several dispatches on the thread's continuation, which
// holds the other process until it clears.
#include "api/errors.h"
#include "api/memory/memory.h"
#include "api/tables.h"
#include "machine/chunks.h"

namespace {

enum class Direction : uint8_t { Read, Write };

// A system call, not a trap stub, brought the call here.
bool SystemCall(const CpuContext* context) {
    return context->instructionBytes[1] != context->trapMarker[1];
}

// The total goes to the count's address (0: none); a fault there is an
// access violation.
NTSTATUS Finish(CpuContext* context, uint64_t countAt, uint64_t total, NTSTATUS status) {
    if (countAt && ApiWritePointer(context, countAt, total))
        return STATUS_ACCESS_VIOLATION;
    return status;
}

// Reads or writes args: handle, address in the target, buffer of the caller,
// size, count's address. STATUS_PENDING while chunks remain; kTargetNotStarted
// when the call was put back.
NTSTATUS CopyCore(CpuContext* context, ApiHandler owner, Direction direction,
                  const uint64_t* args) {
    const bool write = direction == Direction::Write;
    EmuChunk* chunk = EmuChunkResume(context, owner);
    if (!chunk) {
        EmuProcess* target;
        const NTSTATUS status =
            MemoryTarget(context, args[0], write ? kProcessVmWrite : kProcessVmRead, false, &target);
        if (status != STATUS_SUCCESS)
            return status;
        CpuContext* theirs = &target->templateContext;
        CpuContext* source = write ? context : theirs;
        CpuContext* destination = write ? theirs : context;
        const uint64_t from = write ? args[2] : args[1];
        const uint64_t to = write ? args[1] : args[2];
        const uint64_t size = args[3];
        if (size <= kEmuChunkBytes) {
            uint64_t copied = 0;
            const CpuStatus fault = EmuCopyGuestToGuest(destination, source, to, from, size, &copied);
            const NTSTATUS result =
                Finish(context, args[4], copied, fault ? STATUS_PARTIAL_COPY : STATUS_SUCCESS);
            // Only a single copy whose count reached the caller marks the target.
            if (write && args[4] && result != STATUS_ACCESS_VIOLATION)
                target->statusFlags |= kEmuProcessWrittenByOther;
            return result;
        }
        chunk = EmuChunkBegin(context, owner, to, from, size);
        if (!chunk)
            return STATUS_INSUFFICIENT_RESOURCES;
        chunk->sourceContext = source;
        chunk->destinationContext = destination;
        if (target != ApiCallerProcess(context))
            EmuChunkHold(chunk, target);
    } else {
        // The caller's side is the context this dispatch runs on.
        (write ? chunk->sourceContext : chunk->destinationContext) = context;
        if (chunk->heldProcess && EmuProcessIsExiting(chunk->heldProcess)) {
            const uint64_t total = chunk->done;
            EmuChunkClear(ApiCallerProcess(context)->header.machine, chunk);
            return Finish(context, args[4], total, STATUS_PARTIAL_COPY);
        }
    }
    const uint64_t step = EmuChunkStep(chunk);
    uint64_t copied = 0;
    const CpuStatus fault = EmuCopyGuestToGuest(chunk->destinationContext, chunk->sourceContext,
                                                chunk->first, chunk->second, step, &copied);
    const uint64_t total = chunk->done + copied;
    if (fault) {
        EmuChunkClear(ApiCallerProcess(context)->header.machine, chunk);
        return Finish(context, args[4], total, STATUS_PARTIAL_COPY);
    }
    if (EmuChunkAdvance(context, chunk, step))
        return STATUS_PENDING;
    return Finish(context, args[4], total, STATUS_SUCCESS);
}

NTSTATUS ApiReadProcessMemoryCore(CpuContext* context, ApiHandler owner, const uint64_t* args) {
    return CopyCore(context, owner, Direction::Read, args);
}

NTSTATUS ApiWriteProcessMemoryCore(CpuContext* context, ApiHandler owner, const uint64_t* args) {
    return CopyCore(context, owner, Direction::Write, args);
}

using CopyCoreFunction = NTSTATUS (*)(CpuContext* context, ApiHandler owner, const uint64_t* args);

// Between chunks a system call keeps every register (RAX still holds the
// service number) and ends the slice, so the kernel's return is not emulated
// and the trap runs again; a stub call sees STATUS_PENDING and runs it at once.
CpuStatus NtCopy(CpuContext* context, ApiHandler owner, CopyCoreFunction core,
                 const uint64_t* args) {
    const NTSTATUS status = core(context, owner, args);
    if (status == kTargetNotStarted)
        return 50;
    if (status == STATUS_PENDING && SystemCall(context))
        return 50;
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return 0;
}

CpuStatus Win32Copy(CpuContext* context, ApiHandler owner, CopyCoreFunction core,
                    const uint64_t* args) {
    const NTSTATUS status = core(context, owner, args);
    if (status == kTargetNotStarted || status == STATUS_PENDING)
        return status == kTargetNotStarted ? 50 : 0;
    if (status == STATUS_ACCESS_VIOLATION) {
        context->lastStatus = kCpuStatusPageFault;
        return kCpuStatusPageFault;
    }
    if (status != STATUS_SUCCESS) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}

}  // namespace

ApiStatus ApiNtReadVirtualMemory(CpuContext* context, const uint64_t* args) {
    return NtCopy(context, ApiNtReadVirtualMemory, ApiReadProcessMemoryCore, args);
}

ApiStatus ApiNtWriteVirtualMemory(CpuContext* context, const uint64_t* args) {
    return NtCopy(context, ApiNtWriteVirtualMemory, ApiWriteProcessMemoryCore, args);
}

ApiStatus ApiReadProcessMemory(CpuContext* context, const uint64_t* args) {
    return Win32Copy(context, ApiReadProcessMemory, ApiReadProcessMemoryCore, args);
}

ApiStatus ApiWriteProcessMemory(CpuContext* context, const uint64_t* args) {
    return Win32Copy(context, ApiWriteProcessMemory, ApiWriteProcessMemoryCore, args);
}
