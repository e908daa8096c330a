// Scourex's own declarations of the Windows native API surface the system calls.
// Written from the documented names and values; the POSIX implementation lives
// in nt/posix, and the same declarations compile for Windows. Files and
// directories are in nt/file.h, named objects (symbolic links) in nt/object.h.
#pragma once

#include <cstddef>
#include <cstdint>

// The system calling convention of ntdll: stdcall on 32-bit Windows. The
// POSIX implementation defines every function alike.
#if defined(_WIN32) && !defined(_WIN64)
#define NTAPI __attribute__((stdcall))
#else
#define NTAPI
#endif

extern "C" {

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

constexpr bool NT_SUCCESS(NTSTATUS status) {
    return status >= 0;
}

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

// The documented layouts up to the last field the system reads.
struct RTL_USER_PROCESS_PARAMETERS {
    ULONG MaximumLength;
    ULONG Length;
    ULONG Flags;
    ULONG DebugFlags;
    HANDLE ConsoleHandle;
    ULONG ConsoleFlags;
    HANDLE StandardInput;
    HANDLE StandardOutput;
    HANDLE StandardError;
    UNICODE_STRING CurrentDirectoryPath;  // DOS form with a trailing backslash
    HANDLE CurrentDirectoryHandle;
    UNICODE_STRING DllPath;
    UNICODE_STRING ImagePathName;
    UNICODE_STRING CommandLine;
};

struct PEB {
    BOOLEAN InheritedAddressSpace;
    BOOLEAN ReadImageFileExecOptions;
    BOOLEAN BeingDebugged;
    BOOLEAN BitField;
    HANDLE Mutant;
    PVOID ImageBaseAddress;
    PVOID Ldr;
    RTL_USER_PROCESS_PARAMETERS* ProcessParameters;
    PVOID SubSystemData;
    HANDLE ProcessHeap;
};

#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CurrentDirectoryPath) == 0x38);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName) == 0x60);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) == 0x70);
static_assert(offsetof(PEB, ProcessParameters) == 0x20);
static_assert(offsetof(PEB, ProcessHeap) == 0x30);
#else
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CurrentDirectoryPath) == 0x24);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName) == 0x38);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) == 0x40);
static_assert(offsetof(PEB, ProcessParameters) == 0x10);
static_assert(offsetof(PEB, ProcessHeap) == 0x18);
#endif

#if defined(_WIN32)
// The thread's TEB holds the PEB's address (fs:[0x30], gs:[0x60]).
inline PEB* NtCurrentPeb() {
    PEB* peb;
#if defined(_WIN64)
    __asm__("movq %%gs:0x60, %0" : "=r"(peb));
#else
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
#endif
    return peb;
}

// Ends a process with its exit status; the native programs' last call.
NTSTATUS NTAPI NtTerminateProcess(HANDLE process, NTSTATUS exit_status);
#else
PEB* NTAPI NtCurrentPeb();
#endif

