// Kernel objects of the emulated machine: creation, names, references and
// destruction, the per-process handle tables, generic access and access
// checks, the token with its privileges, client ids and the capture of guest
// UNICODE_STRINGs. Everything answers NTSTATUS values and works on the
// machine's own records only.
#pragma once

#include <cstdint>

#include "machine/emu.h"
#include "nt/nt.h"

constexpr NTSTATUS STATUS_INVALID_CID = NtStatus(0xC000000B);
constexpr NTSTATUS STATUS_HANDLE_NOT_CLOSABLE = NtStatus(0xC0000235);

// OBJECT_ATTRIBUTES.Attributes.
constexpr uint32_t kObjCaseInsensitive = 0x40;

// Access-mask bits with a meaning of their own.
constexpr uint32_t kAccessSystemSecurity = 0x01000000;
constexpr uint32_t kAccessMaximumAllowed = 0x02000000;
constexpr uint32_t kAccessGenericAll = 0x10000000;
constexpr uint32_t kAccessGenericExecute = 0x20000000;
constexpr uint32_t kAccessGenericWrite = 0x40000000;
constexpr uint32_t kAccessGenericRead = 0x80000000;

// EmuDuplicateHandle options.
constexpr uint32_t kDuplicateCloseSource = 0x1;
constexpr uint32_t kDuplicateSameAccess = 0x2;
constexpr uint32_t kDuplicateSameAttributes = 0x4;

// The guest's OBJECT_ATTRIBUTES, each value widened to 64 bits.
struct CapturedObjectAttributes {
    uint64_t length;
    uint64_t rootDirectory;
    CapturedUnicodeString objectName;
    uint32_t attributes;
    uint64_t securityDescriptor;
    uint64_t securityQualityOfService;
};

struct ObjectTypeRow {
    uint32_t refusedAttributes;
    uint32_t genericRead;
    uint32_t genericWrite;
    uint32_t genericExecute;
    uint32_t genericAll;
    uint32_t validAccess;
};

constexpr uint8_t kEmuObjectTypeCount = 35;  // row 0 stays empty

// The row of a type; null outside 1-34.
const ObjectTypeRow* EmuObjectTypeRow(uint8_t type);
// Pool bytes an object of the type is charged, whatever its size.
uint32_t EmuObjectTypeCharge(uint8_t type);

// Null when the type is unknown, the size cannot hold the header, the pool
// quota would be passed or host memory runs out. The object has one pointer
// reference.
EmuObject* EmuObjectCreate(EmuMachine* machine, const CapturedUnicodeString* name, uint8_t type,
                           uint64_t size);
// Named by the 8-bit name's last path component, widened, its terminator
// counted in the length; unnamed when that component is empty.
EmuObject* EmuObjectCreateAnsiName(EmuMachine* machine, const char* name, uint8_t type,
                                   uint64_t size);
// On success `access` is the mapped and checked access and the object has one
// more pointer reference.
NTSTATUS EmuObjectOpenByName(EmuMachine* machine, const CapturedObjectAttributes* attributes,
                             uint32_t* access, uint8_t type, EmuObject** object);
// By the 8-bit name's last path component, case folded; an empty component
// finds nothing, a key that cannot be allocated gives STATUS_NO_MEMORY.
NTSTATUS EmuObjectOpenByAnsiName(EmuMachine* machine, const char* name, uint32_t* access,
                                 uint8_t type, EmuObject** object);
void EmuObjectFree(EmuMachine* machine, EmuObject* object);
// True when the object was freed; nothing happens while the machine tears down.
bool EmuObjectDereference(EmuMachine* machine, EmuObject* object);
// Teardown: marks the machine as tearing down and frees every object left,
// whatever its counts.
void EmuObjectDestroyAll(EmuMachine* machine);

void EmuHandleTableInit(EmuProcess* process, uint32_t limitRequest, uint32_t baseRequest);
// The entry of a handle (its low 32 bits), or null for an invalid handle.
HandleEntry* EmuHandleLookup(EmuProcess* process, uint64_t handle);
// Lookup with the checks every handler makes: STATUS_INVALID_HANDLE, then
// STATUS_OBJECT_TYPE_MISMATCH unless `type` is 0, then STATUS_ACCESS_DENIED
// unless the entry grants every bit of `access`. No reference is added.
NTSTATUS EmuHandleResolve(EmuProcess* process, uint64_t handle, uint8_t type, uint32_t access,
                          EmuObject** object);
// The handle takes over one pointer reference the caller already holds.
NTSTATUS EmuHandleInsert(EmuProcess* process, EmuObject* object, uint32_t access,
                         uint32_t attributes, uint32_t extra, uint64_t* handle);
NTSTATUS EmuHandleClose(EmuProcess* process, uint64_t handle);
// The same operation under the name the loader, INI and download code use.
NTSTATUS EmuCloseHandle(EmuProcess* process, uint64_t handle);
NTSTATUS EmuHandleTableInherit(EmuProcess* child, EmuProcess* parent);
// Process teardown: empties every entry. The caller keeps a reference to the
// process while this runs.
void EmuHandleTableCloseAll(EmuProcess* process);
// Frees the table's heap pages; the process is being freed.
void EmuHandleTableRelease(EmuProcess* process);
// Source handles -1 and -2 stand for the source process and the machine's
// current thread.
NTSTATUS EmuDuplicateHandle(EmuProcess* source, uint64_t sourceHandle, EmuProcess* target,
                            uint64_t* handle, uint32_t desiredAccess, uint32_t attributes,
                            uint32_t options);

uint32_t EmuMapGenericAccess(const EmuObject* object, uint32_t access);
// `access` is already mapped; on success MAXIMUM_ALLOWED is replaced by the
// type's valid mask. A null thread checks without a token.
NTSTATUS EmuCheckAccess(EmuThread* thread, const EmuObject* object, uint32_t* access);

constexpr uint32_t kSeSecurityPrivilege = 8;

// Privilege attribute bits.
constexpr uint8_t kPrivilegePresent = 0x1;
constexpr uint8_t kPrivilegeEnabled = 0x2;

constexpr uint32_t kTokenPrivilegeCount = 39;  // LUIDs 0-38
constexpr uint32_t kEmuTokenSize = 136;

struct EmuToken {
    EmuObject header;
    uint8_t privileges[kTokenPrivilegeCount];
};

EmuToken* EmuCreateToken(EmuMachine* machine);
// The calling thread's own token, else its process's; true with no token.
bool EmuTokenHasPrivilege(CpuContext* context, uint32_t luid, uint8_t mask);

uint32_t EmuAllocClientId(EmuMachine* machine);
// The row of the predefined process table the ids name (low two bits
// cleared): by the thread id when it is not 0 (a process id given must name
// the same row), else by the process id; an id below 1024 must be in use in
// the bitmap. STATUS_INVALID_CID otherwise.
NTSTATUS EmuValidateClientId(EmuMachine* machine, uint32_t processId, uint32_t threadId,
                             int32_t* row);
// The id's bit of the machine's bitmap is free again (ids 4 to 1020).
void EmuReleaseClientId(EmuMachine* machine, uint32_t id);

// Reads a UNICODE_STRING in the caller's layout and a copy of its text (with
// two zero bytes behind it) into a new host buffer the caller frees with
// EmuFreeCapturedString. Faults leave their status in the context.
NTSTATUS EmuCaptureUnicodeString(CpuContext* context, uint64_t address,
                                 CapturedUnicodeString* captured);
void EmuFreeCapturedString(CapturedUnicodeString* captured);
