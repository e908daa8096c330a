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

CpuContext* EmuThreadGetCpu(EmuThread* thread);
// The general registers RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15.
uint64_t* EmuThreadGetRegisters(EmuThread* thread);

// Guest memory of a process. Mode 0 peeks: the whole buffer is filled,
// unmapped pages read as zeros and `count` tells the bytes from mapped pages.
bool EmuHostReadGuest(EmuProcess* process, uint64_t address, void* buffer, uint32_t length,
                      uint32_t* count, uint8_t mode);
bool EmuHostWriteGuest(EmuProcess* process, uint64_t address, const void* data, uint32_t length,
                       uint32_t* count);
