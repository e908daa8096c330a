// What the thread handlers share with the other handler families.
#pragma once

struct EmuThread;

// The thread's current priority from its process's base priority and its
// own increment, kept within 1..31.
void ApiRecomputeThreadPriority(EmuThread* thread);
