// kernel32's lstr functions and user32's Char functions.
#include <cstring>

#include "api/crt/text.h"
#include "api/errors.h"
#include "api/locale/collation.h"

namespace {

constexpr uint64_t kZeroFlag = 0x40;
constexpr uint32_t kLstrcpyLimit = 8192;  // bytes lstrcpy passes on
constexpr uint32_t kLstrcpynCap = 0x4000;  // bytes
constexpr uint32_t kCharLimit = 0x8000;   // characters the Char functions map
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;

// The lstr functions catch guest faults as Windows' own do: a process with
// a debugger (a debug port, not the PEB byte the guest can write) sees the
// fault; any other fails quietly with RAX = 0.
bool Debugged(const CpuContext* context) {
    const EmuProcess* process = ApiCallerProcess(context);
    return process && process->debugPort;
}

ApiStatus Caught(CpuContext* context, CpuStatus status) {
    if (Debugged(context))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus LstrLength(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    uint32_t length = 0;
    if (args[0]) {
        if (CpuStatus status =
                EmuGuestStringLength(context, mode, args[0], kApiMeasureLimit, &length)) {
            if (!Debugged(context))
                context->rflags |= kZeroFlag;
            return Caught(context, status);
        }
    }
    context->gpr[kCpuRax] = length;
    return 0;
}

ApiStatus LstrAppend(CpuContext* context, const uint64_t* args, uint32_t width) {
    if (CpuStatus status = ApiAppendString(context, args[0], args[1], width))
        return Caught(context, status);
    context->gpr[kCpuRax] = args[0];
    return 0;
}

// -1, 0 or 1 in Windows' word order, as CompareString answers.
ApiStatus LstrCompare(CpuContext* context, const uint64_t* args, bool wide, bool caseSensitive) {
    if (!args[0] || !args[1]) {
        context->gpr[kCpuRax] = ~0ull;
        ApiStoreLastError(context, ERROR_INVALID_PARAMETER);
        return 0;
    }
    const uint64_t strings[2] = {args[0], args[1]};
    const int32_t given[2] = {-1, -1};
    int order = 0;
    if (ApiStatus status = ApiWordCompare(context, wide ? kGuestString16 : kGuestString8, strings,
                                          given, !caseSensitive, &order))
        return status;
    context->gpr[kCpuRax] = ApiSignExtend(order);
    return 0;
}

// Reads `count` characters, maps each through the table (a unit's low byte
// only) and writes them back.
ApiStatus MapInPlace(CpuContext* context, uint64_t address, uint32_t count, uint32_t width,
                     const std::array<uint8_t, 256>& table) {
    ApiHostBuffer buffer(static_cast<uint64_t>(count) * width);
    if (!buffer)
        return kEmuEventOutOfFrames;
    uint8_t* text = buffer.data();
    if (CpuStatus status = context->read(context, address, count * width, text))
        return ApiFault(context, status);
    for (uint32_t i = 0; i < count; ++i) {
        if (width == 1) {
            text[i] = table[text[i]];
        } else {
            uint16_t unit;
            std::memcpy(&unit, text + 2 * i, 2);
            unit = ApiMapLowByte(table, unit);
            std::memcpy(text + 2 * i, &unit, 2);
        }
    }
    if (CpuStatus status = context->write(context, address, count * width, text))
        return ApiFault(context, status);
    return 0;
}

// An argument below 0x10000 is one character; anything else a string.
ApiStatus CharCase(CpuContext* context, const uint64_t* args, uint32_t width,
                   const std::array<uint8_t, 256>& table) {
    const uint64_t argument = args[0];
    if (argument < 0x10000) {
        context->gpr[kCpuRax] = width == 1 ? table[argument & 0xFF]
                                           : ApiMapLowByte(table, static_cast<uint16_t>(argument));
        return 0;
    }
    uint32_t length;
    if (CpuStatus status = EmuGuestStringLength(context, width == 1 ? kGuestString8 : kGuestString16,
                                                argument, kApiMeasureLimit, &length))
        return ApiFault(context, status);
    const uint32_t count = length + 1 < kCharLimit ? length + 1 : kCharLimit;
    if (ApiStatus status = MapInPlace(context, argument, count, width, table))
        return status;
    context->gpr[kCpuRax] = argument;
    return 0;
}

ApiStatus CharCaseBuffer(CpuContext* context, const uint64_t* args, uint32_t width,
                         const std::array<uint8_t, 256>& table) {
    uint32_t count = static_cast<uint32_t>(args[1]);
    context->gpr[kCpuRax] = 0;
    if (count == 0)
        return 0;
    if (count > kCharLimit)
        count = kCharLimit;
    if (ApiStatus status = MapInPlace(context, args[0], count, width, table))
        return status;
    context->gpr[kCpuRax] = count;
    return 0;
}

ApiStatus CharNext(CpuContext* context, const uint64_t* args, uint32_t width) {
    uint16_t unit = 0;
    if (CpuStatus status = context->read(context, args[0], width, &unit))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = unit ? args[0] + width : args[0];
    return 0;
}

ApiStatus CharPrev(CpuContext* context, const uint64_t* args, uint32_t width) {
    context->gpr[kCpuRax] = args[0] < args[1] ? args[1] - width : args[1];
    return 0;
}

}  // namespace

// The byte limit is capped before anything is read; the source is cut to it
// with a terminator, so what is written always fits within it.
ApiStatus ApiLstrcpyn(CpuContext* context, uint64_t destination, uint64_t source,
                      uint64_t byteLimit, GuestStringMode mode) {
    const uint32_t width = ApiGuestWidth(mode);
    const uint32_t limit = byteLimit < kLstrcpynCap ? static_cast<uint32_t>(byteLimit) : kLstrcpynCap;
    context->gpr[kCpuRax] = destination;
    if (limit == 0)
        return 0;
    uint8_t text[kLstrcpynCap];
    uint32_t count;
    if (CpuStatus status = ApiReadText(context, mode, source, limit / width - 1, text, &count))
        return Caught(context, status);
    if (CpuStatus status = context->write(context, destination, (count + 1) * width, text))
        return Caught(context, status);
    return 0;
}

ApiStatus ApiLstrlenA(CpuContext* context, const uint64_t* args) {
    return LstrLength(context, args, kGuestString8);
}

ApiStatus ApiLstrlenW(CpuContext* context, const uint64_t* args) {
    return LstrLength(context, args, kGuestString16);
}

ApiStatus ApiLstrcpyA(CpuContext* context, const uint64_t* args) {
    return ApiLstrcpyn(context, args[0], args[1], kLstrcpyLimit, kGuestString8);
}

ApiStatus ApiLstrcpyW(CpuContext* context, const uint64_t* args) {
    return ApiLstrcpyn(context, args[0], args[1], kLstrcpyLimit, kGuestString16);
}

ApiStatus ApiLstrcpynA(CpuContext* context, const uint64_t* args) {
    return ApiLstrcpyn(context, args[0], args[1], static_cast<uint32_t>(args[2]), kGuestString8);
}

ApiStatus ApiLstrcpynW(CpuContext* context, const uint64_t* args) {
    return ApiLstrcpyn(context, args[0], args[1], 2ull * static_cast<uint32_t>(args[2]),
                       kGuestString16);
}

ApiStatus ApiLstrcatA(CpuContext* context, const uint64_t* args) {
    return LstrAppend(context, args, 1);
}

ApiStatus ApiLstrcatW(CpuContext* context, const uint64_t* args) {
    return LstrAppend(context, args, 2);
}

ApiStatus ApiLstrcmpA(CpuContext* context, const uint64_t* args) {
    return LstrCompare(context, args, false, true);
}

ApiStatus ApiLstrcmpW(CpuContext* context, const uint64_t* args) {
    return LstrCompare(context, args, true, true);
}

ApiStatus ApiLstrcmpiA(CpuContext* context, const uint64_t* args) {
    return LstrCompare(context, args, false, false);
}

ApiStatus ApiLstrcmpiW(CpuContext* context, const uint64_t* args) {
    return LstrCompare(context, args, true, false);
}

ApiStatus ApiCharNextA(CpuContext* context, const uint64_t* args) {
    return CharNext(context, args, 1);
}

ApiStatus ApiCharNextW(CpuContext* context, const uint64_t* args) {
    return CharNext(context, args, 2);
}

ApiStatus ApiCharPrevA(CpuContext* context, const uint64_t* args) {
    return CharPrev(context, args, 1);
}

ApiStatus ApiCharPrevW(CpuContext* context, const uint64_t* args) {
    return CharPrev(context, args, 2);
}

ApiStatus ApiCharLowerA(CpuContext* context, const uint64_t* args) {
    return CharCase(context, args, 1, kApiLowerCase);
}

ApiStatus ApiCharLowerW(CpuContext* context, const uint64_t* args) {
    return CharCase(context, args, 2, kApiLowerCase);
}

ApiStatus ApiCharUpperA(CpuContext* context, const uint64_t* args) {
    return CharCase(context, args, 1, kApiUpperCase);
}

ApiStatus ApiCharUpperW(CpuContext* context, const uint64_t* args) {
    return CharCase(context, args, 2, kApiUpperCase);
}

ApiStatus ApiCharLowerBuffA(CpuContext* context, const uint64_t* args) {
    return CharCaseBuffer(context, args, 1, kApiLowerCase);
}

ApiStatus ApiCharLowerBuffW(CpuContext* context, const uint64_t* args) {
    return CharCaseBuffer(context, args, 2, kApiLowerCase);
}

ApiStatus ApiCharUpperBuffA(CpuContext* context, const uint64_t* args) {
    return CharCaseBuffer(context, args, 1, kApiUpperCase);
}

ApiStatus ApiCharUpperBuffW(CpuContext* context, const uint64_t* args) {
    return CharCaseBuffer(context, args, 2, kApiUpperCase);
}
