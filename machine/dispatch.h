// The trap dispatcher, every guest thread's stop callback: the emulated
// clock, slice and budget ends, software interrupts, system-call
// instructions and API trap stubs, virtual-machine probes, the return of a
// queued guest call, and faults turned into events or delivered exceptions.
// The API dispatcher runs the handler or canned outcome of an ApiId's row
// (api/tables.h) by the handler contract of api/errors.h's callers. Queued
// guest calls: the queue operation and the completion at the planted return.
#pragma once

#include <cstdint>

#include "api/tables.h"
#include "machine/emu.h"
#include "machine/threads.h"

// RunModeFlags.
constexpr uint32_t kRunReportStops = 0x1;
constexpr uint32_t kRunReportTransfers = 0x2;
constexpr uint32_t kRunReportCalls = 0x4;  // transfers with branchMarker <= 17
constexpr uint32_t kRunReportFaults = 0x8;
constexpr uint32_t kRunReportLookups = 0x10;
constexpr uint32_t kRunFilterStops = 0x20;
constexpr uint32_t kRunFilterTransfers = 0x40;
constexpr uint32_t kRunRecordBranches = 0x200;
constexpr uint32_t kRunRecordFarBranches = 0x400;
constexpr uint32_t kRunRepPauseWhenRecording = 0x800;
constexpr uint32_t kRunTrace = 0x1000;
constexpr uint32_t kRunWatchReads = 0x10000;
constexpr uint32_t kRunRecordWrites = 0x20000;
constexpr uint32_t kRunRecordPortIn = 0x40000;
constexpr uint32_t kRunRecordPortOut = 0x80000;
constexpr uint32_t kRunAccessDetails = 0xF0000;
constexpr uint32_t kRunBranchDetails = 0x600;

// The unmapped address a queued guest call returns to (sign-extended in
// long mode); its page fault completes the call.
constexpr uint64_t kGuestCallReturn32 = 0xC1234567;
constexpr uint64_t kGuestCallReturn64 = 0xFFFFFFFFC1234567;

// The context's user slot that holds the API caller's return address.
constexpr int kEmuSlotApiReturn = 4;

// STATUS_INVALID_SYSTEM_SERVICE: a service number without a handler.
constexpr uint32_t kStatusInvalidSystemService = 0xC000001C;

CpuStatus EmuTrapDispatch(CpuContext* context, CpuStatus status);
// `arguments` is the first stack argument's position as the caller left it.
CpuStatus EmuDispatchApi(CpuContext* context, ApiId id, uint64_t arguments);
// Every processor's port callback: IN, OUT, INS and OUTS raise #GP.
CpuStatus EmuPortIoFault(CpuContext* context, uint8_t kind, uint16_t port, uint8_t size,
                         uint32_t* value);

// Event 53 for the context's process and thread.
void EmuQueueOutOfFramesEvent(CpuContext* context);

// Queues a call of `target` with up to 15 arguments on the thread, to run at
// the start of its next slice and return to the planted address; `done`
// (or null) completes it on the host. Null without memory or with too many
// arguments.
GuestCallFrame* EmuQueueGuestCall(EmuThread* thread, uint8_t kind, uint64_t target,
                                  const uint64_t* arguments, uint32_t count, GuestCallDone done,
                                  void* doneArgument);
// A slice's first work: the thread's current queued call, unless started,
// gets its registers saved and its frame pushed, runs from its target and is
// reported as event 63 (48). 0 when there is none to start; a push's fault.
CpuStatus EmuBeginGuestCall(EmuMachine* machine, EmuThread* thread);
// The current queued call has returned: event 64, its completion, and the
// thread's registers back.
void EmuFinishHostCall(EmuMachine* machine, EmuThread* thread);
