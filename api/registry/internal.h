// What the registry and profile handlers share: the inline key lookup,
// string value types, the sizes each form gives of kept names and data, and
// text written from registry storage into guest memory, widened for the
// wide forms without a host copy the guest sizes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "api/guest.h"
#include "api/text.h"
#include "cpu/cpu.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "nt/nt.h"

namespace apiregistry {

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

// How a caller is given kept names, classes and string data: the Win32
// forms as their characters (api/text.h), a byte or a UTF-16 unit each; the
// native services a UTF-16 unit for each kept byte.
enum class TextForm : uint8_t { kAnsi, kWide, kNative };

// Characters the form gives of `length` kept bytes.
inline uint32_t GivenLength(const void* text, uint32_t length, TextForm form) {
    if (form == TextForm::kNative)
        return length;
    return static_cast<uint32_t>(
        ApiGuestLength(std::string_view(static_cast<const char*>(text), length)));
}

// The bytes the form writes of a value's data, and reports as its size:
// string data as the form's characters, other data as kept.
inline uint64_t GivenDataSize(const RegValueInfo& value, TextForm form) {
    if (!IsStringType(value.type))
        return value.dataLength;
    return uint64_t{GivenLength(value.data, value.dataLength, form)} *
           (form == TextForm::kAnsi ? 1 : 2);
}

// The longest of a key's entries as the form gives them, so that buffers of
// these sizes read every entry: subkey names, their classes and value names
// in characters without terminators, value data in bytes.
struct GivenLongest {
    uint32_t subkeyName;
    uint32_t subkeyClass;
    uint32_t valueName;
    uint64_t valueData;
};

inline GivenLongest MeasureLongest(const RegKey* key, TextForm form) {
    GivenLongest longest{};
    for (const RegNode* entry = key ? key->firstEntry : nullptr; entry; entry = entry->next) {
        const uint32_t name = GivenLength(entry->name, entry->nameLength, form);
        if (entry->type == kRegEntrySubkey) {
            longest.subkeyName = std::max(longest.subkeyName, name);
            longest.subkeyClass =
                std::max(longest.subkeyClass, GivenLength(entry->data, entry->dataLength, form));
        } else {
            longest.valueName = std::max(longest.valueName, name);
            longest.valueData = std::max(longest.valueData, GivenDataSize(ValueOf(entry), form));
        }
    }
    return longest;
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
