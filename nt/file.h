// Files, directories and DOS path conversion.
#pragma once

#include "nt/nt.h"

extern "C" {

// File access rights.
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;  // also FILE_LIST_DIRECTORY
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;  // also FILE_ADD_FILE
constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;  // also FILE_ADD_SUBDIRECTORY
constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;  // also FILE_TRAVERSE
constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x01FF;
constexpr ACCESS_MASK FILE_GENERIC_READ =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                           FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE =
    READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

// Share access.
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;
constexpr ULONG FILE_SHARE_VALID_FLAGS = 0x7;

// File attributes.
constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr ULONG FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr ULONG FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr ULONG FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr ULONG FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr ULONG FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
constexpr ULONG FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr ULONG FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
constexpr ULONG FILE_ATTRIBUTE_OFFLINE = 0x00001000;
constexpr ULONG FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;

// Reparse tags: a directory entry of a reparse point carries its tag in
// EaSize. A symbolic link and a junction (mount point) lead elsewhere; other
// tags belong to drivers that hold the file's data their own way.
constexpr ULONG IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
constexpr ULONG IO_REPARSE_TAG_SYMLINK = 0xA000000C;
// The POSIX stand-in's own tag (Windows has none like it): a folder on
// which another account mounted a file system of its own, which the machine
// does not enter. Opened, or named on a path, it answers
// STATUS_MOUNT_POINT_NOT_RESOLVED; nothing of it is known but its name.
constexpr ULONG IO_REPARSE_TAG_FOREIGN_MOUNT_STANDIN = 0x20005343;

// Create dispositions.
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_RANDOM_ACCESS = 0x00000800;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;

// What NtCreateFile did, in IO_STATUS_BLOCK.Information.
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;
constexpr ULONG_PTR FILE_EXISTS = 4;
constexpr ULONG_PTR FILE_DOES_NOT_EXIST = 5;

// Byte offsets with a special meaning (HighPart -1).
constexpr ULONG FILE_WRITE_TO_END_OF_FILE = 0xFFFFFFFF;
constexpr ULONG FILE_USE_FILE_POINTER_POSITION = 0xFFFFFFFE;

enum FILE_INFORMATION_CLASS : ULONG {
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation = 2,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileNameInformation = 9,
    FileRenameInformation = 10,
    FileNamesInformation = 12,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
    FileAlternateNameInformation = 21,
    FileAttributeTagInformation = 35,
    FileIdBothDirectoryInformation = 37,
    FileIdFullDirectoryInformation = 38,
    FileShortNameInformation = 40,
    FileRenameInformationEx = 65,
    FileStatLxInformation = 70,
};

// Times are 100-nanosecond intervals since 1601-01-01 UTC.
struct FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

struct FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

struct FILE_INTERNAL_INFORMATION {
    LARGE_INTEGER IndexNumber;
};

// ReparseTag is 0 for a file that is no reparse point.
struct FILE_ATTRIBUTE_TAG_INFORMATION {
    ULONG FileAttributes;
    ULONG ReparseTag;
};
static_assert(sizeof(FILE_ATTRIBUTE_TAG_INFORMATION) == 8);

struct FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
};

struct FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
};

struct FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile;
};

// A file's DOS short name: asked for with FileAlternateNameInformation
// (STATUS_OBJECT_NAME_NOT_FOUND when it has none), given with
// FileShortNameInformation (DELETE access and the restore privilege).
struct FILE_NAME_INFORMATION {
    ULONG FileNameLength;  // bytes
    WCHAR FileName[1];
};
static_assert(offsetof(FILE_NAME_INFORMATION, FileName) == 4);

// The new name: a full NT path, a path below RootDirectory, or (no root, no
// backslash) a name in the file's own folder. Without ReplaceIfExists an
// existing target gives STATUS_OBJECT_NAME_COLLISION; with it, a target that
// is open, read-only or a folder gives STATUS_ACCESS_DENIED.
struct FILE_RENAME_INFORMATION {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;  // bytes
    WCHAR FileName[1];
};
static_assert(offsetof(FILE_RENAME_INFORMATION, RootDirectory) == sizeof(void*));
static_assert(offsetof(FILE_RENAME_INFORMATION, FileName) == 2 * sizeof(void*) + 4);

// FileRenameInformationEx: FILE_RENAME_INFORMATION with flags in place of
// ReplaceIfExists.
struct FILE_RENAME_INFORMATION_EX {
    ULONG Flags;
    HANDLE RootDirectory;
    ULONG FileNameLength;  // bytes
    WCHAR FileName[1];
};
static_assert(offsetof(FILE_RENAME_INFORMATION_EX, RootDirectory) == sizeof(void*));
static_assert(offsetof(FILE_RENAME_INFORMATION_EX, FileName) == 2 * sizeof(void*) + 4);
constexpr ULONG FILE_RENAME_REPLACE_IF_EXISTS = 0x1;
// The POSIX stand-in's own flag (Windows has none like it): the file and the
// file at the new name exchange names in one step, where the host's file
// system can (else STATUS_NOT_SUPPORTED). Only a file that exists, neither a
// folder nor a link, is exchanged with.
constexpr ULONG FILE_RENAME_EXCHANGE_STANDIN = 0x80000000;

