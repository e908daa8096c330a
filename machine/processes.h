// Processes and threads of the emulated machine: a process made from a
// creation record (its object, address space, guest structures, main image
// and ntdll), the bootstrap at its first binding (heap, loader data,
// kernel32), threads with their stacks, TEBs, first frames and start APC,
// their end and the process's end, and the teardown of a dead process.
// Events 59-62 tell the host what happened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/emu.h"
#include "machine/sections.h"
#include "nt/nt.h"

constexpr NTSTATUS STATUS_DEBUGGER_INACTIVE = NtStatus(0xC0000354);

// ProcessCreateRecord flags.
constexpr uint32_t kCreateX86 = 0x40;
constexpr uint32_t kCreateX64 = 0x80;
constexpr uint32_t kCreateDll = 0x100;
constexpr uint32_t kCreateNative = 0x200;
constexpr uint32_t kCreateConsole = 0x400;
constexpr uint32_t kCreateDriver = 0x800;
constexpr uint32_t kCreateStartAtEntry = 0x1000;

// EmuTerminateThread and EmuTerminateProcess event flags.
constexpr uint32_t kEndQueueThreadEvent = 0x1;   // event 62 for a thread that is not the last
constexpr uint32_t kEndQueueProcessEvent = 0x2;  // event 60 when the process ends

constexpr uint32_t kProcessAllAccess = 0x1F0FFF;
constexpr uint32_t kStillActive = 259;

// Payload flags of event 59.
constexpr uint8_t kProcessEvent64Bit = 0x2;
constexpr uint8_t kProcessEventAsked = 0x4;

// What process and thread creation read of an image's NT headers (the
// 264-byte form EmuImageQuickCheck fills).
struct ImageFacts {
    uint16_t machine;
    uint16_t characteristics;
    uint16_t magic;
    uint16_t subsystem;
    uint32_t entryRva;
    uint64_t imageBase;
    uint64_t stackReserve;
    uint64_t stackCommit;
};
constexpr uint16_t kImageMachineI386 = 0x14C;
constexpr uint16_t kImageMachineAmd64 = 0x8664;
constexpr uint16_t kImageLargeAddressAware = 0x20;
constexpr uint16_t kImageDll = 0x2000;
void EmuReadImageFacts(const uint8_t* ntHeaders, ImageFacts* facts);
// For an image that lies in guest memory as its file does (mapped as plain
// data), the address of the bytes an RVA names: the headers as they are, a
// section's through its raw offset; 0 when no section's file bytes hold it.
uint64_t EmuImageRvaToAddress(CpuContext* context, uint64_t imageBase, uint64_t rva);

struct ProcessCreateRecord {
    const char* imagePath;
    const char* dllPath;  // a DLL the process loads after its start-up libraries
    const char* commandLine;
    const char* currentDirectory;
    const char* extraText;
    const uint8_t* peHeader;  // the NT headers; null to read them from the file
    EmuProcess* creator;      // null for the sample
    EmuThread* creatorThread;
    uint32_t parentProcessId;
    uint64_t affinity;  // 0: all of the machine's
    uint64_t environment;  // the creator's block, or 0 for the default
    uint64_t environmentSize;
    uint32_t flags;
    uint8_t priorityClass;
    uint8_t unicodeEnvironment;
    uint8_t extraByte;  // 1 adds flag 4 to event 59
    uint8_t inheritHandles;
    uint8_t redirect;  // system32 reads as SysWOW64
    uint8_t imageKind;  // the file node's kind bits
};

struct ThreadCreateRecord {
    EmuProcess* process;
    uint64_t startRoutine;
    uint64_t startParameter;
    uint64_t affinity;
    uint64_t stackReserve;  // 0: from the image
    uint64_t stackCommit;
    uint8_t creationFlags;
    uint8_t suspendCount;
    int8_t relativePriority;
    EmuProcess* creatorProcess;  // for event 61
    EmuThread* creatorThread;
};

// Rewrites a path under C:\WINDOWS\system32\ (not under drivers\etc\) to
// SysWOW64 into `out`; false when the path is not such a path or does not fit.
bool EmuRedirectSystemPath(const char* path, char* out, size_t capacity);

// Refuses at the process limit (STATUS_INSUFFICIENT_RESOURCES) and without an
// image path (STATUS_INVALID_PARAMETER). On failure the process is null and
// nothing of it is left.
NTSTATUS EmuCreateProcess(EmuMachine* machine, const ProcessCreateRecord* record,
                          EmuProcess** process, uint64_t* handle);
NTSTATUS EmuCreateProcessObject(EmuMachine* machine, ZamtorBasSeekableStream* image,
                                const ProcessCreateRecord* record, uint32_t nodeFlags,
                                EmuProcess** process, uint64_t* handle);
