// The machine's host operations that the remover engine calls between
// events: create, run, answer and destroy a machine, reach a thread's
// processor, and read and write guest memory. The records are the machine's
// own (machine/emu.h, which also has RunConfig and EmuInitRunConfig); the
// engine only passes pointers to them.
#pragma once

#include <cstdint>

struct CpuContext;
struct EmuEvent;
struct EmuMachine;
struct EmuProcess;
struct EmuThread;
struct RunConfig;

// EmuCreateMachine's results besides 0 and STATUS_NO_MEMORY.
constexpr int32_t kEmuResultFailed = static_cast<int32_t>(0xE0010001);      // process, thread or path
constexpr int32_t kEmuResultNoImagePath = static_cast<int32_t>(0xE0010002);
constexpr int32_t kEmuResultNotFound = static_cast<int32_t>(0xE001003D);    // the sample file
constexpr int32_t kEmuResultNotImage = static_cast<int32_t>(0xE001005D);    // nothing to emulate

// Creates a machine in an empty slot (or adds the sample to the machine in
// it) and starts the sample; 0, a 0xE001xxxx code or an NTSTATUS. A sample
// given as a memory buffer is read in place: the buffer must outlive the
// machine.
int32_t EmuCreateMachine(EmuMachine** slot, RunConfig* config);
// Runs until an event; `event` receives it. Returns the ticks spent.
uint32_t EmuRunUntilEvent(EmuMachine* machine, EmuEvent* event, uint32_t runMode,
                          uint32_t tickBudget);
// False, and nothing done, once the machine is stopped.
bool EmuAnswerEvent(EmuMachine* machine, uint32_t action);
// Sets or clears the allow-list mode; the previous state, 0x40 or 0.
uint32_t EmuSetAllowListMode(EmuMachine* machine, bool on);
void EmuDestroyMachine(EmuMachine* machine);

// Null for a null thread.
CpuContext* EmuThreadGetCpu(EmuThread* thread);
// The general registers RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15.
uint64_t* EmuThreadGetRegisters(EmuThread* thread);
uint64_t* EmuCpuGetRegisters(CpuContext* context);
// The host data of the machine's RunConfig.
void* EmuCpuGetHostData(CpuContext* context);
// Slots 0-3 are the machine's (page map, thread, process, machine); slot 7
// is free for the host's own record. An index past 7 stores nothing and
// reads null.
void EmuCpuSetUserSlot(CpuContext* context, uint32_t index, void* pointer);
void* EmuCpuGetUserSlot(CpuContext* context, uint32_t index);

// EmuThreadInfo flags.
constexpr uint8_t kEmuThreadInfoEnding = 0x1;
constexpr uint8_t kEmuThreadInfo64Bit = 0x2;

struct EmuThreadInfo {
    uint64_t teb;
    uint32_t threadId;
    uint32_t serviceCalls;
    uint8_t flags;
    uint8_t state;
};

// Without a thread: flags 0x1, state 3 (ending), the rest 0.
void EmuGetThreadInfo(EmuThread* thread, EmuThreadInfo* info);

// EmuHostReadGuest modes: 0x40 and above read a terminated string in that
// GuestStringMode (0x40 8-bit, 0x80 UTF-16, 0xC0 UTF-16 narrowed), `length`
// being the buffer's bytes; bit 0x1 reads without regard to the guest's
// rights, failing on a page that is not there; any other mode peeks.
constexpr uint8_t kHostReadSystem = 0x1;
constexpr uint8_t kHostReadString = 0x40;

// Guest memory of a process, reached through its template context (no
// thread needed). A peek fills the whole buffer, unmapped pages read as
// zeros and `count` tells the bytes from mapped pages. False when a read
// faults; never raises a guest exception.
bool EmuHostReadGuest(EmuProcess* process, uint64_t address, void* buffer, uint32_t length,
                      uint32_t* count, uint8_t mode);
// False with count 0 while the process is exiting.
bool EmuHostWriteGuest(EmuProcess* process, uint64_t address, const void* data, uint32_t length,
                       uint32_t* count);
// Private memory of whole pages around [address, address + size): flags
// MEM_RESERVE and/or MEM_COMMIT (a commit at address 0 also reserves). The
// base, or 0; the shared user data page is refused.
uint64_t EmuHostAllocGuestMemory(EmuProcess* process, uint64_t address, uint64_t size,
                                 uint32_t flags, uint32_t protection);
