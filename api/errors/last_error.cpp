// The last-error writers and the handlers of the last-error and
// status-translation APIs.
#include "api/errors.h"

#include "api/guest.h"
#include "api/tables.h"
#include "machine/emu.h"

namespace {

constexpr uint64_t kCarryFlag = 0x1;
constexpr uint32_t kTebPeb32 = 0x30;
constexpr uint32_t kTebPeb64 = 0x60;
constexpr uint32_t kPebNtGlobalFlag32 = 0x68;
constexpr uint32_t kPebNtGlobalFlag64 = 0xBC;
// The TEB's UserReserved[0]: the thread's own errno cell, 0 from the start
// (msvcrt keeps it in per-thread data of its own, which the machine has none of).
constexpr uint32_t kTebErrno32 = 0xAC;
constexpr uint32_t kTebErrno64 = 0xE8;
// csrss.exe in the machine's table of standard processes.
constexpr uint64_t kCsrssProcessId = 20;

uint64_t TebAddress(const CpuContext* context) {
    auto* thread = reinterpret_cast<const EmuThread*>(context->userSlots[kEmuSlotThread]);
    return thread ? thread->tebAddress : 0;
}

// A TEB field write whose fault the caller ignores.
void WriteTeb32(CpuContext* context, uint32_t offset32, uint32_t offset64, uint32_t value) {
    const uint64_t teb = TebAddress(context);
    if (teb)
        context->write(context, teb + (ApiLongMode(context) ? offset64 : offset32), 4, &value);
}

void StoreStatus(CpuContext* context, uint32_t status) {
    WriteTeb32(context, kTebLastStatusValue32, kTebLastStatusValue64, status);
}

void StoreError(CpuContext* context, uint32_t error) {
    WriteTeb32(context, kTebLastErrorValue32, kTebLastErrorValue64, error);
}

// The PEB address the TEB holds, read in the stack width.
CpuStatus ReadPeb(CpuContext* context, uint64_t* peb) {
    return ApiReadPointer(
        context, TebAddress(context) + (ApiLongMode(context) ? kTebPeb64 : kTebPeb32), peb);
}

}  // namespace

uint32_t ApiStatusToError(uint32_t status) {
    for (uint32_t i = 0; i < kStatusErrorRowCount; ++i) {
        if (kStatusErrorRows[i].status == status)
            return kStatusErrorRows[i].error;
    }
    return kErrorStatusNotMapped;
}

uint32_t ApiSetLastErrorFromStatus(CpuContext* context, uint32_t status) {
    const uint32_t error = ApiStatusToError(status);
    StoreStatus(context, status);
    StoreError(context, error);
    if (error)
        context->rflags |= kCarryFlag;
    return error;
}

void ApiStoreLastError(CpuContext* context, uint32_t error) {
    StoreError(context, error);
    if (error)
        context->rflags |= kCarryFlag;
}

uint32_t ApiLastError(CpuContext* context) {
    const uint64_t teb = TebAddress(context);
    uint32_t error = 0;
    if (teb &&
        context->read(context,
                      teb + (ApiLongMode(context) ? kTebLastErrorValue64 : kTebLastErrorValue32), 4,
                      &error))
        error = 0;
    return error;
}

ApiStatus ApiSetLastError(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    ApiStoreLastError(context, static_cast<uint32_t>(args[0]));
    return 0;
}

// The address of the caller's errno cell, in its TEB.
ApiStatus ApiErrno(CpuContext* context, const uint64_t* /*args*/) {
    const uint64_t teb = TebAddress(context);
    context->gpr[kCpuRax] = teb ? teb + (ApiLongMode(context) ? kTebErrno64 : kTebErrno32) : 0;
    return 0;
}

ApiStatus ApiRtlNtStatusToDosError(CpuContext* context, const uint64_t* args) {
    const auto status = static_cast<uint32_t>(args[0]);
    context->gpr[kCpuRax] = ApiStatusToError(status);
    StoreStatus(context, status);
    return 0;
}

ApiStatus ApiRtlNtStatusToDosErrorNoTeb(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = ApiStatusToError(static_cast<uint32_t>(args[0]));
    return 0;
}

ApiStatus ApiRtlSetLastWin32ErrorAndNtStatusFromNtStatus(CpuContext* context,
                                                         const uint64_t* args) {
    const auto status = static_cast<uint32_t>(args[0]);
    const uint32_t error = ApiStatusToError(status);
    StoreStatus(context, status);
    StoreError(context, error);
    context->gpr[kCpuRax] = error;
    return 0;
}

ApiStatus ApiRtlGetCurrentPeb(CpuContext* context, const uint64_t* /*args*/) {
    uint64_t peb;
    const CpuStatus status = ReadPeb(context, &peb);
    if (status)
        return ApiFault(context, status);
    // A 32-bit caller's upper RAX half stays as it was.
    uint64_t& rax = context->gpr[kCpuRax];
    rax = ApiLongMode(context) ? peb : (rax & ~0xFFFFFFFFull) | peb;
    return 0;
}

ApiStatus ApiRtlGetNtGlobalFlags(CpuContext* context, const uint64_t* /*args*/) {
    uint64_t peb;
    CpuStatus status = ReadPeb(context, &peb);
    if (status)
        return ApiFault(context, status);
    uint32_t flags = 0;
    status = context->read(
        context, peb + (ApiLongMode(context) ? kPebNtGlobalFlag64 : kPebNtGlobalFlag32), 4, &flags);
    if (status)
        return ApiFault(context, status);
    context->gpr[kCpuRax] = flags;
    return 0;
}

ApiStatus ApiCsrGetProcessId(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = kCsrssProcessId;
    return 0;
}
