// ENUM_SERVICE_STATUS and ENUM_SERVICE_STATUS_PROCESS entries with their
// strings, in the caller's pointer width.
#include <cstring>

#include "machine/services.h"

namespace {

// Each character takes `size` bytes of which only the first is written: the
// caller zero-fills the area.
uint32_t PlaceString(uint8_t* strings, uint32_t offset, const char* text, uint32_t size) {
    const size_t length = std::strlen(text);
    for (size_t i = 0; i <= length; ++i)
        strings[offset + i * size] = static_cast<uint8_t>(text[i]);
    return offset + uint32_t(length + 1) * size;
}

}  // namespace

uint32_t EmuSvcWriteEnumStatus(CpuContext* context, const SvcRecord* record, uint8_t* entry,
                               uint32_t entrySize, uint8_t* strings, uint32_t stringsSize,
                               uint64_t stringsAddress, uint32_t flags) {
    const auto* process = reinterpret_cast<const EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    const bool wide = (process->flags & kEmuProcess64Bit) != 0;
    const bool processForm = (flags & kSvcEnumProcess) != 0;
    const uint32_t size = flags & kSvcEnumCharSize;
    const uint32_t needed = processForm ? (wide ? kSvcEnumProcessEntry64 : kSvcEnumProcessEntry32)
                                        : (wide ? kSvcEnumEntry64 : kSvcEnumEntry32);
    const uint64_t stringBytes =
        (uint64_t{std::strlen(record->name)} + std::strlen(record->displayName) + 2) * size;
    if ((size != 1 && size != 2) || entrySize < needed || stringsSize < stringBytes)
        return 0;
    const uint32_t displayOffset = PlaceString(strings, 0, record->name, size);
    const uint32_t used = PlaceString(strings, displayOffset, record->displayName, size);
    const uint64_t pointers[2] = {stringsAddress, stringsAddress + displayOffset};
    const uint32_t pointerSize = wide ? 8 : 4;
    std::memset(entry, 0, needed);
    for (uint32_t i = 0; i < 2; ++i)
        std::memcpy(entry + i * pointerSize, &pointers[i], pointerSize);
    // SERVICE_STATUS; the exit codes, check point and wait hint stay 0, and so
    // do the process form's process id and flags.
    const uint32_t status[3] = {record->type, record->state, record->controlsAccepted};
    std::memcpy(entry + 2 * pointerSize, status, sizeof(status));
    return used;
}
