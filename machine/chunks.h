// The chunk continuation of API handlers that split a large guest-memory
// operation (fill, copy, move, compare, search, cross-process copy, the move
// of a reallocated heap block) over several dispatches of the same trap: no
// dispatch touches more than kEmuChunkBytes of guest memory, and each repeat
// is charged as a call of its own.
//
// A handler calls EmuChunkResume before reading its arguments. After a chunk
// it calls EmuChunkAdvance, which rewinds RIP onto the trap while bytes
// remain; a fault or the last chunk clears the continuation.
#pragma once

#include <cstdint>

#include "machine/emu.h"

constexpr uint64_t kEmuChunkBytes = 0x10000;

// The calling thread's continuation when `owner`, trapping at the address it
// trapped at before, left one pending. Any other pending continuation (the
// thread was moved mid-call) is cleared, and the result is null: the handler
// starts afresh from its arguments.
EmuChunk* EmuChunkResume(CpuContext* context, EmuHandlerFn owner);

// Starts a chunked call of `owner` at the current trap over `length` bytes
// from the two operands; extras (contexts, heap, held process) are the
// caller's to set. Null for a context without a thread.
EmuChunk* EmuChunkBegin(CpuContext* context, EmuHandlerFn owner, uint64_t first, uint64_t second,
                        uint64_t length);

// The size of the next chunk.
inline uint64_t EmuChunkStep(const EmuChunk* chunk) {
    return chunk->remaining < kEmuChunkBytes ? chunk->remaining : kEmuChunkBytes;
}

// `step` bytes are done: both operands advance. True while bytes remain, with
// RIP rewound onto the trap; false after the last chunk, which clears the
// continuation (read what the end needs of it first).
bool EmuChunkAdvance(CpuContext* context, EmuChunk* chunk, uint64_t step);

// Keeps the process alive until the continuation clears.
void EmuChunkHold(EmuChunk* chunk, EmuProcess* process);

// Nothing pending afterwards; the held process's reference is dropped. Thread
// teardown clears too.
void EmuChunkClear(EmuMachine* machine, EmuChunk* chunk);
