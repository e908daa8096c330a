// The machine's service control manager: a circular list of service records
// headed in the machine, loaded from the registry's service keys, mirrored
// back into them, with the built-in list of known service names that make
// OpenService succeed. Names are 8-bit text compared ASCII-case-insensitively.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "machine/emu.h"
#include "nt/nt.h"

constexpr uint32_t kSvcManagerId = 1;

// Current states.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;

constexpr uint32_t kServiceAcceptStop = 0x1;
constexpr uint32_t kSvcHandleBlockSize = 28;
constexpr uint32_t kSvcImagePathLimit = 259;  // characters

// EmuSvcWriteEnumStatus flags: the character size, and the process form.
constexpr uint32_t kSvcEnumCharSize = 0xF;
constexpr uint32_t kSvcEnumProcess = 0x80000000;

// ENUM_SERVICE_STATUS(_PROCESS) sizes: 32-bit and 64-bit guests.
constexpr uint32_t kSvcEnumEntry32 = 36;
constexpr uint32_t kSvcEnumEntry64 = 48;
constexpr uint32_t kSvcEnumProcessEntry32 = 44;
constexpr uint32_t kSvcEnumProcessEntry64 = 56;

struct SvcRecord {
    SvcRecord* next;
    SvcRecord* prev;
    // Terminated, stored behind the record; empty for the manager.
    const char* name;
    const char* displayName;
    const char* imagePath;
    uint64_t controlHandler;  // guest values
    uint64_t handlerContext;
    uint32_t controlsAccepted;
    uint32_t errorControl;
    uint32_t type;
    uint32_t start;
    uint32_t state;
    uint32_t id;
    uint32_t deletePending;
    uint32_t openCount;
    uint8_t dispatcherStarted;
    uint8_t known;
    uint8_t exHandler;
};

// Machine creation (unless MachineFlags 0x1000): the manager's record, then
// one record per service key in registry order. False when out of memory.
bool EmuSvcLoadAll(EmuMachine* machine);
// Teardown: every record.
void EmuSvcFreeAll(EmuMachine* machine);
// Appended with the next id; the image path is normalised. With `write` the
// registry entries are written first: when that fails (no memory, the
// quotas for a new service key, a key marked for deletion) nothing is kept.
// Null on failure.
SvcRecord* EmuSvcCreate(EmuMachine* machine, const char* name, const char* displayName,
                        const char* imagePath, uint32_t controlsAccepted, uint32_t type,
                        uint32_t start, uint32_t state, uint32_t errorControl, bool write);
// A new record in the old one's place for new strings (null keeps the old;
// the path is normalised), with its id, numbers, flags, handler and open
// count; the old record is freed. Null without memory: the old one stays.
// The registry is not written.
SvcRecord* EmuSvcReplace(EmuMachine* machine, SvcRecord* old, const char* displayName,
                         const char* imagePath);
// By name, skipping the manager's record; null when none.
SvcRecord* EmuSvcFind(EmuMachine* machine, const char* name);
// By id, the manager's included.
SvcRecord* EmuSvcFindId(EmuMachine* machine, uint32_t id);
// True when the name begins with one of the known service names.
bool EmuSvcIsKnownName(const char* name);
// The service key with its five values. Existing values are replaced and
// never refused; a new service key is refused at the registry's quotas
// (STATUS_INSUFFICIENT_RESOURCES) and below a key marked for deletion
// (STATUS_KEY_DELETED). A machine without registry writes nothing.
NTSTATUS EmuSvcWriteRegistry(EmuMachine* machine, const SvcRecord* record);
NTSTATUS EmuSvcDeleteRegistry(EmuMachine* machine, const SvcRecord* record);
// CloseServiceHandle on a guest handle block of the calling process.
NTSTATUS EmuSvcCloseHandle(CpuContext* context, uint64_t block);
// One ENUM_SERVICE_STATUS(_PROCESS) entry in the caller's pointer width into
// `entry` and its two strings into `strings` (whose guest address is
// `stringsAddress`); the images are the caller's, zero-filled. Gives the
// string bytes used, or 0 with nothing written when either image is too
// small or the character size is not 1 or 2.
uint32_t EmuSvcWriteEnumStatus(CpuContext* context, const SvcRecord* record, uint8_t* entry,
                               uint32_t entrySize, uint8_t* strings, uint32_t stringsSize,
                               uint64_t stringsAddress, uint32_t flags);
