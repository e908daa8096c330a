// The process environment block of a Scourex process on Linux. The heap handle is
// a fixed token: the POSIX heap has one process heap and ignores its value.
#include "nt/nt.h"

namespace {
RTL_USER_PROCESS_PARAMETERS g_parameters{};
PEB g_peb{.ProcessParameters = &g_parameters,
          .ProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x00150000))};
}  // namespace

PEB* NTAPI NtCurrentPeb() {
    return &g_peb;
}
