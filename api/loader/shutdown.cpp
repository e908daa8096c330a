// Loader routines whose work the images' own code does: LdrShutdownProcess
// and LdrShutdownThread note how the process or thread ends in their end
// reasons, then these handlers, LdrUnloadDll, LdrDisableThreadCalloutsForDll
// and the C runtime's exit move RIP into ntdll's or kernel32's code with the
// caller's stack as it was.
#include "api/api_ids.h"
#include "api/api_layout.h"
#include "api/loader/internal.h"
#include "machine/processes.h"

namespace {

constexpr uint32_t kNoFaultErrorBox = 0x0002;  // SEM_NOGPFAULTERRORBOX
constexpr uint32_t kKernel32Module = 2;

// ExitProcess called from the image's code that ends a process after an
// unhandled exception or a fatal application exit.
bool EndsAfterFault(CpuContext* context, const EmuProcess* process) {
    if (context->mode == kCpuModeLong || (process->hardErrorMode & kNoFaultErrorBox) ||
        !process->modules)
        return false;
    const EmuModule& kernel32 = process->modules->slots[kKernel32Module];
    if (!kernel32.path[0])
        return false;
    uint32_t caller = 0;
    if (context->systemAccess(context, kCpuKindRead, context->gpr[kCpuRsp] + 8, 4, &caller,
                              nullptr))
        return false;
    const uint64_t rva = caller - kernel32.imageBase;
    auto within = [rva](uint32_t start, uint32_t size) {
        return rva >= start && rva < start + size;
    };
    return within(kApiRvaX86Kernel32_UnhandledExceptionWindow,
                  kApiSizeX86Kernel32_UnhandledExceptionWindow) ||
           within(kApiRvaX86Kernel32_FatalExitWindow, kApiSizeX86Kernel32_FatalExitWindow);
}

}  // namespace

ApiStatus ApiLdrShutdownProcess(CpuContext* context, const uint64_t* /*args*/) {
    auto* thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    if (EndsAfterFault(context, process)) {
        thread->endReason = process->endReason = kEmuEndUnhandledException;
    } else if ((thread->flags & kEmuThreadLastThread) && process->threadCount == 1 &&
               thread->endReason < kEmuEndShutdownThread) {
        thread->endReason = process->endReason = kEmuEndShutdownThread;
    } else if (process->endReason < kEmuEndShutdownProcess) {
        thread->endReason = process->endReason = kEmuEndShutdownProcess;
    }
    return ApiContinueAt(context, process->ntdllBase, kApiNtdll_z1);
}

ApiStatus ApiLdrShutdownThread(CpuContext* context, const uint64_t* /*args*/) {
    EmuThread* thread = ApiCallerThread(context);
    EmuProcess* process = ApiCallerProcess(context);
    if (thread->endReason < kEmuEndShutdownThread) {
        thread->endReason = kEmuEndShutdownThread;
        if (process->threadCount == 1 && process->endReason < kEmuEndShutdownThread)
            process->endReason = kEmuEndShutdownThread;
    }
    return ApiContinueAt(context, process->ntdllBase, kApiNtdll_z2);
}

ApiStatus ApiLdrUnloadDll(CpuContext* context, const uint64_t* /*args*/) {
    return ApiContinueAt(context, ApiCallerProcess(context)->ntdllBase, kApiNtdll_LdrUnloadDll);
}

ApiStatus ApiLdrDisableThreadCalloutsForDll(CpuContext* context, const uint64_t* /*args*/) {
    return ApiContinueAt(context, ApiCallerProcess(context)->ntdllBase,
                         kApiNtdll_LdrDisableThreadCalloutsForDll);
}

ApiStatus ApiExit(CpuContext* context, const uint64_t* /*args*/) {
    return ApiContinueAt(context,
                         ApiCallerProcess(context)->modules->slots[kKernel32Module].imageBase,
                         kApiKernel32_ExitProcess);
}
