// ole32's answers: no object is ever made or bound, and StgSetTimes is the
// file handlers' open, SetFileTime and close.
#include "api/com/records.h"
#include "api/errors.h"
#include "api/files.h"
#include "api/guest.h"
#include "machine/exceptions.h"
#include "machine/files.h"
#include "machine/objects.h"
#include "machine/vm.h"
#include "nt/file.h"

using namespace apicom;

namespace {

constexpr uint64_t kEInvalidArg = 0x80070057;
constexpr uint64_t kCoEClassString = 0x800401F3;
constexpr uint64_t kRpcECallCanceled = 0x8001011E;
constexpr uint64_t kRegdbEClassNotReg = 0x80040154;
constexpr uint64_t kStgEInvalidName = 0x800300FC;
// The name buffer: one character more than a path holds and its terminator.
constexpr uint32_t kStgNameCapacity = 262;
constexpr uint32_t kStgNameLimit = 260;

}  // namespace

// lpszClass, pclsid, fForceAssign. A named class keeps pclsid as it was.
ApiStatus ApiCLSIDFromOle1Class(CpuContext* context, const uint64_t* args) {
    uint64_t& rax = context->gpr[kCpuRax];
    if (!args[0] || !args[1]) {
        rax = kEInvalidArg;
        return 0;
    }
    uint16_t first = 0;
    CpuStatus status = context->read(context, args[0], sizeof first, &first);
    if (status)
        return ApiFault(context, status);
    if (first) {
        rax = 0;
        return 0;
    }
    uint8_t null[kGuidSize] = {};
    status = context->write(context, args[1], kGuidSize, null);
    if (status)
        return ApiFault(context, status);
    rax = kCoEClassString;
    return 0;
}

ApiStatus ApiCoCancelCall(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = kRpcECallCanceled;
    return 0;
}

// No argument is looked at: the out pointer stays as the caller left it.
ApiStatus ApiCoCreateInstance(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = kRegdbEClassNotReg;
    return 0;
}

// pmk, grfOpt, iidResult, ppvResult: S_OK with nothing written when the
// result pointer could take a guest pointer.
ApiStatus ApiBindMoniker(CpuContext* context, const uint64_t* args) {
    const bool writable = args[3] && EmuVmProbeRange(ApiCallerProcess(context), args[3],
                                                     ApiPointerWidth(context), kVmPageWrite) == 0;
    context->gpr[kCpuRax] = writable ? 0 : kEInvalidArg;
    return 0;
}

// lpszName, pctime, patime, pmtime. The open and SetFileTime leave the last
// errors the file handlers leave; the answer is the HRESULT of that error.
ApiStatus ApiStgSetTimes(CpuContext* context, const uint64_t* args) {
    uint64_t& rax = context->gpr[kCpuRax];
    char name[kStgNameCapacity];
    uint32_t stored = 0;
    // A name that faults is refused as a name, not raised in the guest.
    if (EmuReadGuestString(context, kGuestString16To8, args[0], sizeof name, name, &stored) ||
        stored >= kStgNameLimit) {
        rax = kStgEInvalidName;
        return 0;
    }
    EmuProcess* process = ApiCallerProcess(context);
    uint64_t handle = 0;
    if (NTSTATUS status =
            EmuFileOpen(process, name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        kFileOpenExisting, FILE_ATTRIBUTE_NORMAL, &handle, nullptr, 0)) {
        rax = EmuWin32ErrorToHresult(
            ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status)));
        return 0;
    }
    const uint64_t setArgs[kApiArgumentSlots] = {handle, args[1], args[2], args[3]};
    const ApiStatus status = ApiSetFileTime(context, setArgs);
    EmuHandleClose(process, handle);
    rax = rax == 1 ? 0 : EmuWin32ErrorToHresult(ApiLastError(context));
    return status;
}
