// Devices: control requests, keyboard input records and the boot-screen
// console.
#pragma once

#include "nt/nt.h"

extern "C" {

// A control code's required access sits in bits 14-15.
constexpr ULONG FILE_ANY_ACCESS = 0;
constexpr ULONG FILE_READ_ACCESS = 1;
constexpr ULONG FILE_WRITE_ACCESS = 2;

// `input` and `output` are the caller's buffers; the bytes returned go to
// io->Information. A device without the control answers
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS NTAPI NtDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                     PVOID apc_context, IO_STATUS_BLOCK* io, ULONG code,
                                     PVOID input, ULONG input_length, PVOID output,
                                     ULONG output_length);

// What a keyboard class device (\Device\KeyboardClass0) gives to NtReadFile:
// one record per make or break of a key.
struct KEYBOARD_INPUT_DATA {
    USHORT UnitId;
    USHORT MakeCode;
    USHORT Flags;
    USHORT Reserved;
    ULONG ExtraInformation;
};
static_assert(sizeof(KEYBOARD_INPUT_DATA) == 12);

constexpr USHORT KEY_MAKE = 0;
constexpr USHORT KEY_BREAK = 1;
constexpr USHORT KEY_E0 = 2;
constexpr USHORT KEY_E1 = 4;

// Shows a text on the boot screen at once.
NTSTATUS NTAPI NtDisplayString(UNICODE_STRING* text);

}  // extern "C"
