// Steps the loader and resource handlers share: the calling process, thread
// and machine, the module a handle denotes, guest pointers of the caller's
// width, failures and faults a handler gives up on.
#pragma once

#include <cstdint>

#include "api/errors.h"
#include "api/guest.h"
#include "api/tables.h"
#include "machine/loader.h"

constexpr NTSTATUS kStatusDllNotFound = NtStatus(0xC0000135);
constexpr NTSTATUS kStatusProcedureNotFound = NtStatus(0xC000007A);
// A handler's status: host memory ran out, the machine stops.
constexpr ApiStatus kApiHostMemoryExhausted = 53;

constexpr uint64_t kGuestCarryFlag = 0x1;
constexpr uint64_t kGuestZeroFlag = 0x40;

// 0 denotes the main image's slot; any other handle the first record in use
// whose image base equals it exactly (an address inside an image matches
// nothing). Null when none matches.
EmuModule* ApiModuleByHandle(EmuProcess* process, uint64_t handle);

// The main image's base as PEB.ImageBaseAddress holds it; slot 0's before
// the process has a PEB.
CpuStatus ApiMainImageBase(CpuContext* context, uint64_t* base);

// Maps a library file read-only as plain data: the view's base with bit 0
// set, or 0.
uint64_t ApiMapDataFile(CpuContext* context, const char* name);

// A Win32-style failure: RAX = 0 and the last error from the status.
inline ApiStatus ApiFailWith(CpuContext* context, NTSTATUS status) {
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    context->gpr[kCpuRax] = 0;
    return 0;
}

// A native result in RAX.
inline ApiStatus ApiNativeResult(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return 0;
}

