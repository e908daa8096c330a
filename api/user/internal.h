// What the window and message handlers share: calls into guest window and
// timer procedures made straight from the trap, returning into the stub.
#pragma once

#include <cstdint>

#include "api/guest.h"

// Enters `procedure` with four arguments and the current RIP as its return
// address: x86 pushes them (and `kept` beneath, for a stub that pops its
// answer); x64 writes 128 bytes at RSP - 8 (return address, home slots of the
// first three arguments, zeros, `kept` at RSP + 0x70) and passes the
// arguments in RCX, RDX, R8 and R9. A write fault changes no register and is
// returned.
CpuStatus ApiEnterProcedure(CpuContext* context, uint64_t procedure, const uint64_t (&arguments)[4],
                            const uint64_t* kept);