// A file's identity, times, sizes and the POSIX owner, group and mode that
// a file system keeps for Linux programs; LxFlags says which of these it has.
struct FILE_STAT_LX_INFORMATION {
    LARGE_INTEGER FileId;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
    ULONG ReparseTag;
    ULONG NumberOfLinks;
    ACCESS_MASK EffectiveAccess;
    ULONG LxFlags;
    ULONG LxUid;
    ULONG LxGid;
    ULONG LxMode;  // type and permission bits, as st_mode
    ULONG LxDeviceIdMajor;
    ULONG LxDeviceIdMinor;
};
static_assert(sizeof(FILE_STAT_LX_INFORMATION) == 96);

constexpr ULONG LX_FILE_METADATA_HAS_UID = 0x1;
constexpr ULONG LX_FILE_METADATA_HAS_GID = 0x2;
constexpr ULONG LX_FILE_METADATA_HAS_MODE = 0x4;

// One extended attribute of NtSetEaFile: EaNameLength bytes of name, a NUL,
// then EaValueLength bytes of value; entries start on 4-byte boundaries and
// NextEntryOffset 0 ends the list. The POSIX metadata of FileStatLxInformation
// is set through the attributes "$LXUID", "$LXGID" and "$LXMOD" (4 bytes each).
struct FILE_FULL_EA_INFORMATION {
    ULONG NextEntryOffset;
    UCHAR Flags;
    UCHAR EaNameLength;
    USHORT EaValueLength;
    CHAR EaName[1];
};
static_assert(offsetof(FILE_FULL_EA_INFORMATION, EaName) == 8);

// One name of the list NtQueryEaFile answers: EaNameLength bytes and a NUL;
// entries start on 4-byte boundaries and NextEntryOffset 0 ends the list.
// "$LXACL" is the POSIX access ACL in the Linux kernel's extended attribute
// form (none: no value).
struct FILE_GET_EA_INFORMATION {
    ULONG NextEntryOffset;
    UCHAR EaNameLength;
    CHAR EaName[1];
};
static_assert(offsetof(FILE_GET_EA_INFORMATION, EaName) == 5);

// Volume information classes of NtQueryVolumeInformationFile.
enum FS_INFORMATION_CLASS : ULONG {
    FileFsVolumeInformation = 1,
    FileFsSizeInformation = 3,
    FileFsAttributeInformation = 5,
};

// The volume's own serial number, which it keeps wherever and from whatever
// it is mounted; its label follows the fixed part.
struct FILE_FS_VOLUME_INFORMATION {
    LARGE_INTEGER VolumeCreationTime;
    ULONG VolumeSerialNumber;
    ULONG VolumeLabelLength;
    BOOLEAN SupportsObjects;
    WCHAR VolumeLabel[1];
};
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeSerialNumber) == 8);
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel) == 18);

// Sizes in allocation units; AvailableAllocationUnits is what the caller may
// still fill.
struct FILE_FS_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER AvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
};
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24);

// What the file system can do; its name follows the fixed part.
struct FILE_FS_ATTRIBUTE_INFORMATION {
    ULONG FileSystemAttributes;
    LONG MaximumComponentNameLength;
    ULONG FileSystemNameLength;
    WCHAR FileSystemName[1];
};
static_assert(offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName) == 12);
constexpr ULONG FILE_CASE_PRESERVED_NAMES = 0x00000002;
constexpr ULONG FILE_UNICODE_ON_DISK = 0x00000004;
// The file system keeps each file's security descriptor itself, which then
// says alone who may use the file.
constexpr ULONG FILE_PERSISTENT_ACLS = 0x00000008;
constexpr ULONG FILE_READ_ONLY_VOLUME = 0x00080000;
// A file's id names it for as long as it lives, across renames.
constexpr ULONG FILE_SUPPORTS_OPEN_BY_FILE_ID = 0x01000000;
// The POSIX stand-in's own attribute (Windows has none like it): the file
// system may exchange two names in one step (FILE_RENAME_EXCHANGE_STANDIN).
// Not given once the disk has refused an exchange.
constexpr ULONG FILE_SUPPORTS_EXCHANGE_STANDIN = 0x80000000;

// File system controls of NtFsControlFile.
constexpr ULONG FSCTL_SET_SPARSE = 0x000900C4;
// Input: one range to look in; output: the ranges inside it that hold data,
// in order, as many as fit (STATUS_BUFFER_OVERFLOW when more follow).
constexpr ULONG FSCTL_QUERY_ALLOCATED_RANGES = 0x000940CF;

