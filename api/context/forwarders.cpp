// kernel32 and msvcrt exception routines whose work ntdll's image code does:
// their stubs push no frame, so the routine starts on the caller's own stack
// and returns to the caller itself.
#include "api/api_ids.h"
#include "api/guest.h"

namespace {

ApiStatus ContinueInNtdll(CpuContext* context, ApiId id) {
    return ApiContinueAt(context, ApiCallerProcess(context)->ntdllBase, id);
}

}  // namespace

ApiStatus ApiRtlUnwind(CpuContext* context, const uint64_t* /*args*/) {
    return ContinueInNtdll(context, kApiNtdll_RtlUnwind);
}

ApiStatus ApiAddVectoredExceptionHandler(CpuContext* context, const uint64_t* /*args*/) {
    return ContinueInNtdll(context, kApiNtdll_RtlAddVectoredExceptionHandler);
}

ApiStatus ApiRemoveVectoredExceptionHandler(CpuContext* context, const uint64_t* /*args*/) {
    return ContinueInNtdll(context, kApiNtdll_RtlRemoveVectoredExceptionHandler);
}

ApiStatus ApiDebugBreak(CpuContext* context, const uint64_t* /*args*/) {
    return ContinueInNtdll(context, kApiNtdll_DbgBreakPoint);
}

// 32-bit only: the scope-table walk of the image.
ApiStatus ApiExceptHandler3(CpuContext* context, const uint64_t* /*args*/) {
    return ContinueInNtdll(context, kApiNtdll_z5);
}
