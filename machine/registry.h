// The emulated registry: a tree of keys whose entries are subkey links and
// values, below one namespace root with the fixed skeleton \Registry\Machine
// and \Registry\User, reached through the predefined roots or key objects
// (type 20). Entry and byte quotas bound what the guest can add. Profile (INI)
// files live in the same tree: one key per file, sections as subkeys, entries
// as values. Names are 8-bit text compared ASCII-case-insensitively.
#pragma once

#include <cstdint>

#include "machine/emu.h"
#include "nt/nt.h"

// RegKey flags. kRegKeySeeded marks keys the seed tables made and changes
// nothing else.
constexpr uint32_t kRegKeyProtected = 0x2;
constexpr uint32_t kRegKeyDeletePending = 0x4;
constexpr uint32_t kRegKeySeeded = 0x8;
constexpr uint32_t kRegKeyFlags = kRegKeyProtected | kRegKeyDeletePending | kRegKeySeeded;

// RegNode flags.
constexpr uint32_t kRegEntryKeepSubkey = 0x1;  // the linked key is not freed with the entry
constexpr uint32_t kRegEntryBorrowedName = 0x10;
constexpr uint32_t kRegEntryBorrowedData = 0x20;  // constant: never freed, never written
constexpr uint32_t kRegEntryFlags =
    kRegEntryKeepSubkey | kRegEntryBorrowedName | kRegEntryBorrowedData;

// RegNode types.
constexpr uint32_t kRegEntrySubkey = 1;
constexpr uint32_t kRegEntryValue = 2;

constexpr uint32_t kRegValueSz = 1;
constexpr uint32_t kRegValueExpandSz = 2;
constexpr uint32_t kRegValueBinary = 3;
constexpr uint32_t kRegValueDword = 4;
constexpr uint32_t kRegValueMultiSz = 7;

// Dispositions.
constexpr uint32_t kRegCreatedNewKey = 1;
constexpr uint32_t kRegOpenedExistingKey = 2;

// Key access rights.
constexpr uint32_t kKeyQueryValue = 0x1;
constexpr uint32_t kKeySetValue = 0x2;
constexpr uint32_t kKeyEnumerateSubKeys = 0x8;
constexpr uint32_t kKeyDelete = 0x10000;
constexpr uint32_t kKeyRead = 0x20019;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kKeyAllAccess = 0xF003F;

// Predefined roots, as the low 32 bits of a handle.
constexpr uint32_t kRegNamespaceRoot = 0;
constexpr uint32_t kHkeyClassesRoot = 0x80000000;
constexpr uint32_t kHkeyCurrentUser = 0x80000001;
constexpr uint32_t kHkeyLocalMachine = 0x80000002;
constexpr uint32_t kHkeyUsers = 0x80000003;
constexpr uint32_t kHkeyCurrentConfig = 0x80000005;

// Bytes each record is counted for.
constexpr uint32_t kRegKeyBytes = 64;
constexpr uint32_t kRegEntryBytes = 104;

constexpr uint32_t kRegInlineData = 16;

struct RegNode;

struct RegKey {
    RegRoot* root;
    RegKey* parent;  // null for the namespace root
    RegNode* firstEntry;  // subkeys sorted without regard to case, values in insertion order
    RegNode* lastEntry;
    RegNode* link;  // the entry in the parent; null for the namespace root
    uint64_t lastWrite;
    uint32_t openCount;  // key objects referring to it
    uint32_t createOptions;
    uint32_t flags;
};

struct RegNode {
    RegKey* owner;
    RegNode* prev;
    RegNode* next;
    uint32_t type;
    uint32_t flags;
    uint32_t nameLength;
    const char* name;  // terminated behind the record unless borrowed
    RegKey* subkey;
    uint32_t titleIndex;
    uint32_t valueType;
    uint32_t dataLength;
    uint32_t dataCapacity;  // 0 while the data is inline or borrowed
    uint8_t* data;          // a subkey link's data is the key's class
    uint8_t inlineData[kRegInlineData];
};

// Object type 20.
struct EmuKeyObject {
    EmuObject header;
    RegKey* key;
};

// The pointers refer to registry storage. The longest names and data each
// form gives are measured by its caller, over `key`'s entries.
struct RegKeyInfo {
    const RegKey* key;  // the key described, for measures of its own entries
    uint32_t nameLength;
    const char* name;
    uint32_t classLength;
    const uint8_t* className;
    uint32_t titleIndex;
    uint32_t subkeyCount;
    uint32_t valueCount;
    uint64_t lastWrite;
};

struct RegValueInfo {
    uint32_t nameLength;
    const char* name;
    uint32_t titleIndex;
    uint32_t type;
    uint32_t dataLength;
    const uint8_t* data;
};

// Builds the skeleton; false when out of memory (nothing is kept then).
bool EmuRegInitTree(EmuMachine* machine, uint32_t entryLimit, uint32_t byteLimit);
// Teardown, after the key objects are gone: frees every key and entry.
void EmuRegFreeTree(EmuMachine* machine);

