// The machine's API allow list and override list, through which the
// removers restrict or hook the emulated APIs, and the call of a replaced
// slot from its replacement.
#include <cstring>

#include "cpu/x87/fpu.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "native/crt.h"

namespace {

template <typename T>
bool Append(T** list, uint32_t* count, const T* items, uint32_t added) {
    void* grown = CrtHeapRealloc(*list, (*count + added) * sizeof(T));
    if (!grown)
        return false;
    *list = static_cast<T*>(grown);
    std::memcpy(*list + *count, items, added * sizeof(T));
    *count += added;
    return true;
}

// What a canned outcome adds for a maths row whose ApiFlags ask for it.
void CannedDouble(CpuContext* context, uint16_t flags) {
    if (context->mode == kCpuModeLong) {
        // The low 8 bytes of XMM0 only, as a double result is returned.
        if (flags & ApiFlagDoubleResult)
            context->xmm[0][0] = 0;
        return;
    }
    // An empty register popped sets IE and SF and no more: the C run-time
    // raises nothing of its own.
    for (uint32_t n = (flags & ApiFlagX87Operands) / ApiFlagX87Operand; n; --n) {
        uint64_t operand = 0;
        FpuPop(context, &operand);
    }
    if (flags & ApiFlagDoubleResult)
        FpuPush(context, 0);
}

}  // namespace

uint32_t EmuSetAllowListMode(EmuMachine* machine, bool on) {
    uint32_t& flags = machine->settings.machineFlags;
    const uint32_t previous = flags & kMachineAllowList;
    flags = on ? flags | kMachineAllowList : flags & ~kMachineAllowList;
    return previous;
}

bool EmuSetAllowedApis(EmuMachine* machine, const uint32_t* ids) {
    uint32_t count = 0;
    while (ids && ids[count])
        ++count;
    if (!count) {
        CrtHeapFree(machine->allowIds);
        machine->allowIds = nullptr;
        machine->allowCount = 0;
        return true;
    }
    return Append(&machine->allowIds, &machine->allowCount, ids, count);
}

bool EmuSetApiOverrides(EmuMachine* machine, const ApiOverride* overrides,
                        ApiOriginal* originals) {
    uint32_t count = 0;
    while (overrides && overrides[count].id)
        ++count;
    if (!count) {
        CrtHeapFree(machine->overrides);
        machine->overrides = nullptr;
        machine->overrideCount = 0;
        return true;
    }
    for (uint32_t i = 0; originals && i < count; ++i) {
        const ApiRow* row = ApiRowOf(overrides[i].id);
        const ApiSlot* slot = ApiSlotOf(overrides[i].id);
        if (row && (row->flags & ApiFlagConstantResult))
            originals[i] = ApiOriginal{ApiSlot{}, row->constant};
        else
            originals[i] = ApiOriginal{slot ? *slot : ApiSlot{}, 0, row ? row->flags : uint16_t{0}};
    }
    return Append(&machine->overrides, &machine->overrideCount, overrides, count);
}

void EmuFreeApiLists(EmuMachine* machine) {
    EmuSetAllowedApis(machine, nullptr);
    EmuSetApiOverrides(machine, nullptr, nullptr);
}

CpuStatus EmuCallApiSlot(const ApiOriginal* slot, CpuContext* context, const uint64_t* args) {
    if (slot->slot.handler)
        return slot->slot.handler(context, args);
    uint64_t& rax = context->gpr[kCpuRax];
    switch (slot->slot.outcome) {
    case ApiOutcomeNotEmulated:
        rax = slot->constant;
        break;
    case ApiOutcomeResult2:
        rax = 2;
        break;
    case ApiOutcomeResult1:
        rax = 1;
        break;
    case ApiOutcomeResult0:
        rax = 0;
        break;
    case ApiOutcomeResultMinus1:
        rax = ~0ull;
        break;
    case ApiOutcomeResult87:
        rax = 87;
        break;
    case ApiOutcomeResultArg1:
        rax = args[0];
        break;
    default:  // ApiOutcomeUnchanged
        break;
    }
    CannedDouble(context, slot->flags);
    return 0;
}
