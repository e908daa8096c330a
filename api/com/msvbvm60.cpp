// The MSVBVM60 run-time's entry never returns: the thread ends in ntdll's
// RtlExitUserThread on the stack it has, as the run-time's own end does.
#include "api/api_ids.h"
#include "api/guest.h"

ApiStatus ApiThunRTMain(CpuContext* context, const uint64_t* /*args*/) {
    return ApiContinueAt(context, ApiCallerProcess(context)->ntdllBase,
                         kApiNtdll_RtlExitUserThread);
}
