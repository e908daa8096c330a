// Processor state and faults as guest code sees them: EXCEPTION_RECORDs built
// from processor stops, the conversions between a CpuContext and the guest's
// CONTEXT records (AMD64 and i386), delivery of an exception to the process's
// user-mode dispatcher, the debug events queued for a debugger thread, and
// the Win32-error-to-HRESULT map of the COM handlers. The guest layouts are in
// machine/exceptions/layouts.h.
#pragma once

#include <cstdint>

#include "machine/emu.h"
#include "nt/nt.h"

// Exception codes the records carry.
constexpr NTSTATUS STATUS_GUARD_PAGE_VIOLATION = NtStatus(0x80000001);
constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = NtStatus(0x80000002);
constexpr NTSTATUS STATUS_BREAKPOINT = NtStatus(0x80000003);
constexpr NTSTATUS STATUS_SINGLE_STEP = NtStatus(0x80000004);
constexpr NTSTATUS STATUS_ILLEGAL_INSTRUCTION = NtStatus(0xC000001D);
constexpr NTSTATUS STATUS_INVALID_LOCK_SEQUENCE = NtStatus(0xC000001E);
constexpr NTSTATUS STATUS_ARRAY_BOUNDS_EXCEEDED = NtStatus(0xC000008C);
constexpr NTSTATUS STATUS_FLOAT_DIVIDE_BY_ZERO = NtStatus(0xC000008E);
constexpr NTSTATUS STATUS_FLOAT_INEXACT_RESULT = NtStatus(0xC000008F);
constexpr NTSTATUS STATUS_FLOAT_INVALID_OPERATION = NtStatus(0xC0000090);
constexpr NTSTATUS STATUS_FLOAT_OVERFLOW = NtStatus(0xC0000091);
constexpr NTSTATUS STATUS_FLOAT_STACK_CHECK = NtStatus(0xC0000092);
constexpr NTSTATUS STATUS_FLOAT_UNDERFLOW = NtStatus(0xC0000093);
constexpr NTSTATUS STATUS_INTEGER_DIVIDE_BY_ZERO = NtStatus(0xC0000094);
constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = NtStatus(0xC0000095);
constexpr NTSTATUS STATUS_PRIVILEGED_INSTRUCTION = NtStatus(0xC0000096);
constexpr NTSTATUS STATUS_STACK_OVERFLOW = NtStatus(0xC00000FD);
constexpr NTSTATUS STATUS_FLOAT_MULTIPLE_FAULTS = NtStatus(0xC00002B4);
constexpr NTSTATUS STATUS_FLOAT_MULTIPLE_TRAPS = NtStatus(0xC00002B5);
constexpr NTSTATUS STATUS_PORT_NOT_SET = NtStatus(0xC0000353);

// Largest record images: 20 + 4 x 15 and 32 + 8 x 15 bytes.
constexpr uint32_t kExceptionRecordSize32 = 80;
constexpr uint32_t kExceptionRecordSize64 = 152;

// CONTEXT sizes and ContextFlags bits.
constexpr uint32_t kContextSizeAmd64 = 1232;
constexpr uint32_t kContextSizeI386 = 204;
constexpr uint32_t kContextSizeI386Extended = 716;
constexpr uint32_t CONTEXT_AMD64 = 0x100000;
constexpr uint32_t CONTEXT_i386 = 0x10000;
constexpr uint32_t CONTEXT_CONTROL = 0x1;
constexpr uint32_t CONTEXT_INTEGER = 0x2;
constexpr uint32_t CONTEXT_SEGMENTS = 0x4;
constexpr uint32_t CONTEXT_FLOATING_POINT = 0x8;
constexpr uint32_t CONTEXT_DEBUG_REGISTERS = 0x10;
constexpr uint32_t CONTEXT_EXTENDED_REGISTERS = 0x20;  // i386 only

// The EXCEPTION_RECORD of a processor stop, into `record` (at least the
// size above); its length 20 + 4n or 32 + 8n, or 0 when the stop is no
// exception. RIP is taken as the fault path left it: past an INT3 or INTO.
uint32_t EmuBuildExceptionRecord64(CpuContext* context, CpuStatus status, void* record);
uint32_t EmuBuildExceptionRecord32(CpuContext* context, CpuStatus status, void* record);

// CONTEXT <-> CpuContext by the record's ContextFlags groups. Get fills a
// host image of the guest record and returns its size (0 without the
// architecture bit, nothing written); Set loads one, returning its size (0
// without the architecture bit, nothing read). The i386 image is 716 bytes
// with CONTEXT_EXTENDED_REGISTERS, else 204.
uint32_t EmuGetContextAmd64(const CpuContext* context, void* record);
uint32_t EmuSetContextAmd64(CpuContext* context, const void* record);
uint32_t EmuGetContextI386(const CpuContext* context, void* record);
uint32_t EmuSetContextI386(CpuContext* context, const void* record);

// Pushes an exception frame for the context's thread with the given record
// image and enters the process's user-mode exception dispatcher: the CONTEXT
// of the current registers (at the record's ExceptionAddress when
// `atExceptionAddress`), the user-mode segments, RIP at the dispatcher.
// Returns 0, 48 when no CONTEXT could be built, or the fault of a frame write
// (nothing but the segments changed then).
CpuStatus EmuPushExceptionFrame(CpuContext* context, const void* record, uint32_t recordLength,
                                bool atExceptionAddress);
