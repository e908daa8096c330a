// What the registry and profile handlers share: the inline key lookup,
// string value types, and text written from registry storage into guest
// memory, widened for the wide forms without a host copy the guest sizes.
#pragma once

#include <cstdint>

#include "api/guest.h"
#include "cpu/cpu.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "nt/nt.h"

namespace apiregistry {

constexpr uint32_t kRegValueMultiSz = 7;

// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ: 8-bit in storage, UTF-16 to wide callers.
inline bool IsStringType(uint32_t type) {
    return type == kRegValueSz || type == kRegValueExpandSz || type == kRegValueMultiSz;
}

// A key handle of the caller's table (its low 32 bits; predefined roots are
// not handles here) granting `access`.
inline NTSTATUS LookupKey(CpuContext* context, uint64_t handle, uint32_t access, RegKey** key) {
    EmuObject* object = nullptr;
    const NTSTATUS status =
        EmuHandleResolve(ApiCallerProcess(context), handle, kEmuTypeKey, access, &object);
    *key = status == STATUS_SUCCESS ? reinterpret_cast<EmuKeyObject*>(object)->key : nullptr;
    return status;
}

inline RegValueInfo ValueOf(const RegNode* entry) {
    return RegValueInfo{entry->nameLength, entry->name,       entry->titleIndex,
                        entry->valueType,  entry->dataLength, entry->data};
}

// Each byte followed by a zero byte.
inline void WidenBytes(uint8_t* out, const uint8_t* text, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        out[2 * i] = text[i];
        out[2 * i + 1] = 0;
    }
}

// `count` stored characters at `address`, widened when `wide`: 2 x count
// bytes go out in slices of a fixed host buffer.
inline CpuStatus WriteText(CpuContext* context, uint64_t address, const uint8_t* text,
                           uint64_t count, bool wide) {
    if (!wide)
        return count ? context->write(context, address, static_cast<uint32_t>(count),
                                      const_cast<uint8_t*>(text))
                     : 0;
    constexpr uint64_t kSlice = 512;
    uint8_t slice[2 * kSlice];
    for (uint64_t done = 0; done < count;) {
        const uint64_t part = count - done < kSlice ? count - done : kSlice;
        WidenBytes(slice, text + done, part);
        if (CpuStatus status =
                context->write(context, address + 2 * done, static_cast<uint32_t>(2 * part), slice))
            return status;
        done += part;
    }
    return 0;
}

}  // namespace apiregistry
