// Scourex's own declarations of the Windows native API surface the system calls.
// Written from the documented names and values; the POSIX implementation lives
// in nt/posix, and the same declarations compile for Windows.
#pragma once

#include <cstddef>
#include <cstdint>

using NTSTATUS = int32_t;
using BOOLEAN = uint8_t;
using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using WCHAR = char16_t;
using CHAR = char;
using PVOID = void*;
using HANDLE = void*;
using ACCESS_MASK = uint32_t;

constexpr BOOLEAN FALSE_B = 0;
constexpr BOOLEAN TRUE_B = 1;

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// Counted texts: lengths are in bytes and exclude any terminating NUL.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    WCHAR* Buffer;
};

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    CHAR* Buffer;
};

// Only the fields the system reads are declared; the layout is our own.
struct RTL_USER_PROCESS_PARAMETERS {
    UNICODE_STRING CurrentDirectoryPath;
    HANDLE CurrentDirectoryHandle;
    UNICODE_STRING ImagePathName;
    UNICODE_STRING CommandLine;
};

struct PEB {
    RTL_USER_PROCESS_PARAMETERS* ProcessParameters;
    HANDLE ProcessHeap;
};

PEB* NtCurrentPeb();

// Status codes (documented values).
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);

// Process heap.
constexpr ULONG HEAP_ZERO_MEMORY = 0x00000008;

PVOID RtlAllocateHeap(HANDLE heap, ULONG flags, SIZE_T size);
PVOID RtlReAllocateHeap(HANDLE heap, ULONG flags, PVOID block, SIZE_T size);
BOOLEAN RtlFreeHeap(HANDLE heap, ULONG flags, PVOID block);
void RtlFreeUnicodeString(UNICODE_STRING* text);
