// The C runtime's and ntdll's memory operations: fill, copy, move, compare
// and search, at most one chunk of guest memory per dispatch, the thread's
// chunk continuation carrying the rest to the repeated trap.
#include "api/crt/text.h"
#include "machine/chunks.h"

namespace {

EmuMachine* MachineOf(const CpuContext* context) {
    return reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
}

// One chunk of an operation: `size` bytes at the continuation's operands.
// A step that decides the result (a difference, a match) sets `decided`.
using ChunkStep = CpuStatus (*)(CpuContext* context, const EmuChunk* chunk, uint64_t size,
                                const uint64_t* args, bool* decided);

// The destination operations answer their destination at the first
// dispatch; memcmp and memchr know their result only at the deciding chunk
// or the last one, so they write RAX there (0 when nothing decided).
enum class Result : uint8_t { Destination, Decided };

struct Operation {
    ApiHandler owner;  // whose continuation it is
    uint64_t first;
    uint64_t second;
    uint64_t count;
    ChunkStep step;
    Result result;
    bool backward;  // the top remaining chunk first
};

// Runs the next chunk of the caller's operation, starting it from the
// arguments when `owner` left no continuation at this trap.
ApiStatus RunChunk(CpuContext* context, const uint64_t* args, const Operation& op) {
    EmuChunk* chunk = EmuChunkResume(context, op.owner);
    if (!chunk) {
        if (op.result == Result::Destination)
            context->gpr[kCpuRax] = args[0];
        else if (op.count == 0)
            context->gpr[kCpuRax] = 0;
        if (op.count == 0)
            return 0;
        chunk = EmuChunkBegin(context, op.owner, op.first, op.second, op.count);
        if (!chunk)
            return kEmuEventOutOfFrames;
    }
    const uint64_t size = EmuChunkStep(chunk);
    EmuChunk here = *chunk;
    if (op.backward) {
        // The operands keep their starts; the chunk is the top of what remains.
        here.first += chunk->remaining - size;
        here.second += chunk->remaining - size;
    }
    bool decided = false;
    if (CpuStatus status = op.step(context, &here, size, args, &decided)) {
        EmuChunkClear(MachineOf(context), chunk);
        return ApiFault(context, status);
    }
    if (decided) {
        EmuChunkClear(MachineOf(context), chunk);
        return 0;
    }
    if (op.backward) {
        chunk->first -= size;
        chunk->second -= size;
    }
    if (!EmuChunkAdvance(context, chunk, size) && op.result == Result::Decided)
        context->gpr[kCpuRax] = 0;
    return 0;
}

CpuStatus FillStep(CpuContext* context, const EmuChunk* chunk, uint64_t size, uint8_t byte) {
    return EmuGuestMemset(context, chunk->first, size, byte);
}

ApiStatus Fill(CpuContext* context, const uint64_t* args, ApiHandler owner, uint64_t count,
               ChunkStep step) {
    return RunChunk(context, args,
                    Operation{owner, args[0], 0, ApiCount32(count), step, Result::Destination,
                              false});
}

CpuStatus CopyStep(CpuContext* context, const EmuChunk* chunk, uint64_t size,
                   const uint64_t* /*args*/, bool* /*decided*/) {
    return EmuGuestMove(context, chunk->first, chunk->second, size);
}

// memcpy copies as memmove does: x64 msvcrt's memmove arrives here, and an
// overlapping memcpy is undefined anyway. A destination inside the source
// runs backwards, a chunk at a time from the top.
ApiStatus Move(CpuContext* context, const uint64_t* args, ApiHandler owner) {
    const uint64_t destination = args[0];
    const uint64_t source = args[1];
    const uint64_t count = ApiCount32(args[2]);
    const bool backward = destination > source && destination - source < count;
    return RunChunk(context, args,
                    Operation{owner, destination, source, count, CopyStep, Result::Destination,
                              backward});
}

CpuStatus CompareStep(CpuContext* context, const EmuChunk* chunk, uint64_t size,
                      const uint64_t* /*args*/, bool* decided) {
    int32_t sign = 0;
    const CpuStatus status = EmuGuestCompare(context, chunk->first, chunk->second, size, &sign);
    if (!status && sign) {
        context->gpr[kCpuRax] = ApiSignExtend(sign);
        *decided = true;
    }
    return status;
}

CpuStatus SearchStep(CpuContext* context, const EmuChunk* chunk, uint64_t size,
                     const uint64_t* args, bool* decided) {
    uint64_t match = 0;
    const CpuStatus status =
        EmuGuestMemchr(context, chunk->first, size, static_cast<uint8_t>(args[1]), &match);
    if (!status && match) {
        context->gpr[kCpuRax] = match;
        *decided = true;
    }
    return status;
}

}  // namespace

ApiStatus ApiMemset(CpuContext* context, const uint64_t* args) {
    return Fill(context, args, ApiMemset, args[2],
                [](CpuContext* c, const EmuChunk* chunk, uint64_t size, const uint64_t* a, bool*) {
                    return FillStep(c, chunk, size, static_cast<uint8_t>(a[1]));
                });
}

ApiStatus ApiRtlFillMemory(CpuContext* context, const uint64_t* args) {
    return Fill(context, args, ApiRtlFillMemory, args[1],
                [](CpuContext* c, const EmuChunk* chunk, uint64_t size, const uint64_t* a, bool*) {
                    return FillStep(c, chunk, size, static_cast<uint8_t>(a[2]));
                });
}

ApiStatus ApiRtlZeroMemory(CpuContext* context, const uint64_t* args) {
    return Fill(context, args, ApiRtlZeroMemory, args[1],
                [](CpuContext* c, const EmuChunk* chunk, uint64_t size, const uint64_t*, bool*) {
                    return FillStep(c, chunk, size, 0);
                });
}

ApiStatus ApiMemcpy(CpuContext* context, const uint64_t* args) {
    return Move(context, args, ApiMemcpy);
}

ApiStatus ApiMemmove(CpuContext* context, const uint64_t* args) {
    return Move(context, args, ApiMemmove);
}

ApiStatus ApiMemcmp(CpuContext* context, const uint64_t* args) {
    return RunChunk(context, args,
                    Operation{ApiMemcmp, args[0], args[1], ApiCount32(args[2]), CompareStep,
                              Result::Decided, false});
}

ApiStatus ApiMemchr(CpuContext* context, const uint64_t* args) {
    return RunChunk(context, args,
                    Operation{ApiMemchr, args[0], 0, ApiCount32(args[2]), SearchStep,
                              Result::Decided, false});
}
