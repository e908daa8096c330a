// The native programs' entry point on Windows: the session manager (or a
// native loader) starts the image here with no C run-time library around it.
#include "native/entry.h"
#include "nt/nt.h"
#include "nt/security.h"

extern "C" void NTAPI NtProcessStartup(PEB* peb) {
    NtTerminateProcess(NtCurrentProcess(), static_cast<NTSTATUS>(PlatNativeEntry(peb)));
}