struct FILE_ALLOCATED_RANGE_BUFFER {
    LARGE_INTEGER FileOffset;
    LARGE_INTEGER Length;
};
static_assert(sizeof(FILE_ALLOCATED_RANGE_BUFFER) == 16);

// Directory entries; FileName is not NUL-terminated and each entry starts on
// an 8-byte boundary.
struct FILE_DIRECTORY_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    WCHAR FileName[1];
};
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileName) == 64);

struct FILE_ID_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;  // the reparse tag for a reparse point
    CHAR ShortNameLength;
    WCHAR ShortName[12];
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
};
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, ShortName) == 70);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileId) == 96);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) == 104);

NTSTATUS NTAPI NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                            IO_STATUS_BLOCK* io, LARGE_INTEGER* allocation_size,
                            ULONG file_attributes, ULONG share_access, ULONG disposition,
                            ULONG options, PVOID ea_buffer, ULONG ea_length);
NTSTATUS NTAPI NtOpenFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                          IO_STATUS_BLOCK* io, ULONG share_access, ULONG options);
// `offset` null (or FILE_USE_FILE_POINTER_POSITION) uses the position of a
// synchronous handle. Reading at or past the end gives STATUS_END_OF_FILE.
NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                          IO_STATUS_BLOCK* io, PVOID buffer, ULONG length, LARGE_INTEGER* offset,
                          ULONG* key);
NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                           IO_STATUS_BLOCK* io, const void* buffer, ULONG length,
                           LARGE_INTEGER* offset, ULONG* key);
NTSTATUS NTAPI NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io, PVOID information,
                                      ULONG length, FILE_INFORMATION_CLASS information_class);
NTSTATUS NTAPI NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io, PVOID information,
                                    ULONG length, FILE_INFORMATION_CLASS information_class);
// `file_name` (a name or a pattern with * and ?) is taken on the first call
// and on a restart; later calls go on with it.
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                    PVOID apc_context, IO_STATUS_BLOCK* io, PVOID information,
                                    ULONG length, FILE_INFORMATION_CLASS information_class,
                                    BOOLEAN return_single_entry, UNICODE_STRING* file_name,
                                    BOOLEAN restart_scan);
NTSTATUS NTAPI NtDeleteFile(OBJECT_ATTRIBUTES* attributes);
// Writes what the handle's file holds through to the disk; a folder's
// handle (with FILE_ADD_FILE) writes its entries through.
NTSTATUS NTAPI NtFlushBuffersFile(HANDLE file, IO_STATUS_BLOCK* io);
// Sets extended attributes (`buffer`: FILE_FULL_EA_INFORMATION entries).
NTSTATUS NTAPI NtSetEaFile(HANDLE file, IO_STATUS_BLOCK* io, PVOID buffer, ULONG length);
// Reads the extended attributes `ea_list` names into `buffer` as
// FILE_FULL_EA_INFORMATION entries; one a file lacks has no value.
NTSTATUS NTAPI NtQueryEaFile(HANDLE file, IO_STATUS_BLOCK* io, PVOID buffer, ULONG length,
                             BOOLEAN return_single_entry, PVOID ea_list, ULONG ea_list_length,
                             ULONG* ea_index, BOOLEAN restart_scan);
NTSTATUS NTAPI NtQueryVolumeInformationFile(HANDLE file, IO_STATUS_BLOCK* io, PVOID information,
                                            ULONG length, FS_INFORMATION_CLASS information_class);
// A file system control request; the bytes returned go to io->Information.
NTSTATUS NTAPI NtFsControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apc_context,
                               IO_STATUS_BLOCK* io, ULONG code, PVOID input, ULONG input_length,
                               PVOID output, ULONG output_length);
// Cancels the handle's pending requests; each completes with STATUS_CANCELLED
// (its event signalled). Success also when nothing was pending.
NTSTATUS NTAPI NtCancelIoFile(HANDLE file, IO_STATUS_BLOCK* io);

// DOS path conversion with the current directory of the process parameters:
// "C:\x" -> "\??\C:\x", "\\server\share" -> "\??\UNC\server\share",
// "\\?\C:\x" -> "\??\C:\x" unchanged otherwise. The NT name comes from the
// process heap (RtlFreeUnicodeString); `file_part` (optional) points at its
// last component, or is null when the name ends with a backslash. `reserved`
// must be null.
BOOLEAN NTAPI RtlDosPathNameToNtPathName_U(const WCHAR* dos_name, UNICODE_STRING* nt_name,
                                           WCHAR** file_part, PVOID reserved);
// Makes a DOS path (absolute or relative) the current directory; it must name
// an existing directory.
NTSTATUS NTAPI RtlSetCurrentDirectory_U(UNICODE_STRING* path);

}  // extern "C"