// Status codes (documented values).
constexpr NTSTATUS NtStatus(uint32_t value) {
    return static_cast<NTSTATUS>(value);
}

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_WAIT_0 = 0;
constexpr NTSTATUS STATUS_USER_APC = 0x000000C0;
constexpr NTSTATUS STATUS_ALERTED = 0x00000101;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_NOT_ALL_ASSIGNED = 0x00000106;
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = 0x40000000;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatus(0x80000005);
constexpr NTSTATUS STATUS_NO_MORE_FILES = NtStatus(0x80000006);
constexpr NTSTATUS STATUS_NO_MORE_EAS = NtStatus(0x80000012);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NtStatus(0x8000001A);
constexpr NTSTATUS STATUS_STOPPED_ON_SYMLINK = NtStatus(0x8000002D);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = NtStatus(0xC0000003);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = NtStatus(0xC0000004);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = NtStatus(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatus(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = NtStatus(0xC000000F);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatus(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = NtStatus(0xC0000011);
constexpr NTSTATUS STATUS_NO_MEMORY = NtStatus(0xC0000017);
constexpr NTSTATUS STATUS_CONFLICTING_ADDRESSES = NtStatus(0xC0000018);
constexpr NTSTATUS STATUS_UNABLE_TO_FREE_VM = NtStatus(0xC000001A);
constexpr NTSTATUS STATUS_UNABLE_TO_DELETE_SECTION = NtStatus(0xC000001B);
constexpr NTSTATUS STATUS_ALREADY_COMMITTED = NtStatus(0xC0000021);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = NtStatus(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatus(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_INVALID = NtStatus(0xC0000039);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NtStatus(0xC000003A);
constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = NtStatus(0xC000003B);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = NtStatus(0xC0000043);
constexpr NTSTATUS STATUS_INVALID_PAGE_PROTECTION = NtStatus(0xC0000045);
constexpr NTSTATUS STATUS_EAS_NOT_SUPPORTED = NtStatus(0xC000004F);
constexpr NTSTATUS STATUS_EA_TOO_LARGE = NtStatus(0xC0000050);
constexpr NTSTATUS STATUS_NONEXISTENT_EA_ENTRY = NtStatus(0xC0000051);
constexpr NTSTATUS STATUS_NO_EAS_ON_FILE = NtStatus(0xC0000052);
constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatus(0xC0000056);
constexpr NTSTATUS STATUS_UNKNOWN_REVISION = NtStatus(0xC0000058);
constexpr NTSTATUS STATUS_INVALID_OWNER = NtStatus(0xC000005A);
constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = NtStatus(0xC0000061);
constexpr NTSTATUS STATUS_INVALID_ACL = NtStatus(0xC0000077);
constexpr NTSTATUS STATUS_INVALID_SID = NtStatus(0xC0000078);
constexpr NTSTATUS STATUS_INVALID_SECURITY_DESCR = NtStatus(0xC0000079);
constexpr NTSTATUS STATUS_NO_TOKEN = NtStatus(0xC000007C);
constexpr NTSTATUS STATUS_DISK_FULL = NtStatus(0xC000007F);
constexpr NTSTATUS STATUS_FILE_INVALID = NtStatus(0xC0000098);
constexpr NTSTATUS STATUS_ALLOTTED_SPACE_EXCEEDED = NtStatus(0xC0000099);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatus(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NtStatus(0xC000009D);
constexpr NTSTATUS STATUS_FREE_VM_NOT_AT_BASE = NtStatus(0xC000009F);
constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = NtStatus(0xC00000A2);
constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = NtStatus(0xC00000BA);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatus(0xC00000BB);
constexpr NTSTATUS STATUS_BAD_NETWORK_PATH = NtStatus(0xC00000BE);
constexpr NTSTATUS STATUS_NOT_SAME_DEVICE = NtStatus(0xC00000D4);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = NtStatus(0xC00000EF);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = NtStatus(0xC00000F0);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_3 = NtStatus(0xC00000F1);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_4 = NtStatus(0xC00000F2);
constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = NtStatus(0xC0000101);
constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = NtStatus(0xC0000103);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = NtStatus(0xC0000106);
constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = NtStatus(0xC000010A);
constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = NtStatus(0xC000011F);
constexpr NTSTATUS STATUS_CANCELLED = NtStatus(0xC0000120);
constexpr NTSTATUS STATUS_CANNOT_DELETE = NtStatus(0xC0000121);
constexpr NTSTATUS STATUS_FILE_DELETED = NtStatus(0xC0000123);
constexpr NTSTATUS STATUS_INVALID_ADDRESS = NtStatus(0xC0000141);
constexpr NTSTATUS STATUS_REGISTRY_CORRUPT = NtStatus(0xC000014C);
constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = NtStatus(0xC000014D);
constexpr NTSTATUS STATUS_KEY_DELETED = NtStatus(0xC000017C);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = NtStatus(0xC0000185);
constexpr NTSTATUS STATUS_LOG_FILE_FULL = NtStatus(0xC0000188);
constexpr NTSTATUS STATUS_LOST_WRITEBEHIND_DATA = NtStatus(0xC0000222);
constexpr NTSTATUS STATUS_TOO_MANY_LINKS = NtStatus(0xC0000265);
constexpr NTSTATUS STATUS_IO_REPARSE_TAG_NOT_HANDLED = NtStatus(0xC0000279);
constexpr NTSTATUS STATUS_REPARSE_POINT_NOT_RESOLVED = NtStatus(0xC0000280);
constexpr NTSTATUS STATUS_MOUNT_POINT_NOT_RESOLVED = NtStatus(0xC0000368);
constexpr NTSTATUS STATUS_CASE_DIFFERING_NAMES_IN_DIR = NtStatus(0xC00004B3);

// Win32 errors the statuses above translate to (documented values).
constexpr ULONG ERROR_SUCCESS = 0;
constexpr ULONG ERROR_MR_MID_NOT_FOUND = 317;  // a status without a translation

// The Win32 error a status stands for; ERROR_MR_MID_NOT_FOUND when none.
ULONG NTAPI RtlNtStatusToDosError(NTSTATUS status);

// Access rights shared by every object type.
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK ACCESS_SYSTEM_SECURITY = 0x01000000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;

// Object attributes. Names are always looked up without regard to case, as
// on a default Windows installation; OBJ_CASE_INSENSITIVE is accepted.
constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_PERMANENT = 0x00000010;
constexpr ULONG OBJ_EXCLUSIVE = 0x00000020;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_OPENLINK = 0x00000100;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};

inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* name,
                                       ULONG flags, HANDLE root, PVOID security) {
    attributes->Length = sizeof(OBJECT_ATTRIBUTES);
    attributes->RootDirectory = root;
    attributes->ObjectName = name;
    attributes->Attributes = flags;
    attributes->SecurityDescriptor = security;
    attributes->SecurityQualityOfService = nullptr;
}

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};

using PIO_APC_ROUTINE = void(NTAPI*)(PVOID context, IO_STATUS_BLOCK* status, ULONG reserved);

// Closes a handle of any object type.
NTSTATUS NTAPI NtClose(HANDLE handle);

// Locally unique identifiers.
struct LUID {
    ULONG LowPart;
    LONG HighPart;
};

NTSTATUS NTAPI NtAllocateLocallyUniqueId(LUID* luid);

// Process heap.
constexpr ULONG HEAP_ZERO_MEMORY = 0x00000008;

PVOID NTAPI RtlAllocateHeap(HANDLE heap, ULONG flags, SIZE_T size);
PVOID NTAPI RtlReAllocateHeap(HANDLE heap, ULONG flags, PVOID block, SIZE_T size);
BOOLEAN NTAPI RtlFreeHeap(HANDLE heap, ULONG flags, PVOID block);

// Counted texts. Buffers made by these functions come from the process heap.
void NTAPI RtlInitUnicodeString(UNICODE_STRING* text, const WCHAR* source);
// Widens each byte of a NUL-terminated byte text to one unit.
BOOLEAN NTAPI RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING* text, const CHAR* source);
void NTAPI RtlFreeUnicodeString(UNICODE_STRING* text);
WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR unit);
// UTF-16 to the system's ANSI code page (Windows-1252 on the stand-in), one
// byte per unit, '?' for what the page lacks. Sizes are in bytes; the text
// is cut at `capacity` bytes.
NTSTATUS NTAPI RtlUnicodeToMultiByteN(CHAR* multi_byte, ULONG capacity, ULONG* written,
                                      const WCHAR* unicode, ULONG unicode_bytes);
NTSTATUS NTAPI RtlUnicodeToMultiByteSize(ULONG* size, const WCHAR* unicode, ULONG unicode_bytes);

}  // extern "C"
