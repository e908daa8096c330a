// Thread support the process and thread code, the run loop and the API
// handlers share: the machine's run list and live-thread count, the TEB's
// data-segment descriptor, priority classes, queued guest calls and their
// stack frames, the teardown and destruction of a thread object, and the
// cores of GetThreadContext and SetThreadContext.
#pragma once

#include <cstdint>

#include "machine/emu.h"
#include "nt/nt.h"

// Access rights the context calls check.
constexpr uint32_t kThreadGetContext = 0x8;
constexpr uint32_t kThreadSetContext = 0x10;

// SetThreadContext's hint to the API handler when the caller set its own
// context: RIP replaced (do not advance it), registers final.
constexpr uint8_t kContextHintControl = 0x08;
constexpr uint8_t kContextHintFinal = 0x80;

// GuestCallFrame kinds.
constexpr uint8_t kGuestCallThreadStart = 3;  // its RAX becomes the thread's result

constexpr uint32_t kGuestCallArgumentLimit = 15;

// The host's completion of a queued call.
using GuestCallDone = void (*)(CpuContext* context, void* argument, uint32_t argumentCount);

// One queued guest call of a thread. Frames and host buffers come from the
// host heap (CrtHeapAlloc) and go with the frame.
struct GuestCallFrame {
    GuestCallFrame* next;  // the thread's queue
    GuestCallFrame* prev;
    uint64_t savedRegisters[18];  // RAX-R15, RIP, RFLAGS
    uint64_t target;
    uint64_t returnAddress;
    GuestCallDone done;
    void* doneArgument;
    void* hostBuffer;
    uint64_t stackRegion;  // base of a stack region made for the call, or 0
    uint8_t argumentCount;
    uint8_t kind;
    uint8_t started;
    uint8_t pushed;
    uint64_t arguments[kGuestCallArgumentLimit];
};

// The run list. Appending counts the thread live; the thread's end lowers the
// count once, so destruction lowers it only for a thread that never ended.
void EmuThreadListAppend(EmuMachine* machine, EmuThread* thread);
// Takes a thread out of the run list; its own links and flags stay as they are.
void EmuThreadListUnlink(EmuMachine* machine, EmuThread* thread);
// Moves a listed thread to the place right after `anchor`, so the scheduler
// picks it when `anchor`'s slice ends.
void EmuThreadListMoveAfter(EmuMachine* machine, EmuThread* thread, EmuThread* anchor);

// Writes the data-segment descriptor of the context's thread's TEB into the
// process's descriptor table (selector 0x3B) through the system-access
// callback and records the TEB as the one the table holds.
CpuStatus EmuWriteTebDescriptor(CpuContext* context);

// Priority class codes: 1 idle, 2 normal, 3 high, 4 realtime, 5 below
// normal, 6 above normal; 0 none.
uint8_t EmuPriorityClassToBase(uint32_t priorityClass);
uint8_t EmuPriorityClassFromFlags(uint32_t creationFlags);

// A zeroed frame appended to the thread's queue; null without memory.
GuestCallFrame* EmuAppendGuestCall(EmuThread* thread);
// Pushes the frame's return address and arguments below the thread's stack
// pointer (first four in RCX, RDX, R8, R9 in a 64-bit thread, whose target
// starts with RSP = 8 mod 16). RSP moves down even when the write faults;
// returns the write's status.
CpuStatus EmuPushCallbackFrame(EmuThread* thread, GuestCallFrame* frame);
// The current call has returned: its saved registers come back (a thread
// start keeps RAX as the thread's result), its stack region is freed, and the
// next queued call becomes current.
void EmuPopSavedFrame(EmuThread* thread);

// Runs once: frees the winsock block, the stack and TEB regions, the
// thread's timers, queued calls, messages and pending debug events.
void EmuThreadTeardown(EmuMachine* machine, EmuThread* thread);
// The thread object's destroy callback.
void EmuThreadDestroy(EmuMachine* machine, EmuObject* object);

// The cores of SetThreadContext and GetThreadContext for the calling
// context: handle -2 is the machine's current thread. The CONTEXT's layout
// and alignment follow the target's bitness, the size written the caller's.
NTSTATUS EmuSetThreadContext(CpuContext* caller, uint64_t handle, uint64_t address, uint8_t* hint);
NTSTATUS EmuGetThreadContext(CpuContext* caller, uint64_t handle, uint64_t address);
