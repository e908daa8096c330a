// Processor state and faults as guest code sees them: EXCEPTION_RECORDs built
// from processor stops and the conversions between a CpuContext and the
// guest's CONTEXT records (AMD64 and i386). The guest layouts are in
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

// DEBUG_EVENT codes.
constexpr uint32_t EXCEPTION_DEBUG_EVENT = 1;
constexpr uint32_t CREATE_THREAD_DEBUG_EVENT = 2;
constexpr uint32_t CREATE_PROCESS_DEBUG_EVENT = 3;
constexpr uint32_t EXIT_THREAD_DEBUG_EVENT = 4;
constexpr uint32_t EXIT_PROCESS_DEBUG_EVENT = 5;
constexpr uint32_t LOAD_DLL_DEBUG_EVENT = 6;
constexpr uint32_t UNLOAD_DLL_DEBUG_EVENT = 7;
