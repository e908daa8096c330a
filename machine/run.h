// The run loop: the host's run and answer calls (machine/machine.h), the
// time-slice scheduler over the machine's run list, a thread's slice with
// its first-run work and queued calls, APC delivery, and the stop event.
#pragma once

#include <cstdint>

#include "machine/emu.h"
#include "nt/nt.h"

// The answers EmuAnswerEvent gives end codes of their own.
constexpr uint32_t kAnswerExitProcessCode = 0xABCDEF01;
constexpr uint32_t kAnswerExitThreadCode = 0x9ABCDEF0;
constexpr uint32_t kUndeliverableExceptionCode = 0xBCDEF012;

CpuStatus EmuRunThreadSlice(EmuMachine* machine, EmuThread* thread);
// Null when nothing can run again: every thread ended, suspended or waiting
// forever.
EmuThread* EmuPickNextThread(EmuMachine* machine, EmuThread* current);
// Delivers the next queued APC with a routine: its frame below the stack,
// RIP at the process's APC dispatcher, event 63 sub-kind 1.
NTSTATUS EmuDeliverApc(EmuThread* thread);
// Event 48 with the machine's totals; the machine is stopped even without
// memory for the record. Returns the system-service call count.
uint32_t EmuQueueStopEvent(EmuMachine* machine);
// Event 67 for the context's process and thread under RunModeFlags 0x10.
void EmuQueueProcLookupEvent(CpuContext* context);
// Frees the decode cache the slices share.
void EmuFreeRunState(EmuMachine* machine);
