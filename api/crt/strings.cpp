// The C runtime's lengths, copies, concatenations and duplicates, and
// StrRChr: each string measured or read within its bound, the bytes moved
// guest to guest.
#include "api/crt/text.h"

namespace {

GuestStringMode ModeOf(uint32_t width) {
    return width == 2 ? kGuestString16 : kGuestString8;
}

ApiStatus Length(CpuContext* context, const uint64_t* args, uint32_t width) {
    uint32_t length;
    if (CpuStatus status =
            EmuGuestStringLength(context, ModeOf(width), args[0], kApiMeasureLimit, &length))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = length;
    return 0;
}

// A source longer than the bound is cut after the bound and one more
// character, with no terminator added.
ApiStatus Copy(CpuContext* context, const uint64_t* args, uint32_t width) {
    uint32_t length;
    if (CpuStatus status =
            EmuGuestStringLength(context, ModeOf(width), args[1], kApiMeasureLimit, &length))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = args[0];
    if (CpuStatus status =
            EmuGuestCopy(context, args[0], args[1], (static_cast<uint64_t>(length) + 1) * width))
        return ApiFault(context, status);
    return 0;
}

ApiStatus CopyCounted(CpuContext* context, const uint64_t* args, uint32_t width) {
    const uint64_t destination = args[0];
    const uint64_t source = args[1];
    const uint32_t count = ApiCount32(args[2]);
    context->gpr[kCpuRax] = destination;
    if (count == 0)
        return 0;
    uint32_t length;
    const uint32_t limit = count < kApiMeasureLimit ? count : kApiMeasureLimit;
    if (CpuStatus status = EmuGuestStringLength(context, ModeOf(width), source, limit, &length))
        return ApiFault(context, status);
    // The source with its terminator fills the count: no terminator is added.
    if (static_cast<uint64_t>(length) + 1 >= count) {
        if (CpuStatus status =
                EmuGuestCopy(context, destination, source, static_cast<uint64_t>(count) * width))
            return ApiFault(context, status);
        return 0;
    }
    const uint64_t copied = (static_cast<uint64_t>(length) + 1) * width;
    const uint64_t countBytes = static_cast<uint64_t>(count) * width;
    if (countBytes < kApiMeasureLimit) {
        if (CpuStatus status =
                EmuGuestMemset(context, destination + copied, countBytes - copied, 0))
            return ApiFault(context, status);
    }
    if (CpuStatus status = EmuGuestCopy(context, destination, source, copied))
        return ApiFault(context, status);
    return 0;
}

ApiStatus AppendCounted(CpuContext* context, const uint64_t* args, uint32_t width) {
    const uint64_t destination = args[0];
    const uint64_t source = args[1];
    uint32_t count = ApiCount32(args[2]);
    context->gpr[kCpuRax] = destination;
    if (count == 0)
        return 0;
    if (count > kApiMeasureLimit)
        count = kApiMeasureLimit;
    uint32_t sourceLength;
    uint32_t destinationLength;
    if (CpuStatus status = EmuGuestStringLength(context, ModeOf(width), source, count, &sourceLength))
        return ApiFault(context, status);
    if (CpuStatus status = EmuGuestStringLength(context, ModeOf(width), destination,
                                                kApiMeasureLimit, &destinationLength))
        return ApiFault(context, status);
    const uint64_t end = destination + static_cast<uint64_t>(destinationLength) * width;
    const uint64_t bytes = static_cast<uint64_t>(sourceLength) * width;
    if (sourceLength < count) {
        if (CpuStatus status = EmuGuestCopy(context, end, source, bytes + width))
            return ApiFault(context, status);
        return 0;
    }
    if (CpuStatus status = EmuGuestCopy(context, end, source, bytes))
        return ApiFault(context, status);
    if (CpuStatus status = EmuGuestMemset(context, end + bytes, width, 0))
        return ApiFault(context, status);
    return 0;
}

}  // namespace

CpuStatus ApiAppendString(CpuContext* context, uint64_t destination, uint64_t source,
                          uint32_t width) {
    uint32_t sourceLength;
    uint32_t destinationLength;
    if (CpuStatus status =
            EmuGuestStringLength(context, ModeOf(width), destination, kApiMeasureLimit,
                                 &destinationLength))
        return status;
    if (CpuStatus status =
            EmuGuestStringLength(context, ModeOf(width), source, kApiMeasureLimit, &sourceLength))
        return status;
    const uint64_t end = destination + static_cast<uint64_t>(destinationLength) * width;
    const uint64_t bytes = static_cast<uint64_t>(sourceLength) * width;
    // A source of the bound or longer is cut there and terminated.
    if (sourceLength < kApiMeasureLimit)
        return EmuGuestCopy(context, end, source, bytes + width);
    if (CpuStatus status = EmuGuestCopy(context, end, source, bytes))
        return status;
    return EmuGuestMemset(context, end + bytes, width, 0);
}

