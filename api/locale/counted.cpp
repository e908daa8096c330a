// The native counted strings: ANSI_STRING and UNICODE_STRING set up,
// converted, compared and freed.
#include <cstring>

#include "api/crt/text.h"
#include "machine/objects.h"

namespace {

// ANSI_STRING and UNICODE_STRING: Length and MaximumLength in bytes, then
// Buffer (x64: after 4 bytes of padding, written as zero).
constexpr uint32_t kCountedSize32 = 8;
constexpr uint32_t kCountedSize64 = 16;
constexpr uint32_t kCountedBuffer32 = 4;
constexpr uint32_t kCountedBuffer64 = 8;

CpuStatus WriteCounted(CpuContext* context, uint64_t address, uint16_t length,
                       uint16_t maximumLength, uint64_t buffer) {
    uint8_t record[kCountedSize64] = {};
    std::memcpy(record, &length, 2);
    std::memcpy(record + 2, &maximumLength, 2);
    const bool wide = ApiLongMode(context);
    std::memcpy(record + (wide ? kCountedBuffer64 : kCountedBuffer32), &buffer, wide ? 8 : 4);
    return context->write(context, address, wide ? kCountedSize64 : kCountedSize32, record);
}

// Lengths of very long strings saturate below 0x10000 instead of wrapping.
ApiStatus InitCounted(CpuContext* context, const uint64_t* args, uint32_t width) {
    const uint64_t source = args[1];
    uint32_t length = 0;
    uint32_t maximum = 0;
    if (source) {
        const GuestStringMode mode = width == 2 ? kGuestString16 : kGuestString8;
        uint32_t units;
        if (CpuStatus status = EmuGuestStringLength(context, mode, source, kApiMeasureLimit, &units))
            return ApiFault(context, status);
        const uint32_t largest = 0x10000 - 2 * width;
        length = units * width < largest ? units * width : largest;
        maximum = length + width;
    }
    if (CpuStatus status = WriteCounted(context, args[0], static_cast<uint16_t>(length),
                                        static_cast<uint16_t>(maximum), source))
        return ApiFault(context, status);
    return 0;
}

// Releases a captured string when it goes out of scope.
struct Captured {
    CapturedUnicodeString value{};
    ~Captured() { EmuFreeCapturedString(&value); }
};

}  // namespace

ApiStatus ApiRtlInitAnsiString(CpuContext* context, const uint64_t* args) {
    return InitCounted(context, args, 1);
}

ApiStatus ApiRtlInitUnicodeString(CpuContext* context, const uint64_t* args) {
    return InitCounted(context, args, 2);
}

ApiStatus ApiRtlAnsiStringToUnicodeString(CpuContext* context, const uint64_t* args) {
    constexpr uint16_t kLengthLimit = 0x7FFF;
    const uint64_t destination = args[0];
    const bool allocate = (args[2] & 0xFF) != 0;
    uint64_t& rax = context->gpr[kCpuRax];
    // The ANSI_STRING has the UNICODE_STRING's shape.
    Captured source;
    if (NTSTATUS status = EmuCaptureUnicodeString(context, args[1], &source.value)) {
        rax = static_cast<uint32_t>(status);
        return 0;
    }
    const uint16_t length = source.value.length;
    if (length >= kLengthLimit) {
        rax = static_cast<uint32_t>(STATUS_INVALID_PARAMETER_2);
        return 0;
    }
    const uint32_t needed = 2u * length + 2;
    uint16_t maximum = static_cast<uint16_t>(needed);
    uint64_t buffer;
    if (allocate) {
        buffer = ApiDefaultHeapAlloc(context, needed);
        if (!buffer) {
            rax = static_cast<uint32_t>(STATUS_NO_MEMORY);
            return 0;
        }
    } else {
        uint8_t record[kCountedSize64] = {};
        const bool wide = ApiLongMode(context);
        if (CpuStatus status =
                context->read(context, destination, wide ? kCountedSize64 : kCountedSize32, record))
            return ApiFault(context, status);
        std::memcpy(&maximum, record + 2, 2);
        buffer = 0;
        std::memcpy(&buffer, record + (wide ? kCountedBuffer64 : kCountedBuffer32), wide ? 8 : 4);
        if (maximum < needed) {
            rax = static_cast<uint32_t>(STATUS_BUFFER_OVERFLOW);
            return 0;
        }
    }
    ApiHostBuffer widened(needed);
    if (!widened) {
        if (allocate)
            ApiDefaultHeapFree(context, buffer);
        rax = static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES);
        return 0;
    }
    const auto* text = reinterpret_cast<const uint8_t*>(source.value.buffer);
    for (uint32_t i = 0; i <= length; ++i) {
        const uint16_t unit = i < length ? text[i] : 0;
        std::memcpy(widened.data() + 2 * i, &unit, 2);
    }
    CpuStatus status =
        WriteCounted(context, destination, static_cast<uint16_t>(2 * length), maximum, buffer);
    if (!status)
        status = context->write(context, buffer, needed, widened.data());
    if (status) {
        if (allocate)
            ApiDefaultHeapFree(context, buffer);
        return ApiFault(context, status);
    }
    rax = 0;
    return 0;
}

ApiStatus ApiRtlEqualUnicodeString(CpuContext* context, const uint64_t* args) {
    uint64_t& rax = context->gpr[kCpuRax];
    rax = 0;
    // Faults, a host allocation failure or a bad record leave FALSE.
    Captured one;
    Captured two;
    if (EmuCaptureUnicodeString(context, args[0], &one.value) ||
        EmuCaptureUnicodeString(context, args[1], &two.value))
        return 0;
    if (one.value.length != two.value.length)
        return 0;
    const bool ignoreCase = (args[2] & 0xFF) != 0;
    for (uint32_t i = 0; i < one.value.length / 2u; ++i) {
        uint16_t a = one.value.buffer[i];
        uint16_t b = two.value.buffer[i];
        if (ignoreCase) {
            a = ApiMapAscii(kApiUpperCase, a);
            b = ApiMapAscii(kApiUpperCase, b);
        }
        if (a != b)
            return 0;
    }
    rax = 1;
    return 0;
}

// The structure is left as it was.
ApiStatus ApiRtlFreeString(CpuContext* context, const uint64_t* args) {
    uint8_t record[kCountedSize64] = {};
    const bool wide = ApiLongMode(context);
    if (CpuStatus status =
            context->read(context, args[0], wide ? kCountedSize64 : kCountedSize32, record))
        return ApiFault(context, status);
    uint64_t buffer = 0;
    std::memcpy(&buffer, record + (wide ? kCountedBuffer64 : kCountedBuffer32), wide ? 8 : 4);
    ApiDefaultHeapFree(context, buffer);
    return 0;
}