// Environment, parameters, the first thread's stack, activation-context data,
// kernel32's planned range and the user-mode state.
NTSTATUS EmuBuildEnvironment(EmuProcess* process, const ProcessCreateRecord* record);
// The first binding of the main image: default heap, loader data, the loader
// entries of the main image and ntdll, kernel32, a hosted DLL, the shared data.
NTSTATUS EmuBootstrapProcess(CpuContext* context);

// A null thread prepares the process's first stack.
NTSTATUS EmuCreateThreadStack(EmuProcess* process, EmuThread* thread, uint64_t reserve,
                              uint64_t commit);
NTSTATUS EmuCreateThread(EmuMachine* machine, const ThreadCreateRecord* record,
                         EmuThread** thread);
// Appends to the thread's ring of four and marks it pending;
// STATUS_UNSUCCESSFUL when it is full.
NTSTATUS EmuQueueThreadApc(EmuThread* thread, uint64_t routine, uint64_t argument1,
                           uint64_t argument2, uint64_t argument3);
// The append alone, for callers that decide themselves when the thread
// sees it; false when the ring is full.
bool EmuAppendThreadApc(EmuThread* thread, uint64_t routine, uint64_t argument1,
                        uint64_t argument2, uint64_t argument3);

// Ends a thread once; the last thread of a process ends the process.
void EmuTerminateThread(EmuThread* thread, uint32_t exitCode, uint32_t flags);
// STATUS_PROCESS_IS_TERMINATING when it is already exiting.
NTSTATUS EmuTerminateProcess(EmuProcess* process, uint32_t exitCode, uint32_t flags);
// Runs once per process: views, handles, its queued events, modules, heaps,
// regions, page map, handle pages, token and texts.
void EmuProcessTeardown(EmuMachine* machine, EmuProcess* process);
// The process object's destroy callback.
void EmuProcessDestroy(EmuMachine* machine, EmuObject* object);

// A walk over the machine's processes whose steps may end or free processes
// (a teardown can close the last handle to another, reaped one). The walk
// holds a reference on the process its step works on, reads the next one
// after the step and holds it before letting the current one go, so no step
// leaves it on freed memory:
//   for (EmuProcess* p = EmuFirstProcessHeld(m); p; p = EmuNextProcessHeld(m, p))
// It must run to its end, which drops its last hold.
EmuProcess* EmuFirstProcessHeld(EmuMachine* machine);
EmuProcess* EmuNextProcessHeld(EmuMachine* machine, EmuProcess* process);

// The predefined processes (machine/seeds.h has the table). The machine
// makes one real at a time: a process running the substitute image (or
// explorer.exe) with the row's ids, its thread marked kEmuThreadPhantom.
// Creator: the context's process. Row 0, the idle process, is never made.
NTSTATUS EmuMaterializePhantom(CpuContext* context, uint32_t processId, uint32_t threadId);
// Opens the process (type 5) or thread (type 6) the ids name with the
// access asked (mapped and checked, given back as granted); one reference is
// added. An id no process or thread holds: with a process already made, it
// takes the id over when a row has it; else one is made when `materialise`
// allows. csrss.exe (20, thread 24) needs the debug privilege enabled.
NTSTATUS EmuOpenByClientId(CpuContext* context, uint32_t* access, uint32_t attributes,
                           uint32_t processId, uint32_t threadId, uint8_t type, bool materialise,
                           EmuObject** object);
NTSTATUS EmuOpenProcessByClientId(CpuContext* context, uint32_t* access, uint32_t processId,
                                  bool materialise, EmuProcess** process);
// True when the ids name csrss.exe and the caller's debug privilege is off.
bool EmuNeedsDebugPrivilege(CpuContext* context, uint32_t processId, uint32_t threadId);
// A row still shows in process lists: its id is in use (or 1024 or more)
// and no process with that id has ended.
bool EmuPredefinedRowListed(const EmuMachine* machine, uint32_t row);
// The row whose process id this is while the id is in use, or -1.
int32_t EmuPredefinedRowOf(const EmuMachine* machine, uint32_t processId);
// Ending through a handle: only the materialised process or thread takes
// the id the handle's slot records (a thread's row also renames its
// process); every other keeps its own.
void EmuTakeRecordedProcessId(EmuProcess* process, uint32_t recorded);
void EmuTakeRecordedThreadId(EmuThread* thread, uint32_t recorded);
// The last thread of the materialised process ended: the machine forgets
// it, and notes (or alerts on) a system or security process ended by a
// guest.
void EmuPhantomEnded(EmuThread* thread);