NTSTATUS EmuRegCreateKey(EmuProcess* process, uint64_t root, const char* path,
                         uint32_t pathLength, uint32_t desiredAccess, uint32_t titleIndex,
                         const uint8_t* classData, uint32_t classLength, uint32_t createOptions,
                         uint32_t* disposition, uint64_t* handle);
// Creates the missing keys before the last component too; a failure leaves
// none of the keys it made.
NTSTATUS EmuRegCreateKeyPath(EmuProcess* process, uint64_t root, const char* path,
                             uint32_t pathLength, uint32_t desiredAccess, uint32_t titleIndex,
                             const uint8_t* classData, uint32_t classLength,
                             uint32_t createOptions, uint32_t* disposition, uint64_t* handle);
NTSTATUS EmuRegOpenKey(EmuProcess* process, uint64_t root, const char* path, uint32_t pathLength,
                       uint32_t desiredAccess, uint64_t* handle);
NTSTATUS EmuRegQueryKey(EmuProcess* process, uint64_t root, RegKeyInfo* info);
NTSTATUS EmuRegEnumKey(EmuProcess* process, uint64_t root, uint32_t index, RegKeyInfo* info);
NTSTATUS EmuRegDeleteKey(EmuProcess* process, uint64_t handle);
// The key the path names below `root`, a handle with any access.
NTSTATUS EmuRegDeleteSubkey(EmuProcess* process, uint64_t root, const char* path,
                            uint32_t pathLength);
NTSTATUS EmuRegSetValue(EmuProcess* process, uint64_t handle, const char* name,
                        uint32_t nameLength, uint32_t titleIndex, uint32_t type,
                        const void* data, uint32_t dataLength);
NTSTATUS EmuRegQueryValue(EmuProcess* process, uint64_t handle, const char* name,
                          uint32_t nameLength, RegValueInfo* info);
NTSTATUS EmuRegDeleteValue(EmuProcess* process, uint64_t handle, const char* name,
                           uint32_t nameLength);

// Building blocks for the set-up and the service manager. They check no
// quota; the counters follow every entry, key and buffer.
// A detached entry with its name copied, or borrowed with kRegEntryBorrowedName.
RegNode* EmuRegNewEntry(RegRoot* root, uint32_t type, const char* name, uint32_t nameLength,
                        uint32_t flags);
void EmuRegLinkEntry(RegKey* key, RegNode* entry);
// Unlinks and frees the entry, its subkey tree unless kRegEntryKeepSubkey, and its data.
void EmuRegDeleteEntry(RegRoot* root, RegNode* entry);
// STATUS_NO_MEMORY when a buffer cannot be had; the old data stays then.
NTSTATUS EmuRegSetEntryData(RegRoot* root, RegNode* entry, const void* data, uint32_t length);
// Stores borrowed constant data: nothing is copied, freed or counted.
void EmuRegBorrowEntryData(RegRoot* root, RegNode* entry, const void* data, uint32_t length);
RegKey* EmuRegNewKey(RegRoot* root, RegKey* parent, uint32_t createOptions, uint32_t flags,
                     uint64_t lastWrite);
void EmuRegDeleteKeyTree(RegRoot* root, RegKey* key);
RegNode* EmuRegFindEntry(const RegKey* key, uint32_t type, const char* name, uint32_t nameLength);
// The index-th value entry in insertion order, or null.
RegNode* EmuRegValueEntryAt(const RegKey* key, uint32_t index);
void EmuRegTouchKey(EmuMachine* machine, RegKey* key);
// The key the path names, or null. The parent gets the key holding the last
// component (null when an earlier component is missing), `last` and
// `lastLength` that component (length 0 when the path has none).
RegKey* EmuRegWalkPath(RegKey* key, const char* path, uint32_t length, RegKey** parent,
                       const char** last, uint32_t* lastLength);
void EmuRegQueryKeyInfo(const RegKey* key, RegKeyInfo* info);
// A subkey entry and its key in one step. `flags` mixes key flags
// (kRegKeyFlags) and entry flags (kRegEntryFlags); a length of ~0 measures
// the terminated name. Null when out of memory.
RegKey* EmuRegCreateSubkey(EmuMachine* machine, RegKey* key, const char* name,
                           uint32_t nameLength, uint32_t flags);
// Destroy callback of type 20.
void EmuRegKeyObjectClose(EmuMachine* machine, EmuObject* object);

// INI profiles. The path capacity the profile functions use.
constexpr uint32_t kIniPathCapacity = 260;

// The full path of a profile name: a path is normalised, a bare name lands in
// C:\WINDOWS.
NTSTATUS ApiResolveIniPath(EmuProcess* process, const char* name, char* buffer,
                           uint32_t capacity);
// A null entry removes the section; a null text or data removes the entry.
// The first failure is returned.
NTSTATUS EmuIniWriteString(EmuProcess* process, const char* file, const char* section,
                           const char* entry, const char* text);
NTSTATUS EmuIniWriteStruct(EmuProcess* process, const char* file, const char* section,
                           const char* entry, const void* data, uint32_t length);
// The data points into the registry (a zero byte follows it) and stays valid
// only until the registry next changes.
NTSTATUS EmuIniRead(EmuProcess* process, const char* file, const char* section, const char* entry,
                    const uint8_t** data, uint32_t* length);
