// What the thread handlers share with the other handler families.
#pragma once

#include <cstdint>

struct EmuThread;

// The thread's current priority from its process's base priority and its
// own increment, kept within 1..31.
void ApiRecomputeThreadPriority(EmuThread* thread);

struct CpuContext;
// CreateRemoteThread: the handle, security attributes, stack size, start
// routine, parameter, creation flags and thread-id pointer in `args`.
uint8_t ApiCreateRemoteThread(CpuContext* context, const uint64_t* args);
