// The last-error contract every Win32-style handler follows: NTSTATUS to
// Win32 error through the status table (generated from
// api/errors/status_errors.txt), and the two writers of the guest TEB's
// LastStatusValue and LastErrorValue.
#pragma once

#include <cstdint>

struct CpuContext;

struct StatusErrorRow {
    uint32_t status;
    uint32_t error;
};

// Searched from the first row; a status stands in it more than once at most
// by accident of history, and the first row wins.
extern const StatusErrorRow kStatusErrorRows[];
extern const uint32_t kStatusErrorRowCount;

// ERROR_MR_MID_NOT_FOUND: what a status missing from the table gives.
constexpr uint32_t kErrorStatusNotMapped = 317;

// TEB fields the writers and the status handlers reach (x86, x64).
constexpr uint32_t kTebLastErrorValue32 = 0x34;
constexpr uint32_t kTebLastErrorValue64 = 0x68;
constexpr uint32_t kTebLastStatusValue32 = 0xBF4;
constexpr uint32_t kTebLastStatusValue64 = 0x1250;

uint32_t ApiStatusToError(uint32_t status);
// Maps the status, stores it and the error in the caller's TEB, sets the
// carry flag for a non-zero error and returns the error. Faults of the TEB
// writes are ignored; RAX is not touched.
uint32_t ApiSetLastErrorFromStatus(CpuContext* context, uint32_t status);
// Stores the error alone, setting the carry flag when it is non-zero.
void ApiStoreLastError(CpuContext* context, uint32_t error);
// The caller's LastErrorValue; 0 when the TEB cannot be read.
uint32_t ApiLastError(CpuContext* context);
