// Resolving exports: GetProcAddress and LdrGetProcedureAddress over the
// loader's lookups by name and ordinal, forwarders followed once, and the
// shared steps of the loader handlers (module by handle, guest pointers).
#include "api/loader/internal.h"
#include "machine/objects.h"
#include "machine/run.h"
#include "machine/vm.h"

namespace {

constexpr uint32_t kProcNameCapacity = 513;
constexpr uint64_t kOrdinalLimit = 0x10000;

// The address of an export found by name (a null name: by ordinal), a
// forwarder followed to its target; 0 when none.
uint64_t Resolve(CpuContext* context, EmuModule* module, const char* name, uint32_t ordinal) {
    EmuProcess* process = ApiCallerProcess(context);
    uint8_t kind = 0;
    uint64_t address = name ? EmuLdrGetProcByName(process, module, name, &kind)
                            : EmuLdrGetProcByOrdinal(process, module, ordinal, &kind);
    if (address && (kind & ApiKindForwarder)) {
        uint64_t target = 0;
        EmuResolveForwarder(context, address, &target);
        address = target;
    }
    return address;
}

}  // namespace

EmuModule* ApiModuleByHandle(EmuProcess* process, uint64_t handle) {
    EmuModuleTable* table = process->modules;
    if (!table)
        return nullptr;
    if (handle == 0)
        return &table->slots[0];
    const uint32_t count = table->count < kModuleSlots ? table->count : kModuleSlots;
    for (uint32_t i = 0; i < count; ++i) {
        EmuModule& module = table->slots[i];
        if (module.loadCount && module.imageBase == handle)
            return &module;
    }
    return nullptr;
}

CpuStatus ApiMainImageBase(CpuContext* context, uint64_t* base) {
    EmuProcess* process = ApiCallerProcess(context);
    *base = 0;
    if (!process->peb) {
        *base = process->modules ? process->modules->slots[0].imageBase : 0;
        return 0;
    }
    const bool wide = process->flags & kEmuProcess64Bit;
    uint32_t moved = 0;
    return context->systemAccess(context, kCpuKindRead, process->peb + (wide ? 0x10 : 0x08),
                                 wide ? 8 : 4, base, &moved);
}

ApiStatus ApiGetProcAddress(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    context->rflags |= kGuestZeroFlag;
    if (process->modules && process->modules->slots[1].loadCount)
        context->gpr[kCpuRcx] = process->modules->slots[1].imageBase;
    if (!args[1]) {
        context->gpr[kCpuRcx] = 0;
        return ApiFailWith(context, STATUS_INVALID_PARAMETER);
    }
    EmuModule* module = ApiModuleByHandle(process, args[0]);
    if (!module || !module->loadCount)
        return ApiFailWith(context, kStatusDllNotFound);
    if (!(module->flags & kModuleMapped))
        return ApiFailWith(context, kStatusProcedureNotFound);
    uint64_t address;
    NTSTATUS missing;
    if (args[1] < kOrdinalLimit) {
        missing = STATUS_ORDINAL_NOT_FOUND;
        address = Resolve(context, module, nullptr, static_cast<uint32_t>(args[1]));
    } else {
        missing = STATUS_ENTRYPOINT_NOT_FOUND;
        char name[kProcNameCapacity];
        if (CpuStatus status =
                EmuReadGuestString(context, kGuestString8, args[1], sizeof name, name, nullptr))
            return ApiFault(context, status);
        address = Resolve(context, module, name, 0);
    }
    context->gpr[kCpuRax] = context->gpr[kCpuRcx] = address;
    if (!address) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(missing));
        return 0;
    }
    context->rflags &= ~kGuestZeroFlag;
    EmuQueueProcLookupEvent(context);
    return 0;
}

ApiStatus ApiLdrGetProcedureAddress(CpuContext* context, const uint64_t* args) {
    const auto ordinal = static_cast<uint32_t>(args[2]);
    if (!args[1] && !ordinal)
        return ApiNativeResult(context, STATUS_INVALID_PARAMETER);
    EmuModule* module = ApiModuleByHandle(ApiCallerProcess(context), args[0]);
    if (!module || !module->loadCount)
        return ApiNativeResult(context, kStatusDllNotFound);
    if (!(module->flags & kModuleMapped))
        return ApiNativeResult(context, kStatusProcedureNotFound);
    uint64_t address = 0;
    if (args[1]) {
        CapturedUnicodeString captured;
        const NTSTATUS status = EmuCaptureUnicodeString(context, args[1], &captured);
        if (status == STATUS_ACCESS_VIOLATION)
            return ApiFault(context, kCpuStatusPageFault);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            ApiNativeResult(context, STATUS_NO_MEMORY);
            return kApiHostMemoryExhausted;
        }
        if (status != STATUS_SUCCESS)
            return ApiNativeResult(context, status);
        // The captured bytes are followed by two zero bytes: a terminated
        // 8-bit text.
        const char* name = reinterpret_cast<const char*>(captured.buffer);
        address = Resolve(context, module, name ? name : "", 0);
        EmuFreeCapturedString(&captured);
    } else if (ordinal >= kOrdinalLimit) {
        return ApiNativeResult(context, STATUS_INVALID_PARAMETER);
    } else {
        address = Resolve(context, module, nullptr, ordinal);
    }
    if (!address) {
        ApiNativeResult(context, STATUS_ENTRYPOINT_NOT_FOUND);
        context->gpr[kCpuRcx] = static_cast<uint64_t>(static_cast<int64_t>(STATUS_ENTRYPOINT_NOT_FOUND));
        return 0;
    }
    if (CpuStatus status = ApiWritePointer(context, args[3], address))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = context->gpr[kCpuRcx] = 0;
    EmuQueueProcLookupEvent(context);
    return 0;
}