ApiStatus ApiStrlen(CpuContext* context, const uint64_t* args) {
    return Length(context, args, 1);
}

ApiStatus ApiWcslen(CpuContext* context, const uint64_t* args) {
    return Length(context, args, 2);
}

ApiStatus ApiStrcpy(CpuContext* context, const uint64_t* args) {
    return Copy(context, args, 1);
}

ApiStatus ApiWcscpy(CpuContext* context, const uint64_t* args) {
    return Copy(context, args, 2);
}

ApiStatus ApiStrncpy(CpuContext* context, const uint64_t* args) {
    return CopyCounted(context, args, 1);
}

ApiStatus ApiWcsncpy(CpuContext* context, const uint64_t* args) {
    return CopyCounted(context, args, 2);
}

ApiStatus ApiStrcat(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = args[0];
    if (CpuStatus status = ApiAppendString(context, args[0], args[1], 1))
        return ApiFault(context, status);
    return 0;
}

ApiStatus ApiWcscat(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = args[0];
    if (CpuStatus status = ApiAppendString(context, args[0], args[1], 2))
        return ApiFault(context, status);
    return 0;
}

ApiStatus ApiStrncat(CpuContext* context, const uint64_t* args) {
    return AppendCounted(context, args, 1);
}

ApiStatus ApiWcsncat(CpuContext* context, const uint64_t* args) {
    return AppendCounted(context, args, 2);
}

// The copy is cut at the bound and terminated, so a longer source never
// reaches past the measured text.
ApiStatus ApiDuplicateString(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    const uint32_t width = ApiGuestWidth(mode);
    uint32_t length;
    if (CpuStatus status = EmuGuestStringLength(context, mode, args[0], kApiMeasureLimit, &length))
        return ApiFault(context, status);
    const uint64_t bytes = static_cast<uint64_t>(length) * width;
    const uint64_t block = ApiDefaultHeapAlloc(context, bytes + width);
    context->gpr[kCpuRax] = block;
    if (!block)
        return 0;
    CpuStatus status = EmuGuestCopy(context, block, args[0], bytes);
    if (!status)
        status = EmuGuestMemset(context, block + bytes, width, 0);
    return status ? ApiFault(context, status) : 0;
}

ApiStatus ApiStrdup(CpuContext* context, const uint64_t* args) {
    return ApiDuplicateString(context, args, kGuestString8);
}

ApiStatus ApiWcsdup(CpuContext* context, const uint64_t* args) {
    return ApiDuplicateString(context, args, kGuestString16);
}

// StrRChrW's limit counts the distance in bytes as characters, as Windows'
// own does.
ApiStatus ApiStrRChrCore(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    const uint32_t width = ApiGuestWidth(mode);
    uint64_t start = args[0];
    const uint64_t end = args[1];
    context->gpr[kCpuRax] = 0;
    if (!start || (end && end < start))
        return 0;
    uint32_t limit = kApiMeasureLimit;
    if (end) {
        if (end - start >= kApiMeasureLimit)
            start = end - (kApiMeasureLimit - 1);
        else
            limit = static_cast<uint32_t>(end - start) + 1;
    }
    ApiHostBuffer text(static_cast<uint64_t>(limit) + 1);
    if (!text)
        return kEmuEventOutOfFrames;
    uint32_t count;
    if (CpuStatus status = ApiReadText(context, mode, start, limit, text.data(), &count))
        return ApiFault(context, status);
    const auto wanted = static_cast<uint8_t>(args[2]);
    for (uint32_t i = count; i-- > 0;) {
        if (text.data()[i] == wanted) {
            context->gpr[kCpuRax] = start + static_cast<uint64_t>(i) * width;
            break;
        }
    }
    return 0;
}

ApiStatus ApiStrRChrA(CpuContext* context, const uint64_t* args) {
    return ApiStrRChrCore(context, args, kGuestString8);
}

ApiStatus ApiStrRChrW(CpuContext* context, const uint64_t* args) {
    return ApiStrRChrCore(context, args, kGuestString16To8);
}
