// The behaviour trace the API handlers append to and the host receives as
// event 70, and the push of a guest call onto a running thread's stack.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"

// The 16-bit hash of a string, 0 for none.
uint16_t EmuTraceHash(const uint8_t* bytes, uint64_t length);

// Appends to the trace of the context's process until it holds 4096 words;
// the word that fills it sends it.
void EmuTraceWord(CpuContext* context, uint16_t word);
void EmuTraceHashBytes(CpuContext* context, const void* bytes, uint64_t length);
void EmuTraceHashString(CpuContext* context, const char* text);
// Queues event 70 with the trace, once per process and never for an empty one.
void EmuTraceFlush(CpuContext* context);

// EmuPushGuestCall flags.
constexpr uint32_t kGuestCallSaveRax = 0x1;  // the block's last slot keeps RAX
// 64-bit callers inside a trap stub (`sub rsp, 0x78` ... `add rsp, 0x78;
// ret`): the block is the stub's own frame, its 16 slots from RSP - 8 and RSP
// lowered by 8, so the target's return leaves RSP where the stub had it.
// 32-bit calls are the same either way.
constexpr uint32_t kGuestCallStubFrame = 0x2;

// Calls `record[0]` with the arguments record[1..count] (at most 15; 14 in
// 64-bit with RAX saved) from the current RIP, which becomes the return
// address. 64-bit: a block of 16 slots wholly below the old RSP (see
// kGuestCallStubFrame), argument n in slot n, the first four also in RCX,
// RDX, R8 and R9, the target entered with RSP = 8 mod 16. No register
// changes unless the block was written; returns the write's status.
CpuStatus EmuPushGuestCall(CpuContext* context, const uint64_t* record, uint32_t count,
                           uint32_t flags);