// Delivers the exception of a processor stop to the context's thread: 0
// delivered, 48 when it cannot be (a thread that is ending, a stop without
// exception, a second chance: the process ends with end reason 5 and the
// exception's code, 0 for a stop without one), or a frame write's fault.
CpuStatus EmuDeliverException(CpuContext* context, CpuStatus status, uint8_t firstChance);
// The same for a record image already built (length 0: none).
CpuStatus EmuDeliverExceptionRecord(CpuContext* context, const void* record, uint32_t length,
                                    uint8_t firstChance, bool atExceptionAddress);

// Debug event codes.
constexpr uint32_t EXCEPTION_DEBUG_EVENT = 1;
constexpr uint32_t CREATE_THREAD_DEBUG_EVENT = 2;
constexpr uint32_t CREATE_PROCESS_DEBUG_EVENT = 3;
constexpr uint32_t EXIT_THREAD_DEBUG_EVENT = 4;
constexpr uint32_t EXIT_PROCESS_DEBUG_EVENT = 5;
constexpr uint32_t LOAD_DLL_DEBUG_EVENT = 6;
constexpr uint32_t UNLOAD_DLL_DEBUG_EVENT = 7;

constexpr uint32_t kDebugEventLimit = 16;  // pending per debugger thread
constexpr uint8_t kDebuggeeLimit = 2;       // processes one debugger thread debugs
constexpr NTSTATUS STATUS_PORT_ALREADY_SET = NtStatus(0xC0000048);
// Access of the handles a debugger receives.
constexpr uint32_t kDebugProcessAccess = 0x12067B;
constexpr uint32_t kDebugThreadAccess = 0x12007B;

// A pending debug event: the DEBUG_EVENT in the debugger's layout and, for
// an exception, what continuing it unhandled delivers: a raised record in the
// debuggee's layout, or else the debuggee thread's last processor stop.
struct EmuDebugRecord {
    EmuDebugRecord* next;
    uint8_t event[176];  // 96 bytes used for a 32-bit debugger
    uint32_t eventSize;
    CpuStatus lastStatus;
    uint8_t firstChance;
    uint32_t raisedLength;  // 0 for a processor stop
    uint8_t raised[kExceptionRecordSize64];
};

// Queues a debug event of the thread for its process's debugger thread
// (`value`: the first-chance flag of code 1, the base of codes 6 and 7),
// freezes the debuggee and wakes a waiting debugger with 1. STATUS_PORT_NOT_SET
// without a debugger, STATUS_INSUFFICIENT_RESOURCES at 16 pending events.
// An exception event built here reports the thread's last processor stop.
NTSTATUS EmuDebugQueueEvent(EmuThread* thread, uint32_t code, uint64_t value);
// The exception event of a raise: the record image (the thread's layout,
// 20 + 4n or 32 + 8n bytes, n at most 15) is what the debugger sees and what
// a continue that does not handle it delivers. STATUS_INVALID_PARAMETER for a
// length that is no such record.
NTSTATUS EmuDebugQueueException(EmuThread* thread, const void* record, uint32_t length,
                                uint8_t firstChance);
// Makes the thread the process's debugger (`children`: also of the processes
// it creates) and sets the PEB's BeingDebugged. STATUS_PORT_ALREADY_SET when
// the process has one, STATUS_ACCESS_DENIED for the debugger's own process,
// STATUS_INSUFFICIENT_RESOURCES when the thread debugs kDebuggeeLimit already.
NTSTATUS EmuDebugAttach(EmuProcess* process, EmuThread* debugger, bool children);
// The process has no debugger any more.
void EmuDebugDetach(EmuProcess* process);
// The debugger's oldest pending event, unlinked; null when none waits.
EmuDebugRecord* EmuDebugTakeEvent(EmuThread* debugger);
// Delivers a held exception event to a thread of its debuggee, as the
// record's first chance says: 0 delivered, else it could not be.
CpuStatus EmuDebugDeliver(EmuThread* thread, const EmuDebugRecord* record);
// Raises the freeze count of every thread that is not ending; a thread that
// waits on one object leaves its queue at the first freeze.
NTSTATUS EmuDebugFreezeProcess(EmuProcess* process);
// Lowers the freeze count of every thread that is not ending; a thread that
// runs free again while it waits on one object rejoins its queue, or ends
// its wait when the object is signalled before its deadline.
void EmuDebugThawProcess(EmuProcess* process);
// LOAD_DLL (event 65) or UNLOAD_DLL (66) for a module of the process, when it
// has a debugger: for the current thread when it belongs to the process,
// else for the process's first live thread.
NTSTATUS EmuDebugQueueModuleEvent(EmuMachine* machine, EmuProcess* process, uint8_t eventCode,
                                  uint64_t imageBase);
// The thread's end as a debugger: its pending and held events are freed and
// its debuggees, detached, run on.
void EmuDebugFreeEvents(EmuThread* thread);

// The HRESULT of a Win32 error; 0 and values with the top bit set stay.
uint32_t EmuWin32ErrorToHresult(uint32_t error);
