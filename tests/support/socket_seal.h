// The run-time seal of the machine's tests: from here on the kernel kills
// the process at any socket system call (and at any call of another ABI).
#pragma once

// False when the kernel refuses the filter; nothing is sealed then.
bool SealSocketCalls();
