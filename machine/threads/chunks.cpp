// The chunk continuation of API handlers (machine/chunks.h).
#include "machine/chunks.h"

#include "machine/objects.h"

namespace {

EmuThread* ThreadOf(const CpuContext* context) {
    return reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
}

// The dispatcher has advanced RIP past the trap.
uint64_t TrapAddress(const CpuContext* context) {
    return context->rip - context->length;
}

}  // namespace

EmuChunk* EmuChunkResume(CpuContext* context, EmuHandlerFn owner) {
    EmuThread* thread = ThreadOf(context);
    if (!thread || thread->chunk.remaining == 0)
        return nullptr;
    EmuChunk* chunk = &thread->chunk;
    if (chunk->owner == owner && chunk->trap == TrapAddress(context))
        return chunk;
    EmuChunkClear(thread->header.machine, chunk);
    return nullptr;
}

EmuChunk* EmuChunkBegin(CpuContext* context, EmuHandlerFn owner, uint64_t first, uint64_t second,
                        uint64_t length) {
    EmuThread* thread = ThreadOf(context);
    if (!thread)
        return nullptr;
    EmuChunk* chunk = &thread->chunk;
    EmuChunkClear(thread->header.machine, chunk);
    chunk->first = first;
    chunk->second = second;
    chunk->remaining = length;
    chunk->owner = owner;
    chunk->trap = TrapAddress(context);
    return chunk;
}

bool EmuChunkAdvance(CpuContext* context, EmuChunk* chunk, uint64_t step) {
    if (step >= chunk->remaining) {
        EmuChunkClear(ThreadOf(context)->header.machine, chunk);
        return false;
    }
    chunk->first += step;
    chunk->second += step;
    chunk->remaining -= step;
    chunk->done += step;
    context->rip -= context->length;
    return true;
}

void EmuChunkHold(EmuChunk* chunk, EmuProcess* process) {
    if (chunk->heldProcess == process)
        return;
    ++process->header.pointerCount;
    if (chunk->heldProcess)
        EmuObjectDereference(process->header.machine, &chunk->heldProcess->header);
    chunk->heldProcess = process;
}

void EmuChunkClear(EmuMachine* machine, EmuChunk* chunk) {
    EmuProcess* held = chunk->heldProcess;
    *chunk = EmuChunk{};
    if (held)
        EmuObjectDereference(machine, &held->header);
}
