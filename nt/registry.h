// Registry keys and values.
#pragma once

#include "nt/nt.h"

extern "C" {

// Key access rights.
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_READ =
    READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
constexpr ACCESS_MASK KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
constexpr ACCESS_MASK KEY_EXECUTE = KEY_READ;
constexpr ACCESS_MASK KEY_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | KEY_QUERY_VALUE | KEY_SET_VALUE |
                                       KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY |
                                       KEY_CREATE_LINK;

// Value types.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
constexpr ULONG REG_LINK = 6;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

// Create options and what NtCreateKey did.
constexpr ULONG REG_OPTION_NON_VOLATILE = 0x0000;
constexpr ULONG REG_OPTION_VOLATILE = 0x0001;
constexpr ULONG REG_OPTION_CREATE_LINK = 0x0002;
constexpr ULONG REG_OPTION_BACKUP_RESTORE = 0x0004;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

enum KEY_INFORMATION_CLASS : ULONG {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
};

enum KEY_VALUE_INFORMATION_CLASS : ULONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

// Records: names are counted in bytes and not NUL-terminated. A buffer too
// small for the fixed part gives STATUS_BUFFER_TOO_SMALL; one that holds the
// fixed part but not the rest gives STATUS_BUFFER_OVERFLOW with the fixed part
// filled in. Either way the result length is the size the whole record needs.
struct KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    WCHAR Name[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);

struct KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // from the start of the record; -1 without a class
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
};
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24);

struct KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;  // bytes
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;  // bytes
    ULONG MaxValueDataLen;
    WCHAR Class[1];
};
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44);

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);

struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the record
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

// Names are full object names ("\Registry\Machine\SOFTWARE") or relative to
// a key handle in RootDirectory; a missing key gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS NTAPI NtOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
// Creates the last component only; its parent must exist.
NTSTATUS NTAPI NtCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                           ULONG title_index, UNICODE_STRING* key_class, ULONG create_options,
                           ULONG* disposition);
NTSTATUS NTAPI NtQueryKey(HANDLE key, KEY_INFORMATION_CLASS information_class, PVOID information,
                          ULONG length, ULONG* result_length);
// Subkeys in the order the registry keeps them: by upcased name.
NTSTATUS NTAPI NtEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS information_class,
                              PVOID information, ULONG length, ULONG* result_length);
// An empty name (or a null Buffer) names the key's default value.
NTSTATUS NTAPI NtQueryValueKey(HANDLE key, UNICODE_STRING* value_name,
                               KEY_VALUE_INFORMATION_CLASS information_class, PVOID information,
                               ULONG length, ULONG* result_length);
// Values in the order they were first set.
NTSTATUS NTAPI NtEnumerateValueKey(HANDLE key, ULONG index,
                                   KEY_VALUE_INFORMATION_CLASS information_class, PVOID information,
                                   ULONG length, ULONG* result_length);
NTSTATUS NTAPI NtSetValueKey(HANDLE key, UNICODE_STRING* value_name, ULONG title_index, ULONG type,
                             const void* data, ULONG data_size);
NTSTATUS NTAPI NtDeleteValueKey(HANDLE key, UNICODE_STRING* value_name);
// A key with subkeys gives STATUS_CANNOT_DELETE; handles to a deleted key
// give STATUS_KEY_DELETED.
NTSTATUS NTAPI NtDeleteKey(HANDLE key);
NTSTATUS NTAPI NtFlushKey(HANDLE key);

}  // extern "C"
