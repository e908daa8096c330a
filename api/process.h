// The machine's process list as the guest's listing APIs see it, the core
// that starts a process for every API that does, and what the process
// handlers share with other handler families.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/tables.h"
#include "machine/vm.h"
#include "nt/nt.h"

struct CpuContext;
struct EmuMachine;
struct EmuProcess;

struct ApiListedThread {
    uint32_t threadId;
    uint8_t priority;
    uint8_t basePriority;
};

struct ApiListedProcess {
    const EmuProcess* process;  // null for a predefined process no one opened
    std::string name;           // the image's base name, empty without one
    uint32_t processId;
    uint32_t parentId;
    uint32_t handleCount;
    uint8_t basePriority;
    int32_t row;  // of the predefined table, -1 for the guest's own processes
    std::vector<ApiListedThread> threads;  // those that have not ended
};

// Calls `visit` for the predefined processes (rows 1-63 still listed; the
// one the machine made real described from its process, with the row's ids)
// and then for every other live process of the machine in its process order,
// until it answers false. The idle process (id 0) is each caller's own.
using ApiProcessVisitor = bool (*)(const ApiListedProcess& entry, void* user);
void ApiWalkProcessList(EmuMachine* machine, ApiProcessVisitor visit, void* user);

// What a process start reports: handles of the caller and ids.
struct ApiProcessInformation {
    uint64_t process;
    uint64_t thread;
    uint32_t processId;
    uint32_t threadId;
};

// A start-up record address that stands for an internal caller: no
// STARTUPINFO is copied and the information comes back to the host.
constexpr uint64_t kApiInternalStartup = 1;

struct ApiCreateProcessRequest {
    const char* name;         // null: the command line names the image
    const char* commandLine;  // null: the name is the command line
    const char* currentDirectory;
    uint64_t environment;  // the guest's block, 0 for the caller's
    uint64_t startupInfo;
    uint64_t processInformation;
    uint32_t inheritHandles;
    uint32_t creationFlags;
    uint16_t trace;
};

// The CreateProcess family's arguments from the guest (strings read in
// `mode`), then EmuCreateProcessApi.
ApiStatus EmuCreateProcessArgs(CpuContext* context, const uint64_t* args, GuestStringMode mode,
                               uint16_t trace);
// Starts the process: RAX 1 with the information written (to `internal` for
// internal callers), or RAX 0 with the last error; 53 when the machine ran
// out of processes or threads; a fault status ends the call.
ApiStatus EmuCreateProcessApi(CpuContext* context, const ApiCreateProcessRequest& request,
                              ApiProcessInformation* internal);

// The handle CreateProcess gives for a batch, command or PIF file it only
// pretends to start: a process that ended with code 0.
constexpr uint64_t kApiPretendProcessHandle = 0x7FFFFFFC;

// Process access rights the handlers check.
constexpr uint32_t kApiProcessTerminate = 0x1;
constexpr uint32_t kApiProcessSetInformation = 0x200;
constexpr uint32_t kApiProcessQueryInformation = 0x400;
constexpr uint32_t kApiProcessSuspendResume = 0x800;

// A process handle argument, a 32-bit caller's sign-extended: -1 is the
// caller's process; any other must name a process whose handle grants every
// bit of `access`. `recordedId`, when given, receives the id the handle's
// slot records (the caller's own for -1).
NTSTATUS ApiResolveProcess(CpuContext* context, uint64_t handle, uint32_t access,
                           EmuProcess** process, uint32_t* recordedId = nullptr);
// The same for Win32-style handlers: a failure sets the last error from the
// status and RAX to 0, and gives null.
EmuProcess* ApiResolveProcessOrFail(CpuContext* context, uint64_t handle, uint32_t access);

// The machine's process of that id, ended or not; null when none has it.
EmuProcess* ApiFindProcessById(EmuMachine* machine, uint32_t processId);

// NtTerminateProcess, which TerminateProcess runs with its own arguments.
ApiStatus ApiNtTerminateProcess(CpuContext* context, const uint64_t* args);

// Stores the process's new base priority and recomputes its threads'.
void ApiApplyProcessPriority(EmuProcess* process, uint8_t basePriority);
